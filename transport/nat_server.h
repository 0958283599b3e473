#pragma once
// The rendezvous server: three UDP addresses, a receive thread per address
// feeding one queue, one work thread answering logins, NAT tests,
// keep-alives and peer-list requests, and a timer thread expiring peers that
// went silent. Several servers may live in one process (tests run two).
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "platform/time/clock.h"
#include "transport/rdv_packet.h"

extern "C" {
// Each login, after the table is updated: id, local address, local port,
// observed address, observed port (all network order), flag byte.
typedef void (*nat_ser_info_cb)(const char* id, uint32_t local_ip, uint16_t local_port, uint32_t observed_ip,
                                uint16_t observed_port, uint8_t flag);
// Each login (before the table is updated), each record a same-id login
// replaces and each expired record.
typedef void (*nat_ser_login_cb)(const char* id);
// Each keep-alive: id, UPnP indicator, NAT style.
typedef void (*nat_ser_keep_cb)(const char* id, int32_t upnp, uint8_t style);
}

class nat_server;

struct peer_table_limits {
    size_t total = 32768;
    size_t per_address = 64;
    // A record silent this long is gone (nat_server::kExpirySeconds).
    int64_t expiry_seconds = 16;
    // Peer lists per source address: a burst, then one per second.
    int lists_burst = 4;
    // Peer-list replies per second from the whole server.
    int list_replies_per_second = 100;
    // Reply bytes to an address over the last 10 s may be at most
    // reply_ratio times the bytes received from it over the same time.
    int reply_ratio = 3;
    // Addresses whose bytes are counted; beyond that the one counted longest
    // is forgotten (what it received and what it was sent alike).
    size_t counted_addresses = 16384;
};

// Bytes received from and sent to each source address, in one-second
// buckets over a sliding 10 s. The protocol cannot tell whether an address
// really asked (a client echoes nothing of ours), so what goes to an address
// is bounded by what came from it: a forged source gets little more than the
// forger sent. Thread-safe.
class reply_budget {
public:
    static constexpr int kWindowSeconds = 10;

    explicit reply_budget(const peer_table_limits& l) : limits_(l) {}
    void Received(uint32_t addr, size_t bytes, int64_t now_ms);
    // Bytes that may still go to `addr` now.
    size_t Left(uint32_t addr, int64_t now_ms);
    // Takes `bytes` from the budget of `addr`; false (nothing taken) when they
    // do not fit.
    bool Spend(uint32_t addr, size_t bytes, int64_t now_ms);

private:
    struct bucket {
        uint32_t second = 0;  // of the server's clock, modulo 2^32
        uint32_t in = 0, out = 0;
    };
    struct account {
        uint32_t addr = 0;
        std::array<bucket, kWindowSeconds> buckets{};  // by second modulo the window
    };
    // The account of `addr`; made (in the place of the oldest when all are
    // taken) when `make`, else null when there is none.
    account* Find(uint32_t addr, bool make);
    static bucket& Current(account& a, uint32_t second);
    size_t LeftOf(const account& a, uint32_t second) const;

    const peer_table_limits limits_;
    std::mutex mutex_;
    std::vector<account> accounts_;  // a ring: `next_` is the oldest once full
    size_t next_ = 0;
    std::unordered_map<uint32_t, size_t> index_;
};

// Logged-in peers keyed on their observed (address, port) pair.
//
// A live id stays with the address it logged in from: the protocol gives
// the server no way to check that a new address really holds an id (a
// client echoes nothing of the server's replies), so a login naming an id
// that is live elsewhere is refused until that record falls silent for the
// expiry time. An address likewise keeps its id while live. Records are
// bounded per source address and in total; when the table is full, the
// oldest record that never followed its login with another request gives
// way.
class peer_table {
public:
    using limits = peer_table_limits;
    struct record {
        rdv::endpoint local;
        rdv::endpoint observed;
        uint8_t flag = 0;
        std::array<uint8_t, rdv::kPeerIdLen> id{};
        int64_t last_seen = 0;  // seconds of the server's clock
        uint8_t style = 0;
        // 0 once a keep-alive or test request followed the login; else its
        // place among the unconfirmed records, oldest first.
        uint64_t unconfirmed = 0;
    };
    enum class admission { admitted, id_in_use, address_in_use, address_full, table_full };

    explicit peer_table(nat_server* owner, limits l = {}) : owner_(owner), limits_(l) {}

