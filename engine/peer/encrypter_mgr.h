#pragma once
// The connection manager of a task: opens outgoing peer connections after
// its checks, takes over incoming ones whose handshake was read, keeps the
// connecting, connected and closed lists, sends keep-alives and deletes
// closed connections once a second. The lists own their connections and
// are guarded by the task data lock (transport reports change them too).
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/peer/peer_errc.h"
#include "engine/peer/peer_links.h"
#include "engine/peer/peer_transport.h"
#include "foundation/error.h"
#include "foundation/thread_check.h"

class CEnConnection;
class IPeerTask;
class mini_log;
namespace kavo {
class clock;
}

class CEncrypterMgr : public link_listener {
public:
    CEncrypterMgr(mini_log* log, int32_t max_connections);
    // Closes and deletes every connection, and returns once none is in a
    // transport report any more. Not under the task data lock: such a
    // report may be waiting for it.
    virtual ~CEncrypterMgr();
    CEncrypterMgr(const CEncrypterMgr&) = delete;
    CEncrypterMgr& operator=(const CEncrypterMgr&) = delete;

    // Settings the task root gives after construction (the keep-alive
    // period starts at the clock's now), then the start step (this
    // machine's IPv4 addresses, from its interfaces).
    void Setup(IPeerTask* task, int32_t transport_task_id, uint32_t max_length, int32_t keepalive_interval,
               kavo::clock& clock);
    void Start();
    // Tests set the address list directly (network order).
    void SetLocalAddresses(std::vector<uint32_t> addrs) { m_vLocalAddrs = std::move(addrs); }

    // Connection attempts in flight at once; more wait in a queue of at
    // most kMaxDialQueue (the oldest dropped), dialled by the sweep.
    static constexpr size_t kMaxDialsInFlight = 32;
    static constexpr size_t kMaxDialQueue = 1000;
    size_t DialQueueLength() const { return m_vDialQueue.size(); }

    // Dials a peer (or, without the dial flag, parks a connection object).
    // `peer_id` all zero: the peer is known by address and port only.
    void start_connection(const std::wstring& ip, uint16_t port, const std::array<uint8_t, 20>& peer_id, bool dial);
    // Takes over a connection accepted and handshaken elsewhere.
    // The new connection, or null when refused (the transport connection
    // is then closed and released).
    CEnConnection* Connection_Made(nat_handle h, const std::array<uint8_t, 20>& peer_id, const uint8_t* bytes,
                                   int count, int read_state);

    // From the connection's connect report.
    void ConnectReport(CEnConnection* c, bool connected) override;
    // From the connection's close report: false when it was listed already.
    bool AddClosed(CEnConnection* c) override;

    // Seconds a connection this side opened has for the remote handshake.
    static constexpr int64_t kHandshakeTimeout = 30;

    void KeepAliveStep();
    void SweepStep();
    void CloseAll();

    // Bytes of partly received messages held by the task's connections,
    // bounded in total. Adds `delta`; false (nothing added) when a rise
    // would pass the bound.
    static constexpr int64_t kReceiveBudget = 32 << 20;
    bool ChargeReceive(int64_t delta) override;
    void SetReceiveBudget(int64_t bytes) { m_lReceiveBudget = bytes; }
    int64_t ReceiveCharged() const { return m_lReceiveCharged.load(); }

    void NoteClose(uint32_t ip, uint16_t port, peer_close_errc why) override;
    // Why this side last closed or refused a connection to `ip`:`port`
    // (among the last kCloseMemory noted); no error when it did not. Kept
    // apart from the connections, so it outlives their deletion.
    static constexpr size_t kCloseMemory = 64;
    kavo::error LastClose(const std::wstring& ip, uint16_t port) const;
    // Connections closed or refused for `why` so far.
    int CloseCount(peer_close_errc why) const;

    size_t ConnectedCount();
    size_t ConnectingCount();
    size_t ClosedCount();
    std::vector<CEnConnection*> Connections();
    int32_t TransportTaskId() const { return m_nTaskId; }

private:
    bool IsSelf(uint32_t ip, uint16_t port);
    void Log(const wchar_t* format, ...);

    // The task thread: it dials, sends the keep-alives and sweeps (the
    // lists themselves are shared under the task data lock).
    [[no_unique_address]] thread_owner m_owner;
    std::vector<CEnConnection*> m_vClosed;
    std::vector<CEnConnection*> m_vConnections;
    std::vector<CEnConnection*> m_vConnecting;
    int32_t m_nTaskId = 0;
    IPeerTask* m_pTask = nullptr;
    kavo::clock* m_pClock = nullptr;
    mini_log* m_pLog;
    int32_t m_nMaxConnections;
    uint32_t m_lMaxLength = 8388608;
    int32_t m_nKeepaliveInterval = 120;
    int64_t m_tLastKeepalive = 0;
    std::vector<uint32_t> m_vLocalAddrs;
    struct queued_dial {
        std::wstring ip;
        uint16_t port;
        std::array<uint8_t, 20> peer_id;
    };
    std::vector<queued_dial> m_vDialQueue;
    std::atomic<int64_t> m_lReceiveCharged{0};
    struct noted_close {
        uint32_t ip;
        uint16_t port;
        peer_close_errc why;
    };
    // Notes come from the task thread and the transport's; readers are
    // anywhere. Taken last, after any other lock.
    mutable std::mutex m_closeLock;
    std::deque<noted_close> m_vCloses;  // newest last
    std::map<peer_close_errc, int> m_closeCounts;
    int64_t m_lReceiveBudget = kReceiveBudget;
};
