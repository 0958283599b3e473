#pragma once
// A hand-driven clock for the sound tests: time moves only when the test
// advances it, and the test can wait until the feeder sleeps again.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "output/sound_sink.h"

class sound_test_clock {
public:
    using nanos = kavo::sound::nanos;

    // A time source for a sink; the clock stays shared with the test.
    std::unique_ptr<kavo::sound::time_source> source() { return std::make_unique<view>(state_); }

    void advance(nanos by) {
        {
            std::lock_guard lock(state_->mutex);
            state_->now += by;
        }
        state_->changed.notify_all();
    }

    // True once a sleeper waits for a deadline still ahead, i.e. it has done
    // everything that was due. Bounded so a broken feeder fails the test
    // instead of hanging it.
    bool wait_idle() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(10),
                                        [this] { return state_->sleeping && state_->deadline > state_->now; });
    }

private:
    struct shared {
        std::mutex mutex;
        std::condition_variable changed;
        nanos now{std::chrono::seconds(1000)};
        nanos deadline{};
        bool sleeping = false;
        bool interrupted = false;
    };

    class view final : public kavo::sound::time_source {
    public:
        explicit view(std::shared_ptr<shared> s) : s_(std::move(s)) {}
        nanos now() override {
            std::lock_guard lock(s_->mutex);
            return s_->now;
        }
        bool sleep_until(nanos deadline) override {
            std::unique_lock lock(s_->mutex);
            s_->deadline = deadline;
            s_->sleeping = true;
            s_->changed.notify_all();
            s_->changed.wait(lock, [&] { return s_->interrupted || s_->now >= deadline; });
            s_->sleeping = false;
            return !s_->interrupted;
        }
        void interrupt() override {
            {
                std::lock_guard lock(s_->mutex);
                s_->interrupted = true;
            }
            s_->changed.notify_all();
        }

    private:
        std::shared_ptr<shared> s_;
    };

    std::shared_ptr<shared> state_ = std::make_shared<shared>();
};
