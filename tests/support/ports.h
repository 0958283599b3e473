#pragma once
// Ports for tests, always asked of the kernel (bind to port 0 on 127.0.0.1)
// so that parallel tests never pick the same one.
//
//     kavo_test::loopback_listener l;          // listening now, l.port()
//     const uint16_t port = kavo_test::free_port();  // for a child to bind
//
// Prefer a listener you hold: a free port is released before it is
// returned, so in principle another program may take it in between.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace kavo_test {

// 127.0.0.1:`port`, for bind and connect.
sockaddr_in loopback_address(uint16_t port);

// A port on 127.0.0.1 nothing was bound to when asked (TCP by default,
// SOCK_DGRAM for UDP). 0 when the kernel gave none.
uint16_t free_port(int type = SOCK_STREAM);

// The local port `fd` is bound to; 0 when it is not a bound IPv4 socket.
uint16_t bound_port(int fd);

// A TCP socket listening on 127.0.0.1, on `port` or (0) one the kernel
// picks; closed when the object goes unless released. On failure fd() is
// -1 and port() 0.
class loopback_listener {
public:
    explicit loopback_listener(int backlog = 16, uint16_t port = 0, bool reuse_address = false);
    ~loopback_listener();
    loopback_listener(loopback_listener&& other) noexcept;
    loopback_listener& operator=(loopback_listener&& other) noexcept;
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    // Hands the descriptor over to the caller, who closes it.
    int release();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace kavo_test
