#include "foundation/mini_async_select.h"

#include "foundation/ipv4_lookup.h"
#include "platform/time/clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

bool set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

int pending_error(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

int64_t calendar_seconds() { return kavo::wall_clock().NowSec(); }

}  // namespace

// ---- mini_async_select ----

mini_async_select::~mini_async_select() { CloseSocket(false); }

bool mini_async_select::Create() {
    if (m_socket >= 0) Close();
    m_connected = false;
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return m_socket >= 0;
}

void mini_async_select::Close() { CloseSocket(true); }

void mini_async_select::CloseSocket(bool raise_event) {
    if (m_loop) m_loop->Remove(this);
    const bool was_connected = m_socket >= 0 && m_connected;
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    m_addr = sockaddr_in{};
    m_resolve.reset();
    m_connected = false;
    m_connecting = false;
    m_connect_refused_at_once = false;
    m_connect_start = 0;
    // Last, so that a handler may create and connect anew.
    if (raise_event && was_connected) OnClose(0);
}

bool mini_async_select::Connect(std::string_view host, int port) {
    m_connect_start = 0;
    m_connecting = false;
    m_connect_refused_at_once = false;
    m_resolve.reset();
    if (m_socket < 0 || m_loop == nullptr) return false;
    if (port < 0 || port > 65535) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const std::string text(host);
    if (inet_pton(AF_INET, text.c_str(), &addr.sin_addr) == 1) {
        m_addr = addr;
        return StartConnect();
    }
    // A host name: no longer than DNS allows, no NUL, no spaces, and not
    // digits and dots only (a dotted address that does not parse).
    if (text.empty() || text.size() > 253 ||
        text.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string::npos ||
        text.find_first_not_of("0123456789.") == std::string::npos)
        return false;
    m_addr = addr;
    // A socket closed or timed out drops the look-up; its thread only ends.
    auto lookup = ipv4_lookup::Start(text);
    if (!lookup) return false;
    m_resolve = std::move(lookup);
    m_connecting = true;
    m_connect_start = m_loop->Now();
    m_loop->Add(this);
    return true;
}

bool mini_async_select::ResolveStep() {
    bool found = false;
    in_addr addr{};
    if (!m_resolve->Done(&found, &addr)) return false;
    m_resolve.reset();
    if (!found) {
        FailConnect();
        return true;
    }
    m_addr.sin_addr = addr;
    const int64_t start = m_connect_start;  // the look-up counts in the time-out
    if (!StartConnect())
        FailConnect();
    else if (m_connecting)
        m_connect_start = start;
    return true;
}

bool mini_async_select::StartConnect() {
    if (!set_blocking(m_socket, false)) return false;

    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&m_addr), sizeof m_addr) == 0) {
        // Registered before the event, so a handler that closes at once
        // leaves nothing behind in the loop.
        MarkConnected();
        m_loop->Add(this);
        OnConnect(0);
        return true;
    }
    m_connecting = true;
    m_connect_start = m_loop->Now();
    // An error the platform gives at once is reported by the next step.
    m_connect_refused_at_once = errno != EINPROGRESS && errno != EINTR;
    m_loop->Add(this);
    return true;
}

int mini_async_select::Recv(void* buffer, int length, int flags) {
    if (m_socket < 0 || length < 0) return -1;
    return static_cast<int>(::recv(m_socket, buffer, static_cast<size_t>(length), flags));
}

int mini_async_select::Send(const void* data, int length, int flags) {
    if (m_socket < 0 || length < 0) return -1;
    // A peer that went away must not end the process.
    return static_cast<int>(::send(m_socket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL));
}

void mini_async_select::MarkConnected() {
    m_connecting = false;
    m_connect_start = 0;
    m_connected = true;
    set_blocking(m_socket, true);
}

void mini_async_select::FailConnect() {
    m_connecting = false;
    m_connect_refused_at_once = false;
    m_connect_start = 0;
    OnConnect(-1);
}

// ---- mini_select_loop ----

mini_select_loop::mini_select_loop(clock_fn clock) : m_clock(clock ? std::move(clock) : clock_fn(calendar_seconds)) {}

mini_select_loop::~mini_select_loop() {
    mini_lock lock(m_mutex);
    for (mini_async_select* s : m_sockets)
        if (s->m_loop == this) s->m_loop = nullptr;
}

