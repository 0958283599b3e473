#include "foundation/mini_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A one-shot gate a test opens to let the worker go on.
class gate {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Records what the life cycle did. The body loops, handling messages, until
// it is stopped.
class probe_thread : public mini_thread {
public:
    bool init_result = true;
    int exit_result = 0;
    gate* init_gate = nullptr;  // InitInstance waits here when set
    std::atomic<bool> init_ran{false}, body_ran{false}, exit_ran{false};
    std::atomic<int> queued_at_exit{-1};
    std::mutex handled_mutex;
    std::vector<std::pair<int32_t, intptr_t>> handled;

    probe_thread() { m_name = L"probe_thread"; }

    bool InitInstance() override {
        init_ran = true;
        if (init_gate) init_gate->wait();
        return init_result;
    }
    int OnThreadProc() override {
        body_ran = true;
        while (IsRunning()) {
            if (RunOneMessage() < 0) std::this_thread::yield();
        }
        return 0;
    }
    int ExitInstance() override {
        exit_ran = true;
        queued_at_exit = m_queue.Count();
        return exit_result;
    }
    int OnMessage(uint32_t, int32_t command, intptr_t param) override {
        std::lock_guard lock(handled_mutex);
        handled.emplace_back(command, param);
        return 0;
    }
    int32_t Queued() { return m_queue.Count(); }
};

TEST(MiniThread, LifeCycleFollowsInitResult) {
    struct row {
        bool init_result;
        bool stop_during_init;
        int queued_at_exit;  // the failed path empties the queue before ExitInstance
    };
    for (const row& r : {row{true, true, 2}, row{false, false, 0}}) {
        SCOPED_TRACE(r.init_result);
        probe_thread t;
        t.init_result = r.init_result;
        t.exit_result = 42;
        gate g;
        t.init_gate = &g;
        t.Post(7, 1, 10);
        t.Post(7, 2, 20);
        ASSERT_TRUE(t.Start());
        if (r.stop_during_init) {
            // Stop before the body can take any message: they stay queued
            // until the thread ends and are then deleted unhandled.
            std::thread stopper([&] { t.Stop(); });
            while (t.IsRunning()) std::this_thread::yield();
            g.open();
            stopper.join();
        } else {
            g.open();
            EXPECT_TRUE(t.Stop());
        }
        EXPECT_TRUE(t.init_ran);
        EXPECT_FALSE(t.body_ran);  // stopped before the body, or init failed
        EXPECT_TRUE(t.exit_ran);
        EXPECT_EQ(t.ExitCode(), 42);
        EXPECT_EQ(t.queued_at_exit, r.queued_at_exit);
        EXPECT_EQ(t.Queued(), 0);
        EXPECT_TRUE(t.handled.empty());
        EXPECT_FALSE(t.IsRunning());
        EXPECT_FALSE(t.HasThread());
    }
}

TEST(MiniThread, MessagesRunInPostingOrderThenEmpty) {
    probe_thread t;  // never started: the caller's thread handles its queue
    t.Post(1888, 1, 100);
    t.Post(1888, 2, 200);
    t.Post(1888, 3, 300);
    std::vector<int> results;
    for (int i = 0; i < 4; ++i) results.push_back(t.RunOneMessage());
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -1}));
    EXPECT_EQ(t.handled, (std::vector<std::pair<int32_t, intptr_t>>{{1, 100}, {2, 200}, {3, 300}}));
    EXPECT_EQ(t.RunOneMessage(), -1);
}

// A handler may post to its own queue: it runs outside the queue's lock.
TEST(MiniThread, HandlerPostsToItsOwnQueue) {
    struct relay : mini_thread {
        std::vector<int32_t> seen;
        int OnMessage(uint32_t, int32_t command, intptr_t) override {
            seen.push_back(command);
            if (command < 3) Post(1, command + 1, 0);
            return 0;
        }
    } t;
    t.Post(1, 1, 0);
    while (t.RunOneMessage() == 0) {
    }
    EXPECT_EQ(t.seen, (std::vector<int32_t>{1, 2, 3}));
}

// Several posting threads: the running thread handles every message once and
// each poster's messages in its posting order.
TEST(MiniThread, ConcurrentPostersKeepTheirOrder) {
    constexpr int kPosters = 4, kEach = 500;
    probe_thread t;
    ASSERT_TRUE(t.Start());
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&t, p] {
            for (int i = 0; i < kEach; ++i) t.Post(1, p, i);
        });
    for (auto& p : posters) p.join();
    for (;;) {
        {
            std::lock_guard lock(t.handled_mutex);
            if (t.handled.size() == kPosters * kEach) break;
        }
        std::this_thread::yield();
    }
    t.Stop();
    std::vector<intptr_t> next(kPosters, 0);
    for (auto [poster, seq] : t.handled) EXPECT_EQ(seq, next[poster]++) << "poster " << poster;
}

