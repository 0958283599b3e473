#pragma once
// A task's statistics snapshot: sizes, rates, status, time left, run time,
// check progress, piece states and one record per connected peer. Refreshed
// once a second by the task thread; copied out by the task getters under
// its lock.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <functional>

#include "engine/data/stat_peer.h"
#include "foundation/mini_mutex.h"

class CMeasure;
class CRateMeasure;
namespace kavo {
class clock;
}

enum task_status : int32_t {
    kStatusStoreFailed = -2,  // the data cannot be stored: the task stopped
    kStatusCreated = 0,
    kStatusAllocating = 1,
    kStatusChecking = 2,
    kStatusDownloading = 3,
    kStatusComplete = 6,
};

enum piece_state : uint8_t {
    kPieceNone = 0,
    kPieceRequested = 1,
    kPieceComplete = 2,
};

struct peer_stat_record {
    uint32_t ip = 0;
    uint16_t port = 0;
    uint8_t flag = 0;  // copied from the connection when the record is made
    peer_sample sample;
    std::string text;        // kept empty
    std::vector<bool> have;  // one bit per piece
};

class CStaticsMgr {
public:
    // What the statistics read of the task: its clock (which dates the run
    // time), the meters and the time-left estimator (null while not
    // running), the storage wrapper's byte counts and the connections.
    class Mediator {
    public:
        virtual ~Mediator() = default;
        virtual kavo::clock& Clock() = 0;
        // The task's rates (bytes/s) refreshed to now: all peers' upload and
        // download, and the web seeds' download; 0 without a meter.
        virtual int32_t UploadRate() = 0;
        virtual int32_t DownloadRate() = 0;
        virtual int32_t WebSeedRate() = 0;
        // The estimated seconds to completion; -1 while unknown.
        virtual int32_t SecondsLeft() = 0;
        virtual int64_t TotalLength() = 0;
        virtual int64_t AmountLeft() = 0;
        // The task's connections in list order (caller holds the task data
        // lock).
        virtual void ForEachConnection(const std::function<void(stat_peer&)>& visit) = 0;
    };

    // The owner must outlive this object.
    explicit CStaticsMgr(Mediator* owner);
    virtual ~CStaticsMgr() = default;
    CStaticsMgr(const CStaticsMgr&) = delete;
    CStaticsMgr& operator=(const CStaticsMgr&) = delete;

    // Once a second on the task thread, which holds the task data lock.
    void Update();
    void UpdateRunTime();
    void UpdatePeers();

    void InitPieceStates(int32_t count);
    // Out-of-range pieces are ignored.
    void SetPieceState(int32_t piece, uint8_t state);
    // Copies the states when `out` holds exactly one byte per piece; returns
    // the piece count either way.
    int32_t CopyPieceStates(std::span<uint8_t> out);

    // Locked writers for the storage layer.
    void SetStatus(int32_t status);
    void SetTotalSize(int64_t size);
    void SetCheckProgress(float progress);

    // Every field below is guarded by this lock.
    mini_mutex& Lock() { return m_lock; }

    int64_t m_lTotalSize = 0;
    int64_t m_lHaveSize = 0;
    int32_t m_nPeerCount = 0;
    int32_t m_nSeedCount = 0;
    int32_t m_nUploadRate = 0;
    int32_t m_nDownloadRate = 0;
    int32_t m_nHttpDownloadRate = 0;
    int32_t m_nStatus = kStatusCreated;
    int64_t m_lTimeLeft = -1;
    int64_t m_tStart;
    int64_t m_lRunTime = 0;
    float m_fCheckProgress = 0.0f;
    std::vector<peer_stat_record> m_vPeers;
    std::vector<uint8_t> m_vPieceStates;

private:
    void Refresh(peer_stat_record& record, stat_peer& peer);

    mini_mutex m_lock;
    Mediator* m_pOwner;
};
