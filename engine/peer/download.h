#pragma once
// The download side: per peer record a CDownload (interest, the peer's
// pieces, outstanding requests, choke handling), per task a CDownloadMgr
// holding them all and running the end game, in which every outstanding
// block is asked from every peer that has it.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/data/measure.h"
#include "engine/data/strong_index.h"
#include "engine/peer/piece_blame.h"

class peer_link;
class CDownloadMgr;
class IPeerTask;
class download_data;
class mini_log;

struct block_request {
    piece_index index{0};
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
    void Got_Have(piece_index index);
    void Got_Have_Bitfield(const std::vector<bool>& flags);
    // True when the piece is now complete.
    bool Got_Piece(piece_index index, int32_t begin, const uint8_t* block, int32_t length);

    void _Request_More(std::vector<piece_index>& pick_order);
    void _Lost_Interest(const std::vector<piece_index>& pieces);
    void Disconnected();
    void TakeNewHave(std::vector<int32_t>& pieces);
    void DebugDump();

    bool IsSnubbed(int64_t now);
    // Requests to keep outstanding: m_lBacklog, or about kBacklogSeconds of
    // the peer's measured rate when that is more (at most kMaxBacklog), so
    // a fast peer is not held to a few blocks per round trip.
    static constexpr double kBacklogSeconds = 0.1;
    static constexpr int32_t kMaxBacklog = 64;
    int32_t Backlog() const;
    peer_key Key() const { return {m_lAddr, m_sPort}; }
    // False while the peer sent part of a failed attempt at the piece and
    // another connected peer has it.
    bool MayAsk(piece_index piece) const;
    bool PeerHas(piece_index index) const {
        return index.value() >= 0 && index.slot() < m_vHave.size() && m_vHave[index.slot()];
    }

    // End game.
    void EnterEndGame();
    void Make_EndGameFlush();

    peer_link* m_pConnection;
    CDownloadMgr* m_pMgr;
    IPeerTask* m_pTask;
    download_data* m_pData;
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
    int32_t m_lBacklog = 5;  // the configured count: the fewest requests kept out
    int32_t m_lNumPieces = 0;

private:
    friend class CDownloadMgr;
    void CheckInterest(const std::vector<piece_index>& pieces);
    void SendInterested();
    void SendNotInterested();
    void GiveBackRequests();
    // Sends the end-game requests whose piece the peer has (only those of
    // `only_piece` when given), in a fresh random order.
    void SendEndGameRequests(std::optional<piece_index> only_piece, bool need_unchoked);
    bool Held() const;
    void Log(const wchar_t* format, ...);
};

class CDownloadMgr {
public:
    CDownloadMgr() = default;
    virtual ~CDownloadMgr() = default;

    void Setup(IPeerTask* task, download_data* data) {
        m_pTask = task;
        m_pData = data;
        m_bEndGame = false;
        m_bStarted = true;
    }
    CDownload* Make_Download(peer_link* connection);
    void Remove(CDownload* d);
    void Make_EndGame();
    void RequestMoreAll();
    // Blocks of these pieces became requestable again (a web seed gave them
    // back): every peer that has one declares interest and asks.
    void BlocksReturned(const std::vector<piece_index>& pieces);
    void CancelEndGame();
    // A block handed to the storage wrapper and the wrapper's answer: who
    // sent what is remembered, and a peer proven to have sent wrong bytes
    // of a piece that failed its check is struck; at the limit its
    // connections close and it is refused for the task.
    void NoteBlock(piece_index index, int32_t begin, const uint8_t* block, int32_t length, int32_t code, peer_key from);
    bool Banned(peer_key k) const { return m_Blame.Banned(k); }
    // A piece checked off the task thread: `code` is what Piece_Came_In
    // would have answered inline. A good piece is complete for the picker
    // and the blame and may end the end game; a failed one is asked for
    // again.
    void PieceChecked(piece_index index, int32_t code);

    piece_blame m_Blame;

    std::vector<CDownload*> m_vDownloads;  // owned by the peer records
    std::vector<block_request> m_vRequests;
    bool m_bEndGame = false;
    bool m_bStarted = false;
    IPeerTask* m_pTask = nullptr;
    download_data* m_pData = nullptr;
};
