#pragma once
// Ports for tests and benchmarks, always asked of the kernel (bind to port
// 0) so that parallel runs never pick the same one.
//
//     kavo_test::loopback_listener l;                 // listening now, l.port()
//     kavo_test::bound_socket u(SOCK_DGRAM);          // bound now, u.port()
//     const uint16_t port = kavo_test::free_port();   // for a child to bind
//
// Prefer a socket you hold: a free port is released before it is returned,
// so in principle another program may take it in between.
//
// Header-only, so the benchmarks (built without the test support library)
// use the same code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace kavo_test {

// 127.0.0.1:`port`, for bind and connect.
inline sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The address `fd` is bound to; family 0 when it is not a bound IPv4 socket.
inline sockaddr_in bound_address(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return {};
    return a;
}

// The local port `fd` is bound to; 0 when it is not a bound IPv4 socket.
inline uint16_t bound_port(int fd) { return ntohs(bound_address(fd).sin_port); }

// A socket of `type` bound to `ip`:`port` (0: a port the kernel picks),
// not listening; closed when the object goes unless released. On failure
// fd() is -1 and port() 0.
class bound_socket {
public:
    explicit bound_socket(int type = SOCK_STREAM, uint16_t port = 0, const char* ip = "127.0.0.1",
                          bool reuse_address = false) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) return;
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        const int one = 1;
        if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (port_ = bound_port(fd)) == 0) {
            ::close(fd);
            return;
        }
        fd_ = fd;
    }
    ~bound_socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bound_socket(bound_socket&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}
    bound_socket& operator=(bound_socket&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
            port_ = std::exchange(other.port_, 0);
        }
        return *this;
    }
    bound_socket(const bound_socket&) = delete;
    bound_socket& operator=(const bound_socket&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    // The whole bound address (ip and port).
    sockaddr_in address() const { return bound_address(fd_); }
    // Hands the descriptor over to the caller, who closes it.
    int release() {
        port_ = 0;
        return std::exchange(fd_, -1);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A port on `ip` nothing was bound to when asked (TCP by default,
// SOCK_DGRAM for UDP). 0 when the kernel gave none.
inline uint16_t free_port(int type = SOCK_STREAM, const char* ip = "127.0.0.1") {
    return bound_socket(type, 0, ip).port();
}

// A TCP socket listening on 127.0.0.1, on `port` or (0) one the kernel
// picks; closed when the object goes unless released. On failure fd() is
// -1 and port() 0.
class loopback_listener {
public:
    explicit loopback_listener(int backlog = 16, uint16_t port = 0, bool reuse_address = false)
        : socket_(SOCK_STREAM, port, "127.0.0.1", reuse_address) {
        if (socket_ && ::listen(socket_.fd(), backlog) != 0) ::close(socket_.release());
    }

    explicit operator bool() const { return static_cast<bool>(socket_); }
    int fd() const { return socket_.fd(); }
    uint16_t port() const { return socket_.port(); }
    // Hands the descriptor over to the caller, who closes it.
    int release() { return socket_.release(); }

private:
    bound_socket socket_;
};

}  // namespace kavo_test
