#pragma once
// The task root as the data layer sees it: it answers each data
// component's Mediator and each peer component's interface
// (engine/data/peer_data.h) by forwarding to the task's other components,
// so a component calls upward through a narrow interface, holds no sibling
// and includes nothing above it. The engine's task root (CDataMgr) and the
// tests' fake derive from it and supply the components through the hooks
// below, which only the root itself calls.
#include <cstdint>
#include <functional>
#include <string>

#include "engine/data/peer_data.h"
#include "engine/data/piece_cache.h"
#include "engine/data/rate_measure.h"
#include "engine/data/stat_peer.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/video_buffer.h"

class CMeasure;
class CPiecePicker;

class task_root : public CStorage::Mediator,
                  public CPieceCache::Mediator,
                  public CRateMeasure::Mediator,
                  public CVideoBuffer::Mediator,
                  public CStaticsMgr::Mediator,
                  public CStorageWrapper::Mediator,
                  public download_data,
                  public webseed_data,
                  public upload_data,
                  public connect_data,
                  public tracker_data {
public:
    // Named by several interfaces: one each, supplied by the derived root.
    // The clock is the one every component of the task reads; AmountLeft()
    // and TotalLength() are the storage wrapper's byte counters (0 before
    // it exists).
    mini_log* TaskLog() override = 0;
    task_settings* Settings() override = 0;
    CDecodeFile* Torrent() override = 0;
    kavo::clock& Clock() override = 0;
    int64_t AmountLeft() override = 0;
    int64_t TotalLength() override = 0;
    int64_t NeededLeftWithPartial() override = 0;
    const std::wstring& DownloadDir() const override = 0;
    const std::wstring& StateFilePath() const override = 0;
    CPieceCache* PieceCache() override = 0;
    void OnFinished() override = 0;
    void CancelEndGameAndRequestMore() override = 0;
    void ForEachConnection(const std::function<void(stat_peer&)>& visit) override = 0;

    // CStorage::Mediator
    void Allocating() override;
    void Allocated(int64_t total) override;
    bool CacheInMemory() override;
    bool ReadCachedPiece(uint8_t* buffer, piece_index piece, int32_t begin, int32_t length) override;
    bool HasPiece(piece_index piece) override;
    void ReadMissed(int64_t position) override;

    // CPieceCache::Mediator
    bool WriteToDisk(const uint8_t* data, int64_t position, int64_t length) override;

    // CStaticsMgr::Mediator
    int32_t UploadRate() override;
    int32_t DownloadRate() override;
    int32_t WebSeedRate() override;
    int32_t SecondsLeft() override;

    // CStorageWrapper::Mediator
    void SetStatus(int32_t status) override;
    void InitPieceStates(int32_t count) override;
    void SetPieceState(int32_t piece, uint8_t state) override;
    void SetCheckProgress(float progress) override;
    void VideoBlockCameIn(int64_t position, int64_t length) override;
    void AddAmountLeft(int64_t n) override;
    void PickerDebugInfo() override;

    // The peer side's interfaces.
    std::vector<bool> HaveBits() override;
    bool WantsBlocks(piece_index piece) override;
    bool NewRequest(piece_index piece, int32_t& begin, int32_t& length) override;
    void RequestLost(piece_index piece, int32_t begin, int32_t length) override;
    bool AllRequested() override;
    int32_t BlockCameIn(piece_index piece, const uint8_t* data, int32_t begin, int32_t length) override;
    void Downloaded(int32_t n) override;
    bool ReadBlock(piece_index piece, int32_t begin, uint8_t* out, int32_t length) override;
    bool FailedBytes(piece_index piece, int32_t begin, int32_t length, uint8_t* out) override;
    void BuildPickOrder(std::vector<piece_index>& out) override;
    void GotHave(piece_index piece) override;
    void LostHave(piece_index piece) override;
    void PieceStarted(piece_index piece) override;
    void PiecePassed(piece_index piece) override;
    bool MapRange(int64_t position, int64_t length, std::vector<file_range>& out) override;
    std::wstring FirstFilePath() override;
    bool Count(transfer way, int64_t n) override;
    std::optional<float> Rate(transfer way) override;
    int32_t TimeUntilRate(transfer way, float target) override;
    int64_t Total(transfer way) override;

protected:
    ~task_root() = default;

    // The task's components; null until built (and after teardown).
    virtual CStaticsMgr* Statics() = 0;
    virtual CStorage* Storage() = 0;
    virtual CStorageWrapper* StorageWrapper() = 0;
    virtual CVideoBuffer* VideoBuffer() = 0;
    virtual CPiecePicker* Picker() = 0;
    virtual CRateMeasure* TimeLeft() = 0;
    virtual CMeasure* UploadMeter() = 0;
    virtual CMeasure* DownloadMeter() = 0;
    virtual CMeasure* WebSeedMeter() = 0;

private:
    CMeasure* Meter(transfer way);
};
