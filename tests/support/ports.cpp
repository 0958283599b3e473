#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <utility>

namespace kavo_test {

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

uint16_t free_port(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a = loopback_address(0);
    // The socket closes right after, so the port is free again but not reserved.
    const uint16_t port = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? bound_port(fd) : 0;
    ::close(fd);
    return port;
}

loopback_listener::loopback_listener(int backlog, uint16_t port, bool reuse_address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int one = 1;
    if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback_address(port);
    // `port_` is assigned inside the condition. On any failure the descriptor is closed and `fd_`
    // stays -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        (port_ = bound_port(fd)) == 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

loopback_listener::~loopback_listener() {
    if (fd_ >= 0) ::close(fd_);
}

// The moved-from object gets -1 and 0, so its destructor closes nothing.
loopback_listener::loopback_listener(loopback_listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

loopback_listener& loopback_listener::operator=(loopback_listener&& other) noexcept {
    // Without this check a self-move would close its own descriptor and keep it.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = std::exchange(other.port_, 0);
    }
    return *this;
}

int loopback_listener::release() {
    // Clearing the port makes a released object read as empty.
    port_ = 0;
    return std::exchange(fd_, -1);
}

}  // namespace kavo_test
