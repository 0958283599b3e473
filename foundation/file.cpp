/*
 * POSIX form of the file and path helpers: C streams over descriptors checked to be regular files,
 * size queries, truncation, sparse or empty file creation, and path splitting on either '/' or
 * '\\'. Each path is turned into its file-system name with fs_name just before the system call.
 * open_file is the shared way in: mini_file::Open and create_empty_file both go through it, so
 * they also refuse anything that is not a regular file.
 */
#include "foundation/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/text.h"
#include "platform/fs/fs.h"

using kavo::platform::fs_name;
using kavo::platform::unique_fd;

namespace {

bool is_sep(wchar_t c) { return c == L'/' || c == L'\\'; }

// Index just past the last separator (0 when there is none).
size_t name_start(std::wstring_view path) {
    // Walks back from the end: "/a/b/f.txt" stops at 5, "f.txt" at 0, and a path ending in a
    // separator gives its full length.
    size_t i = path.size();
    while (i > 0 && !is_sep(path[i - 1])) --i;
    return i;
}

}  // namespace

int mini_file::Open(std::wstring_view path, std::wstring_view mode) {
    Close();
    fp = open_file(path, mode);
    if (fp == nullptr) return -1;
    // The size comes from seeking to the end and back to the start; a failure at any step closes
    // the stream, so no half-opened state is left.
    if (::fseeko(fp, 0, SEEK_END) != 0) {
        Close();
        return -1;
    }
    off_t end = ::ftello(fp);
    if (end < 0 || ::fseeko(fp, 0, SEEK_SET) != 0) {
        Close();
        return -1;
    }
    size = end;
    return 0;
}

int64_t mini_file::Seek(int64_t offset) {
    // Answers the requested offset itself, not a position read back from the stream.
    if (fp == nullptr || ::fseeko(fp, static_cast<off_t>(offset), SEEK_SET) != 0) return -1;
    return offset;
}

void mini_file::Close() {
    if (fp != nullptr) std::fclose(fp);
    fp = nullptr;
    size = 0;
}

FILE* open_file(std::wstring_view path, std::wstring_view mode) {
    std::string m;
    // Reduces a Windows-style mode to POSIX letters: it stops at the first comma and drops 't' and
    // 'N', so L"rt+, ccs=UTF-8" becomes "r+".
    for (wchar_t c : mode) {
        if (c == L',') break;                  // "ccs=..." and other extensions
        if (c == L't' || c == L'N') continue;  // text / no-inherit flags
        m.push_back(static_cast<char>(c));
    }
    // An empty mode, or one whose first letter is not r, w or a, gives null before anything is
    // opened.
    if (m.empty()) return nullptr;
    const bool plus = m.find('+') != std::string::npos;
    // O_NONBLOCK keeps the open itself from waiting; afterwards the status flags are reset to just
    // O_APPEND when it was asked for.
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (m[0]) {
        case 'r':
            flags |= plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            return nullptr;
    }
    // With 'x' the open fails when the file already exists.
    if (m.find('x') != std::string::npos) flags |= O_EXCL;
    // Only regular files: a directory is no stream, and a FIFO or a device
    // named by a torrent or a client (or swapped in under a checked path)
    // would block the open or every read. Opening without blocking and
    // checking what was opened leaves no gap between check and use.
    unique_fd fd(::open(fs_name(path).c_str(), flags, 0666));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    ::fcntl(fd.get(), F_SETFL, flags & (O_APPEND));
    // fdopen is given only the access letter and '+', because the other flags are already set on
    // the descriptor.
    std::string fmode = m.substr(0, 1);
    if (plus) fmode.push_back('+');
    FILE* f = ::fdopen(fd.get(), fmode.c_str());
    // The stream takes the descriptor only when fdopen succeeded; on failure fd still owns it.
    if (f != nullptr) (void)fd.release();
    return f;
}

int64_t get_file_size(std::wstring_view path) {
    // O_NONBLOCK so that a FIFO cannot hold the caller; only regular files count.
    unique_fd fd(::open(fs_name(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // The size is read by seeking the descriptor to its end, not from st.st_size.
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

bool set_file_size(std::wstring_view path, int64_t size) {
    if (size < 0) return false;
    // There is no O_CREAT, so a missing file fails here.
    unique_fd fd(::open(fs_name(path).c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0;
}

bool make_sparse_file(std::wstring_view path, int64_t size) {
    std::wstring dir = path_dir(path);
    // Missing parent directories are made first; a bare file name skips this.
    if (!dir.empty() && !is_directory(dir) && !create_directories(dir)) return false;
    return kavo::platform::make_sparse(fs_name(path), size);
}

bool create_empty_file(std::wstring_view path) {
    // At most two tries: after the first failed open, the parent directory is created once; a path
    // with no directory part fails at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (FILE* f = open_file(path, L"wb+")) {
            std::fclose(f);
            return true;
        }
        if (attempt == 0) {
            std::wstring dir = path_dir(path);
            if (dir.empty() || !create_directories(dir)) return false;
        }
    }
    return false;
}

int remove_file(std::wstring_view path) { return ::unlink(fs_name(path).c_str()) == 0 ? 0 : -1; }

std::wstring get_module_path() { return kavo::platform::from_fs_name(kavo::platform::program_path()); }

std::wstring get_library_path(const void* address) {
    return kavo::platform::from_fs_name(kavo::platform::module_path(address));
}

std::wstring path_dir(std::wstring_view path) { return std::wstring(path.substr(0, name_start(path))); }

std::wstring path_file_name(std::wstring_view path) { return std::wstring(path.substr(name_start(path))); }

// Only the final name is searched, so "a.b/c" gives empty and "f.tar.gz" gives ".gz".
std::wstring path_ext(std::wstring_view path) {
    std::wstring_view name = path.substr(name_start(path));
    size_t dot = name.rfind(L'.');
    return dot == std::wstring_view::npos ? std::wstring() : std::wstring(name.substr(dot));
}

bool file_exists(std::wstring_view path) {
    struct stat st {};
    // Anything that exists and is not a directory counts, FIFOs and devices included; stat follows
    // symbolic links.
    return !path.empty() && ::stat(fs_name(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool is_directory(std::wstring_view path) {
    struct stat st {};
    return !path.empty() && ::stat(fs_name(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool create_directories(std::wstring_view path) { return kavo::platform::make_dirs(fs_name(path)); }

std::wstring normalize_dir(std::wstring_view path) {
    std::wstring p(path);
    trim_wide(p);
    // An empty trimmed path stays empty instead of becoming "/", and a trailing '\\' is kept as it
    // is.
    if (!p.empty() && !is_sep(p.back())) p.push_back(L'/');
    return p;
}
