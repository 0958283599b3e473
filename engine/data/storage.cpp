#include "engine/data/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/data/decode_file.h"
#include "engine/data/task_settings.h"
#include "foundation/file.h"
#include "foundation/mini_log.h"

using kavo::platform::fs_name;
using kavo::platform::unique_fd;

namespace {

class posix_storage_io final : public storage_io {
public:
    int Open(const std::string& name, int flags, mode_t mode) override {
        return ::open(name.c_str(), flags | O_CLOEXEC, mode);
    }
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

// Never replaces a file that is already there.
bool rename_no_replace(const std::wstring& from, const std::wstring& to) {
    return ::renameat2(AT_FDCWD, fs_name(from).c_str(), AT_FDCWD, fs_name(to).c_str(), RENAME_NOREPLACE) == 0;
}

int64_t fd_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

storage_io& system_storage_io() {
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

std::wstring CStorage::DiskName(const std::wstring& path) const { return m_bAddExt ? path + m_strExtName : path; }

bool CStorage::AllocDiskSpace(const std::vector<CFileInfo>& files, std::wstring_view folder, bool create_zero_file) {
    Log(L"begin alloc disk space...");
    if (m_pOwner) m_pOwner->Allocating();
    mini_lock lock(m_lock);
    int64_t total = 0;
    for (const CFileInfo& f : files) {
        const std::wstring path = std::wstring(folder) + f.path;
        if (f.length <= 0) {
            if (create_zero_file && !create_empty_file(path)) {
                Log(L"Create File Error: %ls！", path.c_str());
                return false;
            }
            continue;
        }
        m_vFiles.push_back({total, total + f.length, path});
        total += f.length;
        std::wstring measured = path;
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
        if (r.end <= position) continue;
        if (r.begin >= end) break;
        const int64_t b = std::max(position, r.begin), e = std::min(end, r.end);
        out.push_back({b - r.begin, e - r.begin, r.path});
        covered += e - b;
    }
    if (covered != length) {
        Log(L"error----------------------********************************************");
        return false;
    }
    return true;
}

int64_t CStorage::SizeOnDisk(const std::wstring& path) {
    mini_lock lock(m_lock);
    auto it = m_mSizeOnDisk.find(path);
    return it == m_mSizeOnDisk.end() ? 0 : it->second;
}

bool CStorage::IsRangeOnDisk(int64_t position, int64_t length) {
    std::vector<file_range> parts;
    if (!MapRange(position, length, parts)) return false;
    mini_lock lock(m_lock);
    for (const file_range& p : parts) {
        auto it = m_mSizeOnDisk.find(p.path);
        if (it == m_mSizeOnDisk.end() || p.end > it->second) return false;
    }
    return true;
}

unique_fd CStorage::OpenFile(const std::wstring& path, bool write) {
    const std::wstring name = DiskName(path);
    if (m_bAddExt && file_exists(path)) {
        remove_file(name);
        if (!rename_no_replace(path, name)) Log(L"rename file error: %ls --> %ls", path.c_str(), name.c_str());
    }
    if (!file_exists(name)) {
        auto it = m_mExpected.find(path);
        // A failure shows as the open below failing, which is logged.
        (void)make_sparse_file(name, it == m_mExpected.end() ? 0 : it->second);
    }
    unique_fd fd(m_io.Open(fs_name(name), O_RDWR, 0644));
    if (!fd) {
        (void)create_directories(path_dir(name));  // as above
        fd = unique_fd(m_io.Open(fs_name(name), O_RDWR | O_CREAT, 0644));
    }
    if (!fd) {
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
    if (it->second.write) {
        const int64_t size = fd_size(it->second.fd.get());
        if (size >= 0) m_mSizeOnDisk[path] = size;
    }
    m_mOpen.erase(it);
}

bool CStorage::CannotStore(std::wstring* path, std::string* why) {
    mini_lock lock(m_lock);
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
        const int fd = GetFileHandle(p.path, true);
        if (fd < 0) return false;
        m_mDirty[p.path] = true;
        int error = 0;
        const bool ok = write_all(m_io, fd, data, p.end - p.begin, p.begin, error);
        ++m_lWriteCount;
        if (!ok) {
            if (error == ENOSPC) Log(L"No space left on device<");
            return false;
        }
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
    m_lSeqPos = position;
    m_lSeqConsumed = 0;
    return true;
}

int32_t CStorage::ReadData(int64_t position, uint8_t* buffer, int32_t length, int32_t* count) {
    if (length < 0 || (length > 0 && !buffer)) return kReadFailed;
    const int64_t start = m_lSeqPos.load() + m_lSeqConsumed.load();
    int64_t want = std::min<int64_t>(length, std::max<int64_t>(0, m_lTotalLength - start));
    if (want == 0 || m_nPieceLength <= 0) {
        if (count) *count = 0;
        return kReadDelivered;
    }
    const auto first = static_cast<int32_t>(start / m_nPieceLength);
    const auto last = static_cast<int32_t>((start + want - 1) / m_nPieceLength);
    m_nCurReadPiece = first;
    for (piece_index i{first}; i <= piece_index{last}; ++i) {
        if (m_pOwner->HasPiece(i)) continue;
        m_pOwner->ReadMissed(position);
        return kReadMissing;
    }
    if (!Read(buffer, start, want)) return kReadFailed;
    m_lSeqConsumed += want;
    if (want < length)
        Log(L"应该读取数据长度：%d, 实际读取的数据长度：%d", static_cast<int>(length), static_cast<int>(want));
    if (count) *count = static_cast<int32_t>(want);
    return kReadDelivered;
}

bool CStorage::SyncWrittenFiles() {
    mini_lock lock(m_lock);
    bool all = true;
    for (auto it = m_mDirty.begin(); it != m_mDirty.end();) {
        bool ok;
        auto open = m_mOpen.find(it->first);
        if (open != m_mOpen.end()) {
            ok = m_io.DataSync(open->second.fd.get()) == 0;
        } else {
            // Closed since it was written: its pages may still be unwritten.
            unique_fd fd(m_io.Open(fs_name(DiskName(it->first)), O_RDONLY, 0));
            if (!fd) fd = unique_fd(m_io.Open(fs_name(it->first), O_RDONLY, 0));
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
    std::vector<std::wstring> writing;
    for (const auto& [path, f] : m_mOpen)
        if (f.write) writing.push_back(path);
    for (const auto& path : writing) CloseFile(path);
}

void CStorage::RenameFiles() {
    if (!m_bAddExt) return;
    mini_lock lock(m_lock);
    CloseAllFiles();
    for (const file_range& r : m_vFiles) {
        const std::wstring from = r.path + m_strExtName;
        if (!file_exists(from)) continue;
        if (!rename_no_replace(from, r.path)) Log(L"rename file error: %ls --> %ls", from.c_str(), r.path.c_str());
    }
}

void CStorage::CloseAllFiles() {
    mini_lock lock(m_lock);
    while (!m_mOpen.empty()) CloseFile(m_mOpen.begin()->first);
}
