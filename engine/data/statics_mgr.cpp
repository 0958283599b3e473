/*
 * Keeps a task's statistics snapshot under one mutex. Update reads the rates, byte counts and time
 * left through the mediator, counts peers and seeds, and then UpdatePeers walks the connections in
 * list order, keeping one record per connection. Piece states, status, total size and check
 * progress are written through locked setters.
 */
#include "engine/data/statics_mgr.h"

#include <algorithm>

#include "engine/data/measure.h"
#include "engine/data/rate_measure.h"
#include "platform/time/clock.h"

CStaticsMgr::CStaticsMgr(Mediator* owner) : m_tStart(owner->Clock().NowSec()), m_pOwner(owner) {}

void CStaticsMgr::UpdateRunTime() {
    mini_lock lock(m_lock);
    const int64_t now = m_pOwner->Clock().NowSec();
    // Resetting the start time makes the run time restart from zero instead of going negative.
    if (m_tStart > now) m_tStart = now;  // the clock was set back
    m_lRunTime = now - m_tStart;
}

void CStaticsMgr::Update() {
    mini_lock lock(m_lock);
    UpdateRunTime();
    m_nUploadRate = m_pOwner->UploadRate();
    m_nDownloadRate = m_pOwner->DownloadRate();
    m_nHttpDownloadRate = m_pOwner->WebSeedRate();
    m_lHaveSize = m_pOwner->TotalLength() - m_pOwner->AmountLeft();
    m_lTimeLeft = m_pOwner->SecondsLeft();
    int32_t peers = 0, seeds = 0;
    m_pOwner->ForEachConnection([&](stat_peer& peer) {
        ++peers;
        // A seed is a connection whose have fraction is exactly 1.0f.
        if (peer.HaveFraction() == 1.0f) ++seeds;
    });
    m_nPeerCount = peers;
    m_nSeedCount = seeds;
    UpdatePeers();
}

void CStaticsMgr::Refresh(peer_stat_record& record, stat_peer& peer) {
    peer.Sample(record.sample);
    std::vector<int32_t> announced;
    peer.TakeNewHave(announced);
    // Announced pieces past the record's bit vector are dropped, so the vector keeps the length
    // CopyHaveBits gave it.
    for (int32_t piece : announced)
        if (piece >= 0 && static_cast<size_t>(piece) < record.have.size()) record.have[piece] = true;
}

// Records follow the connection list: a record survives while its
// connection keeps its place; connections that no longer match the record
// at the cursor make that record go.
void CStaticsMgr::UpdatePeers() {
    mini_lock lock(m_lock);
    size_t cursor = 0;
    m_pOwner->ForEachConnection([&](stat_peer& peer) {
        // Example: records A, B, C and connections A, C, D. A matches at cursor 0. For C, B is
        // erased at cursor 1 and C matches. D finds the cursor at the end, so it is appended.
        while (cursor < m_vPeers.size()) {
            peer_stat_record& r = m_vPeers[cursor];
            if (r.ip == peer.Ip() && r.port == peer.Port()) {
                Refresh(r, peer);
                ++cursor;
                return;
            }
            m_vPeers.erase(m_vPeers.begin() + static_cast<std::ptrdiff_t>(cursor));
        }
        peer_stat_record r;
        r.ip = peer.Ip();
        r.port = peer.Port();
        r.flag = peer.FlagByte();
        peer.CopyHaveBits(r.have);
        Refresh(r, peer);
        m_vPeers.push_back(std::move(r));
        // With the cursor at the end, every later connection is appended as well.
        cursor = m_vPeers.size();
    });
    // Drops the records past the last one matched or appended: connections that left the end of
    // the list.
    m_vPeers.resize(cursor);
}

void CStaticsMgr::InitPieceStates(int32_t count) {
    mini_lock lock(m_lock);
    // A negative count gives an empty vector, so every later SetPieceState call is ignored.
    m_vPieceStates.assign(static_cast<size_t>(std::max(count, 0)), kPieceNone);
}

void CStaticsMgr::SetPieceState(int32_t piece, uint8_t state) {
    mini_lock lock(m_lock);
    if (piece >= 0 && static_cast<size_t>(piece) < m_vPieceStates.size()) m_vPieceStates[piece] = state;
}

int32_t CStaticsMgr::CopyPieceStates(std::span<uint8_t> out) {
    mini_lock lock(m_lock);
    // When the sizes differ nothing is copied, so an empty span yields just the count.
    if (out.size() == m_vPieceStates.size()) std::copy(m_vPieceStates.begin(), m_vPieceStates.end(), out.begin());
    return static_cast<int32_t>(m_vPieceStates.size());
}

void CStaticsMgr::SetStatus(int32_t status) {
    mini_lock lock(m_lock);
    m_nStatus = status;
}

void CStaticsMgr::SetTotalSize(int64_t size) {
    mini_lock lock(m_lock);
    m_lTotalSize = size;
}

void CStaticsMgr::SetCheckProgress(float progress) {
    mini_lock lock(m_lock);
    m_fCheckProgress = progress;
}
