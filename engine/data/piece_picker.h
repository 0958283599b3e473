#pragma once
// Orders the pieces a task fetches next: pieces already started first, then
// rarest first (random order inside one availability level), or, when the
// task plays while it downloads, ascending from the playback piece and then
// the pieces before it.
#include <cstdint>
#include <vector>

#include "engine/data/random.h"
#include "engine/data/strong_index.h"
#include "foundation/mini_mutex.h"

class task_settings;
class mini_log;

class CPiecePicker {
public:
    // The task settings say whether picking goes in playback order; they
    // and the log may be null.
    CPiecePicker(task_settings* settings, mini_log* log, int32_t piece_count, random_source& random = default_random());
    virtual ~CPiecePicker() = default;
    CPiecePicker(const CPiecePicker&) = delete;
    CPiecePicker& operator=(const CPiecePicker&) = delete;

    // Source counting, under the caller's task data lock. Indices outside
    // the torrent (a peer's word) are ignored.
    void GotHave(piece_index piece);
    void LostHave(piece_index piece);
    // The piece's first block was requested: it leaves the buckets and joins
    // the started list.
    void Remove(piece_index piece);
    // The piece is had: it leaves the buckets and the started list for good.
    void Complete(piece_index piece);
    // Near the end of the download every started piece loses one source.
    void LostFixedHaves();

    // Replaces `out` with the candidate order and returns it. The order is
    // kept and handed out again until a piece changes bucket, starts or
    // completes, the playback piece moves or the mode changes: ties keep
    // their shuffled order until then.
    std::vector<piece_index>& BuildPickOrder(std::vector<piece_index>& out);

    // Playback piece for sequential mode; a negative piece is refused.
    bool SetSeqStart(piece_index piece);
    piece_index GetSeqStart();

    // Logs the started list.
    void DebugInfo();

    int32_t PieceCount() const { return m_nPieceCount; }
    // Bucket number of the piece, or -1 once it left the buckets.
    int32_t Availability(piece_index piece) const;
    // Known sources of the piece, also while it is started.
    int32_t Sources(piece_index piece) const;
    const std::vector<int32_t>& Fixed() const { return m_vFixed; }
    size_t BucketCount() const { return m_vBuckets.size(); }

private:
    bool Valid(int32_t piece) const { return piece >= 0 && piece < m_nPieceCount; }
    void TakeOutOfBucket(int32_t piece);
    void PutInBucket(int32_t piece, int32_t bucket);
    // Checked builds: the piece sits where the tables say (after each move),
    // and the whole of the tables agree (each pick order, O(pieces)).
    void CheckPiece(int32_t piece) const;
    void CheckTables() const;
    bool SeqMode();
    // Shuffles each offered bucket in place and hands its pieces, bucket by
    // bucket, to `offer`.
    template <class Offer>
    void WalkBuckets(Offer&& offer);
    // The order from scratch: shuffled levels, or ascending from the
    // playback piece.
    void RarestOrder(std::vector<int32_t>& out);
    void SequentialOrder(std::vector<int32_t>& out);

    mini_mutex m_lock;
    int32_t m_nSeqStart = 0;
    int32_t m_nPieceCount;
    std::vector<std::vector<int32_t>> m_vBuckets;
    std::vector<int32_t> m_vAvail;  // bucket number, -1 when taken out
    std::vector<int32_t> m_vPos;    // slot inside the bucket
    std::vector<int32_t> m_vSources;
    std::vector<bool> m_vDone;
    std::vector<int32_t> m_vFixed;
    // Bumped by every change that moves a piece in the order.
    uint64_t m_nVersion = 0;
    // The last order built and what it was built from.
    std::vector<int32_t> m_vOrder;
    uint64_t m_nOrderVersion = ~uint64_t{0};
    bool m_bOrderSeq = false;
    int32_t m_nOrderSeqStart = 0;
    std::vector<uint8_t> m_vSeqMark;  // scratch of the sequential order
    task_settings* m_pSettings;
    mini_log* m_pLog;
    random_source& m_random;
};
