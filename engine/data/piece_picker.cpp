/*
 * Orders candidate pieces by their number of known sources. Each piece lives in the bucket
 * matching its source count; m_vAvail and m_vPos give its bucket and slot, so a move between
 * buckets takes constant time. GotHave and LostHave move a piece one bucket up or down. Remove
 * takes it out into the started list, and Complete also marks it done. Each such change bumps
 * m_nVersion. BuildPickOrder, under m_lock, rebuilds its cached order only when the version, the
 * mode or the playback piece changed.
 */
#include "engine/data/piece_picker.h"

#include <algorithm>

#include "engine/data/task_settings.h"
#include "foundation/mini_log.h"
#include "foundation/thread_check.h"

// A negative piece count becomes 0. Every piece starts in bucket 0 at the slot equal to its index.
CPiecePicker::CPiecePicker(task_settings* settings, mini_log* log, int32_t piece_count, random_source& random)
    : m_nPieceCount(std::max(piece_count, 0)), m_pSettings(settings), m_pLog(log), m_random(random) {
    m_vBuckets.resize(1);
    m_vBuckets[0].reserve(static_cast<size_t>(m_nPieceCount));
    m_vAvail.assign(static_cast<size_t>(m_nPieceCount), 0);
    m_vPos.resize(static_cast<size_t>(m_nPieceCount));
    m_vSources.assign(static_cast<size_t>(m_nPieceCount), 0);
    m_vDone.assign(static_cast<size_t>(m_nPieceCount), false);
    for (int32_t i = 0; i < m_nPieceCount; ++i) {
        m_vPos[i] = i;
        m_vBuckets[0].push_back(i);
    }
}

void CPiecePicker::CheckPiece([[maybe_unused]] int32_t piece) const {
    KAVO_CHECK(m_vSources[piece] >= 0, "a piece's source count never negative");
    KAVO_CHECK(m_vAvail[piece] == -1 || (size_t(m_vAvail[piece]) < m_vBuckets.size() && m_vPos[piece] >= 0 &&
                                         size_t(m_vPos[piece]) < m_vBuckets[m_vAvail[piece]].size() &&
                                         m_vBuckets[m_vAvail[piece]][m_vPos[piece]] == piece),
               "a piece in the buckets sits at the bucket and slot its tables name");
}

void CPiecePicker::CheckTables() const {
#ifdef KAVO_CHECKS
    size_t in_buckets = 0;
    for (size_t k = 0; k < m_vBuckets.size(); ++k) {
        for (size_t i = 0; i < m_vBuckets[k].size(); ++i) {
            const int32_t piece = m_vBuckets[k][i];
            KAVO_CHECK(Valid(piece) && m_vAvail[piece] == int32_t(k) && m_vPos[piece] == int32_t(i),
                       "bucket membership matches the availability and position tables");
            KAVO_CHECK(m_vSources[piece] == int32_t(k), "a piece in the buckets is in the bucket of its source count");
        }
        in_buckets += m_vBuckets[k].size();
    }
    size_t out = 0;
    for (int32_t piece = 0; piece < m_nPieceCount; ++piece) {
        KAVO_CHECK(m_vSources[piece] >= 0, "source counts never negative");
        if (m_vAvail[piece] == -1) ++out;
    }
    KAVO_CHECK(in_buckets + out == size_t(m_nPieceCount), "every piece in one bucket or taken out");
    for (int32_t piece : m_vFixed)
        KAVO_CHECK(Valid(piece) && m_vAvail[piece] == -1 && !m_vDone[piece],
                   "a started piece is out of the buckets and not had yet");
#endif
}

// Removes by moving the bucket's last piece into the freed slot, with no shifting. For bucket
// [4,7,9], removing 4 leaves [9,7] with m_vPos[9]=0. When the piece is itself last, it overwrites
// itself and is popped. m_vAvail is left unchanged; callers rely on that.
void CPiecePicker::TakeOutOfBucket(int32_t piece) {
    auto& bucket = m_vBuckets[m_vAvail[piece]];
    int32_t slot = m_vPos[piece];
    int32_t last = bucket.back();
    bucket[slot] = last;
    m_vPos[last] = slot;
    bucket.pop_back();
    if (last != piece) CheckPiece(last);
}

