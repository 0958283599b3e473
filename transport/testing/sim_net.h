#pragma once
// An in-memory datagram network for tests and benchmarks: sockets bound to
// (address, port) pairs that exist only in this process, with seeded loss,
// duplication, delay and reordering applied to every datagram. Delivery
// times and receive time-outs come from the given clock, so a hand-moved
// clock makes the whole network step in virtual milliseconds.
#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "platform/time/clock.h"
#include "transport/datagram_socket.h"

struct impairment {
    double loss = 0;       // chance a datagram vanishes
    double duplicate = 0;  // chance it arrives twice
    double reorder = 0;    // chance it is held back by reorder_ms extra
    int delay_ms = 0;      // one-way delay
    int jitter_ms = 0;     // plus 0..jitter_ms
    int reorder_ms = 5;
};

class sim_net {
public:
    struct counters {
        uint64_t sent = 0, lost = 0, duplicated = 0, reordered = 0, delivered = 0;
    };

    sim_net(uint32_t seed, kavo::clock& clock);
    ~sim_net();

    void SetImpairment(const impairment& imp);
    // Sees every datagram handed to the network, before any impairment, in
    // the order sent, with the clock's time of sending.
    using tap_fn = std::function<void(const sockaddr_in& from, const uint8_t* data, int len, int64_t now_ms)>;
    void SetTap(tap_fn tap);
    // A socket factory whose sockets bind on `ip` (dotted).
    datagram_socket_factory Factory(const std::string& ip);
    std::unique_ptr<datagram_socket> MakeSocket();
    counters Counters();

private:
    friend class sim_socket;
    struct datagram {
        sockaddr_in from;
        std::string bytes;
    };
    struct endpoint {
        std::map<std::pair<int64_t, uint64_t>, datagram> queue;  // (due, serial)
        std::condition_variable cv;
        bool shut = false;
    };
    using key = std::pair<uint32_t, uint16_t>;

    int Bind(endpoint* ep, uint32_t ip, uint16_t* port);
    void Unbind(uint32_t ip, uint16_t port);
    int Send(const sockaddr_in& from, const void* data, int len, const sockaddr_in& to);
    int Receive(endpoint* ep, void* buf, int cap, sockaddr_in* from, int timeout_ms);
    void Shutdown(endpoint* ep);

    kavo::clock& clock_;
    bool hand_moved_;
    std::mutex mutex_;
    std::mt19937 rng_;
    impairment imp_;
    tap_fn tap_;
    std::map<key, endpoint*> bound_;
    uint16_t next_port_ = 20000;
    uint64_t serial_ = 0;
    counters counters_;
};
