#pragma once
// The transport's one time source: a monotonic millisecond count. Every
// timer (handshake, keep-alive, silence, resend, server retries) reads it,
// so tests drive them with a hand-moved clock instead of waiting.
#include <atomic>
#include <chrono>
#include <cstdint>

class transport_clock {
public:
    virtual ~transport_clock() = default;
    // Milliseconds on a clock that never goes back.
    virtual int64_t NowMs() = 0;
    int64_t NowSec() { return NowMs() / 1000; }
};

class steady_transport_clock final : public transport_clock {
public:
    int64_t NowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// The process-wide monotonic clock; engines use it unless given another.
inline transport_clock& default_transport_clock() {
    static steady_transport_clock clock;
    return clock;
}

// A clock that moves only when told to (any thread may read it).
class manual_transport_clock final : public transport_clock {
public:
    explicit manual_transport_clock(int64_t start_ms = 1'000'000'000) : now_(start_ms) {}
    int64_t NowMs() override { return now_.load(); }
    void Advance(int64_t ms) { now_.fetch_add(ms); }
    void Set(int64_t ms) { now_.store(ms); }

private:
    std::atomic<int64_t> now_;
};