    // Whether a login of `id` from `source` may go ahead. Makes room for it
    // on the way: a same-id record that has expired, or, in a full table,
    // the oldest unconfirmed record, is removed and reported.
    admission Admit(rdv::endpoint source, const std::array<uint8_t, rdv::kPeerIdLen>& id, int64_t now);
    // Adds the admitted login, or refreshes the record at `source`.
    void OnLogin(rdv::endpoint source, const rdv::head& h, int64_t now);
    // True (record refreshed and confirmed) when `source` holds this id.
    bool OnKeep(rdv::endpoint source, const std::array<uint8_t, rdv::kPeerIdLen>& id, uint8_t style, int64_t now);
    // A test request from `source` with this id confirms its record.
    void Confirm(rdv::endpoint source, const std::array<uint8_t, rdv::kPeerIdLen>& id);
    // True when a live record sits at `source` and its address has a peer
    // list left in its budget (taken).
    bool MayList(rdv::endpoint source, int64_t now_ms);
    // Up to `limit` records in key order.
    std::vector<rdv::peer_record> BuildList(int limit);
    // Removes and reports every record silent for `max_silence` seconds or more.
    void Expire(int64_t now, int64_t max_silence);
    int Count();

private:
    struct address_use {
        size_t records = 0;
        int lists = 0;  // peer lists left
        int64_t lists_stamp_ms = 0;
    };
    using table = std::map<rdv::endpoint, record>;

    bool Live(const record& r, int64_t now) const { return now - r.last_seen < limits_.expiry_seconds; }
    // Removes a record and its index entries; reports it when `report`.
    table::iterator Remove(table::iterator it, bool report);

    nat_server* owner_;
    const limits limits_;
    mini_mutex mutex_;
    table peers_;
    std::map<std::array<uint8_t, rdv::kPeerIdLen>, rdv::endpoint> by_id_;
    std::map<uint32_t, address_use> by_address_;
    std::map<uint64_t, rdv::endpoint> unconfirmed_;
    uint64_t serial_ = 0;
};

class nat_server {
public:
    // A peer silent this long is removed; sweeps run this often.
    static constexpr int64_t kExpirySeconds = 16;
    static constexpr int64_t kSweepSeconds = 5;
    // Received datagrams waiting for the work thread; more are dropped.
    static constexpr size_t kMaxQueued = 4096;

    struct address {
        std::string ip;     // dotted IPv4
        uint16_t port = 0;  // host order; 0 binds any free port
    };

    // Logs to `log_path`. The addresses are only stored; Run binds them.
    nat_server(const std::array<address, 3>& addresses, std::wstring log_path, kavo::clock* clock = nullptr,
               peer_table::limits limits = {});
    ~nat_server();
    nat_server(const nat_server&) = delete;
    nat_server& operator=(const nat_server&) = delete;

    // Binds the three sockets and starts the threads. -1 when an address
    // does not convert or bind, or a thread cannot start (then nothing runs).
    int Run();
    // Stops every thread and closes the sockets; safe to call twice.
    void Stop();

    void SetCallbacks(nat_ser_info_cb info, nat_ser_login_cb login, nat_ser_keep_cb keep);
    int PeerCount() { return peers_.Count(); }
    // The address socket i (0-2) is bound to, port as bound; valid after Run.
    rdv::endpoint BoundAddress(int i) const { return bound_[i]; }

    // Handles one request as the work thread does (tests feed it directly).
    void OnPacket(const uint8_t* data, size_t len, const sockaddr_in& source);

    // Callback reports, also from the peer table.
    void ReportLogin(const uint8_t* id);
    mini_log& Log() { return log_; }

private:
    struct datagram {
        size_t len = 0;
        sockaddr_in source{};
        std::array<uint8_t, rdv::kMaxPacket> data{};
    };

    int Bind();
    void ReceiveLoop(int index);
    void WorkLoop();
    void TimeLoop();
    // Sends a reply when it fits the budget of its address.
    void SendFrom(int index, const std::vector<uint8_t>& bytes, const sockaddr_in& to);
    // True (and counted) when one more peer-list reply fits this second.
    bool TakeListReply(int64_t now_ms);

    std::array<address, 3> config_;
    std::array<rdv::endpoint, 3> bound_{};
    std::array<int, 3> sockets_{-1, -1, -1};
    mini_log log_;
    kavo::clock* clock_;
    peer_table peers_;
    const peer_table::limits limits_;
    reply_budget budget_;
    std::mutex list_rate_mutex_;
    int64_t list_second_ = 0;
    int list_replies_ = 0;

    std::atomic<bool> running_{false};
    int64_t started_sec_ = 0;
    std::vector<std::thread> threads_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::unique_ptr<datagram>> queue_;
    kavo::clock_sleeper* time_sleeper_ = nullptr;  // the time thread's, while it runs (queue_mutex_)

    std::mutex cb_mutex_;
    nat_ser_info_cb info_cb_ = nullptr;
    nat_ser_login_cb login_cb_ = nullptr;
    nat_ser_keep_cb keep_cb_ = nullptr;
};
