#pragma once
// What the data layer needs from the task that owns it: its components,
// settings, paths, clock and the few task-level actions it triggers. The
// task root implements this; tests implement it with a small fake, so no
// data-layer class depends on the engine's task thread.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/data/piece_cache.h"
#include "engine/data/rate_measure.h"
#include "engine/data/storage.h"
#include "engine/data/video_buffer.h"

class mini_log;
class time_source;
class task_settings;
class CDecodeFile;
class CStaticsMgr;
class CStorage;
class CStorageWrapper;
class CPieceCache;
class CVideoBuffer;
class CPiecePicker;
class CRateMeasure;
class CMeasure;

// One refresh of a connection's figures for the statistics snapshot.
struct peer_sample {
    uint32_t up_rate = 0;    // bytes/s we send to the peer
    uint32_t down_rate = 0;  // bytes/s we receive from it
    int64_t downloaded = 0;  // totals of the per-peer meters
    int64_t uploaded = 0;
    uint8_t peer_interested = 0;  // upload side
    uint8_t am_interested = 0;    // download side
    uint8_t upload_choked = 0;    // upload side chokes the peer
    uint8_t peer_choking = 0;     // the peer chokes us
    float have_fraction = 0.0f;
    uint8_t hold = 0;
    std::array<uint32_t, 30> up_history{};    // KiB/s
    std::array<uint32_t, 30> down_history{};  // KiB/s
    int32_t history_index = 0;
    uint8_t connect_kind = 0;
    uint8_t origin = 0;
    std::array<uint8_t, 20> peer_id{};
};

// A task connection as the statistics walk it.
class stat_peer {
public:
    virtual ~stat_peer() = default;
    virtual uint32_t Ip() const = 0;  // as the connection holds it
    virtual uint16_t Port() const = 0;
    virtual uint8_t FlagByte() const = 0;      // copied once, when its record is made
    virtual float HaveFraction() const = 0;    // download side; exactly 1 for a seed
    // Takes a rate sample (which also extends the connection's histories)
    // and fills every other field.
    virtual void Sample(peer_sample& out) = 0;
    virtual void CopyHaveBits(std::vector<bool>& bits) = 0;
    // Pieces announced since the last call; the connection's list is emptied.
    virtual void TakeNewHave(std::vector<int32_t>& pieces) = 0;
};

// The task root as the data layer sees it. Components that have a Mediator
// of their own take only that; task_root (engine/data/task_root.h) answers
// those from the components below.
class IDataMgr : public CStorage::Mediator,
                 public CPieceCache::Mediator,
                 public CRateMeasure::Mediator,
                 public CVideoBuffer::Mediator {
public:
    // Named by several Mediators: one each. The clock is the one every
    // component of the task reads; AmountLeft() and TotalLength() are the
    // storage wrapper's byte counters (0 before it exists).
    mini_log* TaskLog() override = 0;
    task_settings* Settings() override = 0;
    CDecodeFile* Torrent() override = 0;
    time_source& Clock() override = 0;
    int64_t AmountLeft() override = 0;
    int64_t NeededLeftWithPartial() override = 0;

    // Components; null until built (and after teardown). Not owned by
    // callers.
    virtual CStaticsMgr* Statics() = 0;
    virtual CStorage* Storage() = 0;
    virtual CStorageWrapper* StorageWrapper() = 0;
    virtual CPieceCache* PieceCache() = 0;
    virtual CVideoBuffer* VideoBuffer() = 0;
    virtual CPiecePicker* Picker() = 0;
    virtual CRateMeasure* TimeLeft() = 0;
    virtual CMeasure* UploadMeter() = 0;
    virtual CMeasure* DownloadMeter() = 0;
    virtual CMeasure* WebSeedMeter() = 0;  // null while no web-seed manager runs

    virtual int64_t TotalLength() = 0;

    // Task parameters.
    virtual const std::wstring& DownloadDir() const = 0;
    virtual const std::wstring& StateFilePath() const = 0;

    // Nothing left to download: flush, mark complete, close and rename files.
    virtual void OnFinished() = 0;
    // The wanted set changed: when the download side is in end game it
    // leaves it and asks every peer for more.
    virtual void CancelEndGameAndRequestMore() = 0;
    // The task's connections in list order (caller holds the task data lock).
    virtual void ForEachConnection(const std::function<void(stat_peer&)>& visit) = 0;
};
