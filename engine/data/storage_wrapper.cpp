/*
 * Keeps the task's per-piece tables: which pieces are had, which blocks of each are still to be
 * requested or are out, and how many bytes are left. Each arriving block goes to the piece cache,
 * to an assembly buffer for the background piece_worker, or straight to the storage; a whole piece
 * is then hashed and either marked had or put back as fully unrequested. CheckFiles must run
 * first, because it sizes every table from the torrent and the storage and marks the pieces
 * already on disk. StartWorker, TakeChecked and StopWorker run the worker and apply its results on
 * the caller's thread. The destructor saves the piece state so a later start can skip hashing.
 */
#include "engine/data/storage_wrapper.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "engine/data/decode_file.h"
#include "engine/data/piece_cache.h"
#include "engine/data/piece_check.h"
#include "engine/data/piece_picker.h"
#include "engine/data/rate_measure.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/video_buffer.h"
#include "foundation/file.h"
#include "foundation/mini_log.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "foundation/thread_check.h"
#include "platform/fs/fs.h"
#include "platform/time/clock.h"

namespace {
// Checks the wrapper's tables when a call that changes them returns, by
// whichever path (nothing in unchecked builds).
struct invariant_on_exit {
    const CStorageWrapper& w;
    // Runs when the guard leaves scope, after the return value is computed, so the check sees the
    // tables exactly as the caller gets them, early returns included.
    ~invariant_on_exit() { w.CheckInvariant(); }
};
}  // namespace

// The state file is loaded only when the owner has a torrent; without one m_state is not in use
// and the destructor saves nothing.
CStorageWrapper::CStorageWrapper(Mediator* owner) : m_pOwner(owner), m_pLog(owner->TaskLog()) {
    if (const CDecodeFile* t = owner->Torrent()) m_state.Load(*t, owner->StateFilePath(), m_pLog, owner->DownloadDir());
    Log(m_state.InUse() ? L"have status file<<" : L"not have status file<<");
}

CStorageWrapper::~CStorageWrapper() {
    // Pieces already in go into the state first; no write runs after this.
    StopWorker(nullptr);
    if (!m_vHave || !m_state.InUse()) return;  // nothing checked, or no file kept
    if (!SaveState()) {
        Log(L"save status file failed, the next start checks the files<<");
        // A state that could not be written is discarded rather than kept, so the next start does
        // not read a stale piece list.
        m_state.Discard();
    }
}

