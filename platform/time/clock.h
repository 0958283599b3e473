#pragma once
// The system's one time source. Timers, time-outs, rates and meters read the
// `kavo::clock` they were given, so tests move time by hand instead of
// sleeping in real time. The two real clocks are process-wide.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kavo {

class clock_sleeper;
class clock_deadline;

class clock {
public:
    virtual ~clock() = default;
    // Nanoseconds. On steady_clock() they never go back; on wall_clock() they
    // count from 1970 and may jump with the system's time.
    virtual int64_t NowNs() = 0;
    int64_t NowMs() { return NowNs() / 1'000'000; }
    int64_t NowSec() { return NowNs() / 1'000'000'000; }

    // Calls `wake` after every move of a hand-moved clock, so a waiter reads
    // the time again; a real clock never calls it. `wake` runs on the thread
    // that moved the clock, under the clock's own lock: it must not call
    // Watch or Unwatch, and nobody may hold a lock `wake` takes while calling
    // them. Answers a token for Unwatch; after Unwatch returns, `wake` is
    // neither running nor called again.
    virtual int Watch(std::function<void()> wake) = 0;
    virtual void Unwatch(int token) = 0;
};

// Monotonic time: timers, time-outs, rates.
clock& steady_clock();
// Time since 1970: what is stored, sent or shown as a date.
clock& wall_clock();

// A clock that moves only when told to; any thread may read or move it.
class manual_clock final : public clock {
public:
    explicit manual_clock(std::chrono::nanoseconds start = std::chrono::seconds(1'000'000'000)) : now_(start.count()) {}
    int64_t NowNs() override { return now_.load(); }
    void Advance(std::chrono::nanoseconds by);
    void Set(std::chrono::nanoseconds since_epoch);
    int Watch(std::function<void()> wake) override;
    void Unwatch(int token) override;

    // True once a clock_sleeper on this clock waits for a time still ahead,
    // i.e. its thread has done all that was due; false after `within` of real
    // time, so a stuck thread fails a test instead of hanging it.
    bool WaitUntilAsleep(std::chrono::nanoseconds within = std::chrono::seconds(10));

private:
    friend class clock_sleeper;
    friend class clock_deadline;
    void Moved();
    void Asleep(const void* who, int64_t deadline_ns);
    void Awake(const void* who);

    std::atomic<int64_t> now_;
    std::mutex mu_;  // guards watchers_ and serialises their calls
    std::vector<std::pair<int, std::function<void()>>> watchers_;
    int next_token_ = 1;
    // Taken under a sleeper's own lock, never the other way round: a leaf.
    std::mutex asleep_mu_;
    std::condition_variable asleep_cv_;
    std::vector<std::pair<const void*, int64_t>> asleep_;
};

// An interruptible sleep on any clock. One sleeper serves one waiting thread
// at a time; Interrupt may come from any thread.
class clock_sleeper {
public:
    explicit clock_sleeper(clock& c);
    ~clock_sleeper();
    clock_sleeper(const clock_sleeper&) = delete;
    clock_sleeper& operator=(const clock_sleeper&) = delete;

    // Waits until the clock reaches `deadline_ns`; false once Interrupt() was
    // called (then every later sleep returns false at once).
    bool SleepUntil(int64_t deadline_ns);
    bool SleepFor(std::chrono::nanoseconds d) { return SleepUntil(clock_.NowNs() + d.count()); }
    void Interrupt();
    clock& source() { return clock_; }

private:
    clock& clock_;
    manual_clock* manual_;  // the clock, when it is moved by hand
    std::mutex mu_;
    std::condition_variable cv_;
    bool interrupted_ = false;
    uint64_t moves_ = 0;
    int token_ = 0;
};

// A time on a clock that something else may come before: a condition
// variable's signal, a descriptor turning readable. The waiter blocks at
// most RealWait() of real time at once, then asks Reached() again. While it
// lives, a hand-moved clock counts its thread as asleep until the deadline
// (manual_clock::WaitUntilAsleep) and notifies `wake`, when given, on every
// move. `wake` is notified without its mutex, so a move that comes between
// a waiter's last look and its block is seen one RealWait() later.
class clock_deadline {
public:
    clock_deadline(clock& c, int64_t deadline_ns, std::condition_variable* wake = nullptr);
    ~clock_deadline();
    clock_deadline(const clock_deadline&) = delete;
    clock_deadline& operator=(const clock_deadline&) = delete;

    bool Reached() const { return clock_.NowNs() >= deadline_ns_; }
    // Zero once reached; else what is left on a real clock, and a short
    // moment on a hand-moved one, whose time real time does not move.
    std::chrono::nanoseconds RealWait() const;

private:
    clock& clock_;
    manual_clock* manual_;
    int64_t deadline_ns_;
    int token_ = 0;
};

// Waits on `cv`, whose mutex `lk` holds, until `ready()` or until the clock
// reaches `deadline_ns`; answers ready(). `cv` may be notified for anything.
template <class Ready>
bool wait_until(clock& c, std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int64_t deadline_ns,
                Ready ready) {
    if (ready()) return true;
    clock_deadline deadline(c, deadline_ns, &cv);
    while (!ready()) {
        if (deadline.Reached()) return false;
        cv.wait_for(lk, deadline.RealWait());
    }
    return true;
}

template <class Ready>
bool wait_for(clock& c, std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds d,
              Ready ready) {
    const int64_t now = c.NowNs();
    const int64_t left = std::max<int64_t>(d.count(), 0);
    return wait_until(c, cv, lk, left > INT64_MAX - now ? INT64_MAX : now + left, ready);
}

}  // namespace kavo
