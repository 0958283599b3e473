#pragma once
// The message layer of a task: one peer record per connection whose
// handshake completed, the dispatcher of received messages, the have
// broadcast, the rate caps and the idle lists. Runs under the task data
// lock (messages on transport threads, steps on the task thread).
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/data/strong_index.h"
#include "engine/peer/peer_links.h"
#include "foundation/mini_mutex.h"

class CConnection;
class CEnConnection;
class IPeerTask;
class connect_data;
class mini_log;

class CConnectMgr : public rate_caps, public wire_listener {
public:
    explicit CConnectMgr(mini_log* log);
    // Deletes every record with its sides; the connections are closed by
    // the connection manager.
    virtual ~CConnectMgr();
    CConnectMgr(const CConnectMgr&) = delete;
    CConnectMgr& operator=(const CConnectMgr&) = delete;

    void Init(IPeerTask* task, connect_data* data, int32_t piece_count);

    void Connection_Made(CEnConnection* c) override;
    void Connection_Lost(CEnConnection* c);
    void Got_Message(CEnConnection* c, std::span<const uint8_t> body) override;
    void Flushed(CEnConnection* c) override;
    void HaveBroadcast(piece_index index);

    // Enters end game once no block is left unrequested.
    void CheckEndGame();
    // Before each received block: over 1.08 x MaxDownloadRate, requesting
    // pauses until DownloadPaceStep finds the rate back under it.
    void DownloadCap();
    bool DownloadPaused() const override { return m_bDownPaused; }
    // Before each sent block of n bytes.
    void UploadCap(int32_t n) override;

    // Task thread, once a second.
    void PacingStep();
    void DownloadPaceStep();
    void IdleStep();
    // Pairs (network-order address, port) for the idle step.
    enum idle_list { kHold, kRelease, kDrop };
    void QueueIdle(idle_list which, uint32_t ip, uint16_t port);

    void DebugDump();

    CConnection* Find(const CEnConnection* c);
    size_t ConnectionCount() const { return m_connections.size(); }
    const std::vector<std::unique_ptr<CConnection>>& Connections() const { return m_connections; }
    bool UploadPaused() const override { return m_bUploadPaused; }
    int64_t UploadWait() const { return m_lUploadWait; }
    int32_t NumPieces() const { return m_lNumPieces; }

private:
    void Log(const wchar_t* format, ...);
    int32_t MaxRate(bool upload);

    std::vector<std::unique_ptr<CConnection>> m_connections;
    mini_log* m_pLog;
    IPeerTask* m_pTask = nullptr;
    connect_data* m_pData = nullptr;
    bool m_bUploadPaused = false;
    int64_t m_lUploadWait = 0;
    int64_t m_tUploadPauseStart = 0;
    bool m_bDownPaused = false;
    int32_t m_lNumPieces = 0;
    std::vector<std::pair<uint32_t, uint16_t>> m_vHold, m_vRelease, m_vDrop;
    mini_mutex m_idleLock;
};