void CStorageWrapper::Log(const wchar_t* format, ...) {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

// One block {-1, -1} stands for "the whole piece, not yet split into requests"; NewRequest splits
// it only when the piece is first asked for.
const std::vector<CStorageWrapper::block>& CStorageWrapper::Marker() {
    static const std::vector<block> marker{{-1, -1}};
    return marker;
}

// No bounds check: the caller passes an index below m_nPieceCount.
bool CStorageWrapper::IsMarker(int32_t piece) const {
    const auto& list = m_vInactive[static_cast<size_t>(piece)];
    return list.size() == 1 && list.front() == block{-1, -1};
}

// Out of range gives 0. For 10,000,000 bytes in 4,194,304-byte pieces there are 3 pieces and the
// last is 10,000,000 − 2 × 4,194,304 = 1,611,392; the 64-bit product keeps large torrents from
// overflowing.
int32_t CStorageWrapper::PieceSize(piece_index index) const {
    const int32_t piece = index.value();
    if (piece < 0 || piece >= m_nPieceCount) return 0;
    if (piece == m_nPieceCount - 1) return static_cast<int32_t>(m_lTotalLength - int64_t{piece} * m_nPieceLength);
    return m_nPieceLength;
}

int32_t CStorageWrapper::ActiveRequests(int32_t piece) const {
    return piece >= 0 && piece < m_nPieceCount ? m_vActive[static_cast<size_t>(piece)] : 0;
}

// A plain snapshot of the atomic flags; after an abandoned check m_nPieceCount is 0, so it is
// empty.
std::vector<bool> CStorageWrapper::HaveBits() const {
    std::vector<bool> bits(static_cast<size_t>(m_nPieceCount));
    for (int32_t i = 0; i < m_nPieceCount; ++i) bits[static_cast<size_t>(i)] = m_vHave[static_cast<size_t>(i)].load();
    return bits;
}

void CStorageWrapper::SetState(int32_t piece, uint8_t state) { m_pOwner->SetPieceState(piece, state); }

void CStorageWrapper::RunFinished() {
    // Completion is one event: flushing and renaming twice would only
    // repeat work on files already closed.
    if (m_bFinished) return;
    // Set before OnFinished so a completion reached again from inside that call returns at once.
    m_bFinished = true;
    m_pOwner->OnFinished();
}

bool CStorageWrapper::CheckFiles(CStorage* storage, const CDecodeFile& torrent, int32_t request_size, unsigned threads,
                                 const std::function<bool()>& keep_going) {
    Log(L"begin check file<<");
    // Piece sizes follow the storage's length; one that is not the torrent's
    // (its space never allocated) would make pieces of negative size.
    if (!storage || storage->TotalLength() != torrent.GetFileSize()) {
        Log(L"check files: the storage holds %lld bytes, the torrent %lld<<",
            static_cast<long long>(storage ? storage->TotalLength() : -1),
            static_cast<long long>(torrent.GetFileSize()));
        return false;
    }
    // From here every table is rebuilt, so a second check starts from nothing had.
    m_pOwner->SetStatus(kStatusChecking);
    m_pStorage = storage;
    m_nPieceCount = torrent.GetPieceCount();
    const auto n = static_cast<size_t>(m_nPieceCount);
    m_vHashes.assign(n, {});
    // Copies each piece's 20-byte SHA-1 digest so later checks do not go back to the torrent.
    for (size_t i = 0; i < n; ++i) std::memcpy(m_vHashes[i].data(), torrent.GetPieceHash(static_cast<int32_t>(i)), 20);
    m_vActive.assign(n, 0);
    // Every piece starts as the marker, that is, wholly unrequested.
    m_vInactive.assign(n, Marker());
    // make_unique value-initialises the array, so every piece starts not had.
    m_vHave = std::make_unique<std::atomic<bool>[]>(n);
    m_vToDisk.assign(n, false);
    m_vVerified.assign(n, false);

    m_nRequestSize = request_size > 0 ? request_size : kRequestSize;
    m_nPieceLength = torrent.GetPieceSize();
    // All three start at the full length; MarkHad lowers the amount left and the loop below lowers
    // the bytes not requested for each piece found.
    m_lTotalLength = m_lAmountLeft = m_lNotRequested = storage->TotalLength();
    Log(L"files size：%lld(%dMB)<<", static_cast<long long>(m_lTotalLength),
        static_cast<int>(m_lTotalLength / 1024 / 1024));
    Log(L"request size：%d<<", m_nRequestSize);
    Log(L"piece size：%d(%dKB)<<", m_nPieceLength, m_nPieceLength / 1024);
    Log(L"piece count：%d<<", m_nPieceCount);
    Log(L"last piece size:%d<<", PieceSize(piece_index{m_nPieceCount - 1}));
    // One full piece: serial checking hashes into it, and a piece that fails its hash leaves its
    // bytes here for FailedBytes.
    m_vPieceBuffer.assign(static_cast<size_t>(m_nPieceLength > 0 ? m_nPieceLength : 0), 0);

    // A torrent with no pieces is complete at once and needs no piece states.
    if (m_nPieceCount == 0) {
        RunFinished();
        return true;
    }
    m_pOwner->InitPieceStates(m_nPieceCount);
    // A check that did not run to its end knows too little to be saved over
    // the state file: forget what it found.
    const auto abandon = [this] {
        Log(L"check files stopped<<");
        m_nPieceCount = 0;
        m_vHave.reset();
        return false;
    };
    // Without a trusted state every piece is hashed; on several threads the
    // hashing runs first and reports its progress as it goes.
    std::vector<uint8_t> hashed;
    m_nFailedInBuffer = -1;
    // No usable state and any thread count but 1 (0 included) hashes in parallel before the loop;
    // otherwise the loop hashes each piece itself.
    const bool parallel = !m_state.Trusted() && threads != 1;
    if (parallel) {
        std::vector<std::string> names;
        for (const file_range& f : storage->FileTable()) {
            // A finished file has its own name again; an unfinished one may
            // carry the download extension.
            const std::wstring disk = storage->DiskName(f.path);
            names.push_back(kavo::platform::fs_name(file_exists(disk) ? disk : f.path));
        }
        bool stopped = false;
        // The callback records a stop asked for by keep_going; the check is given up once
        // check_pieces returns with it set.
        hashed = check_pieces(torrent, names, threads, [&](int32_t checked) {
            m_pOwner->SetCheckProgress(static_cast<float>(checked) / static_cast<float>(m_nPieceCount));
            if (keep_going && !keep_going()) stopped = true;
            return !stopped;
        });
        if (stopped) return abandon();
    }
    for (int32_t i = 0; i < m_nPieceCount; ++i) {
        if (!parallel) m_pOwner->SetCheckProgress(static_cast<float>(i) / static_cast<float>(m_nPieceCount));
        // keep_going is polled only at pieces 0, 64, 128 and so on.
        if (!parallel && keep_going && (i & 63) == 0 && !keep_going()) return abandon();
        const int64_t at = int64_t{i} * m_nPieceLength;
        const int32_t size = PieceSize(piece_index{i});
        // A trusted state still never claims bytes the files do not hold.
        if (!storage->IsRangeOnDisk(at, size)) continue;
        if (m_state.Trusted()) {
            if (!m_state.PieceHad(i)) continue;
        } else if (parallel) {
            if (!hashed[static_cast<size_t>(i)]) continue;
        } else {
            // A read error gives up the whole check, while a wrong hash below only leaves that
            // piece wanted.
            if (!storage->Read(m_vPieceBuffer.data(), at, size)) return abandon();
            const auto digest = sha1_of({m_vPieceBuffer.data(), static_cast<size_t>(size)});
            if (std::memcmp(digest.data(), m_vHashes[static_cast<size_t>(i)].data(), 20) != 0) continue;
        }
        MarkHad(i);
        m_lNotRequested -= size;
        SetState(i, kPieceComplete);
    }
    m_nBlocksNotRequested = 0;
    // Counts the requests still to make, rounded up per piece: 1,611,392 bytes in 16,384-byte
    // requests is 98 full blocks and one of 5,760, so 99.
    for (int32_t i = 0; i < m_nPieceCount; ++i)
        if (!HasPiece(piece_index{i}))
            m_nBlocksNotRequested += (PieceSize(piece_index{i}) + m_nRequestSize - 1) / m_nRequestSize;
    if (m_lAmountLeft <= 0) Log(L"check file, file is completed<<");

    UpdateUnNeeded();
    m_pOwner->SetStatus(kStatusDownloading);
    // Completion comes after the status is set to downloading, so OnFinished sees that status
    // rather than checking.
    if (m_lAmountLeft <= 0) RunFinished();
    CheckInvariant();
    Log(L"check files end<<");
    return true;
}

#ifdef KAVO_CHECKS
void CStorageWrapper::CheckInvariant() const {
    if (!m_vHave) return;  // no check has run (or it was abandoned)
    const auto n = static_cast<size_t>(m_nPieceCount);
    KAVO_CHECK(m_vActive.size() == n && m_vInactive.size() == n && m_vToDisk.size() == n && m_vVerified.size() == n,
               "one entry of each piece table per piece");
    // Recomputes the amount left from the have flags, so any path that changes one without the
    // other trips the check.
    int64_t left = 0;
    for (size_t i = 0; i < n; ++i) {
        KAVO_CHECK(m_vActive[i] >= 0, "a piece's outstanding requests are never negative");
        if (m_vHave[i].load()) {
            KAVO_CHECK(m_vVerified[i], "a piece had was verified");
            KAVO_CHECK(m_vInactive[i].empty(), "nothing is left to request of a piece had");
        } else {
            left += PieceSize(piece_index{static_cast<int32_t>(i)});
        }
    }
    KAVO_CHECK(left == m_lAmountLeft.load(), "the amount left is the size of the pieces not had");
}
#endif

// Makes the piece had and verified, lowers the amount left by its size and empties its block list
// so no more of it is requested.
void CStorageWrapper::MarkHad(int32_t piece) {
    const auto i = static_cast<size_t>(piece);
    m_vHave[i] = true;
    m_vVerified[i] = true;
    m_lAmountLeft -= PieceSize(piece_index{piece});
    m_vInactive[i].clear();
}

bool CStorageWrapper::Do_I_have_requests(int32_t piece) {
    // Once storing has failed for good, no piece offers requests, so nothing more is downloaded.
    if (m_bStoreFailed) return false;
    return piece >= 0 && piece < m_nPieceCount && !m_vInactive[static_cast<size_t>(piece)].empty();
}

bool CStorageWrapper::NewRequest(piece_index index, int32_t& begin, int32_t& length) {
    const int32_t piece = index.value();
    const invariant_on_exit check{*this};
    if (m_bStoreFailed) return false;
    if (piece < 0 || piece >= m_nPieceCount || HasPiece(piece_index{piece})) return false;
    auto& list = m_vInactive[static_cast<size_t>(piece)];
    if (list.empty()) return false;
    // First request for a piece splits it: 40,000 bytes with 16,384-byte requests gives (0,
    // 16384), (16384, 16384), (32768, 7232). A size that divides evenly ends on a full block,
    // never on one of length 0.
    if (IsMarker(piece)) {
        list.clear();
        const int32_t size = PieceSize(piece_index{piece});
        int32_t offset = 0;
        for (; offset + m_nRequestSize < size; offset += m_nRequestSize) list.emplace_back(offset, m_nRequestSize);
        list.emplace_back(offset, size - offset);
    }
    ++m_vActive[static_cast<size_t>(piece)];
    // Blocks go out from the front of the list; blocks given back by RequestLost are appended, so
    // they go out after the rest.
    begin = list.front().first;
    length = list.front().second;
    list.erase(list.begin());
    m_lNotRequested -= length;
    --m_nBlocksNotRequested;
    SetState(piece, kPieceRequested);
    return true;
}

void CStorageWrapper::RequestLost(int32_t begin, piece_index index, int32_t length) {
    const int32_t piece = index.value();
    const invariant_on_exit check{*this};
    // A loss with no request out would hand the same block out twice.
    if (piece < 0 || piece >= m_nPieceCount || m_vActive[static_cast<size_t>(piece)] < 1) return;
    m_vInactive[static_cast<size_t>(piece)].emplace_back(begin, length);
    const int32_t active = --m_vActive[static_cast<size_t>(piece)];
    m_lNotRequested += length;
    ++m_nBlocksNotRequested;
    // With no request left out, the piece shows as untouched again.
    if (active < 1) SetState(piece, kPieceNone);
}

int32_t CStorageWrapper::Piece_Came_In(piece_index index, const uint8_t* data, int32_t begin, int32_t length) {
    const int32_t piece = index.value();
    const invariant_on_exit check{*this};
    // Stamped before any check, so even a rejected block counts as download activity and reaches
    // the video buffer.
    m_tLastDownload = m_pOwner->Clock().NowSec();
    m_pOwner->VideoBlockCameIn(int64_t{piece} * m_nPieceLength + begin, length);

    CPieceCache* cache = m_pOwner->PieceCache();
    if (piece < 0 || piece >= m_nPieceCount) {
        Log(L"piece came 2");
        return kCameBadIndex;
    }
    if (cache && cache->HasDonePiece(piece_index{piece})) {
        Log(L"piece came 3");
        return kCameInMemory;
    }
    if (m_vActive[static_cast<size_t>(piece)] < 1) {
        Log(L"piece came 4");
        return kCameNotRequested;
    }
    // A block reaching past its piece would overwrite the next one.
    if (begin < 0 || length <= 0 || int64_t{begin} + length > PieceSize(piece_index{piece}) || !data) {
        Log(L"piece came 5");
        return kCameBadBegin;
    }
    // With no cache memory, the block first tries the worker's assembly buffer, then the disk.
    if (!cache || !cache->HasMemory()) {
        if (TakeIntoMemory(piece, data, begin, length)) return kCameOk;
        return DiskPath(piece, data, begin, length, L"Piece_Came_In error 1, ret = %d");
    }
    // Once one block of a piece has gone to disk, all of its later blocks follow, so a piece is
    // never split between cache and disk.
    if (m_vToDisk[static_cast<size_t>(piece)])
        return DiskPath(piece, data, begin, length, L"Piece_Came_In error 2, ret = %d");
    if (!cache->HasFreeBlock() && !cache->IsCollecting(piece_index{piece})) {
        m_vToDisk[static_cast<size_t>(piece)] = true;
        return DiskPath(piece, data, begin, length, L"Piece_Came_In error 3, ret = %d");
    }
    if (!cache->AddBlock(piece_index{piece}, data, begin, length)) {
        m_vToDisk[static_cast<size_t>(piece)] = true;
        return DiskPath(piece, data, begin, length, nullptr);
    }
    const int32_t active = --m_vActive[static_cast<size_t>(piece)];
    m_mReceived[piece] += length;
    // The piece is whole only when nothing of it is left to request and no request is out.
    if (!m_vInactive[static_cast<size_t>(piece)].empty() || active > 0) return kCameOk;
    const int32_t size = PieceSize(piece_index{piece});
    if (m_pWorker && m_lQueuedBytes + size <= m_lMaxQueued) {
        // The cache keeps the piece; the worker hashes a copy of it.
        std::vector<uint8_t> bytes = SpareBuffer(size);
        // The worker gets write=false here: it only hashes this copy, and the cache does the
        // storing.
        if (cache->ReadBlock(bytes.data(), piece_index{piece}, 0, size, false)) {
            Submit(piece, std::move(bytes), false);
            return kCameOk;
        }
    }
    // With no worker or no room in the queue, the piece is hashed here, from the cache, on this
    // thread.
    m_mReceived.erase(piece);
    if (CheckSingle(piece, true)) return kCameOk;
    if (m_lastFailure == kCacheCheckFailed)
        Log(L"Check_SingleCache index: %d, Piece_Came_In error 4, ret = %d", piece, kCacheCheckFailed);
    return m_lastFailure;
}

bool CStorageWrapper::TakeIntoMemory(int32_t piece, const uint8_t* data, int32_t begin, int32_t length) {
    if (!m_pWorker) return false;
    auto it = m_mAssembly.find(piece);
    if (it == m_mAssembly.end()) {
        const int32_t size = PieceSize(piece_index{piece});
        // A piece whose first blocks went to disk finishes there.
        if (m_mReceived.count(piece) || m_lQueuedBytes + size > m_lMaxQueued) return false;
        // The assembly buffer counts against m_lQueuedBytes from its creation, so half-built
        // pieces also limit how much is held.
        it = m_mAssembly.emplace(piece, SpareBuffer(size)).first;
        m_lQueuedBytes += size;
    }
    std::memcpy(it->second.data() + begin, data, static_cast<size_t>(length));
    const int32_t active = --m_vActive[static_cast<size_t>(piece)];
    m_mReceived[piece] += length;
    if (!m_vInactive[static_cast<size_t>(piece)].empty() || active > 0) return true;
    std::vector<uint8_t> bytes = std::move(it->second);
    m_mAssembly.erase(it);
    // Subtracted here because Submit adds the same size again; a piece is thus counted once from
    // its first block until ApplyChecked.
    m_lQueuedBytes -= static_cast<int64_t>(bytes.size());
    Submit(piece, std::move(bytes), true);
    return true;
}

std::vector<uint8_t> CStorageWrapper::SpareBuffer(int32_t size) {
    std::vector<uint8_t> bytes;
    if (!m_vSpare.empty()) {
        // Up to two buffers from earlier results are reused before a new one is allocated.
        bytes = std::move(m_vSpare.back());
        m_vSpare.pop_back();
    }
    bytes.resize(static_cast<size_t>(size));
    return bytes;
}

void CStorageWrapper::Submit(int32_t piece, std::vector<uint8_t> bytes, bool write) {
    piece_worker::job j;
    j.piece = piece;
    j.position = int64_t{piece} * m_nPieceLength;
    j.digest = m_vHashes[static_cast<size_t>(piece)];
    j.bytes = std::move(bytes);
    j.write = write;
    // Taken back off in ApplyChecked by the size of the bytes the result returns.
    m_lQueuedBytes += static_cast<int64_t>(j.bytes.size());
    m_pWorker->Submit(std::move(j));
}

void CStorageWrapper::StartWorker(std::function<void()> ready, int64_t max_queued) {
    // A second call is ignored, even with another limit.
    if (m_pWorker) return;
    m_lMaxQueued = max_queued;
    // The storage pointer is captured now, so the worker should start after CheckFiles has set it;
    // with none every write fails.
    CStorage* storage = m_pStorage;
    m_pWorker = std::make_unique<piece_worker>(
        [storage](const uint8_t* data, int64_t position, int64_t length) {
            // In slices: one 1 MiB write made the kernel copy into the page
            // cache several times slower here (large folios under memory
            // pressure) than the same bytes in 64 KiB writes.
            constexpr int64_t kSlice = 64 << 10;
            // A 1 MiB piece goes out as 16 writes of 64 KiB; any short write fails the whole
            // piece.
            for (int64_t done = 0; done < length; done += kSlice)
                if (!storage || !storage->Write(data + done, position + done, std::min(kSlice, length - done)))
                    return false;
            return true;
        },
        std::move(ready));
}

void CStorageWrapper::TakeChecked(const std::function<void(int32_t, int32_t)>& then) {
    if (!m_pWorker) return;
    std::vector<piece_worker::result> results;
    m_pWorker->Take(results);
    // Results are applied on the caller's thread, one at a time, each reported to `then` with its
    // piece and code.
    for (piece_worker::result& r : results) ApplyChecked(r, then);
}

void CStorageWrapper::StopWorker(const std::function<void(int32_t, int32_t)>& then) {
    if (!m_pWorker) return;
    // Results still pending are taken and applied before the worker is destroyed.
    m_pWorker->Finish();
    TakeChecked(then);
    m_pWorker.reset();
    // Pieces half in: what came goes to disk, where the rest of them now
    // goes too (the gaps are written over as their blocks come; a piece is
    // had only once all of it hashes right there).
    for (auto& [piece, bytes] : m_mAssembly) {
        m_lQueuedBytes -= static_cast<int64_t>(bytes.size());
        // A failed write here is only logged; the piece's counters are left as they are.
        if (!m_pStorage ||
            !m_pStorage->Write(bytes.data(), int64_t{piece} * m_nPieceLength, static_cast<int64_t>(bytes.size())))
            Log(L"a piece half in memory could not be written, index: %d", piece);
    }
    m_mAssembly.clear();
    m_vSpare.clear();
    CheckInvariant();
}

void CStorageWrapper::ApplyChecked(piece_worker::result& r, const std::function<void(int32_t, int32_t)>& then) {
    const invariant_on_exit check{*this};
    const int32_t piece = r.piece;
    // The queue counter drops for every result, so m_lQueuedBytes goes back to the bytes still
    // held.
    m_lQueuedBytes -= static_cast<int64_t>(r.bytes.size());
    m_mReceived.erase(piece);
    m_nFailedInBuffer = -1;
    int32_t code = kCameOk;
    CPieceCache* cache = m_pOwner->PieceCache();
    if (r.what == piece_worker::kBadData) {
        // Bad bytes are kept for FailedBytes; m_nFailedInBuffer was reset above, so only the
        // latest failure's bytes are offered.
        std::memcpy(m_vPieceBuffer.data(), r.bytes.data(), r.bytes.size());
        m_nFailedInBuffer = piece;
        FailPiece(piece, true);
        // A written piece that hashed wrong is reported as a disk failure, a hash-only one as a
        // cache failure.
        code = r.written ? kDiskCheckFailed : kCacheCheckFailed;
    } else if (r.what == piece_worker::kWriteFailed || (!r.written && cache && !cache->PieceDone(piece_index{piece}))) {
        // Not stored, so still wanted, unless it never can be stored.
        FailPiece(piece, false);
        CheckStoreFailed();
        code = kDiskWriteFailed;
    } else {
        Passed(piece);
    }
    // At most two buffers are kept for reuse; the rest are freed.
    if (m_vSpare.size() < 2) m_vSpare.push_back(std::move(r.bytes));
    if (code != kCameOk) m_lastFailure = code;
    if (then) then(piece, code);
}

void CStorageWrapper::Passed(int32_t piece) {
    MarkHad(piece);
    m_lNeededLeft -= PieceSize(piece_index{piece});
    // Finishes when either the needed bytes or all bytes reach zero.
    if (m_lNeededLeft <= 0 || m_lAmountLeft <= 0) RunFinished();
    SetState(piece, kPieceComplete);
}

int32_t CStorageWrapper::DiskPath(int32_t piece, const uint8_t* data, int32_t begin, int32_t length,
                                  const wchar_t* text) {
    // Only failures are logged, and only when a format text is given.
    const auto result = [&](int32_t code) {
        if (code != kCameOk && text) Log(text, code);
        return code;
    };
    if (piece < 0 || piece >= m_nPieceCount) return result(kDiskBadIndex);
    if (HasPiece(piece_index{piece})) return result(kDiskHad);
    if (m_vActive[static_cast<size_t>(piece)] < 1) return result(kDiskNotRequested);
    if (begin < 0) return result(kDiskBadBegin);
    // The request count was checked above, so RequestLost accepts the block and it can be asked
    // for again.
    if (!m_pStorage || !m_pStorage->Write(data, int64_t{piece} * m_nPieceLength + begin, length)) {
        // Not stored, so still wanted: the block can be asked for again,
        // unless it never can be stored.
        RequestLost(begin, piece_index{piece}, length);
        CheckStoreFailed();
        return result(kDiskWriteFailed);
    }
    const int32_t active = --m_vActive[static_cast<size_t>(piece)];
    m_mReceived[piece] += length;
    if (!m_vInactive[static_cast<size_t>(piece)].empty() || active > 0) return kCameOk;
    m_mReceived.erase(piece);
    // The whole piece is read back from disk and hashed.
    return result(CheckSingle(piece, false) ? kCameOk : m_lastFailure);
}

bool CStorageWrapper::CheckSingle(int32_t piece, bool from_cache) {
    m_nFailedInBuffer = -1;
    const int32_t size = PieceSize(piece_index{piece});
    CPieceCache* cache = m_pOwner->PieceCache();
    // from_cache needs a cache; Piece_Came_In passes true only after checking that it has one.
    const bool read = from_cache ? cache->ReadBlock(m_vPieceBuffer.data(), piece_index{piece}, 0, size, false)
                                 : m_pStorage->Read(m_vPieceBuffer.data(), int64_t{piece} * m_nPieceLength, size);
    if (!read) {
        Log(L"Check_Single error 1");
        FailPiece(piece, false);
        m_lastFailure = kDiskWriteFailed;
        return false;
    }
    const auto digest = sha1_of({m_vPieceBuffer.data(), static_cast<size_t>(size)});
    if (std::memcmp(digest.data(), m_vHashes[static_cast<size_t>(piece)].data(), 20) != 0) {
        m_nFailedInBuffer = piece;
        FailPiece(piece, true);
        m_lastFailure = from_cache ? kCacheCheckFailed : kDiskCheckFailed;
        return false;
    }
    // Had only once the bytes are stored (or held until the final flush).
    if (from_cache && !cache->PieceDone(piece_index{piece})) {
        FailPiece(piece, false);
        CheckStoreFailed();
        m_lastFailure = kDiskWriteFailed;
        return false;
    }
    Passed(piece);
    return true;
}

bool CStorageWrapper::FailedBytes(int32_t piece, int32_t begin, int32_t length, uint8_t* out) const {
    // Serves only the piece whose bytes last failed. The test avoids overflowing begin + length:
    // for a 40,000-byte piece, begin 39,000 with length 2,000 gives 39,000 > 38,000, so false.
    if (piece < 0 || piece != m_nFailedInBuffer || begin < 0 || length < 0 ||
        begin > PieceSize(piece_index{piece}) - length)
        return false;
    std::memcpy(out, m_vPieceBuffer.data() + begin, static_cast<size_t>(length));
    return true;
}

void CStorageWrapper::CheckStoreFailed() {
    std::wstring path;
    std::string why;
    // Set once; CannotStore decides whether the failure is one no retry mends.
    if (m_bStoreFailed || !m_pStorage || !m_pStorage->CannotStore(&path, &why)) return;
    m_bStoreFailed = true;
    Log(L"cannot store the data, the task stops: %ls: %ls<<", path.c_str(), to_wide(why).c_str());
    m_pOwner->SetStatus(kStatusStoreFailed);
}

void CStorageWrapper::FailPiece(int32_t piece, bool bad_data) {
    const int32_t size = PieceSize(piece_index{piece});
    // Whatever the cache holds of the piece is dropped, and the whole piece goes back to being a
    // single marker, requested from scratch.
    if (CPieceCache* cache = m_pOwner->PieceCache()) cache->DropBlock(piece_index{piece});
    m_pOwner->AddAmountLeft(size);
    m_vInactive[static_cast<size_t>(piece)] = Marker();
    m_lNotRequested += size;
    // Counts whole requests, rounded up, as in CheckFiles.
    m_nBlocksNotRequested += (size + m_nRequestSize - 1) / m_nRequestSize;
    SetState(piece, kPieceNone);
    // Only hash failures count as bad data; failed reads and writes do not.
    if (bad_data) m_lBadDataSize += size;
}

bool CStorageWrapper::GetPiece(piece_index index, int32_t begin, uint8_t* buffer, int32_t length) {
    const int32_t piece = index.value();
    m_tLastUpload = m_pOwner->Clock().NowSec();
    // Only had pieces are served; the 64-bit sum keeps a large begin plus length from wrapping.
    if (!HasPiece(piece_index{piece}) || begin < 0 || length < 0 ||
        int64_t{begin} + length > PieceSize(piece_index{piece}))
        return false;
    CPieceCache* cache = m_pOwner->PieceCache();
    // The cache copy is tried first, then the storage.
    if (cache && cache->HasDonePiece(piece_index{piece}) &&
        cache->ReadBlock(buffer, piece_index{piece}, begin, length, true))
        return true;
    return m_pStorage && m_pStorage->Read(buffer, int64_t{piece} * m_nPieceLength + begin, length);
}

void CStorageWrapper::UpdateUnNeeded() {
    if (!m_bUnNeededPending) return;
    m_bUnNeededPending = false;
    // The bytes still needed reset to the bytes left, and the owner rebuilds its requests from
    // that.
    m_lNeededLeft = m_lAmountLeft;
    m_pOwner->CancelEndGameAndRequestMore();
}

int64_t CStorageWrapper::GetNeededLeftWithPartial() {
    int64_t left = m_lNeededLeft;
    // Bytes already in for pieces not yet complete are counted as received.
    for (const auto& [piece, received] : m_mReceived) left -= received;
    return left;
}

void CStorageWrapper::DebugInfo() {
    Log(L"");
    Log(L"===========================================================");
    Log(L"debug info");
    Log(L"m_lTotalLength = %lld", static_cast<long long>(m_lTotalLength));
    Log(L"m_lAmountLeft = %lld", static_cast<long long>(m_lAmountLeft.load()));
    Log(L"m_lTotalLength - m_lAmountLeft = %lld", static_cast<long long>(m_lTotalLength - m_lAmountLeft.load()));
    Log(L"m_vHave.size() = %d", m_nPieceCount);
    for (int32_t i = 0; i < m_nPieceCount; ++i)
        if (!HasPiece(piece_index{i})) Log(L"m_vHave[%d] = false", i);
    Log(L"");
    Log(L"");
    m_pOwner->PickerDebugInfo();
}

bool CStorageWrapper::SaveState() {
    if (!m_vHave) return false;
    // Pieces held in memory go to disk too (and stay in memory), so the
    // state names every checked piece and a crash loses none of them.
    if (CPieceCache* cache = m_pOwner->PieceCache())
        if (!cache->WriteDoneKeep()) Log(L"write of pieces held in memory failed<");
    return m_state.Save(m_pOwner->PieceCache(), HaveBits(), m_pStorage);
}
