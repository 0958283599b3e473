#pragma once
// One reliable connection: the object behind a connection handle. Its task
// thread runs the handshake, timers, data and acknowledgements; caller
// threads use Send, Close and the getters.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/mini_mutex.h"
#include "foundation/thread_check.h"
#include "transport/fenwrit.h"
#include "transport/rate_meter.h"
#include "transport/recv_window.h"
#include "transport/send_window.h"
#include "transport/wire.h"

class conn_task;
class nonce_source;
class task_host;

class udpx_conn final : public send_window::link, public recv_window::link {
public:
    static constexpr int kRoleAccepted = 0;
    static constexpr int kRoleOpened = 1;
    static constexpr int64_t kHandshakeTimeoutMs = 15000;
    static constexpr int64_t kKeepAliveMs = 3000;
    static constexpr int64_t kControlResendMs = 1000;
    static constexpr int kControlMaxSends = 10;
    // An accepted link whose peer has not yet shown that it asked (no 103)
    // gets its answer resent at most this often, and only within its
    // source's budget (task_mgr::TakeResendBudget): a forged request must
    // not draw a stream of datagrams at an address that never asked. A
    // peer that really asked repeats its request, and each repeat is
    // answered (AnswerRepeat), one datagram for one.
    static constexpr int kUnconfirmedResends = 2;

    // task runs the connection; nonces numbers its control packets.
    udpx_conn(conn_task& task, nonce_source& nonces, task_host& host);
    ~udpx_conn();
    udpx_conn(const udpx_conn&) = delete;
    udpx_conn& operator=(const udpx_conn&) = delete;

    static nat_conn_t ToHandle(udpx_conn* c) { return reinterpret_cast<nat_conn_t>(c); }
    static udpx_conn* FromHandle(nat_conn_t h) { return reinterpret_cast<udpx_conn*>(h); }

    // ---- any thread -------------------------------------------------------
    // nat_send: bytes taken, 0 (would block) or -1.
    int Send(const char* data, int len);
    // nat_close: state 2, CMD_UDP_CLOSE to the peer, event 8 on this thread;
    // nothing when already closed.
    void Close();
    int State() const { return state_.load(); }
    void SetUserData(void* p) { user_.store(p); }
    void* UserData() const { return user_.load(); }
    uint16_t LocalId() const { return local_id_; }
    uint16_t RemoteId() const override { return remote_id_; }
    int32_t TaskId() const override { return task_id_; }
    int Role() const { return role_; }
    sockaddr_in PeerAddress();
    // The remote peer id bytes (at most 20).
    std::string RemotePeerId();
    int32_t DownRate();
    int32_t UpRate();

    // ---- task thread ----------------------------------------------------------
    // Builds and sends a control packet (101-105, kept for resending) or a
    // keep-alive (108). 0; -1 for any other command.
    int SendControl(uint8_t cmd);
    // One datagram to the peer; within its task's pass it joins the pass's
    // batch (and counts as sent).
    int SendTo(const void* data, int len) override;
    int SendHeld(const void* data, int len) override;
    // Logs a failed send to `to` with the last socket error.
    static void LogSendFailure(task_host& host, const sockaddr_in& to);
    // The earliest tick at which a pass has work for this link's timers.
    int64_t NextDueMs(int64_t now_ms);
    void ResendPending(int64_t now_ms);
    // The peer asked again (a repeated 101): its answer goes out once more,
    // at most once per resend interval.
    void AnswerRepeat(int64_t now_ms);
    void CheckTimers(int64_t now_ms);
    // A checked data (106) or acknowledgement (107) packet that arrived by
    // `now_ms` (the pass's time); true when the record was kept. An
    // acknowledgement is not reported here: the task reports the room of
    // the whole batch once, through ReportRoom.
    bool OnPacket(packet_record* rec, const wire::peer_packet& p, int64_t now_ms);
    void Pump(int64_t now_ms);
    // Acknowledgements arrived in this pass: sends what the freed window
    // takes, then reports once to the sent callback. When the writer fills
    // the buffer up to full and the window still has room, the room is
    // reported again (a bounded number of times), so one pass can move more
    // than one buffer's worth. Nothing after a close, or without a sent
    // callback. Task thread.
    void ReportRoom(int64_t now_ms);
    static constexpr int kMaxReportRounds = 16;

    // Moves state `from` to `to` once; false when the state was not `from`.
    bool MoveState(int from, int to) { return state_.compare_exchange_strong(from, to); }
    // Moves any state but 2 to 2; false when already closed.
    bool MoveToClosed();

    // Called by the windows.
    void Deliver(const uint8_t* payload, int len) override;
    void SendAck(uint32_t seq) override;
    void ReportSent();

    send_window& Sender() { return *send_; }
    recv_window& Receiver() { return *recv_; }
    task_host& Host() { return host_; }
    bool HasPendingControl();
    // True once the caller was given this connection (a connect or accept
    // report); a link nobody was told of is the task thread's to free.
    bool Reported() const { return reported_; }
    void MarkReported() { reported_ = true; }
    // False for an accepted link until its peer's 103 arrives.
    bool Confirmed() const { return confirmed_; }

    // Aborts when the link's fields contradict each other (an unknown
    // state or role, an unconfirmed link that was not accepted, a half-open
    // link that is confirmed, a control packet sent more often than its
    // limit). Task thread, after each change; nothing in unchecked builds.
#ifdef KAVO_CHECKS
    void CheckInvariant();
#else
    void CheckInvariant() {}
#endif

private:
    friend class task_mgr;

    // The bodies of the task-thread calls of the same name, which check
    // the invariant once they return.
    void ResendPendingUnchecked(int64_t now_ms);
    void CheckTimersUnchecked(int64_t now_ms);
    bool OnPacketUnchecked(packet_record* rec, const wire::peer_packet& p, int64_t now_ms);

    struct pending_control {
        uint8_t packet[wire::kControlLen];
        int send_count;
        int64_t last_send_ms;
    };

    conn_task& task_;
    nonce_source& nonces_;
    task_host& host_;
    std::atomic<void*> user_{nullptr};
    uint16_t local_id_ = 0;
    uint16_t remote_id_ = 0;
    int32_t task_id_ = 0;
    int64_t handshake_start_ms_ = 0;
    std::atomic<int> state_{STATE_CLOSE};
    int role_ = kRoleOpened;
    std::string remote_peer_id_;
    int64_t last_keep_sent_ms_ = 0;
    std::atomic<int64_t> last_recv_ms_{0};
    bool reported_ = false;
    // Task thread: an acknowledgement arrived in the running pass and the
    // room is not reported yet (task_mgr keeps the list of such links).
    bool room_due_ = false;
    // Task thread: when the packet being handled arrived (the pass's time),
    // for the receive meter.
    int64_t packet_ms_ = 0;
    // Task thread: see kUnconfirmedResends; the nonce of the request that
    // opened an accepted link; its place among the task's half-open links
    // (0: not half-open).
    bool confirmed_ = true;
    uint16_t accept_nonce_ = 0;
    uint64_t half_open_serial_ = 0;
    // Guards the pending control packet and the peer address, which
    // nat_close uses from the caller's thread. The peer address is written
    // on the task thread only, so that thread reads it without the lock.
    mini_mutex mutex_;
    std::optional<pending_control> pending_;
    sockaddr_in peer_{};
    std::unique_ptr<send_window> send_;
    std::unique_ptr<recv_window> recv_;
    transport_rate_meter down_meter_;
    transport_rate_meter up_meter_;
};
