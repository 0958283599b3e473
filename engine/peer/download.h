#pragma once
// The download side: per peer record a CDownload (interest, the peer's
// pieces, outstanding requests, choke handling), per task a CDownloadMgr
// holding them all and running the end game, in which every outstanding
// block is asked from every peer that has it.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/data/measure.h"
#include "engine/peer/piece_blame.h"

class peer_link;
class CDownloadMgr;
class IPeerTask;
class mini_log;

struct block_request {
    int32_t index = 0;
    int32_t begin = 0;
    int32_t length = 0;
    bool operator==(const block_request&) const = default;
};

class CDownload {
public:
    CDownload(peer_link* connection, CDownloadMgr* mgr, IPeerTask* task);
    virtual ~CDownload() = default;

    void Got_Choke();
    void Got_Unchoke();
    void Got_Have(int32_t index);
    void Got_Have_Bitfield(const std::vector<bool>& flags);
    // True when the piece is now complete.
    bool Got_Piece(int32_t index, int32_t begin, const uint8_t* block, int32_t length);

    void _Request_More(std::vector<int32_t>& pick_order);
    void _Lost_Interest(const std::vector<int32_t>& pieces);
    void Disconnected();
    void TakeNewHave(std::vector<int32_t>& pieces);
    void DebugDump();

    bool IsSnubbed(int64_t now);
    peer_key Key() const { return {m_lAddr, m_sPort}; }
    // False while the peer sent part of a failed attempt at the piece and
    // another connected peer has it.
    bool MayAsk(int32_t piece) const;
    bool PeerHas(int32_t index) const {
        return index >= 0 && index < static_cast<int32_t>(m_vHave.size()) && m_vHave[static_cast<size_t>(index)];
    }

    // End game.
    void EnterEndGame();
    void Make_EndGameFlush();

    peer_link* m_pConnection;
    CDownloadMgr* m_pMgr;
    IPeerTask* m_pTask;
    CMeasure m_Measure;
    mini_log* m_pLog;
    bool m_bChoked = true;
    bool m_bInterested = false;
    bool m_bEndgame = false;
    int32_t m_lHave = 0;
    int64_t m_tLast = 0;
    uint32_t m_lAddr = 0;
    uint16_t m_sPort = 0;
    std::vector<bool> m_vHave;
    std::vector<block_request> m_vActiveRequests;
    std::vector<int32_t> m_vNewHave;
    int32_t m_lSnubTime = 60;
    int32_t m_lBacklog = 5;
    int32_t m_lNumPieces = 0;

private:
    friend class CDownloadMgr;
    void CheckInterest(const std::vector<int32_t>& pieces);
    void SendInterested();
    void SendNotInterested();
    void GiveBackRequests();
    void SendEndGameRequests(int32_t only_piece, bool need_unchoked);
    bool Held() const;
    void Log(const wchar_t* format, ...);
};

class CDownloadMgr {
public:
    CDownloadMgr() = default;
    virtual ~CDownloadMgr() = default;

    void Setup(IPeerTask* task) {
        m_pTask = task;
        m_bEndGame = false;
        m_bStarted = true;
    }
    CDownload* Make_Download(peer_link* connection);
    void Remove(CDownload* d);
    void Make_EndGame();
    void RequestMoreAll();
    // Blocks of these pieces became requestable again (a web seed gave them
    // back): every peer that has one declares interest and asks.
    void BlocksReturned(const std::vector<int32_t>& pieces);
    void CancelEndGame();
    // A block handed to the storage wrapper and the wrapper's answer: who
    // sent what is remembered, and a peer proven to have sent wrong bytes
    // of a piece that failed its check is struck; at the limit its
    // connections close and it is refused for the task.
    void NoteBlock(int32_t index, int32_t begin, const uint8_t* block, int32_t length, int32_t code, peer_key from);
    bool Banned(peer_key k) const { return m_Blame.Banned(k); }
    // A piece checked off the task thread: `code` is what Piece_Came_In
    // would have answered inline. A good piece is complete for the picker
    // and the blame and may end the end game; a failed one is asked for
    // again.
    void PieceChecked(int32_t index, int32_t code);

    piece_blame m_Blame;

    std::vector<CDownload*> m_vDownloads;  // owned by the peer records
    std::vector<block_request> m_vRequests;
    bool m_bEndGame = false;
    bool m_bStarted = false;
    IPeerTask* m_pTask = nullptr;
};
