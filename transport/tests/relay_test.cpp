// End to end through a real UDP relay process on loopback that drops,
// duplicates, reorders and delays datagrams: two engines still exchange
// their streams byte-exact.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process/process.h"
#include "support/engines.h"
#include "tests/support/sandbox.h"
#include "transport/udpx_conn.h"

namespace {

constexpr int32_t kTask = 31;

// Both engines' links start at `first_sequence` (both ways); the relay
// holds the first packet numbered `held` back in each direction.
void exchange_through_relay(uint32_t first_sequence, uint32_t held) {
    kavo_test::sandbox dir{"fenwrit"};
    udpx_options o;
    o.first_sequence = first_sequence;
    test_engine a{dir.str(), "relay-a", o};
    test_engine b{dir.str(), "relay-b", o};
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(a.engine->CreateTaskMgr(kTask));
    ASSERT_TRUE(b.engine->CreateTaskMgr(kTask));

    const std::string port_file = dir.str() + "/relay.port";
    const pid_t relay = kavo::platform::spawn_process(
        UDP_RELAY_PATH, {"--target",    "127.0.0.1:" + std::to_string(b.engine->BoundPort()),
                         "--loss",      "0.01",
                         "--dup",       "0.05",
                         "--reorder",   "0.1",
                         "--delay",     "2",
                         "--jitter",    "2",
                         "--seed",      "9",
                         "--port-file", port_file,
                         "--lifetime",  "240",
                         "--hold-seq",  std::to_string(held)});
    ASSERT_GT(relay, 0);
    int relay_port = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (relay_port == 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(port_file);
        in >> relay_port;
        if (relay_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(relay_port, 0) << "the relay never wrote its port";

    ASSERT_TRUE(a.engine->QueueConnect(kTask, "relay-b", "127.0.0.1", uint16_t(relay_port), nullptr));
    // Handshake packets may be lost too; control resends cover them.
    WAIT_FOR(a.rec, !a.rec.reports.empty(), 30000, "the connect report through the relay");
    WAIT_FOR(b.rec, !b.rec.reports.empty(), 30000, "the accept report through the relay");
    nat_conn_t ca, cb;
    {
        std::lock_guard<std::mutex> la(a.rec.mutex);
        std::lock_guard<std::mutex> lb(b.rec.mutex);
        ASSERT_EQ(a.rec.reports[0].code, NAT_CONNECT_OK);
        ASSERT_EQ(b.rec.reports[0].code, NAT_CONNECT_OK);
        ca = a.rec.reports[0].conn;
        cb = b.rec.reports[0].conn;
    }
    // B sees the relay's back socket as its peer, A the front one.
    uint16_t port = 0;
    nat_get_remote_name(ca, nullptr, &port);
    EXPECT_EQ(ntohs(port), relay_port);

    const std::string to_b = pattern_bytes(21, 0, 384 << 10);
    const std::string to_a = pattern_bytes(22, 0, 128 << 10);
    std::thread t([&] { EXPECT_EQ(send_all(cb, to_a, std::chrono::seconds(180)), to_a.size()); });
    EXPECT_EQ(send_all(ca, to_b, std::chrono::seconds(180)), to_b.size());
    t.join();
    WAIT_FOR(b.rec, b.rec.conns[cb].data.size() >= to_b.size(), 180000, "B to receive its stream");
    WAIT_FOR(a.rec, a.rec.conns[ca].data.size() >= to_a.size(), 180000, "A to receive its stream");
    {
        std::lock_guard<std::mutex> l(b.rec.mutex);
        EXPECT_TRUE(b.rec.conns[cb].data == to_b) << "A->B differs";
    }
    {
        std::lock_guard<std::mutex> l(a.rec.mutex);
        EXPECT_TRUE(a.rec.conns[ca].data == to_a) << "B->A differs";
    }
    EXPECT_GT(udpx_conn::FromHandle(ca)->Sender().Stats().resends + udpx_conn::FromHandle(cb)->Sender().Stats().resends,
              0u)
        << "the relay lost nothing, so the test proved little";
    kavo::platform::kill_process(relay);
}

TEST(Relay, EnginesExchangeThroughLossDuplicationReorderingAndDelay) {
    // From the first sequence number, and across the wrap of the 32-bit
    // sequence numbers (packets 0 and 1 overtaking 0xFFFFFFFF, resends and
    // acknowledgements from both sides of it) and of their half range.
    struct row {
        uint32_t first, held;
    } rows[] = {{1, 100}, {0xFFFFFFFFu - 300, 0xFFFFFFFFu}, {0x7FFFFFFFu - 300, 0x7FFFFFFFu}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        exchange_through_relay(r.first, r.held);
    }
}

}  // namespace
