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
#include <vector>

#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "transport/clock.h"
#include "transport/rdv_packet.h"

extern "C" {
// Each login, after the table is updated: id, local address, local port,
// observed address, observed port (all network order), flag byte.
typedef void (*nat_ser_info_cb)(const char* id, uint32_t local_ip, uint16_t local_port,
                                uint32_t observed_ip, uint16_t observed_port, uint8_t flag);
// Each login (before the table is updated), each record a same-id login
// replaces and each expired record.
typedef void (*nat_ser_login_cb)(const char* id);
// Each keep-alive: id, UPnP indicator, NAT style.
typedef void (*nat_ser_keep_cb)(const char* id, int32_t upnp, uint8_t style);
}

class nat_server;

// Logged-in peers keyed on their observed (address, port) pair.
class peer_table {
public:
    struct record {
        rdv::endpoint local;
        rdv::endpoint observed;
        uint8_t flag = 0;
        std::array<uint8_t, rdv::kPeerIdLen> id{};
        int64_t last_seen = 0;  // seconds of the server's clock
        uint8_t style = 0;
    };

    explicit peer_table(nat_server* owner) : owner_(owner) {}

    // Removes the first record, in key order, with this id and reports it.
    void RemoveSameId(const std::array<uint8_t, rdv::kPeerIdLen>& id);
    void OnLogin(rdv::endpoint source, const rdv::head& h, int64_t now);
    // True (record refreshed) when the source is known.
    bool OnKeep(rdv::endpoint source, uint8_t style, int64_t now);
    // Up to `limit` records in key order.
    std::vector<rdv::peer_record> BuildList(int limit);
    // Removes and reports every record silent for `max_silence` seconds or more.
    void Expire(int64_t now, int64_t max_silence);
    int Count();

private:
    nat_server* owner_;
    mini_mutex mutex_;
    std::map<rdv::endpoint, record> peers_;
};

class nat_server {
public:
    // A peer silent this long is removed; sweeps run this often.
    static constexpr int64_t kExpirySeconds = 16;
    static constexpr int64_t kSweepSeconds = 5;
    // Received datagrams waiting for the work thread; more are dropped.
    static constexpr size_t kMaxQueued = 4096;

    struct address {
        std::string ip;    // dotted IPv4
        uint16_t port = 0; // host order; 0 binds any free port
    };

    // Logs to `log_path`. The addresses are only stored; Run binds them.
    nat_server(const std::array<address, 3>& addresses, std::wstring log_path,
               transport_clock* clock = nullptr);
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
    void SendFrom(int index, const std::vector<uint8_t>& bytes, const sockaddr_in& to);

    std::array<address, 3> config_;
    std::array<rdv::endpoint, 3> bound_{};
    std::array<int, 3> sockets_{-1, -1, -1};
    mini_log log_;
    transport_clock* clock_;
    peer_table peers_;

    std::atomic<bool> running_{false};
    int64_t started_sec_ = 0;
    std::vector<std::thread> threads_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::unique_ptr<datagram>> queue_;

    std::mutex cb_mutex_;
    nat_ser_info_cb info_cb_ = nullptr;
    nat_ser_login_cb login_cb_ = nullptr;
    nat_ser_keep_cb keep_cb_ = nullptr;
};
