#include "foundation/thread_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Runs f on a thread of its own and waits for it.
template <class F>
void on_other_thread(F f) {
    std::thread(f).join();
}

#ifdef KAVO_CHECKS

class ThreadCheckDeathTest : public ::testing::Test {
protected:
    // The checks run on threads of the test: the child re-runs the test
    // rather than inherit a forked copy of them.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first check binds; a call from any other thread aborts, naming the
// place and what was expected; Bind hands ownership to the caller.
TEST_F(ThreadCheckDeathTest, OwnershipIsBoundCheckedAndMoved) {
    EXPECT_DEATH(
        {
            thread_owner owner;
            KAVO_CHECK_OWNER(owner);
            on_other_thread([&] { KAVO_CHECK_OWNER(owner); });
        },
        "thread_check_test.cpp:[0-9]+: check failed: KAVO_CHECK_OWNER\\(owner\\) \\(expected: called on "
        "the thread that owns it\\)");

    EXPECT_DEATH(
        {
            thread_owner owner;
            KAVO_CHECK_OWNER(owner);
            on_other_thread([&] {
                owner.Bind();
                KAVO_CHECK_OWNER(owner);
            });
            KAVO_CHECK_OWNER(owner);
        },
        "check failed: KAVO_CHECK_OWNER");

    // Released, the next checker binds, wherever it runs.
    thread_owner owner;
    KAVO_CHECK_OWNER(owner);
    owner.Release();
    on_other_thread([&] { KAVO_CHECK_OWNER(owner); });
}

TEST_F(ThreadCheckDeathTest, BrokenInvariantAbortsWithWhatWasExpected) {
    const int held = 3, cap = 2;
    EXPECT_DEATH(KAVO_CHECK(held <= cap, "held within the cap"),
                 "thread_check_test.cpp:[0-9]+: check failed: held <= cap \\(expected: held within the cap\\)");
    KAVO_CHECK(cap <= held, "holds");
}

// Guarded data is reached only by a thread that holds its lock: not without
// it, not while another thread holds it, and again after a condition
// variable's wait gave the lock back and took it again.
TEST_F(ThreadCheckDeathTest, GuardedDataNeedsItsLockHeldHere) {
    checked_mutex mu;
    lock_guarded<std::vector<int>> list(mu, "list", 3, 7);
    {
        std::unique_lock lock(mu);
        EXPECT_EQ(list->size(), 3u);
        int sum = 0;
        for (int v : list) sum += v;
        EXPECT_EQ(sum, 21);
        checked_condition_variable cv;
        cv.wait_for(lock, std::chrono::milliseconds(1));
        (*list).push_back(1);
        lock.unlock();
        on_other_thread([&] {
            std::lock_guard other(mu);
            list->push_back(2);  // any thread that holds it
        });
    }
    EXPECT_DEATH(list->clear(), "check failed: list \\(expected: accessed with its lock held\\)");
    EXPECT_DEATH(
        {
            std::lock_guard lock(mu);
            on_other_thread([&] { list->clear(); });
        },
        "check failed: list");
    std::lock_guard lock(mu);
    EXPECT_EQ(list->size(), 5u);
}

// The mutex itself knows its holder: set by lock and try_lock, cleared by
// unlock, and handed over through a wait that lets another thread in.
TEST(CheckedMutex, KnowsItsHolderThroughLockTryLockAndWaits) {
    checked_mutex mu;
    EXPECT_FALSE(mu.held_here());
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(mu.held_here());
        on_other_thread([&] {
            EXPECT_FALSE(mu.held_here());
            EXPECT_FALSE(mu.try_lock());
        });
    }
    EXPECT_FALSE(mu.held_here());
    ASSERT_TRUE(mu.try_lock());
    EXPECT_TRUE(mu.held_here());
    mu.unlock();
    EXPECT_FALSE(mu.held_here());

    checked_condition_variable cv;
    bool handed = false;
    lock_guarded<int> value(mu, "value", 0);
    std::unique_lock lock(mu);
    std::thread other([&] {
        std::lock_guard taken(mu);  // only once the waiter let go
        EXPECT_TRUE(mu.held_here());
        *value = 1;
        handed = true;
        cv.notify_all();
    });
    cv.wait(lock, [&] { return handed; });
    EXPECT_TRUE(mu.held_here());
    EXPECT_EQ(*value, 1);
    lock.unlock();
    other.join();
    EXPECT_FALSE(mu.held_here());
}

#else

// Unchecked builds compile the checks out: nothing is evaluated or enforced.
TEST(ThreadCheck, CompiledOutWithoutKavoChecks) {
    thread_owner owner;
    int evaluated = 0;
    KAVO_CHECK(++evaluated < 0, "never evaluated");
    KAVO_CHECK_OWNER(owner);
    on_other_thread([&] { KAVO_CHECK_OWNER(owner); });
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(std::is_empty_v<thread_owner>);
    static_assert(std::is_same_v<checked_mutex, std::mutex>);
    static_assert(std::is_same_v<checked_condition_variable, std::condition_variable>);
    checked_mutex mu;
    lock_guarded<int> value(mu, "value", 4);
    EXPECT_EQ(*value, 4);  // no lock needed where nothing is checked
    EXPECT_EQ(sizeof value, sizeof(int));
}

#endif

}  // namespace