void mini_select_loop::Add(mini_async_select* socket) {
    mini_lock lock(m_mutex);
    if (std::find(m_sockets.begin(), m_sockets.end(), socket) == m_sockets.end()) m_sockets.push_back(socket);
}

void mini_select_loop::Remove(mini_async_select* socket) {
    mini_lock lock(m_mutex);
    std::erase(m_sockets, socket);
}

size_t mini_select_loop::Count() {
    mini_lock lock(m_mutex);
    return m_sockets.size();
}

// A handler run earlier in this step may have closed (or deleted) a socket
// of the snapshot; such an entry is skipped without touching it.
bool mini_select_loop::IsLive(mini_async_select* socket, int fd) {
    {
        mini_lock lock(m_mutex);
        if (std::find(m_sockets.begin(), m_sockets.end(), socket) == m_sockets.end()) return false;
    }
    return socket->m_socket == fd && fd >= 0;
}

int mini_select_loop::SelectStep() {
    {
        mini_lock lock(m_mutex);
        m_snapshot = m_sockets;
    }
    if (m_snapshot.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMs));
        return 0;
    }

    // What each snapshot entry is watched for. A connect that already
    // failed is not watched again; sockets past the limit are not watched
    // in this step.
    struct entry {
        mini_async_select* socket;
        int fd;
        bool connecting;
        int poll_index;  // -1 when not polled
    };
    std::vector<entry> entries;
    std::vector<pollfd> fds;
    entries.reserve(m_snapshot.size());
    size_t reads = 0, writes = 0;
    bool refused_at_once = false;
    bool resolving = false;
    for (mini_async_select* s : m_snapshot) {
        entry e{s, s->m_socket, s->m_connecting, -1};
        resolving |= s->m_resolve != nullptr;
        if (e.fd >= 0 && (s->m_connected || s->m_connecting) && !s->m_connect_refused_at_once && !s->m_resolve) {
            short events = 0;
            if (reads < kMaxWatched) {
                events |= POLLIN;
                ++reads;
            }
            if (!s->m_connected && writes < kMaxWatched) {
                events |= POLLOUT;
                ++writes;
            }
            if (events != 0) {
                e.poll_index = static_cast<int>(fds.size());
                fds.push_back(pollfd{e.fd, events, 0});
            }
        }
        refused_at_once |= s->m_connect_refused_at_once;
        entries.push_back(e);
    }

    int ready = 0;
    const int wait_ms = refused_at_once ? 0 : resolving ? std::min(m_wait_ms, kResolvePollMs) : m_wait_ms;
    if (!fds.empty()) {
        ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno == EINTR) ready = 0;
    } else if (!refused_at_once) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMs));
    }

    // Events in snapshot order: a connect's outcome first, then readability.
    for (const entry& e : entries) {
        if (!IsLive(e.socket, e.fd)) continue;
        mini_async_select* s = e.socket;
        if (s->m_resolve) {
            // A finished look-up connects now; a refusal at once is
            // reported by the next step.
            s->ResolveStep();
            continue;
        }
        if (s->m_connect_refused_at_once) {
            s->FailConnect();
            continue;
        }
        if (e.poll_index < 0 || ready <= 0) continue;
        const short revents = fds[static_cast<size_t>(e.poll_index)].revents;
        if (e.connecting && s->m_connecting) {
            if (!(revents & (POLLOUT | POLLERR | POLLHUP))) continue;
            if (pending_error(e.fd) == 0 && !(revents & (POLLERR | POLLHUP))) {
                s->MarkConnected();
                s->OnConnect(0);
            } else {
                s->FailConnect();
                continue;
            }
            if (!IsLive(s, e.fd)) continue;
        }
        if (s->m_connected && (revents & (POLLIN | POLLERR | POLLHUP))) s->OnReceive(0);
    }

    // Every step, busy or not, times out at most one stale connect.
    const int64_t now = Now();
    for (const entry& e : entries) {
        if (!IsLive(e.socket, e.fd)) continue;
        mini_async_select* s = e.socket;
        if (s->m_connecting && now - s->m_connect_start > kConnectTimeoutSeconds) {
            s->m_resolve.reset();  // a look-up still running is given up
            s->FailConnect();
            break;
        }
    }
    m_snapshot.clear();
    return ready;
}
