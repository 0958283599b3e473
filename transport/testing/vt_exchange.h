#pragma once
// Two task threads' worth of engine joined by the in-memory network and
// stepped in virtual milliseconds: A connects to B and streams a seeded
// byte pattern, optionally B streams back at once, and every byte that
// arrives is checked against the pattern. Resend waits of 500 ms cost
// virtual time only, so lossy runs finish in seconds of real time.
#include <cstdint>
#include <string>

#include "transport/testing/sim_net.h"

struct vt_exchange_result {
    bool connected = false;
    bool complete = false;  // every byte arrived
    bool intact = true;     // and each matched the pattern
    uint64_t received_ab = 0, received_ba = 0;
    int64_t virtual_ms = 0;  // virtual time from connect to the last byte
    uint64_t packets = 0, resends = 0;
    int64_t resent_wait_ms = 0;  // first send to acknowledgement, over resent packets (A->B)
    sim_net::counters net;
    std::string failure;
};

struct vt_exchange_options {
    uint32_t seed = 1;
    impairment imp;
    uint64_t bytes_ab = 1 << 20;
    uint64_t bytes_ba = 0;
    int64_t virtual_limit_ms = 3'600'000;  // gives up after this much virtual time
    sim_net::tap_fn tap;                   // sees every datagram sent, handshake included
    // Also top the send buffers up from the sent callback, in the middle of
    // a pass, as the engine does (otherwise only between passes).
    bool feed_on_sent = false;
};

vt_exchange_result run_vt_exchange(const vt_exchange_options& opt);

// Byte `i` of pattern `seed`.
inline uint8_t pattern_byte(uint32_t seed, uint64_t i) {
    uint64_t x = i * 0x9E3779B97F4A7C15ull + seed;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return uint8_t(x);
}
