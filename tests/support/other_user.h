#pragma once
// A process of another user beside the test, for tests of what one local
// user can do to another's objects. Needs root.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

namespace kavo_test {

// A uid (and the gid of the same number) that no user and no group of this
// machine has right now, from a high range, so a test's "other user" has no
// home, no runtime folder and nothing made by a real account. It lies inside
// the uids this process's user namespace maps (setresuid to one outside
// fails). Taken fresh by each test: a machine may gain users at any time.
// 0 when none is free (no test of another user can run then).
inline uid_t unused_uid() {
    // The mapped ranges: "inside outside count" a line.
    std::ifstream map("/proc/self/uid_map");
    unsigned long long inside = 0, outside = 0, count = 0, lo = 0, hi = 0;
    while (map >> inside >> outside >> count)
        if (count > hi - lo) lo = inside, hi = inside + count;
    if (hi == 0) lo = 0, hi = 1ULL << 32;  // no map: the initial namespace
    // (uid_t)-1 means "no change" to the set*id calls, never a uid.
    hi = std::min<unsigned long long>(hi, 0xffffffffULL);
    // Start well above the login ranges (and 65534, "nobody") when the map
    // has room, else in the map's top half; step by an odd number so a block
    // of system-made users is left quickly.
    const unsigned long long start = hi - lo > 2000000000ULL ? lo + 1600000001ULL : lo + (hi - lo) / 2;
    for (unsigned long long u = start; u < hi && u - start < 100000; u += 7919) {
        if (u == 65534 || u == 65535) continue;
        const uid_t uid = static_cast<uid_t>(u);
        if (::getpwuid(uid) == nullptr && ::getgrgid(static_cast<gid_t>(uid)) == nullptr) return uid;
    }
    return 0;
}

// A forked process of the unprivileged user `uid` ("nobody" unless told)
// that does `squat`, keeps what it made while the test goes on, and then
// answers `check` with its exit code. Unless told `homeless`, it has a home
// folder of its own for its lifetime (HOME; no runtime folder), as a user
// of a machine without a login manager has, so it can hold named objects.
class stranger {
public:
    enum class home { own, homeless };
    stranger(const std::function<void()>& squat, const std::function<int()>& check, uid_t uid = 65534,
             home with = home::own) {
        if (::pipe(go_) != 0 || ::pipe(ready_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(100);
            ::unsetenv("XDG_RUNTIME_DIR");
            char folder[] = "/tmp/kavo-test-home-XXXXXX";
            const bool own = with == home::own && ::mkdtemp(folder) != nullptr;
            ::setenv("HOME", own ? folder : "/nonexistent", 1);
            squat();
            char c = 'r';
            if (::write(ready_[1], &c, 1) != 1 || ::read(go_[0], &c, 1) != 1) ::_exit(101);
            const int rc = check();
            if (own) {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
            }
            ::_exit(rc);
        }
        // The child's ends are the child's alone: one that dies before it is
        // ready gives an end of file here, not a wait without end.
        for (int* fd : {&ready_[1], &go_[0]}) {
            ::close(*fd);
            *fd = -1;
        }
        char c = 0;
        ready_ok_ = pid_ > 0 && ::read(ready_[0], &c, 1) == 1;
    }
    ~stranger() {
        finish();
        for (int fd : {go_[0], go_[1], ready_[0], ready_[1]})
            if (fd >= 0) ::close(fd);
    }
    bool ready() const { return ready_ok_; }
    // The exit code of `check` (-1 when it did not exit normally).
    int finish() {
        if (pid_ <= 0) return -1;
        // Only a child that got ready waits to be told (writing to one that
        // is gone would raise SIGPIPE).
        char c = 'g';
        if (ready_ok_) (void)!::write(go_[1], &c, 1);
        int status = 0;
        const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int go_[2] = {-1, -1}, ready_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ready_ok_ = false;
};

// A datagram socket bound to an abstract address, which any local program
// may take whatever its name; -1 when it cannot be had.
inline int bind_abstract(const std::string& address) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t n = std::min(address.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, address.data(), n);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when a datagram waits on `fd`.
inline bool has_datagram(int fd) {
    char buf[64];
    return fd >= 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK) >= 0;
}

}  // namespace kavo_test
