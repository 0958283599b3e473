#pragma once
// Deadline-bounded waiting for the transport tests: generous limits, since
// the suite runs in parallel under the sanitizers on a shared machine.
#include <chrono>
#include <functional>
#include <thread>

namespace rdv_test {

// Polls `done` every 10 ms until it holds or `seconds` have passed.
inline bool wait_until(const std::function<bool()>& done, double seconds = 30.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace rdv_test
