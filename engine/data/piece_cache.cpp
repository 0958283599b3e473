/*
 * Keeps whole pieces in memory while their blocks arrive, using fixed-size blocks carved from one
 * buffer. Each block is a head (piece, size, bytes filled) followed by the piece's bytes. A piece
 * claims a free block on its first AddBlock and sits in m_mCollecting. PieceDone then either
 * writes it through the owner's WriteToDisk and frees the block, or, under the sequential picker
 * for the last pieces, moves it to m_mFinished. Finished pieces can be written while kept
 * (WriteDoneKeep, noted in m_sOnDisk) and are freed by FlushDone; m_lock guards the finished map
 * against readers.
 */
#include "engine/data/piece_cache.h"

#include <cstring>
#include <new>

#include "engine/data/decode_file.h"
#include "engine/data/task_settings.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "foundation/thread_check.h"

namespace {
// Checks the pool when a call that changes it returns, by whichever path
// (nothing in unchecked builds).
struct invariant_on_exit {
    CPieceCache& c;
    ~invariant_on_exit() { c.CheckInvariant(); }
};
}  // namespace

// Piece geometry comes from the owner's torrent. Without an owner or torrent it keeps its initial
// values.
CPieceCache::CPieceCache(Mediator* owner) : m_pLog(owner ? owner->TaskLog() : nullptr), m_pOwner(owner) {
    if (const CDecodeFile* t = owner ? owner->Torrent() : nullptr) {
        m_nPieceLength = t->GetPieceSize();
        m_nPieceCount = t->GetPieceCount();
        m_lTotalLength = t->GetFileSize();
    }
    task_settings* settings = owner ? owner->Settings() : nullptr;
    uint32_t size = settings ? settings->CacheSize() : 0;
    if (size > kMaxSize) size = kMaxSize;
    // A cache that cannot hold one whole piece is turned off. With size 0, every later call is a
    // no-op or a refusal.
    if (m_nPieceLength <= 0 || size < static_cast<uint32_t>(m_nPieceLength)) size = 0;
    if (size > 0) {
        // An allocation failure also turns the cache off rather than throwing.
        m_pBuffer.reset(new (std::nothrow) uint8_t[size]());
        if (!m_pBuffer) size = 0;
    }
    m_nCacheSize = size;
    if (size > 0) {
        m_nBlockSize = m_nPieceLength + kHeadSize;
        // Leftover bytes smaller than a block go unused. When the head takes any room, 1 MiB with
        // 262144-byte pieces gives 3 blocks, not 4.
        m_nBlockCount = static_cast<int32_t>(size / static_cast<uint32_t>(m_nBlockSize));
        m_vFree.reserve(static_cast<size_t>(m_nBlockCount));
        for (int32_t i = 0; i < m_nBlockCount; ++i)
            m_vFree.push_back(m_pBuffer.get() + static_cast<size_t>(i) * static_cast<size_t>(m_nBlockSize));
    }
    if (m_pLog)
        m_pLog->Write(L"Cache Size: %ls, MemBlockCount: %d, MemBlockSize: %d", format_size(size).c_str(), m_nBlockCount,
                      m_nBlockSize);
}

CPieceCache::~CPieceCache() = default;

#ifdef KAVO_CHECKS
void CPieceCache::CheckInvariant() {
    mini_lock lock(m_lock);
    KAVO_CHECK(m_vFree.size() + m_mCollecting.size() + m_mFinished.size() == static_cast<size_t>(m_nBlockCount),
               "every block is free, collecting or finished, once");
    const auto check_block = [this](int32_t piece, const uint8_t* block) {
        const auto offset = block - m_pBuffer.get();
        KAVO_CHECK(offset >= 0 && offset % m_nBlockSize == 0 && offset / m_nBlockSize < m_nBlockCount,
                   "a held block is one of the pool's");
        const head h = ReadHead(block);
        KAVO_CHECK(h.piece == piece && h.size == PieceSize(piece), "a held block's head names its piece and size");
    };
    for (const auto& [piece, block] : m_mCollecting) {
        KAVO_CHECK(m_mFinished.count(piece) == 0, "a piece is collecting or finished, not both");
        check_block(piece, block);
    }
    for (const auto& [piece, block] : m_mFinished) check_block(piece, block);
    for (int32_t piece : m_sOnDisk) KAVO_CHECK(m_mFinished.count(piece) != 0, "a piece noted as on disk is held");
}
#endif

CPieceCache::head CPieceCache::ReadHead(const uint8_t* block) {
    head h;
    std::memcpy(&h, block, sizeof h);
    return h;
}

void CPieceCache::WriteHead(uint8_t* block, const head& h) { std::memcpy(block, &h, sizeof h); }

int32_t CPieceCache::PieceSize(int32_t piece) const {
    // The last piece holds the remainder: 1,000,000 bytes in 262144-byte pieces leave 213568 bytes
    // for piece 3.
    if (piece == m_nPieceCount - 1) return static_cast<int32_t>(m_lTotalLength - int64_t{piece} * m_nPieceLength);
    return m_nPieceLength;
}

// Takes the oldest free block and zeroes it. Returns null when the cache is off or every block is
// in use.
uint8_t* CPieceCache::GetFreeBlock() {
    if (m_nCacheSize == 0 || m_vFree.empty()) return nullptr;
    uint8_t* block = m_vFree.front();
    m_vFree.erase(m_vFree.begin());
    std::memset(block, 0, static_cast<size_t>(m_nBlockSize));
    return block;
}

bool CPieceCache::IsCollecting(piece_index piece) { return m_mCollecting.count(piece.value()) != 0; }

