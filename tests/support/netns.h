#pragma once
// A network namespace of the caller's own with loopback up, so a service on
// its fixed port and whatever it binds touch nothing else on the machine.
// Header-only: tests of every layer and the benchmarks use it.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

namespace play_test {

// Brings up the loopback interface of the calling thread's network
// namespace (a new namespace starts with it down). False when not permitted.
inline bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

// Moves the calling thread (and whatever it starts later) into a network
// namespace of its own with loopback up. False when not permitted.
inline bool enter_private_netns() { return ::unshare(CLONE_NEWNET) == 0 && loopback_up(); }

// Runs `body` on a thread of its own in a network namespace of its own;
// false (body not run) when that is not permitted.
inline bool in_private_netns(const std::function<void()>& body) {
    bool entered = false;
    std::thread([&] {
        entered = enter_private_netns();
        if (entered) body();
    }).join();
    return entered;
}

}  // namespace play_test
