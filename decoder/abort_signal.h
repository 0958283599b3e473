#pragma once
// A stop request that sleeping waits notice at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kavo::orrisk {

class abort_signal {
public:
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
        return wake_.wait_for(hold, d, [this] { return raised_.load(); });
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> raised_{false};
};

}  // namespace kavo::orrisk
