#pragma once
// Waits with a deadline. A test never waits without one: on a stuck
// condition it fails, naming what it waited for, instead of hanging until
// CTest kills it with nothing said.
//
//     ASSERT_TRUE(kavo_test::wait_until("the first report", [&] { return reports() > 0; }));
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace kavo_test {

// Generous on purpose: CI runs the suite in parallel under sanitizers
// (ThreadSanitizer slows code down tenfold) on a shared machine. A passing
// wait returns as soon as its condition holds, so the size costs nothing.
inline constexpr std::chrono::milliseconds default_deadline{30000};

// Checks `done` every `step` until it holds (true) or `deadline` has passed
// (records a test failure naming `what`, returns false).
template <class Pred>
[[nodiscard]] bool wait_until(std::string_view what, Pred&& done, std::chrono::milliseconds deadline = default_deadline,
                              std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            // One last look: the condition may have come true while we slept.
            if (done()) return true;
            ADD_FAILURE() << "gave up after " << deadline.count() << " ms waiting for " << what;
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The same on a condition variable whose state `lock` guards.
template <class Pred>
[[nodiscard]] bool wait_until(std::string_view what, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                              Pred&& done, std::chrono::milliseconds deadline = default_deadline) {
    if (cv.wait_for(lock, deadline, done)) return true;
    ADD_FAILURE() << "gave up after " << deadline.count() << " ms waiting for " << what;
    return false;
}

}  // namespace kavo_test
