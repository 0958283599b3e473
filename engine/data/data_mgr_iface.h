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
#include "engine/data/stat_peer.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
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

// The task root as the data layer sees it. Components that have a Mediator
// of their own take only that; task_root (engine/data/task_root.h) answers
// those from the components below.
class IDataMgr : public CStorage::Mediator,
                 public CPieceCache::Mediator,
                 public CRateMeasure::Mediator,
                 public CVideoBuffer::Mediator,
                 public CStaticsMgr::Mediator,
                 public CStorageWrapper::Mediator {
public:
    // Named by several Mediators: one each. The clock is the one every
    // component of the task reads; AmountLeft() and TotalLength() are the
    // storage wrapper's byte counters (0 before it exists).
    mini_log* TaskLog() override = 0;
    task_settings* Settings() override = 0;
    CDecodeFile* Torrent() override = 0;
    time_source& Clock() override = 0;
    int64_t AmountLeft() override = 0;
    int64_t TotalLength() override = 0;
    int64_t NeededLeftWithPartial() override = 0;
    CRateMeasure* TimeLeft() override = 0;

    // Components; null until built (and after teardown). Not owned by
    // callers. The meters and the time-left estimator are named by
    // CStaticsMgr::Mediator.
    CStaticsMgr* Statics() override = 0;
    virtual CStorage* Storage() = 0;
    virtual CStorageWrapper* StorageWrapper() = 0;
    CPieceCache* PieceCache() override = 0;
    CVideoBuffer* VideoBuffer() override = 0;
    CPiecePicker* Picker() override = 0;

    // Task parameters.
    const std::wstring& DownloadDir() const override = 0;
    const std::wstring& StateFilePath() const override = 0;

    // Nothing left to download: flush, mark complete, close and rename files.
    void OnFinished() override = 0;
    // The wanted set changed: when the download side is in end game it
    // leaves it and asks every peer for more.
    void CancelEndGameAndRequestMore() override = 0;
};