// The running flag is set before the thread exists: a Stop right after Start
// always ends the thread, however late the thread gets going.
TEST(MiniThread, StopRightAfterStartNeverHangs) {
    for (int i = 0; i < 200; ++i) {
        probe_thread t;
        ASSERT_TRUE(t.Start());
        EXPECT_TRUE(t.IsRunning());
        EXPECT_TRUE(t.Stop());
        EXPECT_TRUE(t.exit_ran);
        EXPECT_FALSE(t.HasThread());
    }
}

// A Stop on another thread that races a Start either comes first (and the
// thread then runs until the next Stop) or ends the thread it finds; it
// never waits on a body that cannot see it.
TEST(MiniThread, StopRacingStartFromAnotherThreadNeverHangs) {
    struct spinner : mini_thread {
        std::atomic<bool> release{false};  // lets a hung round end
        int OnThreadProc() override {
            while (IsRunning() && !release) std::this_thread::yield();
            return 0;
        }
    };
    int hung = 0;
    for (int round = 0; round < 300 && hung == 0; ++round) {
        spinner t;
        std::atomic<int> ready{0};
        auto both_ready = [&] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::thread starter([&] {
            both_ready();
            (void)t.Start();  // either order with Stop is what the round tests
        });
        auto stopped = std::async(std::launch::async, [&] {
            both_ready();
            t.Stop();
        });
        starter.join();
        if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ++hung;
            t.release = true;
        }
        stopped.wait();
        t.Stop();
    }
    EXPECT_EQ(hung, 0);
}

TEST(MiniThread, StartStopEdges) {
    probe_thread t;
    EXPECT_TRUE(t.Stop());  // never started
    EXPECT_EQ(t.ThreadId(), 0u);
    ASSERT_TRUE(t.Start());
    EXPECT_NE(t.ThreadId(), 0u);
    EXPECT_FALSE(t.Start());  // one thread at a time
    EXPECT_TRUE(t.Stop());
    EXPECT_TRUE(t.Stop());  // again: nothing left to wait for
    // The object can run a new thread once the old one was stopped.
    t.body_ran = false;
    ASSERT_TRUE(t.Start());
    while (!t.body_ran) std::this_thread::yield();
    EXPECT_TRUE(t.Stop());
}

// A body that stops itself must not wait on its own end; the owner's later
// Stop joins it.
TEST(MiniThread, SelfStopDoesNotDeadlock) {
    struct self_stopper : mini_thread {
        std::atomic<bool> returned{false};
        int OnThreadProc() override {
            Stop();
            returned = true;
            return 0;
        }
    } t;
    ASSERT_TRUE(t.Start());
    while (!t.returned) std::this_thread::yield();
    EXPECT_TRUE(t.Stop());
    EXPECT_FALSE(t.IsRunning());
}

// A body that ends by itself leaves the handle for a later Stop.
TEST(MiniThread, BodyEndingByItselfIsJoinedByStop) {
    struct one_shot : mini_thread {
        std::atomic<bool> done{false};
        int OnThreadProc() override { return 0; }
        int ExitInstance() override {
            done = true;
            return 5;
        }
    } t;
    ASSERT_TRUE(t.Start());
    while (!t.done) std::this_thread::yield();
    EXPECT_TRUE(t.HasThread());
    EXPECT_TRUE(t.Stop());
    EXPECT_FALSE(t.HasThread());
    EXPECT_EQ(t.ExitCode(), 5);
}

// Owners stop first: a thread still running when its object is destroyed
// is a fault the checked builds report, naming the thread; stopped first,
// the same thread is destroyed cleanly.
#ifdef KAVO_CHECKS
TEST(MiniThreadDeathTest, DestroyingARunningThreadIsAnOwnershipFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto t = std::make_unique<probe_thread>();
            if (t->Start()) {
                while (!t->body_ran) std::this_thread::yield();
            }
            t.reset();
        },
        "check failed: !running in ~mini_thread \\(expected: thread \"probe_thread\" \\(id [0-9]+\\) stopped "
        "by its owner before it is destroyed\\)");
    // Stopped first, the same thread is destroyed cleanly.
    auto t = std::make_unique<probe_thread>();
    ASSERT_TRUE(t->Start());
    while (!t->body_ran) std::this_thread::yield();
    EXPECT_TRUE(t->Stop());
    t.reset();
}
#endif

// Records still queued when the object goes away are deleted with it (the
// leak checker sees any that are not).
TEST(MiniThread, QueuedRecordsDieWithTheObject) {
    auto t = std::make_unique<probe_thread>();
    for (int i = 0; i < 10; ++i) t->Post(1, i, i);
    EXPECT_EQ(t->Queued(), 10);
    t.reset();
}

}  // namespace
