#pragma once
// The data layer's half of a task root: answers each component's Mediator
// from the task's other components, so a component calls upward through a
// narrow interface and includes nothing above it. The engine's task root
// and the data tests' fake derive from it and supply the components.
#include "engine/data/data_mgr_iface.h"

class task_root : public IDataMgr {
public:
    // CStorage::Mediator
    void Allocating() override;
    void Allocated(int64_t total) override;
    bool CacheInMemory() override;
    bool ReadCachedPiece(uint8_t* buffer, piece_index piece, int32_t begin, int32_t length) override;
    bool HasPiece(piece_index piece) override;
    void ReadMissed(int64_t position) override;

    // CPieceCache::Mediator
    bool WriteToDisk(const uint8_t* data, int64_t position, int64_t length) override;
};
