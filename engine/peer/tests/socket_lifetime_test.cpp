// The bridge between the transport's reports and the sockets: a socket let
// go while a report runs on it on another thread lives until that report
// returns, no report reaches it afterwards, and a key is never handed out
// twice, so a late report cannot reach a new socket at a reused address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/peer/async_socket_ex.h"
#include "tests/support/wait.h"

namespace {

struct probe_state {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<int> reports{0};
    std::atomic<bool> deleted{false};
    std::thread::id deleted_on;
};

// Counts its reports; a data report holds until the test releases it.
class probe_socket : public CAsyncSocketEx {
public:
    probe_socket(probe_state& s, const void* owner) : CAsyncSocketEx(nullptr, owner), s_(s) {}
    ~probe_socket() override {
        s_.deleted_on = std::this_thread::get_id();
        s_.deleted = true;
    }
    void OnConnect(int) override { ++s_.reports; }
    void OnClose(int) override { ++s_.reports; }
    void OnReceiveData(const uint8_t*, int, int) override {
        ++s_.reports;
        std::unique_lock lock(s_.mutex);
        s_.entered = true;
        s_.cv.notify_all();
        (void)kavo_test::wait_until("the test to release the report", s_.cv, lock, [&] { return s_.release; });
    }

private:
    probe_state& s_;
};

TEST(SocketLifetime, ASocketLetGoDuringAReportIsDeletedWhenTheReportReturns) {
    probe_state st;
    const int owner = 0;
    auto* s = new probe_socket(st, &owner);
    void* const key = s->UserKey();
    std::thread::id reporter_id;
    std::thread reporter([&] {
        reporter_id = std::this_thread::get_id();
        const uint8_t byte = 1;
        socket_bridge::on_data(nullptr, &byte, 1, key);
    });
    {
        std::unique_lock lock(st.mutex);
        // Not ASSERT: returning here would leave the socket and a joinable thread.
        EXPECT_TRUE(kavo_test::wait_until("the report to start", st.cv, lock, [&] { return st.entered; }));
    }

    CAsyncSocketEx::Destroy(s);
    EXPECT_FALSE(st.deleted) << "deleted while a report ran on it";
    // From now on nothing reaches it, and its owner waits for it.
    const uint8_t byte = 2;
    socket_bridge::on_data(nullptr, &byte, 1, key);
    socket_bridge::on_event(nullptr, kNatEventRemoteClose, key);
    EXPECT_FALSE(socket_bridge::on_connect(nullptr, kNatConnectOk, key));
    EXPECT_EQ(st.reports, 1);
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        CAsyncSocketEx::WaitDestroyed(&owner);
        waited = true;
    });
    EXPECT_FALSE(waited) << "the owner's wait ended before the socket went";

    {
        std::lock_guard lock(st.mutex);
        st.release = true;
    }
    st.cv.notify_all();
    reporter.join();
    EXPECT_TRUE(st.deleted);
    EXPECT_EQ(st.deleted_on, reporter_id) << "the report that ran last deletes it";
    EXPECT_TRUE(kavo_test::wait_until("the owner's wait to end", [&] { return waited.load(); }));
    waiter.join();
}

TEST(SocketLifetime, LateReportsOfADeletedSocketReachNobodyAndKeysAreNotReused) {
    const int owner = 0;
    probe_state first;
    auto* s = new probe_socket(first, &owner);
    void* const key = s->UserKey();
    EXPECT_TRUE(socket_bridge::on_connect(nullptr, kNatConnectOk, key));
    EXPECT_EQ(first.reports, 1);
    CAsyncSocketEx::Destroy(s);
    EXPECT_TRUE(first.deleted) << "no report ran: deleted at once";
    CAsyncSocketEx::WaitDestroyed(&owner);

    // A connect answer for it (the caller then closes the connection).
    EXPECT_FALSE(socket_bridge::on_connect(nullptr, kNatConnectOk, key));
    // The allocator may hand the same address to the next socket; the key
    // differs all the same, so the late answer does not reach it.
    probe_state second;
    auto* next = new probe_socket(second, &owner);
    EXPECT_NE(next->UserKey(), key);
    EXPECT_FALSE(socket_bridge::on_connect(nullptr, kNatConnectOk, key));
    socket_bridge::on_event(nullptr, kNatEventClose, key);
    EXPECT_EQ(second.reports, 0);
    EXPECT_EQ(first.reports, 1);
    // No key at all reaches nobody either.
    socket_bridge::on_event(nullptr, kNatEventClose, nullptr);
    EXPECT_EQ(second.reports, 0);
    CAsyncSocketEx::Destroy(next);
    EXPECT_TRUE(second.deleted);
}

// Reports on several threads race the sockets' Destroy and the reuse of
// their registry places: each socket is deleted exactly once, no report
// reaches it after that (the sanitizers see any use after free), and the
// owner's wait ends once all are gone.
TEST(SocketLifetime, ReportsRacingDestroyOnManyThreadsNeverReachADeletedSocket) {
    struct counted_socket : CAsyncSocketEx {
        counted_socket(std::atomic<int>& deletes, const void* owner) : CAsyncSocketEx(nullptr, owner), d(deletes) {}
        ~counted_socket() override {
            alive = false;
            d.fetch_add(1);
        }
        void OnSend(int) override { EXPECT_TRUE(alive.load()); }
        std::atomic<bool> alive{true};
        std::atomic<int>& d;
    };
    constexpr int kRounds = 300;
    constexpr int kSockets = 16;
    constexpr int kReporters = 4;
    const int owner = 0;
    std::atomic<int> deletes{0};
    // The keys of the round under way; reporters read them while the
    // main thread lets the sockets go.
    std::atomic<void*> keys[kSockets] = {};
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < kReporters; ++t) {
        reporters.emplace_back([&, t] {
            for (unsigned i = unsigned(t); !stop.load(); ++i)
                socket_bridge::on_sent(nullptr, keys[i % kSockets].load());
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int made = 0;
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        std::vector<counted_socket*> sockets;
        for (int i = 0; i < kSockets; ++i) {
            sockets.push_back(new counted_socket(deletes, &owner));
            keys[i] = sockets.back()->UserKey();
            ++made;
        }
        std::this_thread::yield();
        for (auto* s : sockets) CAsyncSocketEx::Destroy(s);
    }
    CAsyncSocketEx::WaitDestroyed(&owner);
    EXPECT_EQ(deletes.load(), made);
    stop = true;
    for (auto& r : reporters) r.join();
    EXPECT_EQ(deletes.load(), made);
}

}  // namespace
