#pragma once
// A fixed pool of piece-sized memory blocks. Blocks of a piece are gathered
// here until the piece is complete and verified; then it goes to disk in one
// write, or, while streaming, the last ten pieces stay in memory until the
// download completes.
//
// Lock order: the cache lock may be held while the storage takes its own
// lock (a flush writes under the cache lock), never the other way round:
// the storage never calls into the cache while it holds its lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "engine/data/strong_index.h"
#include "foundation/mini_mutex.h"

class CDecodeFile;
class mini_log;
class task_settings;

class CPieceCache {
public:
    static constexpr int32_t kHeadSize = 12;
    static constexpr uint32_t kMaxSize = 0x3200000;  // 50 MiB per task
    static constexpr int32_t kKeepLastPieces = 10;

    // What the cache needs of the task: its log, torrent and settings, and
    // the storage a finished piece is written to.
    class Mediator {
    public:
        virtual ~Mediator() = default;
        virtual mini_log* TaskLog() = 0;
        virtual CDecodeFile* Torrent() = 0;
        virtual task_settings* Settings() = 0;
        // Writes `length` bytes at `position` of the torrent's byte space;
        // false unless all were written.
        virtual bool WriteToDisk(const uint8_t* data, int64_t position, int64_t length) = 0;
    };

    explicit CPieceCache(Mediator* owner);
    ~CPieceCache();
    CPieceCache(const CPieceCache&) = delete;
    CPieceCache& operator=(const CPieceCache&) = delete;

    // The callers of these four hold the task's data lock.
    uint8_t* GetFreeBlock();
    bool HasFreeBlock() const { return !m_vFree.empty(); }
    bool IsCollecting(piece_index piece);
    bool AddBlock(piece_index piece, const uint8_t* data, int32_t begin, int32_t length);
    void DropBlock(piece_index piece);

    // Copies from a finished (or, without the flag, collecting) piece.
    bool ReadBlock(uint8_t* buffer, piece_index piece, int32_t begin, int32_t length, bool from_finished);
    bool HasDonePiece(piece_index piece);
    // The piece passed its check: keep it in memory (streaming, last ten
    // pieces) or write it to disk and free its block. False when the write
    // failed; the block is then dropped and the piece must be fetched again.
    bool PieceDone(piece_index piece);
    // Pieces held finished in memory, ascending.
    void GetDonePieces(std::vector<int32_t>& out);
    // Of those, the ones not yet written to disk as well.
    void GetMemoryOnlyPieces(std::vector<int32_t>& out);
    // Writes every finished piece not on disk yet to disk, keeping it in
    // memory for the readers: what a crash would otherwise lose. False
    // when a write failed (that piece stays memory-only).
    [[nodiscard]] bool WriteDoneKeep();
    // Writes every finished piece to disk. A piece whose write fails stays
    // in memory (and so is never claimed as on disk); false then.
    [[nodiscard]] bool FlushDone();

    bool HasMemory() const { return m_nCacheSize > 0; }
    uint32_t CacheSize() const { return m_nCacheSize; }
    int32_t BlockCount() const { return m_nBlockCount; }
    int32_t BlockSize() const { return m_nBlockSize; }
    mini_mutex& Lock() { return m_lock; }
    // Bytes of blocks received into the cache and not yet released; read
    // on any thread.
    int32_t UsedBytes() const { return m_nCacheUsed.load(); }

    // Aborts when the pool contradicts itself (every block is free,
    // collecting or finished, exactly once; a held block's head names its
    // piece and size; a piece noted as on disk is held finished). Checked
    // builds only; run after every change of the pool.
#ifdef KAVO_CHECKS
    void CheckInvariant();
#else
    void CheckInvariant() {}
#endif

private:
    struct head {
        int32_t piece;
        int32_t size;
        int32_t filled;
    };
    static head ReadHead(const uint8_t* block);
    static void WriteHead(uint8_t* block, const head& h);
    int32_t PieceSize(int32_t piece) const;
    void Release(uint8_t* block);
    [[nodiscard]] bool WriteOut(int32_t piece, const uint8_t* block);

    mini_log* m_pLog;
    Mediator* m_pOwner;
    std::vector<uint8_t*> m_vFree;
    std::map<int32_t, uint8_t*> m_mCollecting;
    std::map<int32_t, uint8_t*> m_mFinished;
    std::set<int32_t> m_sOnDisk;  // finished pieces also written to disk
    int32_t m_nBlockSize = 0;
    int32_t m_nBlockCount = 0;
    uint32_t m_nCacheSize = 0;
    int32_t m_nPieceLength = 0;
    int32_t m_nPieceCount = 0;
    int64_t m_lTotalLength = 0;
    std::unique_ptr<uint8_t[]> m_pBuffer;
    std::atomic<int32_t> m_nCacheUsed{0};
    mini_mutex m_lock;
};