// The first block of a piece claims a pool block and writes its head; later blocks of that piece
// reuse it. Returns false when the cache is off, the arguments are out of range, or no block is
// free.
bool CPieceCache::AddBlock(piece_index index, const uint8_t* data, int32_t begin, int32_t length) {
    const int32_t piece = index.value();
    const invariant_on_exit check{*this};
    if (m_nCacheSize == 0 || piece < 0 || piece >= m_nPieceCount || begin < 0 || length < 0) return false;
    auto it = m_mCollecting.find(piece);
    uint8_t* block;
    if (it == m_mCollecting.end()) {
        block = GetFreeBlock();
        if (!block) return false;
        WriteHead(block, {piece, PieceSize(piece), 0});
        m_mCollecting.emplace(piece, block);
    } else {
        block = it->second;
    }
    head h = ReadHead(block);
    // Checked in 64 bits so a large begin plus length cannot wrap, and against the piece's own
    // size so the shorter last piece cannot be overrun.
    if (int64_t{begin} + length > h.size) return false;
    std::memcpy(block + kHeadSize + begin, data, static_cast<size_t>(length));
    h.filled += length;
    WriteHead(block, h);
    m_nCacheUsed += length;
    return true;
}

// from_finished picks which map is read. A piece not held there, or a range past its size, fails.
bool CPieceCache::ReadBlock(uint8_t* buffer, piece_index index, int32_t begin, int32_t length, bool from_finished) {
    const int32_t piece = index.value();
    mini_lock lock(m_lock);
    const auto& map = from_finished ? m_mFinished : m_mCollecting;
    auto it = map.find(piece);
    if (it == map.end() || begin < 0 || length < 0) return false;
    if (int64_t{begin} + length > ReadHead(it->second).size) return false;
    std::memcpy(buffer, it->second + kHeadSize + begin, static_cast<size_t>(length));
    return true;
}

bool CPieceCache::HasDonePiece(piece_index index) {
    const int32_t piece = index.value();
    mini_lock lock(m_lock);
    return m_nCacheSize > 0 && m_mFinished.count(piece) != 0;
}

// Returns a block to the pool zeroed. The caller removes it from its map.
void CPieceCache::Release(uint8_t* block) {
    const head h = ReadHead(block);
    m_nCacheUsed -= h.size;
    std::memset(block, 0, static_cast<size_t>(m_nBlockSize));
    m_vFree.push_back(block);
}

// The disk offset is the index times the full piece length, and only the piece's real size is
// written.
bool CPieceCache::WriteOut(int32_t piece, const uint8_t* block) {
    const head h = ReadHead(block);
    return m_pOwner->WriteToDisk(block + kHeadSize, int64_t{piece} * m_nPieceLength, h.size);
}

// A piece that was never cached counts as done. Kept pieces move under the lock because readers
// look in m_mFinished. Other pieces are written and freed even when the write fails, and the
// result reports the failure.
bool CPieceCache::PieceDone(piece_index index) {
    const int32_t piece = index.value();
    const invariant_on_exit check{*this};
    auto it = m_mCollecting.find(piece);
    if (it == m_mCollecting.end()) return true;
    task_settings* settings = m_pOwner->Settings();
    if (settings && settings->GetSeqPicker() && piece >= m_nPieceCount - kKeepLastPieces) {
        mini_lock lock(m_lock);
        m_mFinished.emplace(piece, it->second);
        m_mCollecting.erase(it);
        return true;
    }
    uint8_t* block = it->second;
    const bool written = WriteOut(piece, block);
    Release(block);
    m_mCollecting.erase(it);
    return written;
}

// Discards a collecting piece without writing it and returns its block to the pool.
void CPieceCache::DropBlock(piece_index index) {
    const int32_t piece = index.value();
    const invariant_on_exit check{*this};
    auto it = m_mCollecting.find(piece);
    if (it == m_mCollecting.end()) return;
    const head h = ReadHead(it->second);
    m_nCacheUsed -= h.size;
    m_vFree.push_back(it->second);
    m_mCollecting.erase(it);
}

void CPieceCache::GetDonePieces(std::vector<int32_t>& out) {
    mini_lock lock(m_lock);
    out.clear();
    for (const auto& [piece, block] : m_mFinished) out.push_back(piece);
}

// Lists finished pieces that WriteDoneKeep has not yet written.
void CPieceCache::GetMemoryOnlyPieces(std::vector<int32_t>& out) {
    mini_lock lock(m_lock);
    out.clear();
    for (const auto& [piece, block] : m_mFinished)
        if (!m_sOnDisk.count(piece)) out.push_back(piece);
}

// Writes each finished piece not yet on disk but keeps it in memory. A failed write stays unmarked
// so the next call retries it, and any failure makes the result false.
bool CPieceCache::WriteDoneKeep() {
    const invariant_on_exit check{*this};
    mini_lock lock(m_lock);
    bool all = true;
    for (const auto& [piece, block] : m_mFinished) {
        if (m_sOnDisk.count(piece)) continue;
        if (WriteOut(piece, block))
            m_sOnDisk.insert(piece);
        else
            all = false;
    }
    return all;
}

bool CPieceCache::FlushDone() {
    const invariant_on_exit check{*this};
    // Held across the writes: a reader that finds a piece gone from memory
    // must find it on disk.
    mini_lock lock(m_lock);
    bool all = true;
    for (auto it = m_mFinished.begin(); it != m_mFinished.end();) {
        // A piece already written by WriteDoneKeep is freed without a second write. A piece whose
        // write fails stays held so its bytes are not lost.
        if (!m_sOnDisk.erase(it->first) && !WriteOut(it->first, it->second)) {
            all = false;
            ++it;
            continue;
        }
        Release(it->second);
        it = m_mFinished.erase(it);
    }
    return all;
}
