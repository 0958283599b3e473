/*
 * Wraps one non-blocking IPv4 TCP socket so that connect, send and receive behave as blocking
 * calls, with each stall routed through Wait, which polls the socket together with an eventfd.
 * Cancel sets an atomic flag and writes to the eventfd, so a poll in another thread wakes at once.
 * Reset clears the flag and drains the eventfd before the object is used again. Failures record an
 * errno for LastError, and Connect closes the socket on any failure. resolve_ipv4 produces the
 * host-byte-order address that Connect takes.
 */
#include "service/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>

#include "foundation/ipv4_lookup.h"
#include "platform/time/clock.h"

namespace {

// Only the characters of text are folded to lower case, so tail must already be lower case:
// "HOST.INVALID" matches ".invalid" but not ".INVALID". A text shorter than tail never matches.
bool ends_with_nocase(std::string_view text, std::string_view tail) {
    if (text.size() < tail.size()) return false;
    text = text.substr(text.size() - tail.size());
    return std::equal(text.begin(), text.end(), tail.begin(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

}  // namespace

// If the eventfd cannot be made, wake_fd_ stays negative and Wait polls the socket alone, so a
// cancel is then noticed only when a poll returns.
tcp_client::tcp_client() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

tcp_client::~tcp_client() {
    Close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void tcp_client::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void tcp_client::Cancel() {
    // The flag is set before the write, so a Wait woken by the eventfd already sees it at its
    // check after poll.
    cancelled_ = true;
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
}

void tcp_client::Reset() {
    cancelled_ = false;
    uint64_t value = 0;
    // One read returns the whole eventfd counter and zeroes it, clearing any number of earlier
    // Cancel writes; with nothing pending, the non-blocking read simply fails.
    if (wake_fd_ >= 0) [[maybe_unused]]
        ssize_t n = ::read(wake_fd_, &value, sizeof value);
}

tcp_client::result tcp_client::Wait(short events, int timeout_ms) {
    kavo::clock& clock = kavo::steady_clock();
    // The deadline is fixed once, so a retry gets only the time left: with timeout 2000 starting
    // at 1000 ms and an EINTR at 1400 ms, the next poll gets 1600 ms. A timeout of zero or less
    // returns timed_out before any poll.
    const int64_t deadline = clock.NowMs() + timeout_ms;
    for (;;) {
        if (cancelled_) return result::cancelled;
        const int64_t left = deadline - clock.NowMs();
        if (left <= 0) {
            last_error_ = ETIMEDOUT;
            return result::timed_out;
        }
        pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
        const int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            last_error_ = errno;
            return result::failed;
        }
        if (cancelled_) return result::cancelled;
        // Any revents on the socket counts, including POLLERR or POLLHUP; the caller learns the
        // real outcome from the following send, recv or SO_ERROR.
        if (n > 0 && fds[0].revents != 0) return result::ok;
    }
}

tcp_client::result tcp_client::Connect(uint32_t ipv4, uint16_t port, int timeout_ms) {
    Close();
    if (cancelled_) return result::cancelled;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        last_error_ = errno;
        return result::failed;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(ipv4);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return result::ok;
    // EINPROGRESS is the only error meaning the attempt goes on in the background; an immediate
    // success needs no wait.
    if (errno != EINPROGRESS) {
        last_error_ = errno;
        Close();
        return result::failed;
    }
    const result r = Wait(POLLOUT, timeout_ms);
    if (r != result::ok) {
        Close();
        return r;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only shows that the attempt ended; SO_ERROR tells whether it succeeded, and
    // getsockopt's own errno is kept if that call failed.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        last_error_ = err != 0 ? err : errno;
        Close();
        return result::failed;
    }
    return result::ok;
}

tcp_client::result tcp_client::SendAll(std::string_view bytes, int timeout_ms, size_t* sent) {
    size_t done = 0;
    result r = result::ok;
    while (done < bytes.size()) {
        if (fd_ < 0) {
            r = result::failed;
            break;
        }
        // MSG_NOSIGNAL makes a write to a closed peer an EPIPE error instead of a signal.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Each stall gets a fresh timeout_ms, so the whole send can take longer than
            // timeout_ms.
            r = Wait(POLLOUT, timeout_ms);
            if (r != result::ok) break;
            continue;
        }
        last_error_ = errno;
        r = result::failed;
        break;
    }
    if (sent) *sent = done;
    return r;
}

tcp_client::result tcp_client::RecvSome(std::string& out, size_t cap, int timeout_ms) {
    if (fd_ < 0 || cap == 0) return result::failed;
    const size_t old = out.size();
    // The string grows by cap and is then cut back to what arrived: size 10, cap 4096 and 300
    // bytes received leave size 310. Every failure restores the old size.
    out.resize(old + cap);
    for (;;) {
        const ssize_t n = ::recv(fd_, out.data() + old, cap, 0);
        if (n > 0) {
            out.resize(old + static_cast<size_t>(n));
            return result::ok;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            const result r = Wait(POLLIN, timeout_ms);
            if (r == result::ok) continue;
            out.resize(old);
            return r;
        }
        // A zero-byte recv is the peer's orderly close, reported as failed with ECONNRESET.
        last_error_ = n == 0 ? ECONNRESET : errno;
        out.resize(old);
        return result::failed;
    }
}

bool resolve_ipv4(const std::string& host, uint32_t& out, int timeout_ms) {
    in_addr addr{};
    // Dotted text needs no lookup; inet_pton's network byte order is converted to host order.
    if (::inet_pton(AF_INET, host.c_str(), &addr) == 1) {
        out = ntohl(addr.s_addr);
        return true;
    }
    // Reserved never to resolve: no lookup leaves the machine for them.
    if (host.empty() || ends_with_nocase(host, ".invalid") || host == "invalid") return false;
    const auto lookup = ipv4_lookup::Start(host);
    bool found = false;
    // Start may give nothing, Wait gives false when timeout_ms passes first, and found stays false
    // when no IPv4 address exists; each case returns false and leaves out untouched.
    if (!lookup || !lookup->Wait(timeout_ms, &found, &addr) || !found) return false;
    out = ntohl(addr.s_addr);
    return true;
}
