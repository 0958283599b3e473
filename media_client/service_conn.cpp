/*
 * Keeps one socket to the local play service and carries the play protocol over it. Each request
 * method takes m_lock, builds a head with the owner's resource id, and goes through Exchange,
 * which sends with SendRequest and reads the reply with ReceiveExact. ConnectService starts the
 * service when it is absent and then makes timed tries; ConnectNow makes one bounded try. Both end
 * in TryPorts, which takes a found socket in under m_lock and sends any cache path held back
 * meanwhile. A send, receive or stream error closes the socket, and later requests then answer as
 * on a connection that is down until a new connect; Interrupt and Abort cut a waiting receive
 * short through the wake eventfd.
 */
#include "media_client/service_conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/bencode.h"
#include "foundation/text.h"
#include "platform/codepage/codepage.h"
#include "platform/ipc/named_object.h"
#include "platform/time/clock.h"
#include "service/start_report.h"

namespace kavo::media {

// Answers whether OurProcesses lists any process of this name; *pid gets the first one, or 0 when
// there is none, and a null pid only asks.
bool FindProcess(std::wstring_view name, uint32_t* pid) {
    const std::vector<pid_t> found = local_service::OurProcesses(name);
    if (pid) *pid = found.empty() ? 0 : static_cast<uint32_t>(found.front());
    return !found.empty();
}

bool service_host::ProcessRunning(std::wstring_view name) { return FindProcess(name, nullptr); }

int service_host::StartProcess(const std::wstring& path, const std::vector<std::string>& args) {
    return local_service::SpawnProgram(path, args);
}

bool service_host::ReadyEventExists() { return local_service::ReadyEventExists(); }

void service_host::Sleep(std::chrono::milliseconds ms) {
    // A sleeper of its own: the system host serves every connection at once.
    clock_sleeper sleeper(steady_clock());
    (void)sleeper.SleepFor(ms);
}

// One host for the whole process, made on first use.
service_host& service_host::System() {
    static service_host host;
    return host;
}

uint16_t conn_config::PortFromEnvironment() { return local_service::PlayPortFromEnvironment(); }

// The log lines of one request: connection down (null: none), send failed,
// receive failed.
struct request_lines {
    const wchar_t* down;
    const wchar_t* send;
    const wchar_t* recv;
    bool play = false;  // play's lines name both counts
};

namespace {

// The system's message for an errno value, widened from UTF-8 for the wide log.
std::wstring error_text(int code) { return utf8_to_wide(std::strerror(code)); }

}  // namespace

// Both eventfds are non-blocking, so reading one to drain it returns at once when nothing was
// written instead of blocking the caller.
service_conn::service_conn(conn_owner& owner, mini_log& log, conn_config config, service_host& host)
    : m_owner(owner),
      m_log(log),
      m_config(std::move(config)),
      m_host(host),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_abort_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // A host that is a player of its own (the play host) asks for no
    // hidden desktop player: it would stay behind as a client of the
    // service after the play.
    const char* no_player = std::getenv("KAVO_NO_DESKTOP_PLAYER");
    // Only the exact value "1" turns the desktop player off; any other value, or none, leaves it
    // wanted.
    const bool wanted = no_player == nullptr || std::strcmp(no_player, "1") != 0;
    // The desktop player is started here only when no process of that name is running; the start's
    // result is not checked.
    if (wanted && !m_host.ProcessRunning(kDesktopPlayerName))
        m_host.StartProcess(m_config.program_dir + kDesktopPlayerName, {"-hide"});
}

service_conn::~service_conn() { Disconnect(); }

// Taking m_lock makes the close wait until any request in progress has ended.
void service_conn::Disconnect() {
    mini_lock hold(m_lock);
    CloseLocked();
}

// The wake counter is written only while ReceiveExact is waiting, so a wake given between requests
// does not linger for the next one.
void service_conn::Interrupt() {
    if (m_waiting) ::eventfd_write(m_wake.get(), 1);
}

// m_aborted is set under m_state_mutex so that WaitConnected's predicate sees it when woken.
// m_wake cuts a waiting receive short and m_abort_fd cuts a port search short, and both counters
// stay set.
void service_conn::Abort() {
    {
        std::lock_guard state(m_state_mutex);
        m_aborted = true;
    }
    m_state_cv.notify_all();
    ::eventfd_write(m_wake.get(), 1);
    ::eventfd_write(m_abort_fd.get(), 1);
}

