#pragma once
// The worker thread of one task id: owns the task's connections, takes the
// commands the exports queue (connect, delete) and the packets the transport
// thread hands over, and in every pass (at least once a millisecond) pumps
// the send windows, runs the timers and resends pending control packets.
//
// RunPass is the loop body: tests call it directly, without the thread, to
// step a task against a hand-moved clock.
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/mini_mutex.h"
#include "foundation/mini_thread.h"
#include "foundation/thread_check.h"
#include "transport/conn_task.h"
#include "transport/nonce_source.h"
#include "transport/spin_gate.h"
#include "transport/task_host.h"
#include "transport/udpx_conn.h"
#include "transport/wire.h"

struct packet_record;

struct task_command {
    static constexpr int32_t kDelete = 1;
    static constexpr int32_t kConnect = 4;
    int32_t kind = 0;
    int32_t task_id = 0;
    uint16_t conn_id = 0;        // delete
    std::string remote_ip;       // connect: dotted IPv4
    uint16_t remote_port = 0;    // connect: host order
    std::string remote_peer_id;  // connect
    void* user = nullptr;        // connect
};

// Manual-reset wake-up event with one waiting thread, which polls it for a
// while before sleeping when it has been set again quickly (spin_gate).
class task_event {
public:
    void Set();
    void Reset();
    // True when set within timeout_ms.
    bool Wait(int timeout_ms);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> set_{false};
    spin_gate gate_;  // of the one waiting thread
};

class task_mgr final : public mini_thread, public conn_task {
public:
    // Accepted control packets are remembered this long (longer than a
    // control packet is resent), at most kSeenLimit of them.
    static constexpr int64_t kSeenForMs = 30000;
    static constexpr size_t kSeenLimit = 8192;
    // A deleted connection's id is not handed out again for this long to a
    // link with the same peer host, so late packets of the old link never
    // reach a new one. Every packet is checked against its link's peer, so
    // the id is free at once for links with any other host: a host that
    // opens and drops links as fast as it can spends only ids of its own,
    // never those a genuine peer needs. At most kQuarantineLimit ids are
    // held back in all, the longest held going first, and at most
    // kQuarantinePerHost for one host (far more links than a peer drops in
    // that time; past it the ids are not held), so a host that churns
    // links can neither lock itself, and whoever shares its address, out
    // nor make each search for a free id walk the whole id space.
    static constexpr int64_t kIdQuarantineMs = 120000;
    static constexpr size_t kQuarantineLimit = 65536;
    static constexpr size_t kQuarantinePerHost = 4096;
    // Accepted links whose peer has not answered our 102 yet (half-open).
    // A source address can be forged, and many hosts may share one behind
    // a NAT, so no bound on an address may refuse a request outright: at
    // most kHalfOpenPerPort from one address and port (more requests from
    // it go unanswered until it has room, as a peer opening many links at
    // once resends them), and at most kHalfOpenPerSource from one address
    // and kHalfOpenPerTask in the task, where the oldest of the address
    // (or of the task) gives way to a new request. A genuine peer answers
    // within a round trip, far sooner than a flood can push its link out;
    // if it was pushed out all the same, its resent request is taken anew.
    static constexpr size_t kHalfOpenPerPort = 16;
    static constexpr size_t kHalfOpenPerSource = 64;
    static constexpr size_t kHalfOpenPerTask = 1024;
    // Resends of answers to one unconfirmed source address: a burst of
    // this many, then one more per refill period.
    static constexpr int kSourceResendBurst = 2;
    static constexpr int64_t kSourceResendRefillMs = 5000;

    task_mgr(task_host& host, int32_t task_id);
    ~task_mgr() override;

    // Longest sleep of an idle task thread between passes.
    static constexpr int64_t kIdleWaitMs = 50;

    int OnThreadProc() override;
    int ExitInstance() override;
    // Also wakes a sleeping thread, so it sees the stop at once.
    bool Stop() override;

    void PushCommand(std::unique_ptr<task_command> cmd);
    // Takes ownership of the record.
    void PushPacket(packet_record* rec);
    // Takes ownership of n records, queued in order with one wake-up.
    void PushPackets(packet_record* const* recs, size_t n);
    void Wake() override { event_.Set(); }

    // True on the thread that is running this task's pass: what its
    // connections send then is gathered and goes out in batches.
    bool InPass() const override;
    // Queues one datagram of the running pass (sent, in order, when the
    // batch fills or the pass ends).
    void QueueDatagram(const void* data, int len, const sockaddr_in& to) override;
    void QueueHeldDatagram(const void* data, int len, const sockaddr_in& to) override;
    // The earliest tick at which a timer of a connection (resend, keep-alive,
    // silence, handshake) needs a pass, as of the last pass; the thread
    // sleeps until then unless woken. Task thread.
    int64_t NextDueMs(int64_t now_ms);

    // One pass of the loop: the queues (when `signalled`), then the pumps,
    // timers and control resends.
    void RunPass(bool signalled);

    udpx_conn* FindConn(uint16_t id);
    // The next id for a link with the host `peer_ip` (network order): not
    // in use, and not held back for that host; 0 when there is none.
    uint16_t NewConnId(uint32_t peer_ip);
    // Ids held back from reuse (each for one host): in all, and for `peer_ip`.
    size_t QuarantinedCount() const { return quarantine_.size(); }
    size_t QuarantinedFor(uint32_t peer_ip) const {
        auto it = quarantine_by_host_.find(peer_ip);
        return it == quarantine_by_host_.end() ? 0 : it->second;
    }

