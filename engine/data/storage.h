#pragma once
// A task's files seen as one byte space: the torrent's files in order, piece
// i at i × piece length. Maps ranges onto (file, offset) parts, reads and
// writes them with whole-length loops, keeps descriptors open, creates data
// files sparse at full length on first use, can keep unfinished files under
// a temporary extension, and serves the player's sequential reads.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/file_info.h"
#include "engine/data/strong_index.h"
#include "foundation/mini_mutex.h"
#include "platform/fs/fs.h"

class CDecodeFile;
class mini_log;
class task_settings;

// The file calls the storage makes. Tests put in one that fails or writes
// short, which no real disk does on demand.
class storage_io {
public:
    virtual ~storage_io() = default;
    // A descriptor, or -1 with errno set.
    virtual int Open(const std::string& name, int flags, mode_t mode) = 0;
    // The data file `relative` below the download folder `folder`, open for
    // reading and writing; made, `size` bytes long, where nothing is. The
    // system's walks down from `folder` one level at a time: in a folder
    // other users may write (writable by its group or by all, or not ours)
    // it follows no link (ELOOP) and uses no file of another user and no
    // file with a second name (EPERM). -1 with errno set.
    virtual int OpenData(const std::string& folder, const std::string& relative, int64_t size) = 0;
    virtual ssize_t PRead(int fd, void* buffer, size_t length, int64_t position) = 0;
    virtual ssize_t PWrite(int fd, const void* data, size_t length, int64_t position) = 0;
    virtual int DataSync(int fd) = 0;
};

storage_io& system_storage_io();

// In the file table, absolute positions in the torrent; in MapRange's
// results, offsets within the file.
struct file_range {
    int64_t begin = 0;
    int64_t end = 0;
    std::wstring path;
};

class CStorage {
public:
    enum read_result : int32_t {
        kReadDelivered = 0,
        kReadMissing = 0x1002,  // a piece is not downloaded yet; buffering armed
        kReadVanished = 0x1004,
        kReadFailed = 0x1005,  // the disk failed the read; nothing delivered
    };

    // What the storage needs of the task: its log, settings and torrent, and
    // of the parts above it, the pieces held in memory, which pieces are
    // verified, the player's buffering and the task status. The task root
    // implements it; a test fakes only this.
    class Mediator {
    public:
        virtual ~Mediator() = default;
        virtual mini_log* TaskLog() = 0;
        virtual task_settings* Settings() = 0;
        virtual CDecodeFile* Torrent() = 0;
        // The task starts making its files; they are made, `total` bytes
        // long together.
        virtual void Allocating() = 0;
        virtual void Allocated(int64_t total) = 0;
        // A write cache holds finished pieces in memory.
        virtual bool CacheInMemory() = 0;
        // Copies from a finished piece held in memory; false when it is not
        // held. Never called under the storage's lock.
        virtual bool ReadCachedPiece(uint8_t* buffer, piece_index piece, int32_t begin, int32_t length) = 0;
        // The piece is downloaded and verified.
        virtual bool HasPiece(piece_index piece) = 0;
        // The player's read at `position` met a missing piece: start
        // buffering from there.
        virtual void ReadMissed(int64_t position) = 0;
    };

    explicit CStorage(Mediator* owner, storage_io& io = system_storage_io());
    virtual ~CStorage();
    CStorage(const CStorage&) = delete;
    CStorage& operator=(const CStorage&) = delete;

    // Files are made and opened below `folder` through storage_io::OpenData.
    [[nodiscard]] bool AllocDiskSpace(const std::vector<CFileInfo>& files, std::wstring_view folder,
                                      bool create_zero_file);

    // False for a negative position or length, or when the range runs past
    // the torrent's end (the parts that exist are still given).
    bool MapRange(int64_t position, int64_t length, std::vector<file_range>& out);
    bool IsRangeOnDisk(int64_t position, int64_t length);

    // Both fail unless every byte of the range was written or read.
    [[nodiscard]] bool Write(const uint8_t* data, int64_t position, int64_t length);
    // A data file could not be opened for a reason no retry mends (its
    // name too long for the file system, no permission, a read-only file
    // system, a path through a non-folder, a link or another user's file
    // in a folder other users may write): the file, and the error text.
    bool CannotStore(std::wstring* path = nullptr, std::string* why = nullptr);
    bool Read(uint8_t* buffer, int64_t position, int64_t length);

    // The player's sequential read; see read_result.
    int32_t ReadData(int64_t position, uint8_t* buffer, int32_t length, int32_t* count);
    bool SetSeqFilePos(int64_t position);
    int64_t SeqFilePos() const { return m_lSeqPos.load(); }
    int64_t SeqConsumed() const { return m_lSeqConsumed.load(); }

    // Pushes everything written so far to the device; false when any file
    // failed to sync. Run before claiming pieces as stored.
    [[nodiscard]] bool SyncWrittenFiles();

    void CloseWriteFiles();
    void RenameFiles();
    void CloseAllFiles();

    int64_t TotalLength() const { return m_lTotalLength; }
    const std::vector<file_range>& FileTable() const { return m_vFiles; }
    int64_t SizeOnDisk(const std::wstring& path);
    // The name the file has on disk now (with the extension while unfinished).
    std::wstring DiskName(const std::wstring& path) const;

    // Run-time counters, read on any thread: file writes and reads made,
    // and the piece the player's last sequential read started in.
    int64_t WriteCount() const { return m_lWriteCount.load(); }
    int64_t ReadCount() const { return m_lReadCount.load(); }
    int32_t CurReadPiece() const { return m_nCurReadPiece.load(); }

private:
    struct open_file {
        kavo::platform::unique_fd fd;
        bool write = false;
    };
    int GetFileHandle(const std::wstring& path, bool write);
    kavo::platform::unique_fd OpenFile(const std::wstring& path, bool write);
    // `path` (below the download folder) opened, or made `size` bytes long;
    // on failure errno is set and a refused planted file logged.
    kavo::platform::unique_fd OpenDataFile(const std::wstring& path, int64_t size);
    void CloseFile(const std::wstring& path);
    bool ReadDisk(uint8_t* buffer, int64_t position, int64_t length);
    void Log(const wchar_t* format, ...);

    int64_t m_lTotalLength = 0;
    std::vector<file_range> m_vFiles;
    std::map<std::wstring, int64_t> m_mSizeOnDisk;
    std::map<std::wstring, int64_t> m_mExpected;
    std::map<std::wstring, open_file> m_mOpen;
    std::map<std::wstring, bool> m_mDirty;  // written since the last sync
    mini_log* m_pLog;
    Mediator* m_pOwner;
    std::wstring m_strExtName;
    std::wstring m_strFolder;  // the download folder the paths begin with
    bool m_bAddExt = false;
    std::atomic<int64_t> m_lSeqPos{0};
    std::atomic<int64_t> m_lSeqConsumed{0};
    std::atomic<int64_t> m_lWriteCount{0};
    std::atomic<int64_t> m_lReadCount{0};
    std::atomic<int32_t> m_nCurReadPiece{0};
    int32_t m_nPieceCount = 0;
    int32_t m_nPieceLength = 0;
    storage_io& m_io;
    mini_mutex m_lock;
    int m_nOpenError = 0;  // errno of the last failed open
    std::wstring m_strOpenFailed;
};
