#pragma once
// Piece-level bookkeeping of a task on top of its storage: which pieces are
// had, how many bytes are left, which blocks are still to request and how
// many requests are out, where an arriving block goes (cache or disk), the
// SHA-1 check of each completed piece and what a failed check undoes, and
// block reads for upload.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/piece_state_file.h"
#include "engine/data/piece_worker.h"
#include "engine/data/strong_index.h"

class CDecodeFile;
class CPieceCache;
class CStorage;
class mini_log;
namespace kavo {
class clock;
}

class CStorageWrapper {
public:
    static constexpr int32_t kRequestSize = 16380;
    // Bytes of pieces held in memory while they come in or wait for the
    // worker; past it, pieces are written block by block and checked on the
    // calling thread, as without a worker.
    static constexpr int64_t kMaxQueuedBytes = int64_t{8} << 20;

    // Piece_Came_In results.
    enum came_in : int32_t {
        kCameOk = 0,
        kCameBadIndex = 1,
        kCameInMemory = 2,
        kCameNotRequested = 3,
        kCameBadBegin = 4,
        kDiskBadIndex = 5,
        kDiskHad = 6,
        kDiskNotRequested = 7,
        kDiskBadBegin = 8,
        kDiskWriteFailed = 9,  // the block goes back to the requestable ones
        kDiskCheckFailed = 10,
        kCacheCheckFailed = 11,
    };

    // What the wrapper needs from the task that owns it. Components may be
    // null (not built yet, or torn down); the owner outlives the wrapper.
    class Mediator {
    public:
        virtual ~Mediator() = default;
        virtual mini_log* TaskLog() = 0;
        virtual CDecodeFile* Torrent() = 0;
        virtual kavo::clock& Clock() = 0;
        virtual const std::wstring& DownloadDir() const = 0;
        virtual const std::wstring& StateFilePath() const = 0;
        virtual CPieceCache* PieceCache() = 0;
        // The task's status and piece states as the statistics show them
        // (CStaticsMgr's calls of the same names).
        virtual void SetStatus(int32_t status) = 0;
        virtual void InitPieceStates(int32_t count) = 0;
        virtual void SetPieceState(int32_t piece, uint8_t state) = 0;
        virtual void SetCheckProgress(float progress) = 0;
        // A block of `length` bytes at `position` of the torrent came in
        // (the player's buffer counts it).
        virtual void VideoBlockCameIn(int64_t position, int64_t length) = 0;
        // The bytes still to fetch grew by n (a piece failed its check).
        virtual void AddAmountLeft(int64_t n) = 0;
        // Logs the pick order's started pieces.
        virtual void PickerDebugInfo() = 0;
        // Nothing left to download: flush, mark complete, close and rename.
        virtual void OnFinished() = 0;
        // The wanted set changed: leave end game and ask every peer for more.
        virtual void CancelEndGameAndRequestMore() = 0;
    };

    // Loads the task's piece-state file.
    explicit CStorageWrapper(Mediator* owner);
    // Saves the piece-state file once more. When that fails the file is
    // removed (and the failure logged): what it says may no longer hold, so
    // the next start checks the data by hash.
    virtual ~CStorageWrapper();
    CStorageWrapper(const CStorageWrapper&) = delete;
    CStorageWrapper& operator=(const CStorageWrapper&) = delete;

    // The start-up check: pieces from a trusted state file, else by hash
    // from the data on disk. False when a read fails. `threads` other than 1
    // hashes on that many threads (0: one per processor) with the same
    // result and progress reports; `keep_going`, when given, is asked as
    // the check runs and stops it (false) when it answers false.
    [[nodiscard]] bool CheckFiles(CStorage* storage, const CDecodeFile& torrent, int32_t request_size = kRequestSize,
                                  unsigned threads = 1, const std::function<bool()>& keep_going = {});

    // From now on a piece that completes is hashed, and written when good,
    // on a worker thread: Piece_Came_In returns at once and the piece is
    // not had until its result is taken. `ready` runs on the worker thread
    // when results wait; the owner then calls TakeChecked on its own thread,
    // under the lock that guards the wrapper. `max_queued` bounds the bytes
    // held for it. After CheckFiles; no effect when a worker runs.
    void StartWorker(std::function<void()> ready, int64_t max_queued = kMaxQueuedBytes);
    // Applies the results waiting, oldest first (a piece passed is had and
    // its state bits set; a failed one is requestable again, its bytes kept
    // for FailedBytes), calling `then` after each with the piece and the
    // code Piece_Came_In would have given for it inline: kCameOk,
    // kDiskCheckFailed, kCacheCheckFailed or kDiskWriteFailed.
    void TakeChecked(const std::function<void(int32_t piece, int32_t code)>& then);
    // Waits for the pieces queued, applies their results as TakeChecked
    // does and ends the worker; later pieces are checked inline again.
    void StopWorker(const std::function<void(int32_t piece, int32_t code)>& then);
    // Bytes of pieces held for the worker (coming in or queued).
    int64_t QueuedBytes() const { return m_lQueuedBytes; }

