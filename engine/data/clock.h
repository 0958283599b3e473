#pragma once
// Time and randomness behind small interfaces, so meters, estimators and the
// picker can run against a hand-driven clock and a seeded generator in tests.
#include <chrono>
#include <cstdint>
#include <random>

// Whole seconds since 1970, as the task's meters count time.
class time_source {
public:
    virtual ~time_source() = default;
    virtual int64_t Now() = 0;
};

class system_time_source final : public time_source {
public:
    int64_t Now() override {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// The process-wide wall clock; components use it unless given another.
inline time_source& system_time() {
    static system_time_source clock;
    return clock;
}

// A clock that only moves when told to.
class manual_time final : public time_source {
public:
    explicit manual_time(int64_t start = 1'000'000'000) : now_(start) {}
    int64_t Now() override { return now_; }
    void Set(int64_t t) { now_ = t; }
    void Advance(int64_t seconds) { now_ += seconds; }

private:
    int64_t now_;
};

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
