#pragma once
// A stop request that sleeping waits notice at once, and a wake-up for the
// stream thread's idle naps (new work such as a seek came in).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/time/clock.h"

namespace kavo::orrisk {

// Its sleeps and naps run on the clock it was made with.
class abort_signal {
public:
    explicit abort_signal(kavo::clock& clock = kavo::steady_clock()) : clock_(clock) {}
    abort_signal(const abort_signal&) = delete;
    abort_signal& operator=(const abort_signal&) = delete;

    void raise() {
        {
            std::lock_guard hold(lock_);
            raised_.store(true);
        }
        wake_.notify_all();
    }
    bool raised() const { return raised_.load(); }
    // Sleeps for `d` unless stopped first; true when stopped.
    bool sleep_for(std::chrono::milliseconds d) {
        std::unique_lock hold(lock_);
        return kavo::wait_for(clock_, wake_, hold, d, [this] { return raised_.load(); });
    }
    // Ends the nap under way, or else the next one, at once.
    void wake() {
        {
            std::lock_guard hold(lock_);
            woken_ = true;
        }
        wake_.notify_all();
    }
    // Sleeps for `d` unless stopped or woken first (the wake is used up);
    // true when stopped.
    bool nap(std::chrono::milliseconds d) {
        std::unique_lock hold(lock_);
        kavo::wait_for(clock_, wake_, hold, d, [this] { return raised_.load() || woken_; });
        woken_ = false;
        return raised_.load();
    }

private:
    kavo::clock& clock_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> raised_{false};
    bool woken_ = false;  // under lock_
};

}  // namespace kavo::orrisk