void CPiecePicker::PutInBucket(int32_t piece, int32_t bucket) {
    // A piece only climbs one bucket at a time, so reaching the current size is the only way a
    // bucket can be missing.
    if (static_cast<size_t>(bucket) == m_vBuckets.size()) m_vBuckets.emplace_back();
    m_vAvail[piece] = bucket;
    m_vPos[piece] = static_cast<int32_t>(m_vBuckets[bucket].size());
    m_vBuckets[bucket].push_back(piece);
    CheckPiece(piece);
}

void CPiecePicker::GotHave(piece_index index) {
    const int32_t piece = index.value();
    // Started pieces keep counting sources but stay out of the buckets, so Sources stays current
    // for them.
    if (!Valid(piece) || m_vDone[piece]) return;
    ++m_vSources[piece];
    if (m_vAvail[piece] == -1) return;
    TakeOutOfBucket(piece);
    // TakeOutOfBucket kept m_vAvail, so this is the old bucket plus one.
    PutInBucket(piece, m_vAvail[piece] + 1);
    ++m_nVersion;
}

void CPiecePicker::LostHave(piece_index index) {
    const int32_t piece = index.value();
    // The zero guard keeps the count from going negative when more losses arrive than haves.
    if (!Valid(piece) || m_vDone[piece] || m_vSources[piece] == 0) return;
    --m_vSources[piece];
    CheckPiece(piece);
    if (m_vAvail[piece] == -1) return;
    TakeOutOfBucket(piece);
    PutInBucket(piece, m_vAvail[piece] - 1);
    ++m_nVersion;
}

void CPiecePicker::Remove(piece_index index) {
    const int32_t piece = index.value();
    // A piece already out is ignored, so repeated calls never add duplicates to the started list.
    if (!Valid(piece) || m_vAvail[piece] == -1) return;
    TakeOutOfBucket(piece);
    m_vAvail[piece] = -1;
    m_vFixed.push_back(piece);
    ++m_nVersion;
}

void CPiecePicker::Complete(piece_index index) {
    const int32_t piece = index.value();
    if (!Valid(piece)) return;
    // A piece still in the buckets first passes through the started list; the linear find then
    // removes it from there.
    Remove(index);
    auto it = std::find(m_vFixed.begin(), m_vFixed.end(), piece);
    if (it != m_vFixed.end()) m_vFixed.erase(it);
    m_vDone[piece] = true;
    ++m_nVersion;
}

// Version is not bumped: started pieces sit outside the buckets, so the order does not change.
void CPiecePicker::LostFixedHaves() {
    for (int32_t piece : m_vFixed)
        if (m_vSources[piece] > 0) --m_vSources[piece];
}

int32_t CPiecePicker::Availability(piece_index piece) const {
    return Valid(piece.value()) ? m_vAvail[piece.slot()] : -1;
}

int32_t CPiecePicker::Sources(piece_index piece) const {
    // Done pieces report 0 even though their counts are kept.
    return Valid(piece.value()) && !m_vDone[piece.slot()] ? m_vSources[piece.slot()] : 0;
}

bool CPiecePicker::SetSeqStart(piece_index piece) {
    if (piece.value() < 0) return false;
    mini_lock lock(m_lock);
    // No version bump; BuildPickOrder compares m_nSeqStart with the start of its last build
    // instead.
    m_nSeqStart = piece.value();
    return true;
}

piece_index CPiecePicker::GetSeqStart() {
    mini_lock lock(m_lock);
    return piece_index{m_nSeqStart};
}

bool CPiecePicker::SeqMode() { return m_pSettings && m_pSettings->GetSeqPicker(); }

