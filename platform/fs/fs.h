#pragma once
// File-system helpers: wide paths to file-system names, where the program
// lives, sparse files, and whole-file replacement under a lock.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kavo::platform {

// Owns one file descriptor.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The file-system name of a wide path (its UTF-8) and back. A name that is
// not valid UTF-8 survives the round trip (see name_decode).
std::string fs_name(std::wstring_view path);
std::wstring from_fs_name(std::string_view name);

// Absolute path of the running executable (/proc/self/exe); empty if unknown.
std::string program_path();
// Absolute path of the executable or shared object containing `address`.
std::string module_path(const void* address);
// Folder (ending in '/') of the module this code is linked into: the
// install directory of the deliverable that carries it.
std::string install_dir();

// Creates every missing level of a '/'-separated directory path; true when
// the whole path is a directory afterwards.
[[nodiscard]] bool make_dirs(const std::string& path);

// Creates or truncates `path` and sets its size without writing data.
[[nodiscard]] bool make_sparse(const std::string& path, int64_t size);

// Reads a whole file. False when it cannot be opened or read.
bool read_file(const std::string& path, std::string& out);

// Replaces the file at `path` with what `edit` makes of its current
// content (empty when missing; `existed` tells which). Writers are
// serialised with flock on the file; the new content goes to a temporary
// file in the same folder, is synced and renamed over the old one, so
// readers see either the old or the new file, even after a crash. `edit`
// returns false to leave the file alone (the result is then false too).
bool replace_file_locked(const std::string& path, const std::function<bool(std::string& content, bool existed)>& edit);

}  // namespace kavo::platform
