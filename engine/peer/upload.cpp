/*
 * CUploadMgr makes one CUpload per peer link, which serves the blocks that peer asks for. CUpload
 * tracks whether the peer is choked and whether it is interested, and queues the requests it
 * accepts. Flushed sends queued blocks while the connection's send buffer is empty and nothing
 * holds the link. Choking, or losing interest, drops the queue. A request from an uninterested
 * peer, an oversized request, or one past the queue cap closes the connection. Bytes read for sent
 * blocks feed m_Measure, which RateNow reports.
 */
#include "engine/peer/upload.h"

#include <algorithm>

#include "engine/data/peer_data.h"
#include "engine/peer/en_connection.h"
#include "engine/peer/peer_links.h"
#include "engine/peer/peer_task_iface.h"
#include "engine/peer/peer_wire.h"
#include "foundation/mini_log.h"

namespace {
// Requests a peer may have waiting; one asking for more is not behaving
// like a peer and is dropped, so its queue cannot grow without bound.
constexpr size_t kMaxQueuedRequests = 2048;
}  // namespace

CUpload* CUploadMgr::Make_Upload(peer_link* connection) {
    auto* u = new CUpload(this, connection, m_pTask);
    // The bitfield goes out only when less than the whole task is left, so a task that has nothing
    // yet sends none: with total 100 and 100 left, nothing is sent.
    if (m_pData->AmountLeft() < m_pData->TotalLength()) connection->Send_Bitfield(m_pData->HaveBits());
    return u;
}

// Slice limit and rate-measure settings come from the manager; address and port are cached once
// for the log lines.
CUpload::CUpload(CUploadMgr* mgr, peer_link* connection, IPeerTask* task)
    : m_lMaxSliceLength(mgr->m_lMaxRequestLength),
      m_Measure(mgr->m_nPeriod, mgr->m_nFudge, mgr->m_pData->Clock()),
      m_pConnection(connection),
      m_pTask(task),
      m_pData(mgr->m_pData),
      m_lAddr(connection->m_pConnection->Ip()),
      m_sPort(connection->m_pConnection->Port()) {}

void CUpload::Choke() {
    m_bChoked = true;
    // Requests queued before the choke are discarded, so after an unchoke the peer must ask again.
    m_vRequests.clear();
    m_pConnection->Send_Simple(kMsgChoke);
}

void CUpload::Unchoke() {
    m_bChoked = false;
    m_pConnection->Send_Simple(kMsgUnchoke);
}

int32_t CUpload::RateNow() {
    // Zero bytes are recorded so the measure is updated before it is read; the result is narrowed
    // to int32 by truncate_to_i32.
    m_Measure.UpdateRate(0);
    return truncate_to_i32(m_Measure.GetRate());
}

void CUpload::Got_Interested() {
    m_bInterested = true;
    // Interest from a choked peer unchokes it at once; no slot limit is applied here.
    if (m_bChoked) Unchoke();
}

void CUpload::Got_Not_Interested() {
    // A repeated not-interested is ignored; the first one empties the queue.
    if (!m_bInterested) return;
    m_bInterested = false;
    m_vRequests.clear();
}

// The checks run in order: not interested closes, too long closes even while choked, choked drops
// quietly, and a full queue closes; only then is the request queued.
void CUpload::Got_Request(piece_index index, int32_t begin, int32_t length) {
    mini_log* log = m_pData->TaskLog();
    if (!m_bInterested) {
        m_pConnection->m_pConnection->Close(peer_close_errc::request_not_interested);
        if (log) log->Write(L"IP: %d, Port: %d  Got_Request, !m_bInterested ", static_cast<int>(m_lAddr), m_sPort);
        return;
    }
    if (length > m_lMaxSliceLength) {
        m_pConnection->m_pConnection->Close(peer_close_errc::request_too_long);
        if (log)
            log->Write(L"IP: %d, Port: %d  length > m_lMaxSliceLength: %d > %d ", static_cast<int>(m_lAddr), m_sPort,
                       length, m_lMaxSliceLength);
        return;
    }
    // A request while choked is dropped without closing the connection.
    if (m_bChoked) return;
    // With a cap of 2048, the 2049th waiting request closes the connection.
    if (m_vRequests.size() >= kMaxQueuedRequests) {
        m_pConnection->m_pConnection->Close(peer_close_errc::too_many_requests);
        if (log) log->Write(L"IP: %d, Port: %d  too many queued requests, close", static_cast<int>(m_lAddr), m_sPort);
        return;
    }
    m_vRequests.push_back({index, begin, length});
    // Tries to serve at once; nothing is sent unless the send buffer is already empty.
    Flushed();
}

void CUpload::Got_Cancel(piece_index index, int32_t begin, int32_t length) {
    const block_request key{index, begin, length};
    // Only the first matching entry is removed, so a request queued twice needs two cancels; an
    // unknown cancel does nothing.
    auto it = std::find(m_vRequests.begin(), m_vRequests.end(), key);
    if (it != m_vRequests.end()) m_vRequests.erase(it);
}

bool CUpload::Flushed() {
    rate_caps* cm = m_pConnection->m_pCaps;
    CEnConnection* c = m_pConnection->m_pConnection;
    // The loop goes on only while the send buffer is empty, upload is not paused by rate caps, the
    // link is not held and the connection is not closing.
    while (!m_vRequests.empty() && !(cm && cm->UploadPaused()) && !m_pConnection->m_bHold && c->SendBufferEmpty() &&
           !c->Closing()) {
        const block_request r = m_vRequests.front();
        m_vRequests.erase(m_vRequests.begin());
        // Zero or negative lengths and pieces not had are dropped silently, with no message to the
        // peer.
        if (r.length <= 0 || !m_pData->HasPiece(r.index)) continue;
        // The block is read straight into the buffer Send_Piece gives; the rate counts its bytes
        // only when the read succeeds.
        const bool read = m_pConnection->Send_Piece(r.index, r.begin, r.length, [&](uint8_t* out) {
            if (!m_pData->ReadBlock(r.index, r.begin, out, r.length)) return false;
            m_Measure.UpdateRate(r.length);
            return true;
        });
        // An unreadable block closes the connection and leaves the rest of the queue unsent.
        if (!read) {
            c->Close(peer_close_errc::block_unreadable);
            if (mini_log* log = m_pData->TaskLog()) log->Write(L"CUpload::Flushed() Close");
            return false;
        }
    }
    return true;
}
