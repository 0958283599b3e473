#include "platform/ipc/named_object.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavo::platform {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";

std::string_view strip_global(std::string_view name) {
    if (name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) name.remove_prefix(kGlobalPrefix.size());
    return name;
}

// Fills an abstract address; returns its length, or 0 when the name is too long.
socklen_t fill_address(std::string_view name, sockaddr_un* addr) {
    std::string text = object_address(name);
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (text.size() + 1 > sizeof(addr->sun_path)) return 0;
    // Leading NUL selects the abstract namespace.
    std::memcpy(addr->sun_path + 1, text.data(), text.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
}

int bind_object(std::string_view name, bool* already_exists) {
    if (already_exists) *already_exists = false;
    sockaddr_un addr;
    socklen_t len = fill_address(name, &addr);
    if (len == 0) return -1;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Each datagram then carries its sender's credentials: a "set" counts
    // only from a process of our own user.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno == EADDRINUSE && already_exists) *already_exists = true;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string object_address(std::string_view name) {
    // Names are per user, as they are per session where the system comes
    // from: another user's objects of the same name are other objects.
    return "kavo/" + std::to_string(::geteuid()) + "/" + std::string(strip_global(name));
}

bool named_object_exists(std::string_view name) {
    sockaddr_un addr;
    socklen_t len = fill_address(name, &addr);
    if (len == 0) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool exists = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return exists;
}

std::unique_ptr<named_event> named_event::Create(std::string_view name, bool manual_reset, create_result* result) {
    bool exists = false;
    int fd = bind_object(name, &exists);
    if (result)
        *result = fd >= 0 ? create_result::created : exists ? create_result::already_exists : create_result::failed;
    if (fd < 0) return nullptr;
    return std::unique_ptr<named_event>(new named_event(fd, manual_reset));
}

bool named_event::Set(std::string_view name) {
    sockaddr_un addr;
    socklen_t len = fill_address(name, &addr);
    if (len == 0) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const char byte = 1;
    ssize_t n = ::sendto(fd, &byte, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    // A full queue means the event is signalled many times over already.
    bool ok = n == 1 || errno == EAGAIN;
    ::close(fd);
    return ok;
}

named_event::~named_event() { ::close(fd_); }

named_event::drained named_event::drain_one() {
    char buf[16];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd_, &msg, MSG_DONTWAIT) < 0) return drained::nothing;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        return cred.uid == ::geteuid() ? drained::ours : drained::foreign;
    }
    return drained::foreign;  // no credentials: not provably ours
}

bool named_event::Wait(std::chrono::milliseconds timeout) {
    if (manual_ && signalled_) return true;
    using clock = std::chrono::steady_clock;
    const bool forever = timeout.count() < 0;
    const auto deadline = clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        int ms = -1;
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // Another user's datagrams are read and dropped.
        drained d;
        while ((d = drain_one()) == drained::foreign) {
        }
        if (d == drained::ours) break;
        if (ms == 0) return false;
    }
    if (manual_) {
        signalled_ = true;
        while (drain_one() != drained::nothing) {
        }
    }
    return true;
}

void named_event::Signal() {
    if (manual_) {
        signalled_ = true;
        return;
    }
    sockaddr_un self;
    socklen_t len = sizeof self;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
        const char byte = 1;
        (void)::sendto(fd_, &byte, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&self), len);
    }
}

void named_event::Reset() {
    signalled_ = false;
    while (drain_one() != drained::nothing) {
    }
}

std::unique_ptr<named_mutex> named_mutex::Create(std::string_view name, bool* already_exists) {
    int fd = bind_object(name, already_exists);
    if (fd < 0) return nullptr;
    return std::unique_ptr<named_mutex>(new named_mutex(fd));
}

named_mutex::~named_mutex() { ::close(fd_); }

std::string shared_mapping::shm_name(std::string_view name) {
    // The other named objects are per user and per network namespace; a
    // mapping must be too, or a test's player in its own namespace would
    // meet the mapping of a player outside it (or another user's).
    struct stat ns {};
    const unsigned long long ns_id = ::stat("/proc/self/ns/net", &ns) == 0 ? ns.st_ino : 0;
    std::string out = "/kavo." + std::to_string(::geteuid()) + "." + std::to_string(ns_id) + ".";
    for (char c : strip_global(name)) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_';
        out += plain ? c : '_';
    }
    return out;
}

std::unique_ptr<shared_mapping> shared_mapping::Create(std::string_view name, size_t size, bool* already_exists) {
    if (already_exists) *already_exists = false;
    if (size == 0) return nullptr;
    std::string shm = shm_name(name);
    // The live creator holds a named object of the same name. Taking it
    // first decides between racing creators: the loser hears "exists" and
    // never touches the winner's mapping.
    bool held_elsewhere = false;
    std::unique_ptr<named_mutex> alive = named_mutex::Create(std::string("shm/") + shm, &held_elsewhere);
    if (!alive) {
        if (already_exists) *already_exists = held_elsewhere;
        return nullptr;
    }
    int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Nobody holds the name, so this is what a crashed creator left.
        ::shm_unlink(shm.c_str());
        fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        ::shm_unlink(shm.c_str());
        return nullptr;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        ::shm_unlink(shm.c_str());
        return nullptr;
    }
    std::memset(p, 0, size);
    auto m = std::unique_ptr<shared_mapping>(new shared_mapping(p, size, shm));
    m->alive_ = std::move(alive);
    return m;
}

std::unique_ptr<shared_mapping> shared_mapping::Open(std::string_view name, size_t size) {
    if (size == 0) return nullptr;
    std::string shm = shm_name(name);
    int fd = ::shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
        ::close(fd);
        return nullptr;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    return std::unique_ptr<shared_mapping>(new shared_mapping(p, size, {}));
}

shared_mapping::~shared_mapping() {
    ::munmap(data_, size_);
    if (!owned_name_.empty()) ::shm_unlink(owned_name_.c_str());
}

}  // namespace kavo::platform
