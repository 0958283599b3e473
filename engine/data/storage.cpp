/*
 * Maps the torrent's byte space onto its files and reads and writes it through a storage_io whose
 * system calls can be replaced. AllocDiskSpace has to run first: it sets the folder, lays out the
 * file ranges in order with their expected and on-disk sizes, and sets the total length. Write,
 * ReadDisk and Read split a range with MapRange and work file by file on handles cached in
 * m_mOpen. Those handles are opened by a walk that does not follow links in folders others may
 * write. Unfinished files carry a temporary extension. SyncWrittenFiles flushes what was written,
 * and RenameFiles gives the files their final names.
 */
#include "engine/data/storage.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/decode_file.h"
#include "engine/data/task_settings.h"
#include "foundation/file.h"
#include "foundation/mini_log.h"
#include "platform/fs/fs.h"

using kavo::platform::fs_name;
using kavo::platform::unique_fd;

namespace {

class posix_storage_io final : public storage_io {
public:
    int Open(const std::string& name, int flags, mode_t mode) override {
        // O_CLOEXEC is added to every open, so descriptors are not inherited by child processes.
        return ::open(name.c_str(), flags | O_CLOEXEC, mode);
    }
    int OpenData(const std::string& folder, const std::string& relative, int64_t size) override;
    ssize_t PRead(int fd, void* buffer, size_t length, int64_t position) override {
        return ::pread(fd, buffer, length, static_cast<off_t>(position));
    }
    ssize_t PWrite(int fd, const void* data, size_t length, int64_t position) override {
        return ::pwrite(fd, data, length, static_cast<off_t>(position));
    }
    int DataSync(int fd) override { return ::fdatasync(fd); }
};

// Whole-length loops: a short transfer is carried on; only an error or an
// end of file stops it, and then the call has failed.
bool write_all(storage_io& io, int fd, const uint8_t* p, int64_t n, int64_t at, int& error) {
    while (n > 0) {
        const ssize_t w = io.PWrite(fd, p, static_cast<size_t>(n), at);
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes with bytes still left sets no errno, so it is reported as ENOSPC.
        if (w <= 0) {
            error = w < 0 ? errno : ENOSPC;
            return false;
        }
        p += w;
        n -= w;
        at += w;
    }
    return true;
}

// Returns the count of bytes that arrived; the caller compares it with n. Example: a 100-byte
// request on a file that ends 40 bytes past `at` returns 40.
int64_t read_all(storage_io& io, int fd, uint8_t* p, int64_t n, int64_t at) {
    int64_t done = 0;
    while (done < n) {
        const ssize_t r = io.PRead(fd, p + done, static_cast<size_t>(n - done), at + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += r;
    }
    return done;
}

// Whether users other than us may change the entries of the folder `dir`
// (plant a link or a file of theirs there, swap one for another).
bool others_may_write(int dir) {
    struct stat st {};
    // A failed fstat counts as shared, so the stricter no-follow rules apply whenever the owner
    // cannot be read.
    return ::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The folder that holds a data file, reached from the download folder one
// level at a time; a level inside a folder others may write is never a link.
struct data_dir {
    unique_fd fd;
    std::string leaf;     // the file's name in it
    bool shared = false;  // others may write the folder
};

// 0, or the errno that stops the walk. Missing levels are made when
// `create` is set.
int reach_data_dir(const std::string& folder, const std::string& relative, bool create, data_dir& out) {
    // With no folder, a relative path starts at the current directory and an absolute one at the
    // root.
    const std::string base = !folder.empty() ? folder : relative.starts_with('/') ? "/" : ".";
    unique_fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir && errno == ENOENT && create) {
        (void)kavo::platform::make_dirs(base);  // a failure shows as the open failing
        dir.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!dir) return errno;
    std::vector<std::string> parts;
    // Splits on '/' and drops empty and '.' parts, so 'a//./b/f' gives a, b, f. Any '..' ends the
    // walk with EPERM, so no part climbs above the base.
    for (size_t at = 0; at <= relative.size();) {
        const size_t end = std::min(relative.find('/', at), relative.size());
        std::string part = relative.substr(at, end - at);
        if (part == "..") return EPERM;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        at = end + 1;
    }
    // A path with no name left, such as '' or './', names no file.
    if (parts.empty()) return EISDIR;
    // Every part but the last is a folder opened relative to the previous one; the last part
    // becomes the leaf.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_NOFOLLOW is chosen level by level, from the folder that is being opened in.
        const int nofollow = others_may_write(dir.get()) ? O_NOFOLLOW : 0;
        const char* name = parts[i].c_str();
        unique_fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
        if (!next && errno == ENOENT && create) {
            // EEXIST is accepted because the folder may be made by someone else between the failed
            // open and mkdirat.
            if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) return errno;
            next.reset(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
        }
        if (!next) {
            struct stat st {};
            const int error = errno;
            // A refused open is reported as ELOOP only when the entry really is a link; any other
            // failure keeps its own errno.
            return nofollow && ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP
                                                                                                                : error;
        }
        dir = std::move(next);
    }
    // shared is judged on the final folder, and OpenData uses it when it opens the file.
    out.shared = others_may_write(dir.get());
    out.fd = std::move(dir);
    out.leaf = parts.back();
    return 0;
}

// Splits `path` into the download folder and the rest when it lies below
// it; else the folder is its own.
std::pair<std::string, std::string> below_folder(const std::wstring& folder, const std::wstring& path) {
    // Example: folder '/d/' and path '/d/x/f' give '/d/' and 'x/f'. A path not below the folder is
    // split at its path_dir part.
    if (!folder.empty() && path.size() > folder.size() && path.starts_with(folder))
        return {fs_name(folder), fs_name(path.substr(folder.size()))};
    const std::wstring dir = path_dir(path);
    return {fs_name(dir), fs_name(path.substr(dir.size()))};
}

int64_t fd_size(int fd) {
    struct stat st {};
    // Returns -1 when fstat fails; callers then leave the recorded size unchanged.
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

int posix_storage_io::OpenData(const std::string& folder, const std::string& relative, int64_t size) {
    // The rest of the engine names the file by its whole path: one too long
    // for that is refused here too, not made where nothing else reaches it.
    if (folder.size() + relative.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    data_dir dir;
    // create is true here, so missing folders are made along the walk.
    if (const int error = reach_data_dir(folder, relative, true, dir); error != 0) {
        errno = error;
        return -1;
    }
    const int nofollow = dir.shared ? O_NOFOLLOW : 0;
    // Each try either opens what is there or makes the file where nothing
    // is; a name taken between the two (a file made meanwhile, a dangling
    // link) is looked at again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        unique_fd fd(::openat(dir.fd.get(), dir.leaf.c_str(), O_RDWR | O_CLOEXEC | nofollow));
        bool made = false;
        if (!fd && errno == ENOENT) {
            // The create uses O_EXCL and O_NOFOLLOW in any folder, so it never makes a file
            // through a link. EEXIST sends the loop round again to open whatever appeared.
            fd.reset(
                ::openat(dir.fd.get(), dir.leaf.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
            if (!fd && errno == EEXIST) continue;
            made = static_cast<bool>(fd);
        }
        if (!fd) return -1;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return -1;
        // Anything but a regular file, such as a folder or a device, is refused with EISDIR.
        if (!S_ISREG(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // In a folder others may write, a file of theirs, or a second name
        // of a file elsewhere, is not ours to write.
        if (dir.shared && (st.st_uid != ::geteuid() || st.st_nlink != 1)) {
            errno = EPERM;
            return -1;
        }
        // A new file gets its full length at once, without blocks.
        if (made && size > 0 && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return -1;
        // The caller owns the released descriptor.
        return fd.release();
    }
    // Reached only after three rounds in which the name appeared between the open and the create.
    errno = ELOOP;
    return -1;
}

storage_io& system_storage_io() {
    // One instance for the whole process; it holds no state.
    static posix_storage_io io;
    return io;
}

CStorage::CStorage(Mediator* owner, storage_io& io)
    : m_pLog(owner ? owner->TaskLog() : nullptr), m_pOwner(owner), m_io(io) {
    if (task_settings* s = owner ? owner->Settings() : nullptr) {
        m_strExtName = s->TempExtension();
        // Without an extension the "temporary" name is the final one, and
        // moving a file onto itself would delete it.
        m_bAddExt = !m_strExtName.empty();
    }
    if (const CDecodeFile* t = owner ? owner->Torrent() : nullptr) {
        // Without a torrent, the piece count and length stay 0. Read then goes straight to the
        // disk, and ReadData delivers nothing.
        m_nPieceCount = t->GetPieceCount();
        m_nPieceLength = t->GetPieceSize();
    }
}

CStorage::~CStorage() { CloseAllFiles(); }

void CStorage::Log(const wchar_t* format, ...) {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

// Example: with the extension '.part', 'a/f' is stored as 'a/f.part'; without an extension the
// name is unchanged.
std::wstring CStorage::DiskName(const std::wstring& path) const { return m_bAddExt ? path + m_strExtName : path; }

bool CStorage::AllocDiskSpace(const std::vector<CFileInfo>& files, std::wstring_view folder, bool create_zero_file) {
    Log(L"begin alloc disk space...");
    if (m_pOwner) m_pOwner->Allocating();
    mini_lock lock(m_lock);
    m_strFolder = folder;
    int64_t total = 0;
    for (const CFileInfo& f : files) {
        // The folder and the file's path are joined with no separator added between them.
        const std::wstring path = std::wstring(folder) + f.path;
        // Empty files get no range in the byte space; with create_zero_file they are still made on
        // disk.
        if (f.length <= 0) {
            if (create_zero_file) {
                // An existing file of that name is emptied, as the torrent says.
                unique_fd fd = OpenDataFile(path, 0);
                if (!fd || (fd_size(fd.get()) > 0 && ::ftruncate(fd.get(), 0) != 0)) {
                    Log(L"Create File Error: %ls！", path.c_str());
                    return false;
                }
            }
            continue;
        }
        // Ranges are laid end to end in torrent order, which lets MapRange stop at the first range
        // past the end.
        m_vFiles.push_back({total, total + f.length, path});
        total += f.length;
        std::wstring measured = path;
        // When only the temporary name exists, the file is measured under that name.
        if (!file_exists(path) && m_bAddExt && file_exists(path + m_strExtName)) measured = path + m_strExtName;
        int64_t size = 0;
        if (file_exists(measured)) {
            size = get_file_size(measured);
            if (size < 0) {
                Log(L"GetFileSize Error：%ls", measured.c_str());
                return false;
            }
            // A longer file is left as it is: the torrent does not own the rest.
            if (size > f.length && !set_file_size(measured, size)) {
                Log(L"KeSetEndOfFile Error：%ls", measured.c_str());
                return false;
            }
        }
        // The recorded size is what is on disk now, or 0 when the file is absent; IsRangeOnDisk
        // compares against it.
        m_mSizeOnDisk[path] = size;
        m_mExpected[path] = f.length;
    }
    m_lTotalLength = total;
    if (m_pOwner) m_pOwner->Allocated(total);
    Log(L"alloc disk space end<<");
    return true;
}

bool CStorage::MapRange(int64_t position, int64_t length, std::vector<file_range>& out) {
    out.clear();
    if (position < 0 || length < 0) return false;
    const int64_t end = position + length;
    int64_t covered = 0;
    for (const file_range& r : m_vFiles) {
        // Example: files [0,100) and [100,250), position 90, length 20 give [90,100) of the first
        // file and [0,10) of the second, as offsets within each file.
        if (r.end <= position) continue;
        if (r.begin >= end) break;
        const int64_t b = std::max(position, r.begin), e = std::min(end, r.end);
        out.push_back({b - r.begin, e - r.begin, r.path});
        covered += e - b;
    }
    // A range that runs past the last file leaves covered short, and the call fails.
    if (covered != length) {
        Log(L"error----------------------********************************************");
        return false;
    }
    return true;
}

int64_t CStorage::SizeOnDisk(const std::wstring& path) {
    mini_lock lock(m_lock);
    auto it = m_mSizeOnDisk.find(path);
    // A path that was never allocated reads as 0.
    return it == m_mSizeOnDisk.end() ? 0 : it->second;
}

bool CStorage::IsRangeOnDisk(int64_t position, int64_t length) {
    std::vector<file_range> parts;
    if (!MapRange(position, length, parts)) return false;
    mini_lock lock(m_lock);
    // Checks the sizes last recorded, not the disk: each part has to end within the size recorded
    // for its file.
    for (const file_range& p : parts) {
        auto it = m_mSizeOnDisk.find(p.path);
        if (it == m_mSizeOnDisk.end() || p.end > it->second) return false;
    }
    return true;
}

unique_fd CStorage::OpenDataFile(const std::wstring& path, int64_t size) {
    const auto [folder, relative] = below_folder(m_strFolder, path);
    // The expected size is passed on so that a newly made file gets its full length at once.
    unique_fd fd(m_io.OpenData(folder, relative, size));
    if (!fd) {
        // errno is saved across the logging and put back, so callers still read the error of the
        // open.
        const int error = errno;
        if (error == ELOOP) Log(L"a link where a data file or its folder goes, not followed: %ls", path.c_str());
        if (error == EPERM)
            Log(L"the data file belongs to another user or has another name, not used: %ls", path.c_str());
        errno = error;
    }
    return fd;
}

unique_fd CStorage::OpenFile(const std::wstring& path, bool write) {
    const std::wstring name = DiskName(path);
    if (m_bAddExt) {
        // A finished file taken up again gets the unfinished name back; the
        // move is made in its own folder, reached without planted links.
        const auto [folder, relative] = below_folder(m_strFolder, path);
        data_dir dir;
        struct stat st {};
        const std::string disk_leaf = fs_name(path_file_name(name));
        // The move happens only when the final name exists and is not a folder; in a shared folder
        // a link there is examined as a link and not followed.
        if (reach_data_dir(folder, relative, false, dir) == 0 &&
            ::fstatat(dir.fd.get(), dir.leaf.c_str(), &st, dir.shared ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
            !S_ISDIR(st.st_mode)) {
            ::unlinkat(dir.fd.get(), disk_leaf.c_str(), 0);
            // The temporary name was unlinked just above, and RENAME_NOREPLACE keeps the move from
            // replacing a file made in between; a failed move is only logged.
            if (::renameat2(dir.fd.get(), dir.leaf.c_str(), dir.fd.get(), disk_leaf.c_str(), RENAME_NOREPLACE) != 0)
                Log(L"rename file error: %ls --> %ls", path.c_str(), name.c_str());
        }
    }
    auto it = m_mExpected.find(path);
    // Opened under the disk name, with the expected length when the file was allocated and 0
    // otherwise.
    unique_fd fd = OpenDataFile(name, it == m_mExpected.end() ? 0 : it->second);
    if (!fd) {
        // Kept for CannotStore, which reports the last open that failed.
        m_nOpenError = errno;
        m_strOpenFailed = name;
        if (m_bAddExt)
            Log(L"40 OpenFile Error: %ls", name.c_str());
        else
            Log(L"50 OpenFile Error: %ls, mode: %ls", path.c_str(), write ? L"rb+" : L"rb");
    }
    return fd;
}

int CStorage::GetFileHandle(const std::wstring& path, bool write) {
    auto it = m_mOpen.find(path);
    // A writable handle also serves reads; a read-only handle asked for writing is closed and
    // opened again.
    if (it != m_mOpen.end() && (it->second.write || !write)) return it->second.fd.get();
    const bool reopen = it != m_mOpen.end();
    if (reopen) CloseFile(path);
    unique_fd fd = OpenFile(path, write);
    if (!fd) {
        Log(reopen  ? L"1Open File Error: %ls"
            : write ? L"2Open File Error: %ls"
                    : L"3Open File Error: %ls",
            path.c_str());
        return -1;
    }
    const int raw = fd.get();
    m_mOpen[path] = open_file{std::move(fd), write};
    return raw;
}

void CStorage::CloseFile(const std::wstring& path) {
    auto it = m_mOpen.find(path);
    if (it == m_mOpen.end()) return;
    // Only writable handles refresh the recorded size, because only writes change it.
    if (it->second.write) {
        const int64_t size = fd_size(it->second.fd.get());
        if (size >= 0) m_mSizeOnDisk[path] = size;
    }
    m_mOpen.erase(it);
}

bool CStorage::CannotStore(std::wstring* path, std::string* why) {
    mini_lock lock(m_lock);
    // These errors mark the data as unstorable; any other error, or 0 when no open failed, returns
    // false.
    switch (m_nOpenError) {
        case ENAMETOOLONG:
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
            if (path) *path = m_strOpenFailed;
            if (why) *why = std::strerror(m_nOpenError);
            return true;
        default:
            return false;
    }
}

bool CStorage::Write(const uint8_t* data, int64_t position, int64_t length) {
    if (position < 0 || length < 0) {
        Log(L"lPos = %lld, lAmount = %lld", static_cast<long long>(position), static_cast<long long>(length));
        return false;
    }
    std::vector<file_range> parts;
    if (!MapRange(position, length, parts)) return false;
    mini_lock lock(m_lock);
    for (const file_range& p : parts) {
        // Parts are written in order under the lock; a failing part ends the call, and the parts
        // before it stay written.
        const int fd = GetFileHandle(p.path, true);
        if (fd < 0) return false;
        // The file is marked dirty before the write, so even a partial write gets synced by
        // SyncWrittenFiles.
        m_mDirty[p.path] = true;
        int error = 0;
        const bool ok = write_all(m_io, fd, data, p.end - p.begin, p.begin, error);
        ++m_lWriteCount;
        if (!ok) {
            if (error == ENOSPC) Log(L"No space left on device<");
            return false;
        }
        // data moves on by the part's length, so the next file receives the bytes that follow.
        data += p.end - p.begin;
    }
    return true;
}

bool CStorage::ReadDisk(uint8_t* buffer, int64_t position, int64_t length) {
    std::vector<file_range> parts;
    if (!MapRange(position, length, parts)) return false;
    mini_lock lock(m_lock);
    for (const file_range& p : parts) {
        const int fd = GetFileHandle(p.path, false);
        if (fd < 0) return false;
        const int64_t want = p.end - p.begin;
        const int64_t got = read_all(m_io, fd, buffer, want, p.begin);
        ++m_lReadCount;
        if (got != want) {
            Log(L"ReadFile Pos: %lld, 需要读取数据长度：%lld, 实际读取数据长度：%d", static_cast<long long>(p.begin),
                static_cast<long long>(want), static_cast<int>(got));
            return false;
        }
        buffer += want;
    }
    return true;
}

bool CStorage::Read(uint8_t* buffer, int64_t position, int64_t length) {
    if (position < 0 || length < 0) return false;
    // Without a memory cache or a piece length, the whole range is read from disk in one call.
    if (!m_pOwner || !m_pOwner->CacheInMemory() || m_nPieceLength <= 0) return ReadDisk(buffer, position, length);
    const auto first = static_cast<int32_t>(position / m_nPieceLength);
    const auto last = static_cast<int32_t>((position + length - 1) / m_nPieceLength);
    const auto first_offset = static_cast<int32_t>(position % m_nPieceLength);
    if (length > 0 && last > first && (position + length) % m_nPieceLength != 0)
        Log(L"AAAAAAAAAA, lPos: %lld, lAmount: %lld, idx: %d, Tmp: %d, pos = %d", static_cast<long long>(position),
            static_cast<long long>(length), first, last, first_offset);
    // Piece by piece, each from memory when the cache holds it finished.
    // The cache is asked before the storage lock is taken, never inside it.
    while (length > 0) {
        // Example: piece length 16384, position 20000, length 30000 reads 12768 bytes of piece 1
        // from offset 3616, all 16384 bytes of piece 2, and 848 bytes of piece 3.
        const auto piece = static_cast<int32_t>(position / m_nPieceLength);
        const auto offset = static_cast<int32_t>(position % m_nPieceLength);
        const int64_t part = std::min<int64_t>(length, m_nPieceLength - offset);
        if (m_pOwner->ReadCachedPiece(buffer, piece_index{piece}, offset, static_cast<int32_t>(part))) {
            Log(L"Read from Cache, Pos: %lld, idx: %d, PiecePos: %d, Len: %d", static_cast<long long>(position), piece,
                offset, static_cast<int>(part));
        } else if (!ReadDisk(buffer, position, part)) {
            return false;
        }
        buffer += part;
        position += part;
        length -= part;
    }
    return true;
}

bool CStorage::SetSeqFilePos(int64_t position) {
    if (position < 0) return false;
    // A new position starts a fresh sequential read, so the count of bytes consumed is reset.
    m_lSeqPos = position;
    m_lSeqConsumed = 0;
    return true;
}

int32_t CStorage::ReadData(int64_t position, uint8_t* buffer, int32_t length, int32_t* count) {
    if (length < 0 || (length > 0 && !buffer)) return kReadFailed;
    // Reading continues from the seek position plus everything delivered since then.
    const int64_t start = m_lSeqPos.load() + m_lSeqConsumed.load();
    // Example: total 1000, start 900, length 300 asks for 100 bytes; a start at or past the end
    // asks for 0 and delivers nothing.
    int64_t want = std::min<int64_t>(length, std::max<int64_t>(0, m_lTotalLength - start));
    if (want == 0 || m_nPieceLength <= 0) {
        if (count) *count = 0;
        return kReadDelivered;
    }
    const auto first = static_cast<int32_t>(start / m_nPieceLength);
    const auto last = static_cast<int32_t>((start + want - 1) / m_nPieceLength);
    m_nCurReadPiece = first;
    // Every piece the read touches has to be had. The first missing piece is reported with the
    // caller's position, and nothing is read.
    for (piece_index i{first}; i <= piece_index{last}; ++i) {
        if (m_pOwner->HasPiece(i)) continue;
        m_pOwner->ReadMissed(position);
        return kReadMissing;
    }
    if (!Read(buffer, start, want)) return kReadFailed;
    // Only a successful read advances the sequential position.
    m_lSeqConsumed += want;
    if (want < length)
        Log(L"应该读取数据长度：%d, 实际读取的数据长度：%d", static_cast<int>(length), static_cast<int>(want));
    if (count) *count = static_cast<int32_t>(want);
    return kReadDelivered;
}

bool CStorage::SyncWrittenFiles() {
    mini_lock lock(m_lock);
    bool all = true;
    // Each dirty file is synced. Files synced successfully leave the map; failures stay in it for
    // the next call, so the result is false as long as any of them keeps failing.
    for (auto it = m_mDirty.begin(); it != m_mDirty.end();) {
        bool ok;
        auto open = m_mOpen.find(it->first);
        if (open != m_mOpen.end()) {
            ok = m_io.DataSync(open->second.fd.get()) == 0;
        } else {
            // Closed since it was written: its pages may still be unwritten.
            // Never through a link (what was written is no link's target),
            // never waiting on a FIFO swapped in.
            const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
            unique_fd fd(m_io.Open(fs_name(DiskName(it->first)), flags, 0));
            // The temporary name is tried first, then the final one, because RenameFiles may have
            // moved the file in between.
            if (!fd) fd = unique_fd(m_io.Open(fs_name(it->first), flags, 0));
            ok = fd && m_io.DataSync(fd.get()) == 0;
        }
        if (ok) {
            it = m_mDirty.erase(it);
        } else {
            all = false;
            ++it;
        }
    }
    return all;
}

void CStorage::CloseWriteFiles() {
    mini_lock lock(m_lock);
    // Paths are collected first because CloseFile erases from m_mOpen, which would break iteration
    // over it.
    std::vector<std::wstring> writing;
    for (const auto& [path, f] : m_mOpen)
        if (f.write) writing.push_back(path);
    for (const auto& path : writing) CloseFile(path);
}

void CStorage::RenameFiles() {
    // Without an extension the names on disk are already final.
    if (!m_bAddExt) return;
    mini_lock lock(m_lock);
    // Every handle is closed first, which records the sizes of files that were written.
    CloseAllFiles();
    for (const file_range& r : m_vFiles) {
        const std::wstring from = r.path + m_strExtName;
        const auto [folder, relative] = below_folder(m_strFolder, r.path);
        data_dir dir;
        struct stat st {};
        const std::string from_leaf = fs_name(path_file_name(from));
        // Skipped when the folder cannot be reached, the temporary name is absent, or that name is
        // a folder.
        if (reach_data_dir(folder, relative, false, dir) != 0 ||
            ::fstatat(dir.fd.get(), from_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        // RENAME_NOREPLACE leaves an existing file under the final name in place; a failure is
        // only logged.
        if (::renameat2(dir.fd.get(), from_leaf.c_str(), dir.fd.get(), dir.leaf.c_str(), RENAME_NOREPLACE) != 0)
            Log(L"rename file error: %ls --> %ls", from.c_str(), r.path.c_str());
    }
}

void CStorage::CloseAllFiles() {
    // CloseFile erases the entry it closes, so the loop ends once the map is empty.
    mini_lock lock(m_lock);
    while (!m_mOpen.empty()) CloseFile(m_mOpen.begin()->first);
}
