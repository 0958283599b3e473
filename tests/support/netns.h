#pragma once
// A network namespace of the caller's own with loopback up, so a service on
// its fixed port and whatever it binds touch nothing else on the machine.
// Header-only: tests of every layer and the benchmarks use it.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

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

// Makes the loopback of the calling thread's (private) network namespace
// acknowledge every segment at once, a closing peer's included: an end that
// closes is then in time-wait within microseconds rather than after the
// delayed-ack time. False when `ip` could not set it.
inline bool loopback_acks_at_once() {
    return std::system(
               "ip route replace local 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.1 "
               "quickack 1") == 0;
}

// `count` listening sockets on 127.0.0.1 at ports the kernel picks, held
// by the caller (the descriptor limit is raised for them where it may be):
// what makes every table of the namespace's sockets long. Fewer when the
// limit or the ports run out.
inline std::vector<int> listening_decoys(int count) {
    rlimit r{};
    const auto want = static_cast<rlim_t>(count) + 256;
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < want) {
        r.rlim_cur = std::min(r.rlim_max, want);
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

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
