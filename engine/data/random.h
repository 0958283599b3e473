#pragma once
// Randomness behind a small interface, so the picker can run against a seeded
// generator in tests.
#include <cstdint>
#include <random>

class random_source {
public:
    virtual ~random_source() = default;
    // A value in [0, bound); bound is at least 1.
    virtual uint32_t Below(uint32_t bound) = 0;
};

// Deterministic for a given seed.
class seeded_random final : public random_source {
public:
    explicit seeded_random(uint32_t seed) : gen_(seed) {}
    uint32_t Below(uint32_t bound) override { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(gen_); }

private:
    std::mt19937 gen_;
};

// Each thread draws from its own generator, seeded once from the OS, so
// tasks on different threads never share generator state.
class runtime_random final : public random_source {
public:
    uint32_t Below(uint32_t bound) override {
        thread_local std::mt19937 gen{std::random_device{}()};
        return std::uniform_int_distribution<uint32_t>(0, bound - 1)(gen);
    }
};

inline random_source& default_random() {
    static runtime_random rnd;
    return rnd;
}
