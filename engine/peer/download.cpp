/*
 * Tracks, for each peer connection, what the peer has, whether we are choked and interested, and
 * which block requests are out with it, and asks for blocks through the shared download_data
 * picker. Each wire event updates that state and then calls _Request_More, which fills the peer's
 * backlog from the pick order. CDownloadMgr holds every CDownload of the task. In the end game it
 * also keeps a shared list m_vRequests of outstanding blocks, which goes to every peer that has
 * the piece; the copy that arrives first is cancelled at the others. Each block handed to storage
 * is reported to NoteBlock, which feeds the piece blame and closes peers struck too often.
 */
#include "engine/peer/download.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>

#include "engine/data/peer_data.h"
#include "engine/data/random.h"
#include "engine/data/storage_wrapper.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/en_connection.h"
#include "engine/peer/peer_links.h"
#include "engine/peer/peer_task_iface.h"
#include "engine/peer/peer_wire.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/time/clock.h"

namespace {
// Reads an int member of the task's config through a pointer-to-member, or returns def when the
// task has no config. The constructor reads the rate period, snub time and backlog this way.
int32_t config_value(IPeerTask* task, int32_t CConfigIni::*field, int32_t def) {
    CConfigIni* c = task->Config();
    return c ? c->*field : def;
}

// Shuffles in place from the back: slot i-1 swaps with the slot r.Below(i) picks among the first
// i. Vectors of size 0 or 1 are left as they are.
template <class T>
void shuffle_with(std::vector<T>& v, random_source& r) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[r.Below(static_cast<uint32_t>(i))]);
}
}  // namespace

// The peer's address and port are cached from the connection for Key(). When the task has no
// config, the defaults are 20 for the rate period, 60 for snub time and 5 for the backlog.
CDownload::CDownload(peer_link* connection, CDownloadMgr* mgr, IPeerTask* task)
    : m_pConnection(connection),
      m_pMgr(mgr),
      m_pTask(task),
      m_pData(mgr->m_pData),
      m_Measure(config_value(task, &CConfigIni::m_nMaxRatePeriod, 20), 1, m_pData->Clock()),
      m_pLog(m_pData->TaskLog()),
      m_lAddr(connection->m_pConnection->Ip()),
      m_sPort(connection->m_pConnection->Port()),
      m_lSnubTime(config_value(task, &CConfigIni::m_nSnubTime, 60)),
      m_lBacklog(config_value(task, &CConfigIni::m_nRequestBacklogCount, 5)),
      m_lNumPieces(task->PieceCount()) {
    // A negative piece count gives an empty have-vector, so PeerHas is false for every index. The
    // size also decides which bitfields Got_Have_Bitfield accepts.
    m_vHave.assign(static_cast<size_t>(std::max(m_lNumPieces, 0)), false);
}

