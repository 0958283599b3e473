#pragma once
// A TCP listener of another user on 127.0.0.1, taken before the test's own
// service: what a local user can do to make a client talk to it. It
// accepts nothing while the test runs (the kernel completes connections
// into its queue); at the end it takes what came and tells whether any
// byte reached it. Needs root. Header-only: the service's, the media
// client's and the player's tests use it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <thread>

#include "tests/support/netns.h"
#include "tests/support/other_user.h"

namespace play_test {

// Whether a test may run a stranger_port in a network namespace of its own
// (root, and namespaces permitted here).
inline bool can_squat_as_other_user() {
    if (::geteuid() != 0) return false;
    bool entered = false;
    std::thread([&] { entered = enter_private_netns(); }).join();
    return entered;
}

class stranger_port {
public:
    enum heard {
        connected_no_byte = 0,  // a client connected and sent nothing
        bytes = 1,              // some byte reached it
        nobody = 2,             // no client connected at all
        not_set_up = 3,
    };

    explicit stranger_port(uint16_t port, uid_t uid = kavo_test::unused_uid())
        : uid_(uid), other_([this, port] { Listen(port); }, [this] { return Take(); }, uid) {}
    bool ready() const { return other_.ready(); }
    // The other user's uid.
    uid_t uid() const { return uid_; }
    // Ends it: what reached it.
    heard finish() {
        const int code = other_.finish();
        return code >= 0 && code <= 2 ? static_cast<heard>(code) : not_set_up;
    }

private:
    uid_t uid_;
    // In the other user's process.
    void Listen(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            ::_exit(not_set_up);
    }
    int Take() {
        int result = nobody;
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0) break;
            if (result == nobody) result = connected_no_byte;
            char buf[256];
            if (::recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0) result = bytes;
            ::close(c);
        }
        return result;
    }

    int fd_ = -1;
    kavo_test::stranger other_;
};

}  // namespace play_test
