#include "platform/time/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/wait.h"

using namespace std::chrono_literals;

TEST(Clock, RealClocksMoveForwardAndWallCountsFrom1970) {
    int64_t a = kavo::steady_clock().NowNs();
    int64_t b = kavo::steady_clock().NowNs();
    EXPECT_LE(a, b);
    // 2020-01-01 in seconds: a wall clock reading below it is not since 1970.
    EXPECT_GT(kavo::wall_clock().NowSec(), 1'577'836'800);
}

TEST(Clock, ManualClockMovesOnlyWhenToldAndKeepsItsUnits) {
    kavo::manual_clock c(5s);
    EXPECT_EQ(c.NowSec(), 5);
    c.Advance(1500ms);
    EXPECT_EQ(c.NowMs(), 6500);
    EXPECT_EQ(c.NowSec(), 6);
    c.Set(2s);
    EXPECT_EQ(c.NowNs(), 2'000'000'000);
}

TEST(Clock, WatchersSeeEveryMoveUntilUnwatched) {
    kavo::manual_clock c;
    int calls = 0;
    int token = c.Watch([&] { ++calls; });
    c.Advance(1ms);
    c.Set(3s);
    EXPECT_EQ(calls, 2);
    c.Unwatch(token);
    c.Advance(1ms);
    EXPECT_EQ(calls, 2);
}

// A sleeper on a hand-moved clock wakes when the clock reaches its deadline,
// not before, however long it waits in real time; Interrupt ends any sleep.
TEST(Clock, SleeperOnAManualClockWakesAtItsDeadlineOrWhenInterrupted) {
    kavo::manual_clock c(0s);
    kavo::clock_sleeper sleeper(c);
    std::atomic<int> result{-1};
    std::atomic<int64_t> woke_at{0};
    std::thread t([&] {
        result = sleeper.SleepUntil(10'000'000'000) ? 1 : 0;
        woke_at = c.NowNs();
    });
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(1ms);
        c.Advance(1s);
    }
    ASSERT_TRUE(kavo_test::wait_until("the sleeper wakes", [&] { return result.load() != -1; }));
    t.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_GE(woke_at.load(), 10'000'000'000);

    std::thread t2([&] { result = sleeper.SleepFor(1h) ? 1 : 0; });
    sleeper.Interrupt();
    t2.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(sleeper.SleepFor(0s));
}

// A test that moves the clock step by step needs to know the thread has done
// all that was due before it moves again; otherwise it races the thread.
TEST(Clock, WaitUntilAsleepReturnsOnceTheThreadHasCaughtUp) {
    kavo::manual_clock c(0s);
    EXPECT_FALSE(c.WaitUntilAsleep(10ms));  // nobody sleeps
    std::atomic<int> ticks{0};
    std::thread t([&] {
        kavo::clock_sleeper sleeper(c);
        for (int64_t next = 100'000'000; next <= 500'000'000 && sleeper.SleepUntil(next); next += 100'000'000) {
            // Slow work after each wake: WaitUntilAsleep must not return
            // before it is done.
            std::this_thread::sleep_for(2ms);
            ++ticks;
        }
    });
    ASSERT_TRUE(c.WaitUntilAsleep());
    EXPECT_EQ(ticks.load(), 0);
    for (int i = 1; i <= 4; ++i) {
        c.Advance(100ms);
        ASSERT_TRUE(c.WaitUntilAsleep());
        EXPECT_EQ(ticks.load(), i);
    }
    c.Advance(100ms);
    t.join();
    EXPECT_EQ(ticks.load(), 5);
    EXPECT_FALSE(c.WaitUntilAsleep(10ms));  // the sleeper is gone
}

// A wait on a caller's condition variable: ends when the condition holds,
// or when the clock reaches the deadline, not before; a hand-moved clock's
// move is noticed without the caller notifying anything.
TEST(Clock, AConditionWaitEndsWhenReadyOrAtTheClocksDeadline) {
    kavo::manual_clock c(0s);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    for (const bool make_ready : {false, true}) {
        SCOPED_TRACE(make_ready ? "made ready" : "never ready");
        std::atomic<int> result{-1};
        std::thread t([&] {
            std::unique_lock lk(m);
            result = kavo::wait_for(c, cv, lk, 1h, [&] { return ready; }) ? 1 : 0;
        });
        EXPECT_TRUE(c.WaitUntilAsleep());
        c.Advance(59min);
        EXPECT_TRUE(c.WaitUntilAsleep());
        EXPECT_EQ(result.load(), -1) << "the wait ended before its deadline";
        if (make_ready) {
            {
                std::lock_guard lk(m);
                ready = true;
            }
            cv.notify_all();
        } else {
            c.Advance(1min);
        }
        const bool ended = kavo_test::wait_until("the wait to end", [&] { return result.load() != -1; });
        if (!ended) c.Advance(1h);
        t.join();
        EXPECT_EQ(result.load(), make_ready ? 1 : 0);
    }
    EXPECT_FALSE(c.WaitUntilAsleep(10ms)) << "a wait that ended still counts as asleep";

    // A deadline already past, or a wait too long to add to the time.
    std::unique_lock lk(m);
    ready = false;
    EXPECT_FALSE(kavo::wait_for(c, cv, lk, -1s, [&] { return ready; }));
    EXPECT_FALSE(kavo::wait_until(c, cv, lk, 0, [&] { return ready; }));
    ready = true;
    EXPECT_TRUE(kavo::wait_for(kavo::steady_clock(), cv, lk, std::chrono::nanoseconds::max(), [&] { return ready; }));
}

TEST(Clock, SleeperOnTheSteadyClockSleepsInRealTime) {
    kavo::clock_sleeper sleeper(kavo::steady_clock());
    int64_t start = kavo::steady_clock().NowNs();
    EXPECT_TRUE(sleeper.SleepFor(20ms));
    EXPECT_GE(kavo::steady_clock().NowNs() - start, 20'000'000);
}
