#pragma once
// The upload side: per peer record a CUpload serving the blocks the peer
// requests, one whenever the connection's send buffer has drained.
#include <cstdint>
#include <vector>

#include "engine/data/measure.h"
#include "engine/peer/download.h"

class peer_link;
class IPeerTask;
class upload_data;

class CUploadMgr {
public:
    CUploadMgr(IPeerTask* task, upload_data* data, int32_t max_request_length = 0x20000, int32_t period = 3,
               int32_t fudge = 1)
        : m_lMaxRequestLength(max_request_length), m_nPeriod(period), m_nFudge(fudge), m_pTask(task), m_pData(data) {}
    virtual ~CUploadMgr() = default;
    // Creates the upload side; sends the task's bitfield when any piece is had.
    class CUpload* Make_Upload(peer_link* connection);

    int32_t m_lMaxRequestLength;
    int32_t m_nPeriod;
    int32_t m_nFudge;
    IPeerTask* m_pTask;
    upload_data* m_pData;
};

class CUpload {
public:
    CUpload(CUploadMgr* mgr, peer_link* connection, IPeerTask* task);
    virtual ~CUpload() = default;

    void Got_Interested();
    void Got_Not_Interested();
    void Got_Request(piece_index index, int32_t begin, int32_t length);
    void Got_Cancel(piece_index index, int32_t begin, int32_t length);
    // Sends queued blocks while the connection has drained; false when a
    // block could not be read (the connection is closed).
    bool Flushed();

    void Choke();
    void Unchoke();
    int32_t RateNow();

    int32_t m_lMaxSliceLength;
    bool m_bChoked = true;
    bool m_bInterested = false;
    std::vector<block_request> m_vRequests;
    CMeasure m_Measure;
    peer_link* m_pConnection;
    IPeerTask* m_pTask;
    upload_data* m_pData;
    uint32_t m_lAddr = 0;
    uint16_t m_sPort = 0;
};
