#pragma once
// The monotonic clock of the rendezvous client and server, injectable so
// retries, keep-alives and expiry run in tests without waiting real seconds.
#include <atomic>
#include <chrono>
#include <cstdint>

class rdv_clock {
public:
    virtual ~rdv_clock() = default;
    // Milliseconds on a clock that never goes back.
    virtual int64_t NowMs() = 0;
    int64_t NowSec() { return NowMs() / 1000; }
};

class steady_rdv_clock final : public rdv_clock {
public:
    int64_t NowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

inline rdv_clock& default_rdv_clock() {
    static steady_rdv_clock clock;
    return clock;
}

// A clock that moves only when told to; safe to move from one thread while
// others read it.
class manual_rdv_clock final : public rdv_clock {
public:
    explicit manual_rdv_clock(int64_t start_ms = 1'000'000) : now_(start_ms) {}
    int64_t NowMs() override { return now_.load(); }
    void Advance(int64_t ms) { now_ += ms; }

private:
    std::atomic<int64_t> now_;
};