// With no task log, every call is a no-op.
void CDownload::Log(const wchar_t* format, ...) {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

bool CDownload::Held() const { return m_pConnection->m_bHold; }

void CDownload::SendInterested() {
    m_bInterested = true;
    m_pConnection->Send_Simple(kMsgInterested);
}

void CDownload::SendNotInterested() {
    m_bInterested = false;
    m_pConnection->Send_Simple(kMsgNotInterested);
}

// Declares interest at most once. It returns at once when already interested; otherwise it sends
// on the first given piece the peer has and we still want blocks of.
void CDownload::CheckInterest(const std::vector<piece_index>& pieces) {
    if (m_bInterested) return;
    for (piece_index p : pieces)
        if (PeerHas(p) && m_pData->WantsBlocks(p)) {
            SendInterested();
            return;
        }
}

// A clock that went back is clamped, so the gap is never negative. A peer that has not delivered
// any block yet (m_tLast 0) counts as snubbed. Example: snub time 60, last block at 100, now 161:
// 61 > 60, so the peer is snubbed.
bool CDownload::IsSnubbed(int64_t now) {
    if (m_tLast > now) m_tLast = now;
    return m_tLast == 0 || now - m_tLast > m_lSnubTime;
}

int32_t CDownload::Backlog() const {
    // The measured rate in request-sized blocks over kBacklogSeconds. A rate of 300 requests'
    // worth per second gives 30 blocks, so with m_lBacklog 5 the backlog is 30. At 1000 per second
    // it is capped at 64. The max keeps m_lBacklog as the floor.
    const double rate_blocks = m_Measure.GetRate() * kBacklogSeconds / CStorageWrapper::kRequestSize;
    return std::max(m_lBacklog, static_cast<int32_t>(std::min<double>(kMaxBacklog, rate_blocks)));
}

// Fills this peer's outstanding requests up to Backlog(). It walks the pick order, which
// download_data builds when the caller passes an empty vector, and which stays filled so the
// caller can reuse it for the next peer. For each piece the peer has and may be asked, it takes
// new blocks from download_data. Pieces whose last block was just handed out are collected, so
// that peers left idle on them can drop interest.
void CDownload::_Request_More(std::vector<piece_index>& pick) {
    rate_caps* cm = m_pConnection->m_pCaps;
    const size_t backlog = static_cast<size_t>(std::max(Backlog(), 0));
    // Nothing is asked while choked, held, paused by the rate caps or closing. The gate uses >, so
    // a peer exactly at its backlog still passes and gets one request before the loop's >= check
    // stops it.
    if (m_bChoked || m_vActiveRequests.size() > backlog || Held() || (cm && cm->DownloadPaused()) ||
        m_pConnection->m_pConnection->Closing())
        return;
    if (pick.empty()) m_pData->BuildPickOrder(pick);
    std::vector<piece_index> exhausted;
    bool full = false;
    for (piece_index piece : pick) {
        if (!PeerHas(piece) || !MayAsk(piece)) continue;
        while (m_pData->WantsBlocks(piece)) {
            int32_t begin = 0, length = 0;
            // NewRequest fills begin and length for the next unrequested block. False means none
            // is left, and the loop moves to the next piece.
            if (!m_pData->NewRequest(piece, begin, length)) break;
            // A peer may drop a connection that requests without interest:
            // interest is declared again first (it was withdrawn when the
            // last outstanding block arrived).
            if (!m_bInterested) SendInterested();
            m_vActiveRequests.push_back({piece, begin, length});
            m_pConnection->Send_Request(piece, begin, length);
            // A piece is recorded when the block just taken was its last one to hand out.
            if (!m_pData->WantsBlocks(piece)) exhausted.push_back(piece);
            if (m_vActiveRequests.size() >= backlog) {
                full = true;
                break;
            }
        }
        if (full) break;
    }
    // Every peer checks the exhausted pieces. Iterating a copy keeps the loop valid if a callee
    // changes m_vDownloads.
    if (!exhausted.empty())
        for (CDownload* d : std::vector<CDownload*>(m_pMgr->m_vDownloads)) d->_Lost_Interest(exhausted);
}

// Withdraws interest only when all of these hold: this peer has nothing outstanding, it has at
// least one of the exhausted pieces, and no piece it has is still wanted. The scan over all pieces
// runs last.
void CDownload::_Lost_Interest(const std::vector<piece_index>& pieces) {
    if (!m_bInterested || !m_vActiveRequests.empty()) return;
    if (std::none_of(pieces.begin(), pieces.end(), [this](piece_index p) { return PeerHas(p); })) return;
    for (piece_index p{0}; p < piece_index{m_lNumPieces}; ++p)
        if (PeerHas(p) && m_pData->WantsBlocks(p)) return;
    Log(L"CDownload::_Lost_Interest Send_Not_Interested,发送不感兴趣的命令");
    SendNotInterested();
}

// Returns every outstanding block to download_data. A piece that had no wanted blocks before its
// block went back is now wanted again, so it is collected once. Every peer then re-checks interest
// and asks for more, which may hand those blocks to a different peer.
void CDownload::GiveBackRequests() {
    std::vector<piece_index> lost;
    for (const auto& r : m_vActiveRequests) {
        const bool had = m_pData->WantsBlocks(r.index);
        m_pData->RequestLost(r.index, r.begin, r.length);
        if (!had && std::find(lost.begin(), lost.end(), r.index) == lost.end()) lost.push_back(r.index);
    }
    m_vActiveRequests.clear();
    if (lost.empty()) return;
    for (CDownload* d : std::vector<CDownload*>(m_pMgr->m_vDownloads)) {
        d->CheckInterest(lost);
        std::vector<piece_index> pick;
        d->_Request_More(pick);
    }
}

// In the end game the blocks stay in the manager's shared list, so only the flag changes.
// Otherwise the first choke gives the outstanding blocks back, and a repeated choke does nothing.
void CDownload::Got_Choke() {
    if (m_bEndgame) {
        Log(L"CDownload::Got_Choke_End: m_bChoked = true");
        m_bChoked = true;
        return;
    }
    if (m_bChoked) return;
    Log(L"CDownload::Got_Choke: m_bChoked = true");
    m_bChoked = true;
    GiveBackRequests();
}

void CDownload::Got_Unchoke() {
    if (m_bEndgame) {
        if (m_bChoked) m_bChoked = false;
        // Interest was declared when the end game began (see the flush), so
        // a peer that was choking us then is asked now as well.
        SendEndGameRequests(std::nullopt, false);
        return;
    }
    // Outside the end game, only the change from choked to unchoked asks for more; a repeated
    // unchoke is ignored.
    if (!m_bChoked) return;
    m_bChoked = false;
    std::vector<piece_index> pick;
    _Request_More(pick);
}

// The shared list is shuffled in place, so peers get its blocks in differing orders. The loop then
// runs over a copy, so changes to the list during sending do not disturb it.
void CDownload::SendEndGameRequests(std::optional<piece_index> only_piece, bool need_unchoked) {
    // need_unchoked lets a caller skip a choked peer; the calls shown pass false.
    if (need_unchoked && m_bChoked) return;
    shuffle_with(m_pMgr->m_vRequests, m_pTask->Random());
    for (const auto& r : std::vector<block_request>(m_pMgr->m_vRequests)) {
        if (only_piece && r.index != *only_piece) continue;
        if (!PeerHas(r.index) || !MayAsk(r.index)) continue;
        if (!m_bInterested) SendInterested();
        m_pConnection->Send_Request(r.index, r.begin, r.length);
    }
}

void CDownload::Got_Have(piece_index index) {
    // Out-of-range and repeated haves are dropped, so m_lHave counts each piece once. The index is
    // also queued in m_vNewHave for TakeNewHave.
    if (index.value() < 0 || index.value() >= m_lNumPieces || PeerHas(index)) return;
    ++m_lHave;
    m_vHave[index.slot()] = true;
    m_pData->GotHave(index);
    m_vNewHave.push_back(index.value());
    if (m_bEndgame) {
        // In the end game the peer is asked at once for this piece's shared blocks, unless the
        // piece is already complete. A peer that has every piece is closed once nothing is left
        // outstanding.
        if (!m_pData->HasPiece(index)) SendEndGameRequests(index, false);
        if (m_pMgr->m_vRequests.empty() && m_lHave >= m_lNumPieces) {
            Log(L"Got_Have_End( %d ) Close", index.value());
            m_pConnection->m_pConnection->Close(peer_close_errc::nothing_to_trade);
        }
        return;
    }
    CheckInterest({index});
    std::vector<piece_index> pick;
    _Request_More(pick);
}

void CDownload::Got_Have_Bitfield(const std::vector<bool>& flags) {
    // A bitfield of the wrong length is ignored entirely. Otherwise it replaces the have-vector,
    // and m_lHave is recounted from zero. Example: flags 1,0,1,1 give m_lHave 3 and the set
    // {0,2,3}.
    if (flags.size() != m_vHave.size()) return;
    m_lHave = 0;
    m_vHave = flags;
    std::vector<piece_index> set;
    for (piece_index i{0}; i < piece_index{m_lNumPieces}; ++i) {
        if (!flags[i.slot()]) continue;
        m_pData->GotHave(i);
        m_vNewHave.push_back(i.value());
        ++m_lHave;
        set.push_back(i);
    }
    if (m_bEndgame) {
        SendEndGameRequests(std::nullopt, false);
        if (m_pMgr->m_vRequests.empty() && m_lHave >= m_lNumPieces)
            m_pConnection->m_pConnection->Close(peer_close_errc::nothing_to_trade);
        return;
    }
    CheckInterest(set);
    std::vector<piece_index> pick;
    _Request_More(pick);
}

// Accepts a block only if it was asked for. Outside the end game it must be in this peer's
// m_vActiveRequests; in the end game it must be in the manager's shared list. Any other block is
// logged and dropped with false. take_in stamps the snub clock, updates the rate, hands the block
// to storage and reports the storage code to NoteBlock.
bool CDownload::Got_Piece(piece_index piece, int32_t begin, const uint8_t* block, int32_t length) {
    download_data& data = *m_pData;
    const int32_t index = piece.value();  // for the log
    const block_request key{piece, begin, length};
    const auto take_in = [&] {
        m_tLast = data.Clock().NowSec();
        m_Measure.UpdateRate(length);
        data.PieceStarted(piece);
        // The wrapper owns the block from here on, whatever the result: it
        // hands a block whose write failed back itself.
        const int32_t code = data.BlockCameIn(piece, block, begin, length);
        data.Downloaded(length);
        m_pMgr->NoteBlock(piece, begin, block, length, code, Key());
    };

    if (!m_bEndgame) {
        auto it = std::find(m_vActiveRequests.begin(), m_vActiveRequests.end(), key);
        if (it == m_vActiveRequests.end()) {
            Log(L"丢弃的数据：index: %d, begin: %d, length: %d<", index, begin, length);
            return false;
        }
        m_vActiveRequests.erase(it);
        take_in();
        const bool complete = data.HasPiece(piece);
        if (complete) data.PiecePassed(piece);
        std::vector<piece_index> pick;
        _Request_More(pick);
        // Interest is withdrawn whenever nothing is left outstanding. _Request_More declares it
        // again before its next request.
        if (m_vActiveRequests.empty()) SendNotInterested();
        return complete;
    }

    auto& reqs = m_pMgr->m_vRequests;
    auto it = std::find(reqs.begin(), reqs.end(), key);
    if (it == reqs.end()) {
        Log(L"CDownload::Got_Piece_End 丢弃判断,index: %d, begin %d, size: %d", index, begin, length);
        return false;
    }
    reqs.erase(it);
    take_in();
    if (data.WantsBlocks(piece)) {
        // The piece failed its check: all its blocks go out again at once.
        std::vector<block_request> again;
        int32_t b = 0, l = 0;
        while (data.WantsBlocks(piece)) {
            if (!data.NewRequest(piece, b, l)) break;
            again.push_back({piece, b, l});
            reqs.push_back({piece, b, l});
        }
        for (CDownload* d : std::vector<CDownload*>(m_pMgr->m_vDownloads)) {
            if (d->m_bChoked || !d->PeerHas(piece) || !d->MayAsk(piece)) continue;
            shuffle_with(again, m_pTask->Random());
            for (const auto& r : again) {
                if (!d->m_bInterested) d->SendInterested();
                d->m_pConnection->Send_Request(r.index, r.begin, r.length);
            }
        }
        return false;
    }
    // The block is done. It is struck from every peer's outstanding list, and every other unchoked
    // peer that has the piece is sent a cancel, as it may have been asked for the same block.
    for (CDownload* d : std::vector<CDownload*>(m_pMgr->m_vDownloads)) {
        auto a = std::find(d->m_vActiveRequests.begin(), d->m_vActiveRequests.end(), key);
        if (a != d->m_vActiveRequests.end()) d->m_vActiveRequests.erase(a);
        if (d != this && !d->m_bChoked && d->PeerHas(piece)) d->m_pConnection->Send_Cancel(piece, begin, length);
    }
    // The piece is judged only after its last shared request is gone.
    if (std::any_of(reqs.begin(), reqs.end(), [piece](const block_request& r) { return r.index == piece; }))
        return false;
    const bool complete = data.HasPiece(piece);
    if (complete) data.PiecePassed(piece);
    // A peer that has none of the pieces still in the shared list drops interest.
    for (CDownload* d : std::vector<CDownload*>(m_pMgr->m_vDownloads)) {
        if (!d->PeerHas(piece)) continue;
        if (std::none_of(reqs.begin(), reqs.end(), [d](const block_request& r) { return d->PeerHas(r.index); }) &&
            d->m_bInterested)
            d->SendNotInterested();
    }
    // Only the torrent's last block ends it: blocks out with a web seed are
    // not in the end game's list, and the seeds may yet be needed for them.
    if (reqs.empty() && data.AmountLeft() == 0) {
        for (CDownload* d : std::vector<CDownload*>(m_pMgr->m_vDownloads)) {
            if (d->m_lHave < m_lNumPieces) continue;
            Log(L"Got_Piece_End Close");
            d->m_pConnection->m_pConnection->Close(peer_close_errc::nothing_to_trade);
            Log(L"vcopy[i]->m_pConnection->Close()");
        }
    }
    return complete;
}

// Appends this peer's outstanding requests to the shared list and recounts m_lHave from the
// have-vector. The requests also stay in m_vActiveRequests, which Make_EndGameFlush uses to skip
// blocks this peer was already asked for.
void CDownload::EnterEndGame() {
    m_bEndgame = true;
    m_pMgr->m_vRequests.insert(m_pMgr->m_vRequests.end(), m_vActiveRequests.begin(), m_vActiveRequests.end());
    m_lHave = static_cast<int32_t>(std::count(m_vHave.begin(), m_vHave.end(), true));
}

void CDownload::Make_EndGameFlush() {
    if (m_bChoked) {
        // A choking peer that has an outstanding block hears our interest,
        // so it may unchoke us; the requests follow its unchoke.
        const auto& reqs = m_pMgr->m_vRequests;
        if (!m_bInterested &&
            std::any_of(reqs.begin(), reqs.end(), [this](const block_request& r) { return PeerHas(r.index); }))
            SendInterested();
        return;
    }
    // An unchoked peer is sent every shared request for a piece it has and may be asked, except
    // the blocks already out with it.
    shuffle_with(m_pMgr->m_vRequests, m_pTask->Random());
    for (const auto& r : std::vector<block_request>(m_pMgr->m_vRequests)) {
        if (std::find(m_vActiveRequests.begin(), m_vActiveRequests.end(), r) != m_vActiveRequests.end()) continue;
        if (!PeerHas(r.index) || !MayAsk(r.index)) continue;
        if (!m_bInterested) SendInterested();
        m_pConnection->Send_Request(r.index, r.begin, r.length);
    }
}

void CDownload::Disconnected() {
    // The peer leaves the manager first, so the loops in GiveBackRequests do not reach it. Its
    // haves are then taken off download_data's counts. In the end game its blocks are still in the
    // shared list, so nothing is given back.
    m_pMgr->Remove(this);
    for (piece_index i{0}; i < piece_index{m_lNumPieces}; ++i)
        if (m_vHave[i.slot()]) m_pData->LostHave(i);
    if (!m_bEndgame) GiveBackRequests();
}

// A peer blamed for the piece may still be asked when no other connected, non-closing peer that
// has the piece is unblamed. This way a piece that only this peer has is not stranded.
bool CDownload::MayAsk(piece_index piece) const {
    const piece_blame& b = m_pMgr->m_Blame;
    if (!b.Excluded(piece, Key())) return true;
    for (const CDownload* d : m_pMgr->m_vDownloads)
        if (d != this && d->PeerHas(piece) && !b.Excluded(piece, d->Key()) &&
            !d->m_pConnection->m_pConnection->Closing())
            return false;
    return true;
}

// Appends the queued haves to the caller's vector and empties the queue, so each is taken once.
void CDownload::TakeNewHave(std::vector<int32_t>& pieces) {
    pieces.insert(pieces.end(), m_vNewHave.begin(), m_vNewHave.end());
    m_vNewHave.clear();
}

void CDownload::DebugDump() {
    Log(L"------------------------------------");
    Log(L"m_bChoked = %d", m_bChoked);
    Log(L"m_bInterested = %d", m_bInterested);
    Log(L"m_bEndgame = %d", m_bEndgame);
    Log(L"m_lHave = %d", m_lHave);
    Log(L"m_tLast = %d", static_cast<int>(m_tLast));
    Log(L"m_lAddr = %d", static_cast<int>(m_lAddr));
    Log(L"m_sPort = %d", m_sPort);
    Log(L"m_vHave.size() = %d", static_cast<int>(m_vHave.size()));
    Log(L"m_vActiveRequests.size() = %d", static_cast<int>(m_vActiveRequests.size()));
    Log(L"m_vNewHave.size() = %d", static_cast<int>(m_vNewHave.size()));
    Log(L"m_lSnubTime = %d", m_lSnubTime);
    Log(L"m_lBacklog = %d", m_lBacklog);
    Log(L"m_lNumPieces = %d", m_lNumPieces);
}

// The connection owns the CDownload; the manager keeps only a raw pointer, which Disconnected
// removes. A peer that joins during the end game is brought into it at once.
CDownload* CDownloadMgr::Make_Download(peer_link* connection) {
    auto* d = new CDownload(connection, this, m_pTask);
    connection->Own(std::unique_ptr<CDownload>(d));
    m_vDownloads.push_back(d);
    if (m_bEndGame) {
        d->EnterEndGame();
        d->Make_EndGameFlush();
    }
    return d;
}

void CDownloadMgr::Remove(CDownload* d) { std::erase(m_vDownloads, d); }

// Every peer enters first, so the shared list holds every outstanding block before any peer is
// flushed.
void CDownloadMgr::Make_EndGame() {
    m_bEndGame = true;
    for (CDownload* d : m_vDownloads) d->EnterEndGame();
    for (CDownload* d : std::vector<CDownload*>(m_vDownloads)) d->Make_EndGameFlush();
}

// One pick vector is shared: the first peer's call builds the order, and later peers reuse it.
void CDownloadMgr::RequestMoreAll() {
    std::vector<piece_index> pick;
    for (CDownload* d : std::vector<CDownload*>(m_vDownloads)) d->_Request_More(pick);
}

void CDownloadMgr::BlocksReturned(const std::vector<piece_index>& pieces) {
    // The end game asks only for blocks out with peers: these were out with
    // a web seed, so it starts over once they are asked for.
    if (m_bEndGame) CancelEndGame();
    std::vector<piece_index> pick;
    for (CDownload* d : std::vector<CDownload*>(m_vDownloads)) {
        d->CheckInterest(pieces);
        d->_Request_More(pick);
    }
}

// Every shared request goes back to download_data, and every peer's outstanding list is cleared,
// so the normal picker hands those blocks out anew.
void CDownloadMgr::CancelEndGame() {
    m_bEndGame = false;
    for (const auto& r : m_vRequests) m_pData->RequestLost(r.index, r.begin, r.length);
    m_vRequests.clear();
    for (CDownload* d : m_vDownloads) {
        d->m_bEndgame = false;
        d->m_vActiveRequests.clear();
    }
}

// Only the ok and check-failed codes are considered; any other code returns at once. A null block,
// as from PieceChecked, records nothing but still runs the verdict. On a failed check the blame
// compares the failed bytes; on a passed piece it reads the stored data. Either way it returns the
// peers found to have sent wrong bytes.
void CDownloadMgr::NoteBlock(piece_index index, int32_t begin, const uint8_t* block, int32_t length, int32_t code,
                             peer_key from) {
    download_data* data = m_pData;
    const bool failed = code == CStorageWrapper::kDiskCheckFailed || code == CStorageWrapper::kCacheCheckFailed;
    if (code != CStorageWrapper::kCameOk && !failed) return;
    if (block) m_Blame.Block(index, begin, length, from);
    std::vector<peer_key> wrong;
    if (failed)
        wrong = m_Blame.Failed(
            index, [data, index](int32_t b, int32_t l, uint8_t* out) { return data->FailedBytes(index, b, l, out); });
    else if (data->HasPiece(index))
        wrong = m_Blame.Passed(
            index, [data, index](int32_t b, int32_t l, uint8_t* out) { return data->ReadBlock(index, b, out, l); });
    mini_log* log = data->TaskLog();
    for (const peer_key& k : wrong) {
        in_addr a{};
        a.s_addr = k.ip;
        if (log)
            log->Write(L"piece %d failed its check, bad data from %ls:%d<", index.value(),
                       to_wide(inet_ntoa(a)).c_str(), k.port);
        // Strike returning true means the peer reached its limit, so all its connections close as
        // banned.
        if (!m_Blame.Strike(k)) continue;
        if (log) log->Write(L"%ls:%d sent bad data again, closed and refused<", to_wide(inet_ntoa(a)).c_str(), k.port);
        for (CDownload* d : std::vector<CDownload*>(m_vDownloads))
            if (d->Key() == k) d->m_pConnection->m_pConnection->Close(peer_close_errc::banned);
    }
}

// Handles each result of the storage worker: the blame verdict first, then either a requeue on
// failure or marking the piece passed.
void CDownloadMgr::PieceChecked(piece_index index, int32_t code) {
    NoteBlock(index, 0, nullptr, 0, code, peer_key{});
    if (code != CStorageWrapper::kCameOk) {
        // Its blocks are requestable again (unless it can never be stored).
        BlocksReturned({index});
        return;
    }
    m_pData->PiecePassed(index);
    // Only the torrent's last piece ends the end game: the seeds go then.
    if (!m_bEndGame || !m_vRequests.empty() || m_pData->AmountLeft() != 0) return;
    for (CDownload* d : std::vector<CDownload*>(m_vDownloads)) {
        if (d->m_lHave < d->m_lNumPieces) continue;
        d->Log(L"Got_Piece_End Close");
        d->m_pConnection->m_pConnection->Close(peer_close_errc::nothing_to_trade);
    }
}
