#include "platform/ipc/named_object.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/fs/fs.h"

namespace kavo::platform {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kMapSuffix = ".map";
// The longest socket path, and the shortest name a long one is cut to.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr size_t kShortestName = 17;

std::string_view strip_global(std::string_view name) {
    if (name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) name.remove_prefix(kGlobalPrefix.size());
    return name;
}

// A folder (not a link to one) of ours that nobody else may enter or write.
bool is_private_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// Makes the folder with mode 0700 or takes the one there when it is ours
// and private. One another user made first is never used.
bool make_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return is_private_folder(path);
}

// A home folder we may keep a private folder in: ours, and nobody else may
// write in it (so nobody can move what we make there aside). It may be
// reached through a link: its owner decides where it lies.
bool usable_home(const std::string& path) {
    struct stat st {};
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// The host's name as one path component: a home may be shared by several
// machines, whose objects must not meet in one folder.
std::string host_component() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
    std::string out;
    for (const char* c = name; *c != '\0' && out.size() < 32; ++c) {
        const bool plain =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' || *c == '_';
        out += plain ? *c : '_';
    }
    return out;
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// This user's folder, or why there is none. Root: one only root can make.
// Others: the runtime folder the session names (XDG_RUNTIME_DIR), or the
// one the system keeps for the user, when it is private and ours; else a
// folder in the user's home. Never a shared folder such as /tmp, where
// another user could make our folder's name first.
object_folder_status user_folder() {
    object_folder_status out;
    const uid_t uid = ::geteuid();
    if (uid == 0) {
        if (make_private_folder("/run/kavo")) {
            out.path = "/run/kavo";
        } else {
            out.problem = object_folder_problem::no_private_folder;
            out.detail = "/run/kavo cannot be made, or is not a folder of root's with mode 0700";
        }
        return out;
    }
    std::vector<std::string> runtimes;
    const std::string xdg = env_text("XDG_RUNTIME_DIR");
    if (!xdg.empty() && xdg[0] == '/') runtimes.push_back(xdg);
    runtimes.push_back("/run/user/" + std::to_string(uid));
    for (const std::string& runtime : runtimes) {
        if (is_private_folder(runtime) && make_private_folder(runtime + "/kavo")) {
            out.path = runtime + "/kavo";
            return out;
        }
    }
    std::vector<std::string> homes;
    const std::string home_env = env_text("HOME");
    if (!home_env.empty()) homes.push_back(home_env);
    // The reentrant form: objects are made from many threads at once.
    passwd entry{};
    passwd* pw = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &pw) == 0 && pw != nullptr && pw->pw_dir != nullptr)
        homes.push_back(pw->pw_dir);
    for (const std::string& home : homes) {
        if (!usable_home(home)) continue;
        const std::string base = home + (home.back() == '/' ? "" : "/") + ".kavo";
        const std::string folder = base + "/" + host_component();
        if (make_private_folder(base) && make_private_folder(folder)) {
            out.path = folder;
            return out;
        }
    }
    out.problem = object_folder_problem::no_private_folder;
    out.detail =
        "XDG_RUNTIME_DIR " +
        (xdg.empty() ? std::string("is not set") : "(" + xdg + ") is not a folder of this user's with mode 0700") +
        ", /run/user/" + std::to_string(uid) + " is not one either, and the home folder (" +
        (homes.empty() ? std::string("none") : homes.front()) + ") is missing, not this user's, or writable by others";
    return out;
}