// Callers hold m_lock. After this, Exchange answers outcome::down until a connect succeeds.
void service_conn::CloseLocked() {
    m_socket.reset();
    m_connected = false;
}

// Takes ownership of fd and closes any socket held before; a negative fd leaves the link down.
// WaitConnected's waiters are woken either way.
void service_conn::AdoptSocket(int fd) {
    mini_lock hold(m_lock);
    m_socket.reset(fd);
    {
        std::lock_guard state(m_state_mutex);
        m_connected = fd >= 0;
    }
    m_state_cv.notify_all();
}

// Starts the service and waits for its ready event. It answers false only when a connect must not
// follow: when there is no usable object folder, or when a failure report was made. In that case
// the report is kept for StartReport, m_start_failed is set and the owner gets kServiceNotStarted.
bool service_conn::StartService() {
    const auto report = [this](const std::string& why) {
        m_log.Write(L"run quorra.exe: %ls", platform::name_decode(why).c_str());
        std::lock_guard hold(m_report_mutex);
        m_start_report = why;
    };
    const auto failed = [&](const std::string& why) {
        report(why);
        m_start_failed = true;
        m_owner.SetLocalError(kServiceNotStarted);
        return false;
    };
    const auto started_ok = [this] {
        {
            std::lock_guard hold(m_report_mutex);
            m_start_report.clear();
        }
        m_start_failed = false;
        return true;
    };
    // The service could never be seen ready (nor stopped) without the
    // user's private folder: no start, and the log says why.
    if (const auto folder = platform::ObjectFolderStatus(); folder.problem != platform::object_folder_problem::none)
        return failed(platform::ObjectFolderAdvice(folder));
    // Every step of the start goes through m_host. pause answers true once Abort was called, and
    // it does so without sleeping.
    local_service::start_hooks hooks;
    hooks.spawn = [this](const std::wstring& path, const std::vector<std::string>& args) {
        return m_host.StartProcess(path, args);
    };
    hooks.ready = [this] { return m_host.ReadyEventExists(); };
    hooks.pause = [this](std::chrono::milliseconds d) {
        if (m_aborted) return true;
        m_host.Sleep(d);
        return false;
    };
    hooks.running = [this] { return m_host.ProcessRunning(local_service::kServiceName); };
    // The ready wait is bounded by ready_checks periods of ready_delay each.
    local_service::ready_wait wait;
    wait.period = m_config.ready_delay;
    wait.periods = m_config.ready_checks;
    int error = 0;
    const local_service::start_result started = local_service::StartAndWait(
        m_config.program_dir + local_service::kServiceName, {"--end-with-clients"}, wait, &m_log, hooks, &error);
    const std::string why = local_service::StartReport(started, error, wait);
    // A service that is slow to be ready may still answer a connect.
    if (started == local_service::start_result::not_ready) {
        m_log.Write(L"run quorra.exe: %ls", platform::name_decode(why).c_str());
        // The slow start is only logged: no report is kept, so StartReport stays empty and the
        // connect tries go ahead.
        return started_ok();
    }
    if (started == local_service::start_result::spawn_failed) {
        // Not from here; one started otherwise may still answer the tries.
        report(why);
        // ConnectService turns this into kServiceNotStarted only if every connect try then fails.
        m_spawn_failed = true;
        return true;
    }
    // Any other result that comes with a report is a failure; an empty report counts as a start.
    if (!why.empty()) return failed(why);
    return started_ok();
}

std::string service_conn::StartReport() const {
    std::lock_guard hold(m_report_mutex);
    return m_start_report;
}

bool service_conn::LinkAlive() {
    mini_lock hold(m_lock);
    if (!m_connected) return false;
    // No request is out: anything readable now is the peer's close (or
    // bytes out of step, which the stream cannot recover from either).
    pollfd p{m_socket.get(), POLLIN | POLLRDHUP, 0};
    // A zero timeout makes the check instant. A poll error (-1) is not 0, so it also counts as a
    // dead link and closes the socket.
    if (::poll(&p, 1, 0) == 0) return true;
    m_log.Write(L"the service closed the connection<<");
    CloseLocked();
    return false;
}