    bool Do_I_have_requests(int32_t piece);
    bool NewRequest(piece_index piece, int32_t& begin, int32_t& length);
    void RequestLost(int32_t begin, piece_index piece, int32_t length);
    int32_t Piece_Came_In(piece_index piece, const uint8_t* data, int32_t begin, int32_t length);
    bool GetPiece(piece_index piece, int32_t begin, uint8_t* buffer, int32_t length);
    // Bytes of `piece` as its last check read them, while that check failed
    // and no other piece was checked since; false otherwise or out of range.
    bool FailedBytes(int32_t piece, int32_t begin, int32_t length, uint8_t* out) const;
    void UpdateUnNeeded();
    // Bytes still to fetch: the needed amount left less what already came in
    // for pieces in progress.
    int64_t GetNeededLeftWithPartial();
    bool IsUnNeededIndex(int32_t) const { return false; }
    void DebugInfo();
    // The task thread's periodic save of the piece-state file. False when
    // nothing was written (no file kept, files not checked yet, or a failure).
    [[nodiscard]] bool SaveState();

    // True once the data was found impossible to store: nothing is asked
    // for any more.
    bool StoreFailed() const { return m_bStoreFailed; }
    bool HasPiece(piece_index piece) const {
        return piece.value() >= 0 && piece.value() < m_nPieceCount && m_vHave[piece.slot()].load();
    }
    std::vector<bool> HaveBits() const;
    int32_t PieceCount() const { return m_nPieceCount; }
    int32_t PieceSize(piece_index piece) const;
    const CPieceStateFile& StateFile() const { return m_state; }
    int64_t BytesNotRequested() const { return m_lNotRequested; }
    int32_t BlocksNotRequested() const { return m_nBlocksNotRequested; }
    int32_t ActiveRequests(int32_t piece) const;
    // Bytes of pieces that failed their check (the senders' fault), and
    // when a block last came in and a block was last handed out; read on
    // any thread.
    int64_t BadDataSize() const { return m_lBadDataSize.load(); }
    int64_t LastDownloadTime() const { return m_tLastDownload.load(); }
    int64_t LastUploadTime() const { return m_tLastUpload.load(); }

    // Aborts when the piece tables contradict each other (each piece had is
    // verified with nothing left to request, no negative request count, the
    // amount left is the size of the pieces not had). Checked builds only;
    // run after every change of the tables.
#ifdef KAVO_CHECKS
    void CheckInvariant() const;
#else
    void CheckInvariant() const {}
#endif

    // Read by the statistics and the task getters on other threads.
    std::atomic<int64_t> m_lAmountLeft{0};
    int64_t m_lTotalLength = 0;
    int32_t m_nPieceLength = 0;

private:
    using block = std::pair<int32_t, int32_t>;  // begin, length
    static const std::vector<block>& Marker();
    bool IsMarker(int32_t piece) const;
    void MarkHad(int32_t piece);
    bool CheckSingle(int32_t piece, bool from_cache);
    void FailPiece(int32_t piece, bool bad_data);
    int32_t DiskPath(int32_t piece, const uint8_t* data, int32_t begin, int32_t length, const wchar_t* text);
    void RunFinished();
    // The worker path of Piece_Came_In for a task without cache memory:
    // false when the block must take the disk path instead.
    bool TakeIntoMemory(int32_t piece, const uint8_t* data, int32_t begin, int32_t length);
    // Hands a piece whose blocks are all in to the worker.
    void Submit(int32_t piece, std::vector<uint8_t> bytes, bool write);
    std::vector<uint8_t> SpareBuffer(int32_t size);
    void ApplyChecked(piece_worker::result& r, const std::function<void(int32_t, int32_t)>& then);
    void Passed(int32_t piece);
    void SetState(int32_t piece, uint8_t state);
    // After a failed write: a storage that can never take the data stops
    // the task's requesting, once, with its status and a log line.
    void CheckStoreFailed();
    void Log(const wchar_t* format, ...);

    Mediator* m_pOwner;
    mini_log* m_pLog;
    CStorage* m_pStorage = nullptr;
    std::vector<std::array<uint8_t, 20>> m_vHashes;
    std::vector<int32_t> m_vActive;
    std::vector<std::vector<block>> m_vInactive;
    std::unique_ptr<std::atomic<bool>[]> m_vHave;
    std::vector<bool> m_vToDisk;
    std::vector<bool> m_vVerified;
    int64_t m_lNotRequested = 0;
    int32_t m_nPieceCount = 0;
    int32_t m_nRequestSize = kRequestSize;
    std::vector<uint8_t> m_vPieceBuffer;
    int32_t m_nFailedInBuffer = -1;  // the piece whose failed check the buffer holds
    std::map<int32_t, int32_t> m_mReceived;
    int64_t m_lNeededLeft = 0;
    int32_t m_nBlocksNotRequested = 0;
    bool m_bUnNeededPending = true;
    bool m_bFinished = false;
    bool m_bStoreFailed = false;
    int32_t m_lastFailure = kCameOk;  // why the last piece check failed
    CPieceStateFile m_state;
    std::atomic<int64_t> m_lBadDataSize{0};
    std::atomic<int64_t> m_tLastDownload{0};
    std::atomic<int64_t> m_tLastUpload{0};
    // Pieces coming in without the cache, for the worker; never more bytes
    // than kMaxQueuedBytes with those queued.
    std::map<int32_t, std::vector<uint8_t>> m_mAssembly;
    std::vector<std::vector<uint8_t>> m_vSpare;  // buffers of finished jobs, reused
    int64_t m_lQueuedBytes = 0;
    int64_t m_lMaxQueued = kMaxQueuedBytes;
    std::unique_ptr<piece_worker> m_pWorker;  // last: it ends before the tables go
};