    // One resend to an unconfirmed source address, when its budget allows.
    // Task thread.
    bool TakeResendBudget(uint32_t ip, int64_t now_ms) override;
    size_t HalfOpenCount() const { return half_open_order_.size(); }
    // Half-open links from the address `ip` (network order), from any port.
    size_t HalfOpenFrom(uint32_t ip) const {
        auto it = half_open_sources_.find(ip);
        return it == half_open_sources_.end() ? 0 : it->second.links.size();
    }

    int32_t TaskId() const { return task_id_; }
    size_t ConnCount() const { return conn_count_.load(); }
    task_host& Host() { return host_; }
    // Ids of the current connections (task thread, or a stopped task).
    std::map<uint16_t, udpx_conn*> Connections();
    // Once the thread has stopped: hands the connections over, each closed
    // for good, so handles the caller still holds stay readable after the
    // task is gone.
    std::vector<std::unique_ptr<udpx_conn>> ReleaseConnections();

private:
    struct seen_key {
        uint32_t ip;
        uint16_t port;
        int32_t task_id;
        uint16_t sender_id;
        uint16_t nonce;
        auto operator<=>(const seen_key&) const = default;
    };

    void OnCommand(task_command& cmd);
    // A record that arrived by `now_ms`; false when it goes back to the pool.
    bool OnPacket(packet_record* rec, int64_t now_ms);
    // Reports the room of the links that were acknowledged in this pass,
    // once each, in the order of their first acknowledgement.
    void ReportRoom(int64_t now_ms);
    void OnControl(const wire::peer_packet& p, const sockaddr_in& src);
    void OnConnectRequest(const wire::peer_packet& p, const sockaddr_in& src, int64_t now_ms);
    // A repeat of a request whose link is still waiting for its 103.
    void OnRepeatedRequest(const wire::peer_packet& p, const sockaddr_in& src, int64_t now_ms);
    // The accepted link `c` was confirmed by its peer: it leaves the
    // half-open set, and older links of the same sender (a peer that
    // restarted with the same address and connection id) are closed.
    void OnConfirmed(udpx_conn* c);
    void EnterHalfOpen(udpx_conn* c);
    void LeaveHalfOpen(udpx_conn* c);
    // Frees the half-open link `id` to make room for a newer request, and
    // forgets its request, so the peer's resend of it is answered anew.
    void Displace(uint16_t id, int64_t now_ms);
    // Frees a connection and its bookkeeping; its id is kept from reuse for
    // a while when a peer may still send to it.
    void EraseConn(uint16_t id, int64_t now_ms);
    void Quarantine(uint32_t peer_ip, uint16_t id, int64_t now_ms);
    // Lets go of the ids whose time is up, and of the longest held while
    // more than `keep` are held.
    void ReleaseQuarantine(int64_t now_ms, size_t keep);
    // True the first time this control packet is seen from this source.
    bool FirstSight(const wire::peer_packet& p, const sockaddr_in& src, int64_t now_ms);
    void PumpAll(int64_t now_ms);
    void CheckTimers(int64_t now_ms);
    void ResendControl(int64_t now_ms);
    void DrainPackets();
    void FlushOutbox();

    // Datagrams of the running pass, sent with one call: copied, or (held)
    // pointing at packets in flight, which is why the pass sends what it
    // queued before it handles anything that frees packets.
    struct outbox {
        static constexpr int kSlots = 64;
        static constexpr int kSlotBytes = 528;
        uint8_t bytes[kSlots][kSlotBytes];
        datagram_out out[kSlots];
        int count = 0;
    };
    std::unique_ptr<outbox> outbox_ = std::make_unique<outbox>();

    task_host& host_;
    const int32_t task_id_;
    task_event event_;

    mini_mutex command_mutex_;
    std::deque<std::unique_ptr<task_command>> commands_;
    mini_mutex packet_mutex_;
    std::deque<packet_record*> packets_;

    // The thread that runs the passes owns the connection table and the
    // id and de-duplication state below.
    [[no_unique_address]] thread_owner owner_;
    std::map<uint16_t, std::unique_ptr<udpx_conn>> conns_;
    std::atomic<size_t> conn_count_{0};
    // Ids of the links acknowledged in the running pass, not yet reported.
    std::vector<uint16_t> room_due_;
    uint16_t id_counter_ = 0;
    // (peer host << 16 | id) -> free again for that host at; oldest first.
    static uint64_t QuarantineKey(uint32_t peer_ip, uint16_t id) { return uint64_t(peer_ip) << 16 | id; }
    std::unordered_map<uint64_t, int64_t> quarantine_;
    std::deque<std::pair<int64_t, uint64_t>> quarantine_order_;
    std::unordered_map<uint32_t, size_t> quarantine_by_host_;  // peer host -> ids held
    // Accepted links by (source address, port, sender's connection id).
    struct accept_key {
        uint32_t ip;
        uint16_t port;
        uint16_t sender_id;
        auto operator<=>(const accept_key&) const = default;
    };
    std::multimap<accept_key, uint16_t> accepted_;
    struct half_open_source {
        std::map<uint64_t, uint16_t> links;  // serial -> id, oldest first
        int tokens = kSourceResendBurst;
        int64_t stamp_ms = 0;
    };
    std::map<uint32_t, half_open_source> half_open_sources_;
    // (address << 16 | port) -> half-open links from there.
    static uint64_t PortKey(const sockaddr_in& a) { return uint64_t(a.sin_addr.s_addr) << 16 | a.sin_port; }
    std::unordered_map<uint64_t, size_t> half_open_ports_;
    std::map<uint64_t, uint16_t> half_open_order_;  // serial -> id, oldest first
    uint64_t half_open_serial_ = 0;
    nonce_source nonces_;
    std::map<seen_key, int64_t> seen_;  // -> seen at
    std::deque<std::pair<int64_t, seen_key>> seen_order_;
};
