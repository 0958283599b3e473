#pragma once
// The nonces of a task's control packets: base + a number from 0 to 1000,
// each drawn from a generator seeded afresh with a counter that starts at
// the task's creation time. Thread-safe: nat_close draws one on the
// caller's thread while the task thread draws others.
#include <cstdint>
#include <random>

#include "foundation/mini_mutex.h"

class nonce_source {
public:
    explicit nonce_source(uint32_t seed) : seed_counter_(seed) {}
    nonce_source(const nonce_source&) = delete;
    nonce_source& operator=(const nonce_source&) = delete;

    uint16_t Next(uint16_t base) {
        mini_lock lock(mutex_);
        rng_.seed(++seed_counter_);
        return uint16_t(base + rng_() % 1001);
    }

private:
    mini_mutex mutex_;
    uint32_t seed_counter_;
    std::minstd_rand rng_;
};
