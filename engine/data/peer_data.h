#pragma once
// What the peer side asks of the task's data: one narrow interface per peer
// component, each with just the operations it uses, in the manner of the
// data components' own Mediators. task_root answers them all by forwarding
// to the data components, so a peer component never holds one of them and
// a test fakes only the few calls its component makes. An operation named
// by several interfaces means the same in each; every one of them is safe
// before the data components are built (nothing had, nothing counted).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/strong_index.h"

class mini_log;
namespace kavo {
class clock;
}
struct file_range;

// The task's transfer meters (every byte of the task, each way).
enum class transfer { down, up };

// What both fetching sides (the peers' download side and the web seeds)
// ask: the blocks to ask for, the blocks that come in and the pick order.
class block_data {
public:
    virtual kavo::clock& Clock() = 0;
    virtual mini_log* TaskLog() = 0;

    // The piece is downloaded and verified.
    virtual bool HasPiece(piece_index piece) = 0;
    // Bytes of the torrent still missing.
    virtual int64_t AmountLeft() = 0;
    // Blocks of the piece are still to be asked for.
    virtual bool WantsBlocks(piece_index piece) = 0;
    // Takes the piece's next block to ask for; false when none is left.
    virtual bool NewRequest(piece_index piece, int32_t& begin, int32_t& length) = 0;
    // A block asked for will not come: it is to be asked for again.
    virtual void RequestLost(piece_index piece, int32_t begin, int32_t length) = 0;
    // Hands over a block that came in; the storage wrapper's result
    // (CStorageWrapper::came_in).
    virtual int32_t BlockCameIn(piece_index piece, const uint8_t* data, int32_t begin, int32_t length) = 0;
    // Counts n bytes downloaded on the task's meter and time-left estimate.
    virtual void Downloaded(int32_t n) = 0;

    // The pick order and the sources it counts (CPiecePicker): a source of
    // the piece came, its first block was asked for, it passed its check.
    virtual void BuildPickOrder(std::vector<piece_index>& out) = 0;
    virtual void GotHave(piece_index piece) = 0;
    virtual void PieceStarted(piece_index piece) = 0;
    virtual void PiecePassed(piece_index piece) = 0;

protected:
    ~block_data() = default;
};

// The rate caps' readings of the task's meters.
class rate_meters {
public:
    // Counts n bytes (0 just refreshes the rate); false when the meter is
    // not there.
    virtual bool Count(transfer way, int64_t n) = 0;
    // The meter's last rate (bytes/s), absent when the meter is not there.
    virtual std::optional<float> Rate(transfer way) = 0;
    // Seconds to stay idle until the rate falls to `target` (0 without a meter).
    virtual int32_t TimeUntilRate(transfer way, float target) = 0;

protected:
    ~rate_meters() = default;
};

// The download side (CDownloadMgr and its CDownloads).
class download_data : public block_data {
public:
    // A peer that had the piece went.
    virtual void LostHave(piece_index piece) = 0;
    // Bytes of a verified piece; false when it cannot be read.
    virtual bool ReadBlock(piece_index piece, int32_t begin, uint8_t* out, int32_t length) = 0;
    // Bytes of the piece as its last, failed check read them (see
    // CStorageWrapper::FailedBytes).
    virtual bool FailedBytes(piece_index piece, int32_t begin, int32_t length, uint8_t* out) = 0;

protected:
    ~download_data() = default;
};

// The web seeds (CHttpConnectMgr and its CHttpConnects): where a block lies
// in the files, and the download cap.
class webseed_data : public block_data, public rate_meters {
public:
    // The file ranges `length` bytes at `position` of the torrent lie in;
    // false (and `out` empty) when not all of them map.
    virtual bool MapRange(int64_t position, int64_t length, std::vector<file_range>& out) = 0;
    // The path of the torrent's first file, for the log (empty before the
    // torrent is parsed).
    virtual std::wstring FirstFilePath() = 0;

protected:
    ~webseed_data() = default;
};

// The upload side (CUploadMgr and its CUploads): what it may send.
class upload_data {
public:
    virtual kavo::clock& Clock() = 0;
    virtual mini_log* TaskLog() = 0;
    virtual bool HasPiece(piece_index piece) = 0;
    // One flag per piece: had.
    virtual std::vector<bool> HaveBits() = 0;
    virtual int64_t AmountLeft() = 0;
    // The torrent's size in bytes (0 before the files are checked).
    virtual int64_t TotalLength() = 0;
    virtual bool ReadBlock(piece_index piece, int32_t begin, uint8_t* out, int32_t length) = 0;

protected:
    ~upload_data() = default;
};

// The message layer (CConnectMgr): the end-game trigger and the rate caps.
class connect_data : public rate_meters {
public:
    virtual kavo::clock& Clock() = 0;
    // Every block missing is asked from someone (none is left unrequested).
    virtual bool AllRequested() = 0;

protected:
    ~connect_data() = default;
};

// The trackers (CTrackerMgr and its CHttpTrackers): what an announce says.
class tracker_data {
public:
    virtual kavo::clock& Clock() = 0;
    virtual mini_log* TaskLog() = 0;
    virtual int64_t AmountLeft() = 0;
    virtual int64_t TotalLength() = 0;
    // Bytes counted on the meter so far (0 without a meter).
    virtual int64_t Total(transfer way) = 0;

protected:
    ~tracker_data() = default;
};