int service_conn::ConnectService() {
    // Connecting holds the request lock only to take the socket in: a
    // request meanwhile answers as on a connection that is down instead of
    // waiting behind the tries.
    std::lock_guard connecting(m_connect_mutex);
    // Both flags are reset on each call, so a failure seen by an earlier call is not reported
    // again.
    m_start_failed = false;
    m_spawn_failed = false;
    if (!m_host.ProcessRunning(local_service::kServiceName)) {
        m_log.Write(L"进程不存在，需要运行");
        // The result is 0 on every path; callers learn the outcome from the connection state and
        // the owner's local error.
        if (!StartService()) return 0;
    }
    // A connection made by another thread meanwhile ends the call here, after the service check.
    if (m_connected) return 0;
    // The first try goes at once (a running service answers it); later
    // tries wait their delay first.
    for (int i = 0; i < m_config.connect_tries && !m_aborted; ++i) {
        // With connect_tries of 3 there are two sleeps, one between each pair of tries and none
        // before the first.
        if (i > 0) m_host.Sleep(m_config.connect_delay);
        if (m_aborted) break;
        m_log.Write(L"begin connecte services....<<");
        if (TryPorts(std::chrono::steady_clock::time_point::max())) return 0;
        m_log.Write(L"connected services error<<");
    }
    // A spawn failure becomes kServiceNotStarted only after all tries failed and no Abort came,
    // because a service started another way could have answered.
    if (m_spawn_failed && !m_aborted) {
        m_start_failed = true;
        m_owner.SetLocalError(kServiceNotStarted);
    }
    return 0;
}

// One search bounded by `bound` from now, for callers' threads: it neither starts the service nor
// sleeps.
bool service_conn::ConnectNow(std::chrono::milliseconds bound) {
    if (m_connected) return true;
    if (m_aborted) return false;
    m_log.Write(L"begin connecte services....<<");
    if (TryPorts(local_service::SearchNow() + bound)) return true;
    m_log.Write(L"connected services error<<");
    return false;
}

// Waits on the host's clock. An Abort ends the wait early but answers false, because the last
// check is the connection itself.
bool service_conn::WaitConnected(std::chrono::milliseconds timeout) {
    std::unique_lock hold(m_state_mutex);
    return kavo::wait_for(m_host.Clock(), m_state_cv, hold, timeout,
                          [this] { return m_connected.load() || m_aborted.load(); }) &&
           m_connected;
}

bool service_conn::TryPorts(std::chrono::steady_clock::time_point deadline) {
    if (m_aborted) return false;
    // The search starts at the configured port and walks port_steps ports; m_abort_fd lets Abort
    // stop it.
    local_service::play_server_search search;
    search.first = m_config.port;
    search.steps = m_config.port_steps;
    search.connect_timeout = m_config.connect_timeout;
    search.deadline = deadline;
    search.abort_fd = m_abort_fd.get();
    search.check_reply = m_config.check_reply;
    local_service::play_server_found found = local_service::FindPlayServer(search);
    // Wrapping found.fd at once closes the socket on every return path that does not take it in.
    platform::unique_fd fd(found.fd);
    bool stranger = false;
    for (const local_service::skipped_port& skip : found.skipped) {
        if (skip.why == local_service::skip_reason::not_play_server) {
            m_log.Write(L"port %d answers, but not as the play server<<", skip.port);
        } else {
            // A port held by another user is only logged; the closing line below tells why nothing
            // was found.
            stranger = true;
            m_log.Write(L"port %d is held by user %lld, not by this user's service: nothing sent<<", skip.port,
                        static_cast<long long>(skip.owner));
        }
    }
    if (!fd) {
        if (stranger) m_log.Write(L"no play server of this user answered; ports of other users were skipped<<");
        return false;
    }
    const int port = found.port;
    mini_lock hold(m_lock);
    // Another thread's connect may have won meanwhile: keep its socket.
    if (!m_connected) {
        m_socket = std::move(fd);
        m_log.Write(L"connected services ok<<");
        if (port != m_config.port) m_log.Write(L"play server found at port %d, not %d<<", port, m_config.port);
        {
            std::lock_guard state(m_state_mutex);
            m_connected = true;
        }
        m_state_cv.notify_all();
        // This runs with m_lock still held and the link already marked up, so the held cache path
        // goes out before any other request on the new socket.
        SendPendingCachePath();
    }
    return true;
}