template <class Offer>
void CPiecePicker::WalkBuckets(Offer&& offer) {
    // Bucket 0 holds the pieces nobody has: never worth asking for.
    for (size_t k = 1; k < m_vBuckets.size(); ++k) {
        auto& bucket = m_vBuckets[k];
        const size_t size = bucket.size();
        for (size_t i = 0; i < size; ++i) {
            // A Fisher-Yates step: slot i takes a piece drawn from slots i onward. The shuffle
            // stays in the bucket, so the positions must follow it.
            size_t j = i + m_random.Below(static_cast<uint32_t>(size - i));
            if (j != i) {
                std::swap(bucket[i], bucket[j]);
                m_vPos[bucket[i]] = static_cast<int32_t>(i);
                m_vPos[bucket[j]] = static_cast<int32_t>(j);
            }
            offer(bucket[i]);
        }
    }
}

void CPiecePicker::RarestOrder(std::vector<int32_t>& out) {
    // Started pieces come first, in the order they were started.
    out = m_vFixed;
    WalkBuckets([&](int32_t piece) { out.push_back(piece); });
}

void CPiecePicker::SequentialOrder(std::vector<int32_t>& out) {
    // Pieces are marked rather than sorted: 1 for the leading run (started
    // pieces and those from the playback piece on), 2 for the pieces before
    // it. The levels need no shuffle here, the order is by index.
    m_vSeqMark.assign(static_cast<size_t>(m_nPieceCount), 0);
    // Started pieces alone are enough to keep the current playback piece.
    bool leading = !m_vFixed.empty();
    for (int32_t piece : m_vFixed) m_vSeqMark[piece] = 1;
    for (size_t k = 1; k < m_vBuckets.size(); ++k)
        for (int32_t piece : m_vBuckets[k]) {
            // With playback at piece 6 and pieces 2, 4 and 7 available, the order is 7, 2, 4.
            // Pieces in bucket 0 keep mark 0 and are left out.
            const bool after = piece >= m_nSeqStart;
            m_vSeqMark[piece] = after ? 1 : 2;
            leading = leading || after;
        }
    if (!leading) {
        // Nothing left from the playback piece on: start over from piece 0.
        m_nSeqStart = 0;
        for (uint8_t& m : m_vSeqMark)
            if (m == 2) m = 1;
    }
    out.clear();
    for (uint8_t run : {1, 2})
        for (int32_t piece = 0; piece < m_nPieceCount; ++piece)
            if (m_vSeqMark[piece] == run) out.push_back(piece);
}

std::vector<piece_index>& CPiecePicker::BuildPickOrder(std::vector<piece_index>& out) {
    mini_lock lock(m_lock);
    const bool seq = SeqMode();
    // The order is rebuilt only when the version, the mode or, in sequential mode, the playback
    // piece changed; otherwise the earlier shuffle is handed out again.
    if (m_nOrderVersion != m_nVersion || seq != m_bOrderSeq || (seq && m_nSeqStart != m_nOrderSeqStart)) {
        CheckTables();
        if (seq)
            SequentialOrder(m_vOrder);
        else
            RarestOrder(m_vOrder);
        // Checked a second time because the shuffle rewrote m_vPos.
        CheckTables();
        m_nOrderVersion = m_nVersion;
        m_bOrderSeq = seq;
        m_nOrderSeqStart = m_nSeqStart;
    }
    out.resize(m_vOrder.size());
    std::transform(m_vOrder.begin(), m_vOrder.end(), out.begin(), [](int32_t p) { return piece_index{p}; });
    return out;
}

void CPiecePicker::DebugInfo() {
    if (!m_pLog) return;
    m_pLog->Write(L"m_vFixed.size() = %d", static_cast<int>(m_vFixed.size()));
    for (size_t i = 0; i < m_vFixed.size(); ++i)
        m_pLog->Write(L"m_vFixed[ %d ] = %d", static_cast<int>(i), m_vFixed[i]);
}
