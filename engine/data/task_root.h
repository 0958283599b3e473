#pragma once
// The data layer's half of a task root: answers each component's Mediator
// and each peer component's interface (engine/data/peer_data.h) from the
// task's other components, so a component calls upward through a narrow
// interface and includes nothing above it. The engine's task root and the
// data tests' fake derive from it and supply the components.
#include "engine/data/data_mgr_iface.h"
#include "engine/data/peer_data.h"

class task_root : public IDataMgr,
                  public download_data,
                  public upload_data,
                  public connect_data,
                  public webseed_data,
                  public tracker_data {
public:
    // Named by several interfaces: one each (supplied by the derived root).
    time_source& Clock() override = 0;
    mini_log* TaskLog() override = 0;
    int64_t AmountLeft() override = 0;
    int64_t TotalLength() override = 0;

    // CStorage::Mediator
    void Allocating() override;
    void Allocated(int64_t total) override;
    bool CacheInMemory() override;
    bool ReadCachedPiece(uint8_t* buffer, piece_index piece, int32_t begin, int32_t length) override;
    bool HasPiece(piece_index piece) override;
    void ReadMissed(int64_t position) override;

    // CPieceCache::Mediator
    bool WriteToDisk(const uint8_t* data, int64_t position, int64_t length) override;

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
    void BuildPickOrder(std::vector<int32_t>& out) override;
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

private:
    CMeasure* Meter(transfer way);
};