// Sends the head and the payload in one call from a zeroed buffer of kRequestBufferSize. Callers
// keep the payload within that buffer: Play and SetCachePath refuse text over kMaxTextBytes before
// adding its NUL. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool service_conn::SendRequest(const lines& l, const PLAY_HEAD& req, std::string_view payload) {
    uint8_t buf[kRequestBufferSize] = {};
    req.Store(buf);
    if (!payload.empty()) std::memcpy(buf + kPlayHeadSize, payload.data(), payload.size());
    const int len = static_cast<int>(kPlayHeadSize + payload.size());
    const ssize_t sent = ::send(m_socket.get(), buf, len, MSG_NOSIGNAL);
    if (sent <= 0) {
        // errno is read at once, before logging can change it. Only a send that moved no bytes, or
        // that failed, sets kSendFailed.
        const int code = errno;
        m_log.Write(L"send error, %d, %ls<<", code, error_text(code).c_str());
        m_owner.SetLocalError(kSendFailed);
    }
    // A partial send also fails and closes the socket, because a half-sent request leaves the
    // stream out of step. The log line of play names both the length and the count sent.
    if (sent != len) {
        if (l.play)
            m_log.Write(l.send, len, static_cast<int>(sent));
        else
            m_log.Write(l.send, static_cast<int>(sent));
        CloseLocked();
        return false;
    }
    return true;
}

