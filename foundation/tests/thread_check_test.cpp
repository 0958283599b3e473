#include "foundation/thread_check.h"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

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
}

#endif

}  // namespace
