#include "platform/fs/fs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/codepage/codepage.h"

namespace kavo::platform {

void unique_fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string fs_name(std::wstring_view path) { return name_encode(path); }
std::wstring from_fs_name(std::string_view name) { return name_decode(name); }

std::string program_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string module_path(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        return program_path();
    }
    // The main program's link map has an empty name.
    if (map->l_name == nullptr || map->l_name[0] == '\0') return program_path();
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(map->l_name, nullptr), &std::free);
    return real ? std::string(real.get()) : std::string(map->l_name);
}

std::string install_dir() {
    std::string p = module_path(reinterpret_cast<const void*>(&install_dir));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    auto is_dir = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    // Each level in turn, from the first one below the root. A level that
    // exists already (whatever mkdir says about it) is fine.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/' || path[i - 1] == '/') continue;
        std::string level = path.substr(0, i);
        if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST && !is_dir(level)) return false;
    }
    ::mkdir(path.c_str(), 0755);
    return is_dir(path);
}

bool make_sparse(const std::string& path, int64_t size) {
    if (size < 0) return false;
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    return ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0;
}

namespace {

bool read_fd(int fd, std::string& out) {
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool read_file(const std::string& path, std::string& out) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return read_fd(fd.get(), out);
}

bool replace_file_locked(const std::string& path, const std::function<bool(std::string&, bool)>& edit) {
    // Lock the file itself; a writer that locked an inode which another
    // writer has meanwhile renamed away tries again on the new one. Every
    // such retry means another write has landed, so however busy the other
    // writers are this one must not give up and lose its setting; the cap
    // only ends a loop on a file system whose inodes never settle.
    constexpr long kMaxAttempts = 1L << 20;
    unique_fd fd;
    bool existed = false;
    struct stat st {};
    for (long attempt = 0; attempt < kMaxAttempts; ++attempt) {
        struct stat before {};
        existed = ::stat(path.c_str(), &before) == 0;
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd) return false;
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        struct stat now {};
        if (::fstat(fd.get(), &st) != 0) return false;
        if (::stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) break;
        fd.reset();
    }
    if (!fd) return false;
    if (!S_ISREG(st.st_mode)) return false;

    std::string content;
    if (!read_fd(fd.get(), content)) return false;
    if (!edit(content, existed)) {
        // Leave no empty file behind that only the lock created.
        if (!existed && content.empty()) ::unlink(path.c_str());
        return false;
    }

    std::string tmp = path + ".XXXXXX";
    unique_fd out(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!out) return false;
    bool ok = ::fchmod(out.get(), st.st_mode & 07777) == 0 && write_all(out.get(), content) && ::fsync(out.get()) == 0;
    out.reset();
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    unique_fd dir(::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return true;
}

}  // namespace kavo::platform