// Reads exactly len bytes, with one reply_timeout for the whole read rather than for each chunk.
// It answers len; or the count read before the peer closed or recv failed, which is 0 or -1 when
// nothing came; or -1 when woken, timed out or when poll failed. Those last three close the
// socket; a short read leaves the closing to the caller.
int service_conn::ReceiveExact(uint8_t* buf, size_t len) {
    clock& steady = steady_clock();
    const int64_t deadline_ms = steady.NowMs() + m_config.reply_timeout.count();
    // A wake left from an earlier Interrupt is drained so it cannot cut this read short. After an
    // Abort the counter is left set, so the poll below returns at once.
    if (!m_aborted) {
        eventfd_t stale = 0;
        ::eventfd_read(m_wake.get(), &stale);
    }
    // m_waiting is true only while this call runs, and the guard clears it on every return path;
    // Interrupt checks it.
    struct waiting_flag {
        std::atomic<bool>& flag;
        explicit waiting_flag(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~waiting_flag() { flag = false; }
    } waiting(m_waiting);
    size_t got = 0;
    while (got < len) {
        // The time left is worked out again on each turn, and at 0 or less poll is skipped and the
        // read ends as timed out. For example, a reply_timeout of 5000 ms with 4990 ms already
        // spent on chunks leaves a 10 ms poll.
        const std::chrono::milliseconds left(deadline_ms - steady.NowMs());
        pollfd p[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        const int ready = left.count() > 0 ? ::poll(p, 2, static_cast<int>(left.count())) : 0;
        // The wake is checked first, so it wins even when data is ready at the same moment.
        if (ready > 0 && (p[1].revents & POLLIN)) {
            eventfd_t drained = 0;
            ::eventfd_read(m_wake.get(), &drained);
            CloseLocked();
            m_log.Write(L"recv_data interrupted...<<");
            return -1;
        }
        if (ready == 0) {
            CloseLocked();
            m_log.Write(L"recv_data timeout...<<");
            m_owner.SetLocalError(kReplyTimeout);
            return -1;
        }
        if (ready < 0) {
            // After a signal the loop polls again with the time left recomputed.
            if (errno == EINTR) continue;
            const int code = errno;
            CloseLocked();
            m_log.Write(L"recv_data select error, %d, %ls...<<", code, error_text(code).c_str());
            m_owner.SetLocalError(kSelectFailed);
            return -1;
        }
        const ssize_t n = ::recv(m_socket.get(), buf + got, len - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // A peer close (0) or an error after some bytes answers the partial count, which the
            // caller sees as short.
            return got > 0 ? static_cast<int>(got) : static_cast<int>(n);
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(got);
}

// Callers hold m_lock. datalen is set from the payload here, so callers never fill it in. A reply
// shorter than reply_len, including the -1 from ReceiveExact, is logged and closes the socket; the
// log line of play names the count received and the length expected.
service_conn::outcome service_conn::Exchange(const lines& l, PLAY_HEAD req, std::string_view payload, uint8_t* reply,
                                             size_t reply_len) {
    if (!m_connected) {
        if (l.down) m_log.Write(l.down);
        return outcome::down;
    }
    req.datalen = static_cast<int32_t>(payload.size());
    if (!SendRequest(l, req, payload)) return outcome::send_failed;
    const int got = ReceiveExact(reply, reply_len);
    if (got != static_cast<int>(reply_len)) {
        if (l.play)
            m_log.Write(l.recv, got, static_cast<int>(reply_len));
        else
            m_log.Write(l.recv, got);
        CloseLocked();
        return outcome::recv_failed;
    }
    return outcome::ok;
}

namespace {

// A head with only fun set and, when an id is given, the resource id; the other fields are left as
// the head's construction made them.
PLAY_HEAD request(play_cmd code, const std::string* id) {
    PLAY_HEAD h;
    h.fun = static_cast<int32_t>(code);
    if (id) h.SetId(*id);
    return h;
}

PLAY_HEAD reply_head(const uint8_t* reply) { return PLAY_HEAD::Parse(reply); }

}  // namespace

// Unlike the other requests, a down link here sets kServiceDown for the owner. An address that is
// too long is refused with -1 before anything is sent. The answer is the reply head's value, or -1
// on any failure.
int32_t service_conn::Play(std::string_view address) {
    mini_lock hold(m_lock);
    m_log.Write(L"open url...<<");
    static const lines l{L"open url, connect error<<", L"send_data len %d, but send %d",
                         L"recv_data len %d, mast recv len: %d", true};
    if (!m_connected) {
        m_log.Write(l.down);
        m_owner.SetLocalError(kServiceDown);
        return -1;
    }
    // kMaxTextBytes is 1024 - 69 - 1, which is 954, so a 954-byte address with its NUL fills the
    // 955-byte payload.
    if (address.size() > kMaxTextBytes) {
        m_log.Write(L"open url, address too long: %d<<", static_cast<int>(address.size()));
        return -1;
    }
    // The resource id is read from the owner at the time of sending, not kept here.
    const std::string id = m_owner.ResourceId();
    std::string payload(address);
    payload.push_back('\0');
    uint8_t reply[kPlayHeadSize];
    if (Exchange(l, request(play_cmd::play, &id), payload, reply, kPlayHeadSize) != outcome::ok) return -1;
    return reply_head(reply).value;
}

// A down link logs nothing (its line is null) and answers -1, as any failed exchange does.
int32_t service_conn::Stop() {
    mini_lock hold(m_lock);
    m_log.Write(L"close url...<<");
    static const lines l{nullptr, L"close send_data error, %d<<", L"close recv_data error, %d<<"};
    const std::string id = m_owner.ResourceId();
    uint8_t reply[kPlayHeadSize];
    if (Exchange(l, request(play_cmd::stop, &id), {}, reply, kPlayHeadSize) != outcome::ok) return -1;
    return reply_head(reply).value;
}

int64_t service_conn::Seek(int64_t pos) {
    mini_lock hold(m_lock);
    static const lines l{L"seek, not connect<<", L"seek send_data error, len: %d<<",
                         L"seek recv_data error, len: %d<<"};
    const std::string id = m_owner.ResourceId();
    PLAY_HEAD req = request(play_cmd::seek, &id);
    req.pos = pos;
    uint8_t reply[kPlayHeadSize];
    if (Exchange(l, req, {}, reply, kPlayHeadSize) != outcome::ok) return -1;
    return reply_head(reply).pos;
}

// The read has two stages: the reply head gives in datalen how many data bytes follow, and those
// are then read straight into buffer. The answer is that length, or the head's value when datalen
// is 0, or 0 on any failure. A null buffer, a count of 0 or less, or a down link answer 0 without
// sending anything.
int32_t service_conn::Read(uint8_t* buffer, int32_t count) {
    mini_lock hold(m_lock);
    static const lines l{nullptr, L"read send_data error, %d<<", L"read recv_data error, len: %d<<"};
    // The service reads into a buffer of its own size; never ask past it.
    count = std::min(count, kPlayReadMax);
    if (!m_connected || !buffer || count <= 0) return 0;
    const std::string id = m_owner.ResourceId();
    PLAY_HEAD req = request(play_cmd::read, &id);
    req.value = count;
    uint8_t reply[kPlayHeadSize];
    if (Exchange(l, req, {}, reply, kPlayHeadSize) != outcome::ok) return 0;
    const PLAY_HEAD h = reply_head(reply);
    // With no data attached, the head's value is passed on unchanged.
    if (h.datalen == 0) return h.value;
    if (h.datalen < 0 || h.datalen > count) {
        // More than was asked for: the rest would land past the caller's
        // buffer, and the stream cannot be trusted after it.
        m_log.Write(L"recv video error: %d", h.datalen);
        CloseLocked();
        return 0;
    }
    const int got = ReceiveExact(buffer, static_cast<size_t>(h.datalen));
    // A short data read closes the socket too, since the missing bytes would otherwise be taken as
    // the next reply.
    if (got != h.datalen) {
        m_log.Write(L"recv video error: %d", got);
        CloseLocked();
        return 0;
    }
    return h.datalen;
}

// A down link leaves *out untouched, while a failed exchange sets it to 0; both answer -1, and
// success answers 0 with the reply's pos.
int32_t service_conn::Size(int64_t* out) {
    mini_lock hold(m_lock);
    static const lines l{L"size, not connect<<", L"size send_data error, len: %d<<",
                         L"size recv_data error, len: %d<<"};
    const std::string id = m_owner.ResourceId();
    uint8_t reply[kPlayHeadSize];
    switch (Exchange(l, request(play_cmd::size, &id), {}, reply, kPlayHeadSize)) {
        case outcome::down:
            return -1;
        case outcome::send_failed:
        case outcome::recv_failed:
            if (out) *out = 0;
            return -1;
        case outcome::ok:
            break;
    }
    if (out) *out = reply_head(reply).pos;
    return 0;
}

bool service_conn::IsInit() {
    mini_lock hold(m_lock);
    static const lines l{L"is_init, not connect<<", L"is_init send_data error, len: %d<<",
                         L"is_init recv_data error, len: %d<<"};
    const std::string id = m_owner.ResourceId();
    uint8_t reply[kPlayHeadSize];
    if (Exchange(l, request(play_cmd::is_init, &id), {}, reply, kPlayHeadSize) != outcome::ok) return false;
    // Only a value of exactly 1 counts as initialised.
    return reply_head(reply).value == 1;
}

int64_t service_conn::DownloadSize() {
    mini_lock hold(m_lock);
    static const lines l{L"download size, not connect<<", L"download_size send_data error, len: %d<<",
                         L"download_size recv_data error, len: %d<<"};
    const std::string id = m_owner.ResourceId();
    uint8_t reply[kPlayHeadSize];
    // A down link or failed send gives 0, a failed receive gives -1, so the caller can tell a
    // broken reply from no link.
    switch (Exchange(l, request(play_cmd::download_size, &id), {}, reply, kPlayHeadSize)) {
        case outcome::down:
        case outcome::send_failed:
            return 0;
        case outcome::recv_failed:
            return -1;
        case outcome::ok:
            break;
    }
    return reply_head(reply).pos;
}

double service_conn::DownloadRate() {
    mini_lock hold(m_lock);
    static const lines l{L"download rate, not connect<<", L"download_rate send_data error, len: %d<<",
                         L"download_rate recv_data error, len: %d<<"};
    const std::string id = m_owner.ResourceId();
    uint8_t reply[kPlayHeadSize];
    // The same split as DownloadSize, in doubles; the rate comes from the head's raw double field.
    switch (Exchange(l, request(play_cmd::download_rate, &id), {}, reply, kPlayHeadSize)) {
        case outcome::down:
        case outcome::send_failed:
            return 0.0;
        case outcome::recv_failed:
            return -1.0;
        case outcome::ok:
            break;
    }
    return reply_head(reply).rate;
}

// The sizes are written whenever the reply arrived, but the answer is true only while its third
// field, buffering, is 1.
bool service_conn::GetBufferInfo(int32_t* buffer_size, int32_t* buffered) {
    mini_lock hold(m_lock);
    static const lines l{L"buffer info, not connect<<", L"get_buffer_info send_data error, len: %d<<",
                         L"get_buffer_info recv_data error, len: %d<<"};
    const std::string id = m_owner.ResourceId();
    uint8_t reply[kPlayBufferInfoSize];
    if (Exchange(l, request(play_cmd::get_buffer_info, &id), {}, reply, kPlayBufferInfoSize) != outcome::ok)
        return false;
    const PLAY_BUFFER_INFO info = PLAY_BUFFER_INFO::Parse(reply);
    if (buffer_size) *buffer_size = info.buffer_size;
    if (buffered) *buffered = info.buffered;
    if (info.buffering == 1) {
        m_log.Write(L"get_buffer_info ok<<");
        return true;
    }
    return false;
}

void service_conn::CloseBufferInfo() {
    mini_lock hold(m_lock);
    static const lines l{L"colse buffer info, not connect<<", L"close_buffer_info send_data error, len: %d<<",
                         L"close_buffer_info recv_data error, len: %d<<"};
    const std::string id = m_owner.ResourceId();
    uint8_t reply[kPlayHeadSize];
    // The outcome is not used; a failure has already been logged and has closed the socket.
    Exchange(l, request(play_cmd::close_buffer_info, &id), {}, reply, kPlayHeadSize);
}

int32_t service_conn::GetTaskInfo(char* buffer, int32_t size) {
    // The service has no such command and drops any connection that sends
    // it, which would stop the playing resource: answer "nothing" locally.
    mini_lock hold(m_lock);
    // The whole caller buffer is zeroed, so the caller reads an empty text whether or not the link
    // is up.
    if (buffer && size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
    if (!m_connected) {
        m_log.Write(L"get task info, not connect<<");
        return 0;
    }
    m_log.Write(L"get task info, len: %d<<", 0);
    return 0;
}

// While the link is down, the directory is held (of any length) for SendPendingCachePath. While it
// is up, any held path is dropped and this one goes out now. The length limit is checked here only
// while connected; a held path over the limit is never sent.
int32_t service_conn::SetCachePath(std::string_view dir) {
    mini_lock hold(m_lock);
    if (m_connected && dir.size() > kMaxTextBytes) {
        m_log.Write(L"set cache path, too long: %d<<", static_cast<int>(dir.size()));
        return -1;
    }
    if (!m_connected) {
        // Given while the service is still being reached: it goes out once
        // the connection is made.
        m_pending_cache_path = std::string(dir);
    } else {
        m_pending_cache_path.reset();
    }
    // While the link is down, this answers -1 from Exchange's down case even though the path was
    // held.
    return SendCachePath(dir);
}

// The cache path carries no resource id; callers hold m_lock.
int32_t service_conn::SendCachePath(std::string_view dir) {
    static const lines l{L"set cache path, not connect<<", L"set_cache_path send_data error, len: %d<<",
                         L"set_cache_path recv_data error, len: %d<<"};
    std::string payload(dir);
    payload.push_back('\0');
    uint8_t reply[kPlayHeadSize];
    if (Exchange(l, request(play_cmd::set_cache_path, nullptr), payload, reply, kPlayHeadSize) != outcome::ok)
        return -1;
    return 0;
}

void service_conn::SendPendingCachePath() {
    // A path over the limit stays held and is not sent.
    if (!m_pending_cache_path || m_pending_cache_path->size() > kMaxTextBytes) return;
    // The path is taken out before the send, so a failed send does not keep it for the next
    // connect.
    const std::string dir = std::move(*m_pending_cache_path);
    m_pending_cache_path.reset();
    SendCachePath(dir);
}

int32_t service_conn::GetPlayState() {
    mini_lock hold(m_lock);
    static const lines l{L"get state, not connect<<", L"get_play_state send_data error, len: %d<<",
                         L"get_play_state recv_data error, len: %d<<"};
    const std::string id = m_owner.ResourceId();
    uint8_t reply[kPlayHeadSize];
    // A down link answers 0, while a failed exchange answers -1.
    switch (Exchange(l, request(play_cmd::get_play_state, &id), {}, reply, kPlayHeadSize)) {
        case outcome::down:
            return 0;
        case outcome::send_failed:
        case outcome::recv_failed:
            return -1;
        case outcome::ok:
            break;
    }
    return reply_head(reply).value;
}

// Reads a head and then datalen bytes into payload. max_payload bounds datalen, so a bad length
// cannot make it allocate or read far. It answers datalen, or -1 after logging and closing on any
// failure.
int service_conn::ReceiveTextReply(const lines& l, std::string& payload, size_t max_payload) {
    uint8_t head[kPlayHeadSize];
    const int got = ReceiveExact(head, kPlayHeadSize);
    if (got != kPlayHeadSize) {
        m_log.Write(l.recv, got);
        CloseLocked();
        return -1;
    }
    const PLAY_HEAD h = reply_head(head);
    // A length the reply cannot have: the stream is out of step.
    if (h.datalen < 0 || static_cast<size_t>(h.datalen) > max_payload) {
        // datalen is the server's; widen before adding so a huge value cannot overflow.
        m_log.Write(L"get_ad_info recv_data error_2, rcv_len: %lld, len: %d<<",
                    static_cast<long long>(kPlayHeadSize) + h.datalen, got);
        CloseLocked();
        return -1;
    }
    payload.assign(static_cast<size_t>(h.datalen), '\0');
    const int body = ReceiveExact(reinterpret_cast<uint8_t*>(payload.data()), payload.size());
    if (body != h.datalen) {
        m_log.Write(L"get_ad_info recv_data error_2, rcv_len: %d, len: %d<<", kPlayHeadSize + h.datalen,
                    kPlayHeadSize + std::max(body, 0));
        CloseLocked();
        return -1;
    }
    return h.datalen;
}

namespace {
// get_gonggao shares get_ad_info's reply handling and its lines.
const request_lines kAdLines{L"get_ad_info, not connect<<", L"get_ad_info send_data error, len: %d<<",
                             L"get_ad_info recv_data error, len: %d<<"};
}  // namespace

// The head is sent here directly because the reply's length varies and is read by
// ReceiveTextReply. The answer is the number of bytes copied, with no NUL added. It is 0 when the
// link is down, when buffer is null, or when the text does not fit strictly inside size (a
// 100-byte text with size 100 answers 0). It is -1 on failure.
int32_t service_conn::GetAdInfo(char* buffer, int32_t size) {
    mini_lock hold(m_lock);
    if (!m_connected) {
        m_log.Write(kAdLines.down);
        return 0;
    }
    const std::string id = m_owner.ResourceId();
    if (!SendRequest(kAdLines, request(play_cmd::get_ad_info, &id), {})) return -1;
    std::string payload;
    // The advertising text is small; a reply far past any buffer is junk.
    const int n = ReceiveTextReply(kAdLines, payload, kPlayReadMax);
    if (n < 0) return -1;
    if (!buffer || n >= size) return 0;
    std::memcpy(buffer, payload.data(), static_cast<size_t>(n));
    return n;
}

// The reply payload is a bencoded dictionary. For name1, url1, name2 and url2, a string that is
// present is copied with a NUL into its buffer; a missing key or a null buffer is skipped. A
// payload that is not a dictionary still answers 0.
int32_t service_conn::GetGonggao(char* name1, char* url1, char* name2, char* url2) {
    mini_lock hold(m_lock);
    if (!m_connected) return 0;
    if (!SendRequest(kAdLines, request(play_cmd::delete_res, nullptr), {})) return -1;
    std::string payload;
    // The callers' buffers are sized for what fits one request buffer.
    const int n = ReceiveTextReply(kAdLines, payload, kMaxPayload);
    if (n < 0) return -1;
    auto value = bencode_decode(payload);
    if (!value || !value->IsDicti()) return 0;
    const auto& dict = static_cast<const CAtomDicti&>(*value);
    const std::pair<const char*, char*> outs[] = {{"name1", name1}, {"url1", url1}, {"name2", name2}, {"url2", url2}};
    for (const auto& [key, out] : outs) {
        const CAtomString* s = dict.FindString(key);
        if (!s || !out) continue;
        const std::string_view text = s->View();
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
    }
    return 0;
}

}  // namespace kavo::media
