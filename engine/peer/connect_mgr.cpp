/*
 * Keeps one CConnection per CEnConnection and builds its upload and download sides through the
 * task's managers. It passes each checked incoming message to the matching side and broadcasts
 * completed pieces. It also enforces the configured upload and download caps. Transport threads
 * call Connection_Made, Got_Message and Flushed, while the task thread calls the step methods once
 * a second. The steps take the task data lock themselves. Hold, release and drop requests from any
 * thread are queued under m_idleLock and applied on the next IdleStep.
 */
#include "engine/peer/connect_mgr.h"

#include <algorithm>
#include <cstdarg>

#include "engine/data/measure.h"
#include "engine/data/peer_data.h"
#include "engine/peer/choker.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/connection.h"
#include "engine/peer/download.h"
#include "engine/peer/en_connection.h"
#include "engine/peer/peer_task_iface.h"
#include "engine/peer/peer_wire.h"
#include "engine/peer/upload.h"
#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "platform/time/clock.h"

CConnectMgr::CConnectMgr(mini_log* log) : m_pLog(log) {}

CConnectMgr::~CConnectMgr() = default;

void CConnectMgr::Log(const wchar_t* format, ...) {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

void CConnectMgr::Init(IPeerTask* task, connect_data* data, int32_t piece_count) {
    m_pTask = task;
    m_pData = data;
    m_lNumPieces = piece_count;
    m_bUploadPaused = false;
    m_bDownPaused = false;
    m_lUploadWait = 0;
    m_tUploadPauseStart = 0;
    // Run once here in case every block was already requested when the task starts.
    CheckEndGame();
}

CConnection* CConnectMgr::Find(const CEnConnection* c) {
    for (auto& r : m_connections)
        if (r->m_pConnection == c) return r.get();
    return nullptr;
}

void CConnectMgr::Connection_Made(CEnConnection* c) {
    // The record is appended before its sides are made, so the managers and the choker see it in
    // the list; the choker is told last, once both sides exist, and Rechoke lets a new peer be
    // unchoked at once.
    auto rec = std::make_unique<CConnection>(m_pTask, c, this, m_pLog);
    CConnection* r = rec.get();
    m_connections.push_back(std::move(rec));
    if (CUploadMgr* um = m_pTask->UploadMgr()) r->m_pUpload.reset(um->Make_Upload(r));
    if (CDownloadMgr* dm = m_pTask->DownloadMgr()) dm->Make_Download(r);
    if (CChoker* ch = m_pTask->Choker()) {
        ch->Add(r);
        ch->Rechoke();
    }
}

void CConnectMgr::Connection_Lost(CEnConnection* c) {
    auto it =
        std::find_if(m_connections.begin(), m_connections.end(), [c](const auto& r) { return r->m_pConnection == c; });
    if (it == m_connections.end()) return;
    CConnection* r = it->get();
    // The choker and the download side are told before the record is deleted, so neither is left
    // holding a pointer to it.
    if (CChoker* ch = m_pTask->Choker()) ch->Connection_Lost(r);
    if (r->m_pDownload) r->m_pDownload->Disconnected();
    // Found again: the steps above may have changed the list.
    std::erase_if(m_connections, [r](const auto& p) { return p.get() == r; });
}

void CConnectMgr::Got_Message(CEnConnection* c, std::span<const uint8_t> body) {
    CConnection* r = Find(c);
    // Messages from an unknown connection, or one whose sides were not both made, are dropped
    // without a reply.
    if (!r || !r->m_pDownload || !r->m_pUpload) return;
    peer_message m;
    // The flag passed in is the record's value before this message; from the second message on it
    // is always true.
    const msg_check check = check_message(body, m_lNumPieces, r->m_bFirstMessage, m);
    r->m_bFirstMessage = true;
    if (check != msg_check::kOk) {
        if (check == msg_check::kBadLength1)
            Log(msg_check_text(check), static_cast<int>(body.size()));
        else
            Log(msg_check_text(check));
        // Any check failure closes the connection with a code derived from the failure, and
        // nothing is dispatched.
        c->Close(close_code_of(check));
        return;
    }
    CDownload* d = r->m_pDownload.get();
    CUpload* u = r->m_pUpload.get();
    switch (m.id) {
        case kMsgChoke:
            d->Got_Choke();
            break;
        case kMsgUnchoke:
            d->Got_Unchoke();
            break;
        case kMsgInterested:
            u->Got_Interested();
            break;
        case kMsgNotInterested:
            u->Got_Not_Interested();
            break;
        case kMsgHave:
            d->Got_Have(piece_index{m.index});
            CheckEndGame();
            break;
        case kMsgBitfield:
            d->Got_Have_Bitfield(m.have);
            CheckEndGame();
            break;
        case kMsgRequest:
            u->Got_Request(piece_index{m.index}, m.begin, m.length);
            break;
        case kMsgPiece:
            // The cap is checked before the block is stored, so an over-rate block still lands and
            // only later requests wait.
            DownloadCap();
            if (d->Got_Piece(piece_index{m.index}, m.begin, m.block.data(), static_cast<int32_t>(m.block.size())))
                HaveBroadcast(piece_index{m.index});
            CheckEndGame();
            break;
        case kMsgCancel:
            u->Got_Cancel(piece_index{m.index}, m.begin, m.length);
            break;
        default:
            break;
    }
}

void CConnectMgr::Flushed(CEnConnection* c) {
    if (CConnection* r = Find(c))
        if (r->m_pUpload) r->m_pUpload->Flushed();
}

void CConnectMgr::HaveBroadcast(piece_index index) {
    // Indexing re-reads the size each pass, so the loop never reads past the end of the list.
    for (size_t i = 0; i < m_connections.size(); ++i) m_connections[i]->Send_Have(index);
}

void CConnectMgr::CheckEndGame() {
    CDownloadMgr* dm = m_pTask ? m_pTask->DownloadMgr() : nullptr;
    // Safe before Init, since a null task gives no manager; m_bEndGame keeps Make_EndGame from
    // running twice.
    if (dm && m_pData && !dm->m_bEndGame && m_pData->AllRequested()) dm->Make_EndGame();
}

int32_t CConnectMgr::MaxRate(bool upload) {
    CConfigIni* c = m_pTask->Config();
    // With no config the result is 0, which every caller treats as no cap.
    if (!c) return 0;
    mini_lock lock(c->Lock());
    return upload ? c->m_nMaxUploadRate : c->m_nMaxDownloadRate;
}

void CConnectMgr::DownloadCap() {
    const int32_t max = MaxRate(false);
    const std::optional<float> rate = m_pData->Rate(transfer::down);
    if (max <= 0 || !rate) return;
    // The block is taken at once; what waits is the next request, so no
    // transport thread ever sleeps while holding the task data lock.
    if (truncate_to_i32(*rate) > 1.08 * max) m_bDownPaused = true;
}

void CConnectMgr::DownloadPaceStep() {
    if (!m_pTask) return;
    mini_lock task_lock(m_pTask->TaskDataLock());
    if (!m_bDownPaused) return;
    const int32_t max = MaxRate(false);
    // Rate is read only when this zero-byte count returns true; removing the cap (max 0) always
    // resumes.
    const bool meter = m_pData->Count(transfer::down, 0);
    if (max > 0 && meter && truncate_to_i32(*m_pData->Rate(transfer::down)) > 1.08 * max) return;
    m_bDownPaused = false;
    if (CDownloadMgr* dm = m_pTask->DownloadMgr()) dm->RequestMoreAll();
}

void CConnectMgr::UploadCap(int32_t n) {
    if (!m_pData->Count(transfer::up, n)) return;
    const int32_t max = MaxRate(true);
    // Unlike the download cap, no 8% margin applies: any rate above max pauses, and the wait comes
    // from the meter's estimate of when the rate falls back to max.
    if (max > 0 && truncate_to_i32(*m_pData->Rate(transfer::up)) > max) {
        m_bUploadPaused = true;
        m_tUploadPauseStart = m_pData->Clock().NowSec();
        m_lUploadWait = m_pData->TimeUntilRate(transfer::up, static_cast<float>(max));
    }
}

void CConnectMgr::PacingStep() {
    if (!m_pTask) return;
    mini_lock task_lock(m_pTask->TaskDataLock());
    if (!m_bUploadPaused) return;
    const int64_t now = m_pData->Clock().NowSec();
    // A clock that went backwards restarts the pause instead of leaving it stuck.
    if (now < m_tUploadPauseStart) m_tUploadPauseStart = now;
    if (now - m_tUploadPauseStart < m_lUploadWait) return;
    m_bUploadPaused = false;
    const int32_t max = MaxRate(true);
    // Each pass flushes the eligible upload with the lowest current rate, the earlier one winning
    // a tie. Eligible means unchoked, with pending requests, not held and with an empty send
    // buffer. The loop ends when none is eligible, when a sent block makes UploadCap pause again,
    // or when the rate passes max.
    while (!m_bUploadPaused) {
        CConnection* best = nullptr;
        int32_t best_rate = 0;
        for (auto& r : m_connections) {
            CUpload* u = r->m_pUpload.get();
            if (!u || u->m_bChoked || u->m_vRequests.empty() || r->m_bHold || !r->m_pConnection->SendBufferEmpty())
                continue;
            const int32_t rate = u->RateNow();
            if (!best || rate < best_rate) {
                best = r.get();
                best_rate = rate;
            }
        }
        if (!best) break;
        best->m_pUpload->Flushed();
        const std::optional<float> rate = m_pData->Rate(transfer::up);
        if (rate && truncate_to_i32(*rate) > max) break;
    }
}

void CConnectMgr::QueueIdle(idle_list which, uint32_t ip, uint16_t port) {
    mini_lock lock(m_idleLock);
    (which == kHold ? m_vHold : which == kRelease ? m_vRelease : m_vDrop).emplace_back(ip, port);
}

void CConnectMgr::IdleStep() {
    std::vector<std::pair<uint32_t, uint16_t>> hold, release, drop;
    {
        mini_lock lock(m_idleLock);
        hold.swap(m_vHold);
        release.swap(m_vRelease);
        drop.swap(m_vDrop);
    }
    if (hold.empty() && release.empty() && drop.empty()) return;
    mini_lock task_lock(m_pTask->TaskDataLock());
    const auto match = [this](const std::pair<uint32_t, uint16_t>& p) -> CConnection* {
        for (auto& r : m_connections)
            if (r->m_pConnection->Ip() == p.first && r->m_pConnection->Port() == p.second) return r.get();
        return nullptr;
    };
    for (const auto& p : hold)
        if (CConnection* r = match(p)) r->m_bHold = true;
    for (const auto& p : release)
        if (CConnection* r = match(p); r && r->m_bHold) {
            r->m_bHold = false;
            std::vector<piece_index> pick;
            if (r->m_pDownload) r->m_pDownload->_Request_More(pick);
        }
    for (const auto& p : drop)
        if (CConnection* r = match(p)) {
            r->m_pConnection->Close(peer_close_errc::idle_drop);
            Log(L"CConnectMgr::_OnIdle Close");
        }
}

void CConnectMgr::DebugDump() {
    Log(L"CConnectMgr: m_connections.size() = %d", static_cast<int>(m_connections.size()));
    for (auto& r : m_connections)
        if (r->m_pDownload) r->m_pDownload->DebugDump();
}
