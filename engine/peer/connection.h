#pragma once
// The peer record of a connection whose handshake completed: it binds the
// connection to its download and upload sides, builds the outgoing
// messages and keeps the rate histories the statistics read.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/data/stat_peer.h"
#include "engine/peer/peer_links.h"

class CDownload;
class CUpload;
class CEnConnection;
class IPeerTask;
class mini_log;

class CConnection : public stat_peer, public peer_link {
public:
    // `caps`: the task's rate caps (its message layer), null for none.
    CConnection(IPeerTask* task, CEnConnection* connection, rate_caps* caps, mini_log* log);
    ~CConnection() override;

    // Refreshes both meters and records the rates (KiB/s) in the histories.
    void SampleRates(int32_t& down_rate, int32_t& up_rate);

    void Send_Request(piece_index index, int32_t begin, int32_t length) override;
    void Send_Cancel(piece_index index, int32_t begin, int32_t length) override;
    bool Send_Piece(piece_index index, int32_t begin, int32_t length,
                    const std::function<bool(uint8_t*)>& read) override;
    void Send_Bitfield(const std::vector<bool>& have) override;
    void Send_Have(piece_index index);
    void Send_Simple(uint8_t id) override;
    void Own(std::unique_ptr<CDownload> download) override;

    // stat_peer
    uint32_t Ip() const override;
    uint16_t Port() const override;
    uint8_t FlagByte() const override;
    float HaveFraction() const override;
    void Sample(peer_sample& out) override;
    void CopyHaveBits(std::vector<bool>& bits) override;
    void TakeNewHave(std::vector<int32_t>& pieces) override;

    std::unique_ptr<CDownload> m_pDownload;
    std::unique_ptr<CUpload> m_pUpload;
    mini_log* m_pLog;
    bool m_bFirstMessage = false;
    std::array<uint32_t, 30> m_UpHistory{};
    std::array<uint32_t, 30> m_DownHistory{};
    int32_t m_nHistoryIndex = 0;
    IPeerTask* m_pTask;
};
