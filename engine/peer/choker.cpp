/*
 * Decides every ten seconds which peers get upload unchoked. Step, under the task's data lock,
 * runs Rotate and then Rechoke. On every third pass, Rotate brings the first choked, interested
 * connection to the front, so the peers unchoked beyond the fastest change over time. Rechoke
 * keeps the fastest interested, unsnubbed uploaders up to m_nMaxUploads, then walks the list in
 * order, unchoking others until that many interested peers are unchoked, and chokes the rest.
 */
#include "engine/peer/choker.h"

#include <algorithm>

#include "engine/peer/connection.h"
#include "engine/peer/download.h"
#include "engine/peer/peer_task_iface.h"
#include "engine/peer/upload.h"
#include "foundation/mini_mutex.h"
#include "platform/time/clock.h"

CChoker::CChoker(IPeerTask* task, kavo::clock& clock, mini_log* log, int32_t max_uploads)
    : m_pTask(task), m_clock(clock), m_pLog(log), m_nMaxUploads(max_uploads), m_tLastChoke(clock.NowSec()) {}

void CChoker::Add(CConnection* c) { m_vConnections.push_back(c); }

void CChoker::Connection_Lost(CConnection* c) {
    // Only a connection that held an unchoked, interested upload triggers a rechoke.
    if (c->m_pUpload && c->m_pUpload->m_bInterested && !c->m_pUpload->m_bChoked) Rechoke();
    std::erase(m_vConnections, c);
}

void CChoker::Step() {
    mini_lock lock(m_pTask->TaskDataLock());
    const int64_t now = m_clock.NowSec();
    // A clock that went back resets the mark, so the wait never exceeds ten seconds.
    if (now < m_tLastChoke) m_tLastChoke = now;
    if (now - m_tLastChoke < 10) return;
    Rotate();
    Rechoke();
    m_tLastChoke = now;
}

void CChoker::Rotate() {
    if (++m_nPasses % 3 != 0) return;
    auto it = std::find_if(m_vConnections.begin(), m_vConnections.end(), [](CConnection* c) {
        return c->m_pUpload && c->m_pUpload->m_bChoked && c->m_pUpload->m_bInterested;
    });
    if (it != m_vConnections.end() && it != m_vConnections.begin())
        std::rotate(m_vConnections.begin(), it, m_vConnections.end());
}

void CChoker::Rechoke() {
    const int64_t now = m_clock.NowSec();
    struct candidate {
        CConnection* c;
        int32_t rate;
    };
    std::vector<candidate> cands;
    for (CConnection* c : m_vConnections) {
        if (!c->m_pUpload || !c->m_pDownload) continue;
        if (!c->m_pUpload->m_bInterested || c->m_pDownload->IsSnubbed(now)) continue;
        cands.push_back({c, c->m_pUpload->RateNow()});
    }
    std::sort(cands.begin(), cands.end(), [](const candidate& a, const candidate& b) { return a.rate > b.rate; });
    const size_t keep = static_cast<size_t>(std::max(m_nMaxUploads, 0));
    if (cands.size() > keep) cands.resize(keep);
    int32_t count = static_cast<int32_t>(cands.size());
    // Walks a copy, so the loop does not depend on the list staying unchanged during Unchoke or
    // Choke.
    for (CConnection* c : std::vector<CConnection*>(m_vConnections)) {
        CUpload* u = c->m_pUpload.get();
        if (!u) continue;
        const bool preferred = std::any_of(cands.begin(), cands.end(), [c](const candidate& k) { return k.c == c; });
        if (preferred) {
            if (u->m_bChoked) u->Unchoke();
        } else if (count < m_nMaxUploads) {
            if (u->m_bChoked) u->Unchoke();
            if (u->m_bInterested) ++count;
        } else if (!u->m_bChoked) {
            u->Choke();
        }
    }
}
