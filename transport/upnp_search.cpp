/*
 * Finds the gateway and talks HTTP to it over raw sockets. The search thread sends SSDP M-SEARCH
 * datagrams from a UDP socket bound to the engine's address and takes the LOCATION of a fitting
 * answer. It then fetches that device description with http_exchange and stores the location,
 * service type and control URL together under mutex_. upnp_nat reads them through GetControl and
 * sends its SOAP requests through the same http_exchange, whose keep_going callback lets a
 * stopping thread abandon a connect or read within about a second.
 */
#include "transport/upnp_search.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/mini_url.h"
#include "foundation/text.h"

namespace upnp {
namespace {

// Sleeps up to `ms`, waking early when the thread is asked to stop.
void nap(const std::function<bool()>& keep_going, int ms) {
    // Sleeps in 50 ms slices and checks keep_going before each, so a stop is noticed within 50 ms;
    // 500 ms is at most ten slices.
    for (int waited = 0; waited < ms && keep_going(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Owns one socket and closes it on every return from http_exchange; a negative descriptor is left
// alone.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// host must already be a dotted IPv4 address, since only inet_pton is tried. The connect is
// non-blocking so that it can be given up: it gets up to ten one-second polls and ends early when
// keep_going turns false.
bool http_exchange(const std::string& host, uint16_t port, const std::string& request,
                   const std::function<bool()>& keep_going, http_reply& reply, std::string* local_ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
    fd_guard fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return false;
        bool connected = false;
        for (int i = 0; i < 10 && keep_going(); ++i) {
            pollfd p{fd.get(), POLLOUT, 0};
            const int r = ::poll(&p, 1, 1000);
            if (r < 0 && errno != EINTR) return false;
            if (r > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) return false;
                connected = true;
                break;
            }
        }
        if (!connected) return false;
    }
    // The local address is read after connecting, so it is the one the route to the gateway uses;
    // if getsockname fails, an empty string is stored.
    if (local_ip != nullptr) {
        sockaddr_in me{};
        socklen_t sl = sizeof me;
        char buf[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &sl) == 0)
            ::inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf);
        *local_ip = buf;
    }
    // One send for the whole request, as small as these are; a partial
    // send (a full socket buffer) fails the exchange.
    const ssize_t sent = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(request.size())) return false;
    // idle counts one-second polls with no data over the whole read and is never reset, so ten
    // quiet seconds in total end the exchange.
    int idle = 0;
    char buf[1024];
    while (keep_going()) {
        pollfd p{fd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, 1000);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            if (++idle >= 10) return false;
            continue;
        }
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of stream or a read error counts as the peer closing. A reply with a Content-Length
        // still needs all its bytes, while one without it is now whole.
        if (n <= 0) {
            reply.Closed();
            return reply.Complete();
        }
        // Add fails for a non-200 status, a malformed head or a reply over kMaxReply, and more
        // bytes change none of those.
        if (!reply.Add(std::string_view(buf, static_cast<size_t>(n)))) return false;
        if (reply.Complete()) return true;
    }
    return false;
}

}  // namespace upnp

upnp_search::upnp_search(std::string local_ip, mini_log* log) : local_ip_(std::move(local_ip)), log_(log) {}

upnp_search::~upnp_search() { Stop(); }

// Both values must be set. FetchDescription writes them together under this lock, so a caller
// never sees a type from one description with a URL from another.
bool upnp_search::GetControl(std::string& service_type, std::string& control_url) {
    std::lock_guard lock(mutex_);
    if (service_type_.empty() || control_url_.empty()) return false;
    service_type = service_type_;
    control_url = control_url_;
    return true;
}

std::string upnp_search::Location() {
    std::lock_guard lock(mutex_);
    return location_;
}

// The port is added to HOST only when it is not 80. Nothing is stored unless the description
// yields a control URL, so a failed fetch keeps the earlier results.
bool upnp_search::FetchDescription(const std::string& location) {
    mini_url url;
    if (!url.Parse(ansi_to_wide(location))) return false;
    const std::string host = wide_to_ansi(url.GetHost());
    std::string request = "GET ";
    request.append(wide_to_ansi(url.get_path())).append(" HTTP/1.1\r\nHOST: ").append(host);
    if (url.port != 80) request.append(":").append(std::to_string(url.port));
    request += "\r\nACCEPT-LANGUAGE: en\r\n\r\n";
    upnp::http_reply reply;
    if (!upnp::http_exchange(
            host, url.port, request, [this] { return IsRunning(); }, reply))
        return false;
    const upnp::control_point cp = upnp::parse_description(reply.body(), host, url.port);
    if (cp.control_url.empty()) return false;
    std::lock_guard lock(mutex_);
    location_ = location;
    service_type_ = cp.service_type;
    control_url_ = cp.control_url;
    return true;
}

// All four M-SEARCH datagrams go out first, then up to five one-second polls collect answers. One
// datagram is read per readable poll, and the first location whose description gives a control URL
// ends the round.
bool upnp_search::SearchOnce(int fd) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(upnp::kSsdpPort);
    ::inet_pton(AF_INET, upnp::kSsdpAddress, &to.sin_addr);
    for (const auto& target : upnp::search_targets()) {
        const std::string req = upnp::search_request(target);
        ::sendto(fd, req.data(), req.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::vector<char> buf(10240 + 1);
    for (int wait = 0; wait < 5 && IsRunning(); ++wait) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 1000);
        if (r <= 0) continue;
        const ssize_t n = ::recv(fd, buf.data(), buf.size() - 1, MSG_DONTWAIT);
        if (n <= 0) continue;
        const std::string location = upnp::parse_search_reply(std::string_view(buf.data(), static_cast<size_t>(n)));
        if (location.empty()) continue;
        if (log_ != nullptr) log_->Write(L"upnp location: %ls", to_wide(location).c_str());
        if (FetchDescription(location)) return true;
    }
    return false;
}

int upnp_search::OnThreadProc() {
    // No gateway lives on loopback: an engine bound there searches nothing.
    in_addr bound{};
    // The top byte of the bound address is compared with 127, which covers every 127.x.x.x
    // address.
    if (::inet_pton(AF_INET, local_ip_.c_str(), &bound) == 1 && (ntohl(bound.s_addr) >> 24) == 127) return 0;
    int fd = -1;
    while (IsRunning()) {
        std::string st, url;
        // Once a control URL is known, the thread only naps until it is stopped.
        if (GetControl(st, url)) {
            upnp::nap([this] { return IsRunning(); }, 500);
            continue;
        }
        // The UDP socket is made once and kept across rounds. It binds to the engine's address on
        // a port the system picks, or to any address when local_ip_ is not dotted IPv4. A failed
        // socket or bind is retried after a second.
        if (fd < 0) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in me{};
            me.sin_family = AF_INET;
            if (::inet_pton(AF_INET, local_ip_.c_str(), &me.sin_addr) != 1) me.sin_addr.s_addr = INADDR_ANY;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
                if (fd >= 0) ::close(fd);
                fd = -1;
                upnp::nap([this] { return IsRunning(); }, 1000);
                continue;
            }
        }
        SearchOnce(fd);
    }
    if (fd >= 0) ::close(fd);
    return 0;
}
