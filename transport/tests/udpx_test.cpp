// Two engines in one process over real UDP on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <thread>

#include "support/engines.h"
#include "tests/support/sandbox.h"
#include "transport/udpx_conn.h"

namespace {

// The one task id created on both engines; the connect, the deletes and the refusal test all use
// it.
constexpr int32_t kTask = 7;

class two_engines : public ::testing::Test {
protected:
    // Both engines must bind and own task kTask before any test body runs; a failed ASSERT here
    // ends the test.
    void SetUp() override {
        ASSERT_TRUE(a.Start()) << "engine A never bound";
        ASSERT_TRUE(b.Start()) << "engine B never bound";
        ASSERT_TRUE(a.engine->CreateTaskMgr(kTask));
        ASSERT_TRUE(b.engine->CreateTaskMgr(kTask));
    }

    // Connects A to B; the handles on both sides.
    void Connect(nat_conn_t* ca, nat_conn_t* cb) {
        // The address of user is handed to QueueConnect as user data, and the check below confirms
        // that A's connection carries it.
        int user = 0;
        ASSERT_TRUE(a.engine->QueueConnect(kTask, "peer-b", "127.0.0.1", b.engine->BoundPort(), &user));
        // A reports with kind 'c' and B with kind 'a'. Each side names the other engine by the
        // name it was built with.
        WAIT_FOR(a.rec, !a.rec.reports.empty(), 20000, "the connect report");
        WAIT_FOR(b.rec, !b.rec.reports.empty(), 20000, "the accept report");
        std::lock_guard<std::mutex> la(a.rec.mutex);
        std::lock_guard<std::mutex> lb(b.rec.mutex);
        ASSERT_EQ(a.rec.reports[0].kind, 'c');
        ASSERT_EQ(a.rec.reports[0].code, NAT_CONNECT_OK);
        ASSERT_EQ(a.rec.reports[0].remote_id, "peer-b");
        ASSERT_EQ(b.rec.reports[0].kind, 'a');
        ASSERT_EQ(b.rec.reports[0].code, NAT_CONNECT_OK);
        ASSERT_EQ(b.rec.reports[0].remote_id, "peer-a");
        *ca = a.rec.reports[0].conn;
        *cb = b.rec.reports[0].conn;
        EXPECT_EQ(udpx_conn::FromHandle(*ca)->UserData(), &user);
    }

    kavo_test::sandbox dir{"fenwrit"};
    test_engine a{dir.str(), "peer-a"};
    test_engine b{dir.str(), "peer-b"};
};

TEST_F(two_engines, ConnectAndExchangeBothWaysByteExact) {
    nat_conn_t ca = nullptr, cb = nullptr;
    ASSERT_NO_FATAL_FAILURE(Connect(&ca, &cb));
    EXPECT_EQ(nat_get_state(ca), NAT_STATE_CONNECTED);
    EXPECT_EQ(nat_get_state(cb), NAT_STATE_CONNECTED);

    uint32_t ip = 0;
    uint16_t port = 0;
    ASSERT_EQ(nat_get_remote_name(ca, &ip, &port), 0);
    EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(port), b.engine->BoundPort());

    // 3 MiB go one way and 1 MiB the other, sent at once from two threads so both directions carry
    // traffic together.
    const std::string to_b = pattern_bytes(1, 0, 3 << 20);
    const std::string to_a = pattern_bytes(2, 0, 1 << 20);
    std::thread t([&] { EXPECT_EQ(send_all(cb, to_a, std::chrono::seconds(120)), to_a.size()); });
    EXPECT_EQ(send_all(ca, to_b, std::chrono::seconds(120)), to_b.size());
    t.join();
    // Waits until each side has received at least as many bytes as were sent, then compares the
    // streams byte for byte under the lock.
    WAIT_FOR(b.rec, b.rec.conns[cb].data.size() >= to_b.size(), 120000, "B to receive 3 MiB");
    WAIT_FOR(a.rec, a.rec.conns[ca].data.size() >= to_a.size(), 120000, "A to receive 1 MiB");
    {
        std::lock_guard<std::mutex> l(b.rec.mutex);
        EXPECT_TRUE(b.rec.conns[cb].data == to_b) << "stream A->B differs";
    }
    {
        std::lock_guard<std::mutex> l(a.rec.mutex);
        EXPECT_TRUE(a.rec.conns[ca].data == to_a) << "stream B->A differs";
    }

    // A close reaches the peer as event 7; the closer gets 8 on its own thread.
    EXPECT_EQ(nat_close(ca), 0);
    {
        std::lock_guard<std::mutex> l(a.rec.mutex);
        // This is read right after nat_close with no waiting, so the local close event was
        // delivered before nat_close returned.
        EXPECT_EQ(a.rec.conns[ca].events, std::vector<int>{NAT_EVENT_CLOSE});
    }
    WAIT_FOR(b.rec, !b.rec.conns[cb].events.empty(), 20000, "the remote close event");
    {
        std::lock_guard<std::mutex> l(b.rec.mutex);
        EXPECT_EQ(b.rec.conns[cb].events, std::vector<int>{NAT_EVENT_REMOTE_CLOSE});
    }
    // Each connection is deleted by its local id before its task manager is deleted.
    EXPECT_TRUE(a.engine->QueueDelete(kTask, udpx_conn::FromHandle(ca)->LocalId()));
    EXPECT_TRUE(b.engine->QueueDelete(kTask, udpx_conn::FromHandle(cb)->LocalId()));
    EXPECT_TRUE(a.engine->DeleteTaskMgr(kTask));
    EXPECT_TRUE(b.engine->DeleteTaskMgr(kTask));
}

TEST_F(two_engines, ConnectRefusesUnknownTaskAndBadAddress) {
    // Tasks 0 and 10 were never created, and "not-an-address" is not a dotted address, so each
    // request is refused up front.
    EXPECT_FALSE(a.engine->QueueConnect(0, "x", "127.0.0.1", 1, nullptr));
    EXPECT_FALSE(a.engine->QueueConnect(10, "x", "127.0.0.1", 1, nullptr));
    EXPECT_FALSE(a.engine->QueueConnect(kTask, "x", "not-an-address", 1, nullptr));
    // Deleting a connection or a task manager in an unknown task is also refused.
    EXPECT_FALSE(a.engine->QueueDelete(10, 1));
    EXPECT_FALSE(a.engine->DeleteTaskMgr(10));
}

}  // namespace