// Names become one path component: letters, digits, braces, '-' and '_'
// stand; any other byte is "%XX" (so "." never starts one and ".map" never
// ends one). A name too long for a socket address is its hash.
std::string encode_name(std::string_view name, size_t room) {
    std::string out;
    for (unsigned char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '{' || c == '}';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (out.size() <= room) return out;
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    char buf[20];
    std::snprintf(buf, sizeof buf, "#%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The path of an object's file in the folder, leaving room for the suffix
// of a mapping; empty when there is no folder.
std::string object_path(std::string_view name) {
    const std::string folder = object_folder();
    if (folder.empty()) return {};
    const size_t used = folder.size() + 1 + kMapSuffix.size();
    return folder + "/" + encode_name(strip_global(name), kMaxSocketPath - used);
}

socklen_t fill_path(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() + 1 > sizeof(addr->sun_path)) return 0;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// True when a process answers on the socket at `addr`: a connect is
// refused only where the holder is gone.
bool holder_alive(const sockaddr_un& addr, socklen_t len, int type) {
    unique_fd probe(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return true;  // cannot tell: not ours to take
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return true;
    return errno != ECONNREFUSED && errno != ENOENT;
}

// Holds an exclusive lock on a folder while it lives: creators of a name
// decide one at a time whether what is there is alive.
class folder_lock {
public:
    explicit folder_lock(const std::string& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        int r = -1;
        while (fd_ && (r = ::flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        held_ = r == 0;
    }
    bool held() const { return held_; }

private:
    unique_fd fd_;  // closing it releases the lock
    bool held_ = false;
};

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

object_folder_status ObjectFolderStatus() {
    object_folder_status out = user_folder();
    if (out.path.empty()) return out;
    // The calling thread's namespace: a thread may have entered its own.
    struct stat ns {};
    if (::stat("/proc/thread-self/ns/net", &ns) != 0 && ::stat("/proc/self/ns/net", &ns) != 0) {
        out.problem = object_folder_problem::no_namespace;
        out.detail = "the network namespace cannot be read from /proc";
        out.path.clear();
        return out;
    }
    const std::string folder = out.path + "/" + std::to_string(static_cast<unsigned long long>(ns.st_ino));
    if (!make_private_folder(folder)) {
        out.problem = object_folder_problem::no_private_folder;
        out.detail = folder + " cannot be made, or is not a folder of this user's with mode 0700";
        out.path.clear();
        return out;
    }
    if (folder.size() + 1 + kMapSuffix.size() + kShortestName > kMaxSocketPath) {
        out.problem = object_folder_problem::too_long;
        out.detail = folder + " is too long a path for the names of local sockets";
        out.path.clear();
        return out;
    }
    out.path = folder;
    return out;
}

std::string ObjectFolderAdvice(const object_folder_status& status) {
    if (status.problem == object_folder_problem::none) return {};
    std::string out = "no private folder for this user's named objects: " + status.detail + ". ";
    // Root's folder is /run/kavo whatever the environment says.
    if (::geteuid() == 0 && status.problem != object_folder_problem::no_namespace) {
        return out +
               "As root the folder is /run/kavo: make it a folder of root's with mode 0700 (mkdir -m 700 /run/kavo; "
               "where /run is read-only, mount a writable tmpfs on it first: mount -t tmpfs -o mode=755 tmpfs /run), "
               "and start it again";
    }
    out +=
        status.problem == object_folder_problem::too_long
            ? "Set XDG_RUNTIME_DIR to a short folder of yours with mode 0700 (for example: mkdir -m 700 /tmp/$USER-run;"
              " export XDG_RUNTIME_DIR=/tmp/$USER-run) and start it again"
            : "Give the user a home folder that only it may write, or set XDG_RUNTIME_DIR to a folder of yours with "
              "mode 0700 (for example: mkdir -m 700 ~/.run; export XDG_RUNTIME_DIR=~/.run), and start it again";
    return out;
}

std::string object_folder() { return ObjectFolderStatus().path; }

std::string object_address(std::string_view name) { return object_path(name); }

socklen_t object_sockaddr(std::string_view name, sockaddr_un* addr) { return fill_path(object_path(name), addr); }

bool named_object_exists(std::string_view name) {
    sockaddr_un addr;
    socklen_t len = object_sockaddr(name, &addr);
    if (len == 0) return false;
    unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

std::unique_ptr<object_socket> object_socket::Bind(std::string_view name, int type, bool* already_exists) {
    if (already_exists) *already_exists = false;
    const std::string path = object_path(name);
    sockaddr_un addr;
    const socklen_t len = fill_path(path, &addr);
    if (len == 0) return nullptr;
    unique_fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return nullptr;
    // Each datagram then carries its sender's credentials: a "set" counts
    // only from a process of our own user.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    folder_lock lock(parent_of(path));
    if (!lock.held()) return nullptr;
    auto bind_and_listen = [&] {
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
        return type != SOCK_STREAM || ::listen(fd.get(), 16) == 0;
    };
    if (!bind_and_listen()) {
        if (errno != EADDRINUSE) return nullptr;
        if (holder_alive(addr, len, type)) {
            if (already_exists) *already_exists = true;
            return nullptr;
        }
        // What a crashed holder left: only a socket of ours is removed.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return nullptr;
            ::unlink(path.c_str());
        }
        if (!bind_and_listen()) return nullptr;
    }
    return std::unique_ptr<object_socket>(new object_socket(fd.release(), path));
}

object_socket::~object_socket() {
    // The name first: while we still hold the socket no creator of ours
    // can have replaced it.
    ::unlink(path_.c_str());
    ::close(fd_);
}

std::unique_ptr<named_event> named_event::Create(std::string_view name, bool manual_reset, create_result* result) {
    bool exists = false;
    auto socket = object_socket::Bind(name, SOCK_DGRAM, &exists);
    if (result)
        *result = socket ? create_result::created : exists ? create_result::already_exists : create_result::failed;
    if (!socket) return nullptr;
    return std::unique_ptr<named_event>(new named_event(std::move(socket), manual_reset));
}

bool named_event::Set(std::string_view name) {
    sockaddr_un addr;
    socklen_t len = object_sockaddr(name, &addr);
    if (len == 0) return false;
    unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    const char byte = 1;
    ssize_t n = ::sendto(fd.get(), &byte, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    // A full queue means the event is signalled many times over already.
    return n == 1 || errno == EAGAIN;
}

named_event::drained named_event::drain_one() {
    char buf[16];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(socket_->fd(), &msg, MSG_DONTWAIT) < 0) return drained::nothing;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        return cred.uid == ::geteuid() ? drained::ours : drained::foreign;
    }
    return drained::foreign;  // no credentials: not provably ours
}

bool named_event::Wait(std::chrono::milliseconds timeout, kavo::clock& clock) {
    if (manual_ && signalled_) return true;
    const bool forever = timeout.count() < 0;
    std::optional<kavo::clock_deadline> deadline;
    if (!forever) deadline.emplace(clock, clock.NowNs() + std::chrono::nanoseconds(timeout).count());
    for (;;) {
        int ms = -1;
        if (deadline) {
            // Rounded up, so a wait short of a millisecond still blocks.
            const auto wait = deadline->RealWait();
            ms = static_cast<int>(std::min<int64_t>((wait.count() + 999'999) / 1'000'000, INT32_MAX));
        }
        pollfd p{socket_->fd(), POLLIN, 0};
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) {
            if (deadline->Reached()) return false;
            continue;
        }
        // Another user's datagrams are read and dropped.
        drained d;
        while ((d = drain_one()) == drained::foreign) {
        }
        if (d == drained::ours) break;
        if (deadline && deadline->Reached()) return false;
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
    if (::getsockname(socket_->fd(), reinterpret_cast<sockaddr*>(&self), &len) == 0) {
        const char byte = 1;
        (void)::sendto(socket_->fd(), &byte, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&self), len);
    }
}

void named_event::Reset() {
    signalled_ = false;
    while (drain_one() != drained::nothing) {
    }
}

std::unique_ptr<named_mutex> named_mutex::Create(std::string_view name, bool* already_exists) {
    auto socket = object_socket::Bind(name, SOCK_DGRAM, already_exists);
    if (!socket) return nullptr;
    return std::unique_ptr<named_mutex>(new named_mutex(std::move(socket)));
}

std::string shared_mapping::file_path(std::string_view name) {
    const std::string path = object_path(std::string("map/") + std::string(strip_global(name)));
    return path.empty() ? path : path + std::string(kMapSuffix);
}

std::unique_ptr<shared_mapping> shared_mapping::Create(std::string_view name, size_t size, bool* already_exists) {
    if (already_exists) *already_exists = false;
    if (size == 0) return nullptr;
    // The live creator holds a named object of the same name. Taking it
    // first decides between racing creators: the loser hears "exists" and
    // never touches the winner's mapping.
    bool held_elsewhere = false;
    std::unique_ptr<named_mutex> alive =
        named_mutex::Create(std::string("map/") + std::string(strip_global(name)), &held_elsewhere);
    if (!alive) {
        if (already_exists) *already_exists = held_elsewhere;
        return nullptr;
    }
    const std::string path = file_path(name);
    if (path.empty()) return nullptr;
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    unique_fd fd(::open(path.c_str(), kFlags, 0600));
    if (!fd && errno == EEXIST) {
        // Nobody holds the name, so this is what a crashed creator left.
        ::unlink(path.c_str());
        fd = unique_fd(::open(path.c_str(), kFlags, 0600));
    }
    if (!fd) return nullptr;
    if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        ::unlink(path.c_str());
        return nullptr;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        ::unlink(path.c_str());
        return nullptr;
    }
    std::memset(p, 0, size);
    auto m = std::unique_ptr<shared_mapping>(new shared_mapping(p, size, path));
    m->alive_ = std::move(alive);
    return m;
}

std::unique_ptr<shared_mapping> shared_mapping::Open(std::string_view name, size_t size) {
    if (size == 0) return nullptr;
    const std::string path = file_path(name);
    if (path.empty()) return nullptr;
    unique_fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return nullptr;
    // Only a plain file of ours that nobody else may read or write.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0600 || static_cast<size_t>(st.st_size) < size)
        return nullptr;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return nullptr;
    return std::unique_ptr<shared_mapping>(new shared_mapping(p, size, {}));
}

shared_mapping::~shared_mapping() {
    ::munmap(data_, size_);
    if (!owned_path_.empty()) ::unlink(owned_path_.c_str());
}

}  // namespace kavo::platform
