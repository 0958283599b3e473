#include "foundation/mini_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

bool taken_elsewhere(mini_mutex& m) {
    bool got = true;
    std::thread([&] {
        got = m.TryLock();
        if (got) m.Unlock();
    }).join();
    return !got;
}

// The same thread may take the lock again (a handler that calls back into
// its owner); another thread waits until every hold is given back.
TEST(MiniMutex, RecursiveOnOneThreadExclusiveAcrossThreads) {
    mini_mutex m;
    {
        mini_lock outer(m);
        {
            mini_lock inner(&m);
            EXPECT_TRUE(taken_elsewhere(m));
        }
        EXPECT_TRUE(taken_elsewhere(m)) << "still held by the outer lock";
    }
    EXPECT_FALSE(taken_elsewhere(m)) << "free once both holders are gone";
}

TEST(MiniMutex, GuardsACounterUnderContention) {
    mini_mutex m;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                mini_lock lock(m);
                if (++inside != 1) overlap = true;
                ++counter;
                --inside;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, 4 * 20000);
}

}  // namespace
