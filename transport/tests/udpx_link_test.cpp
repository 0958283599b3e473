// The transport thread's duties around its peers: what it hands the
// rendezvous link and the UPnP worker, its server time-out, and which
// datagrams it passes on to the task threads. The engine runs on the
// in-memory network against a hand-moved clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/engines.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "transport/testing/sim_net.h"
#include "transport/wire.h"

namespace {

// Shared record of what the engine asked of the fake link. The engine's thread writes it and the
// test thread reads it, so every access takes m. server is the address whose datagrams count as
// server traffic, and host and port hold what the link factory was given.
struct link_log {
    std::mutex m;
    std::vector<std::vector<uint8_t>> server_packets;
    // There is one counter per fake_link call. Tests compare them before and after moving the
    // clock; for example, loop_turned waits for checks to rise by two.
    int requests = 0, checks = 0, timeouts = 0, keepalives = 0, peer_lists = 0;
    std::string host;
    uint16_t port = 0;
    sockaddr_in server{};
};

// Records each call into a link_log instead of talking to a server. It keeps only a reference, so
// the log must outlive it; in the fixture, eng is declared after links and is therefore destroyed
// first.
class fake_link final : public server_link_iface {
public:
    explicit fake_link(link_log& log) : log_(log) {}
    bool IsServerSource(const sockaddr_in& from) const override {
        std::lock_guard<std::mutex> l(log_.m);
        return from.sin_addr.s_addr == log_.server.sin_addr.s_addr && from.sin_port == log_.server.sin_port;
    }
    void SendCurrentRequest() override { bump(log_.requests); }
    // The bytes are copied because data is only borrowed for the call, and the tests later compare
    // whole packets with ==.
    void OnServerPacket(const uint8_t* data, int len) override {
        std::lock_guard<std::mutex> l(log_.m);
        log_.server_packets.emplace_back(data, data + len);
    }
    void CheckTimeOUt() override { bump(log_.checks); }
    void OnServerTimeout() override { bump(log_.timeouts); }
    void KeepAlive() override { bump(log_.keepalives); }
    // Always reports 0; the first test expects RequestPeerList to return 0 with exactly one call
    // counted.
    int SendPeerListRequest() override {
        bump(log_.peer_lists);
        return 0;
    }

private:
    // Every counter goes through the same mutex the tests lock when they read it.
    void bump(int& n) {
        std::lock_guard<std::mutex> l(log_.m);
        ++n;
    }
    link_log& log_;
};

// report keeps the callback the engine gave the UPnP factory, so a test can call it as if a
// gateway had answered. mappings lists (internal, external) pairs in request order, and stopped is
// set by Stop.
struct upnp_log {
    std::mutex m;
    std::string addr;
    uint16_t port = 0;
    std::vector<std::pair<uint16_t, uint16_t>> mappings;
    upnp_result_fn report;
    bool stopped = false;
};

// Start always succeeds but starts nothing, so results reach the engine only when a test calls
// upnps.report itself.
class fake_upnp final : public upnp_worker_iface {
public:
    explicit fake_upnp(upnp_log& log) : log_(log) {}
    bool Start() override { return true; }
    void AddMapping(uint16_t in, uint16_t ext) override {
        std::lock_guard<std::mutex> l(log_.m);
        log_.mappings.emplace_back(in, ext);
    }
    void Stop() override {
        std::lock_guard<std::mutex> l(log_.m);
        log_.stopped = true;
    }

private:
    upnp_log& log_;
};

class engine_on_sim : public ::testing::Test {
protected:
    // server_sock is bound before the engine exists, so the first server datagram has a source
    // that IsServerSource accepts. eng is built last, once clock, net and both factories are in
    // place, because the options point at clock and the factories capture this.
    engine_on_sim() {
        in_addr a{};
        inet_pton(AF_INET, "192.0.2.50", &a);
        server_sock->Bind(a.s_addr, 3478);
        links.server.sin_family = AF_INET;
        links.server.sin_addr = a;
        links.server.sin_port = htons(3478);
        udpx_options opt;
        opt.clock = &clock;
        opt.make_socket = net.Factory("192.0.2.1");
        opt.receive_wait_ms = 5;
        // Records the host and port the engine chose for its link, and keeps the host interface so
        // a test can ask HasUpnpMapping after feeding UPnP results.
        opt.make_server_link = [this](server_link_host& host, const std::string& h, uint16_t p) {
            links.host = h;
            links.port = p;
            link_host = &host;
            return std::unique_ptr<server_link_iface>(new fake_link(links));
        };
        // The factory stores report under upnps.m, so a test can later call it directly as the
        // worker's result callback.
        opt.make_upnp = [this](const std::string& addr, uint16_t port, mini_log*, upnp_result_fn report) {
            std::lock_guard<std::mutex> l(upnps.m);
            upnps.addr = addr;
            upnps.port = port;
            upnps.report = std::move(report);
            return std::unique_ptr<upnp_worker_iface>(new fake_upnp(upnps));
        };
        eng = std::make_unique<test_engine>(dir.str(), "sim-engine", opt);
    }

    // Builds a zeroed datagram of total bytes, with the command in byte 0 and a 32-bit payload
    // length at offset 33. The tests show that server_reply(109, 4, 45) is accepted while
    // server_reply(109, 5, 45) is not.
    std::vector<uint8_t> server_reply(uint8_t cmd, int32_t data_len, int total) {
        std::vector<uint8_t> b(size_t(total), 0);
        b[0] = cmd;
        wire::put32(b.data() + 33, uint32_t(data_len));
        return b;
    }

    // On the hand-moved clock the engine's receive ends when a datagram
    // comes or the clock moves. A datagram of one byte, which the engine
    // drops unread, turns its loop without moving time.
    void nudge() {
        sockaddr_in engine_addr{};
        engine_addr.sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.1", &engine_addr.sin_addr);
        // The port is read on each call from BoundPort rather than fixed, because the engine picks
        // it when it binds.
        engine_addr.sin_port = htons(eng->engine->BoundPort());
        // The literal "" is a one-byte array holding only its terminator, so this sends a single
        // zero byte.
        nudger->SendTo("", 1, engine_addr);
    }
    // Waits until `done` holds, turning the engine's loop meanwhile.
    template <class Pred>
    bool wait_turning(const char* what, Pred done) {
        // Each poll that finds done false sends one nudge, so the engine keeps cycling while the
        // clock stands still; the result is wait_until's verdict.
        return kavo_test::wait_until(what, [&] {
            if (done()) return true;
            nudge();
            return false;
        });
    }

    // Waits until the engine's loop has made a whole turn after this call, so
    // its silence check has read the clock as it is now.
    bool loop_turned() {
        // One rise in checks could come from a turn that read the clock before the caller advanced
        // it. A second rise proves that a turn began afterwards.
        int start = 0;
        {
            std::lock_guard<std::mutex> l(links.m);
            start = links.checks;
        }
        return wait_turning("the engine's loop to turn", [&] {
            std::lock_guard<std::mutex> l(links.m);
            return links.checks >= start + 2;
        });
    }

    // Members are built in declaration order: the clock before net, which takes it; net before the
    // sockets it makes; and eng last, in the constructor body.
    kavo_test::sandbox dir{"fenwrit"};
    kavo::manual_clock clock;
    sim_net net{8, clock};
    std::unique_ptr<datagram_socket> server_sock = net.MakeSocket();
    // The nudger sits on its own address, so its one-byte datagrams never pass IsServerSource.
    std::unique_ptr<datagram_socket> nudger = net.Factory("192.0.2.77")();
    link_log links;
    upnp_log upnps;
    // The link factory sets this; it stays null until the engine has made its link.
    server_link_host* link_host = nullptr;
    std::unique_ptr<test_engine> eng;
};

TEST_F(engine_on_sim, StartsLinkAndUpnpForTheBoundPortAndStopsThem) {
    ASSERT_TRUE(eng->Start());
    ASSERT_TRUE(wait_turning("the link to be started and polled", [&] {
        std::lock_guard<std::mutex> l(links.m);
        return links.requests == 1 && links.checks > 0 && links.keepalives > 0;
    }));
    EXPECT_EQ(links.host, "127.0.0.1");
    EXPECT_EQ(links.port, 1);
    {
        std::lock_guard<std::mutex> l(upnps.m);
        // The worker gets the bind address and the port actually bound, and is asked once to map
        // that port to the same external port.
        EXPECT_EQ(upnps.addr, "127.0.0.1") << "the bind address";
        EXPECT_EQ(upnps.port, eng->engine->BoundPort());
        ASSERT_EQ(upnps.mappings.size(), 1u);
        EXPECT_EQ(upnps.mappings[0], std::make_pair(upnps.port, upnps.port));
    }
    EXPECT_TRUE(eng->engine->HasTask(udpx::kDefaultTask));

    // A confirmed mapping is kept; other outcomes are not.
    EXPECT_EQ(eng->engine->UpnpPort(), 0);
    // Arguments follow the worker's result order: code, port, protocol, status. Code 1 with status
    // 7 and code 2 with status 0 both leave UpnpPort at 0; only code 1 with status 0 records 4444.
    upnps.report(1, 4242, "UDP", 7);
    upnps.report(2, 4343, "UDP", 0);
    EXPECT_EQ(eng->engine->UpnpPort(), 0);
    upnps.report(1, 4444, "UDP", 0);
    EXPECT_EQ(eng->engine->UpnpPort(), 4444);
    EXPECT_TRUE(link_host->HasUpnpMapping());

    // The peer-list request is passed straight to the link, once.
    EXPECT_EQ(eng->engine->RequestPeerList(), 0);
    EXPECT_EQ(links.peer_lists, 1);

    // These are checked with no waiting, so Stop must have stopped the worker and removed the
    // default task before it returned.
    eng->engine->Stop();
    EXPECT_TRUE(upnps.stopped);
    EXPECT_FALSE(eng->engine->HasTask(udpx::kDefaultTask));
}

TEST_F(engine_on_sim, ServerDatagramsAreCheckedBeforeTheLinkSeesThem) {
    ASSERT_TRUE(eng->Start());
    sockaddr_in engine_addr{};
    engine_addr.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &engine_addr.sin_addr);
    engine_addr.sin_port = htons(eng->engine->BoundPort());
    const std::vector<std::vector<uint8_t>> bad = {
        server_reply(2, 0, 40),     // shorter than the head
        server_reply(109, 5, 45),   // announces more payload than it holds
        server_reply(109, -1, 45),  // a negative payload length
    };
    // The malformed replies go out before the good one, so each is judged ahead of it.
    for (const auto& b : bad) server_sock->SendTo(b.data(), int(b.size()), engine_addr);
    const auto good = server_reply(109, 4, 45);
    server_sock->SendTo(good.data(), int(good.size()), engine_addr);
    // A second good packet after all of them: once it is in, every earlier
    // one has been judged, so what came through is all that ever will.
    const auto marker = server_reply(109, 4, 46);
    server_sock->SendTo(marker.data(), int(marker.size()), engine_addr);
    ASSERT_TRUE(kavo_test::wait_until("the marker packet to reach the link", [&] {
        std::lock_guard<std::mutex> l(links.m);
        return !links.server_packets.empty() && links.server_packets.back() == marker;
    }));
    std::lock_guard<std::mutex> l(links.m);
    // Only the good packet and the marker got through; none of the three malformed replies did.
    ASSERT_EQ(links.server_packets.size(), 2u);
    EXPECT_EQ(links.server_packets[0], good);
}

TEST_F(engine_on_sim, SilentServerRestartsTheTestAfterFifteenSeconds) {
    ASSERT_TRUE(eng->Start());
    ASSERT_TRUE(kavo_test::wait_until("the first request", [&] {
        std::lock_guard<std::mutex> l(links.m);
        return links.requests == 1;
    }));
    // Advancing by exactly the silence limit must not fire, because the time-out needs strictly
    // more silence than that.
    clock.Advance(std::chrono::milliseconds(udpx::kServerSilenceMs));
    ASSERT_TRUE(loop_turned());
    {
        std::lock_guard<std::mutex> l(links.m);
        EXPECT_EQ(links.timeouts, 0) << "fifteen seconds is not yet more than fifteen";
    }
    // At one millisecond past the limit, the next loop turn must report the time-out.
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(wait_turning("the server time-out", [&] {
        std::lock_guard<std::mutex> l(links.m);
        return links.timeouts == 1;
    }));
    // A server packet holds the next time-out off.
    sockaddr_in engine_addr{};
    engine_addr.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &engine_addr.sin_addr);
    engine_addr.sin_port = htons(eng->engine->BoundPort());
    // The time-out fired at limit+1 ms. After 10 s more, a server packet arrives; 10 s later is 20
    // s past the time-out but only 10 s past the packet. A count still at 1 shows that silence is
    // measured from the last server packet.
    clock.Advance(std::chrono::milliseconds(10000));
    const auto keep = server_reply(108, 0, 42);
    server_sock->SendTo(keep.data(), int(keep.size()), engine_addr);
    // Waiting until the link has the packet ensures the engine saw it before the clock moves
    // again.
    ASSERT_TRUE(kavo_test::wait_until("the keep-alive reply to reach the link", [&] {
        std::lock_guard<std::mutex> l(links.m);
        return links.server_packets.size() == 1;
    }));
    clock.Advance(std::chrono::milliseconds(10000));
    ASSERT_TRUE(loop_turned());
    std::lock_guard<std::mutex> l(links.m);
    EXPECT_EQ(links.timeouts, 1);
}

TEST_F(engine_on_sim, PeerDatagramsReachOnlyKnownTasksAndOnlyWhenSane) {
    ASSERT_TRUE(eng->Start());
    // Only task 7 exists, so a request for task 8 has nowhere to go.
    ASSERT_TRUE(eng->engine->CreateTaskMgr(7));
    sockaddr_in engine_addr{};
    engine_addr.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &engine_addr.sin_addr);
    engine_addr.sin_port = htons(eng->engine->BoundPort());
    auto peer = net.MakeSocket();
    in_addr a{};
    inet_pton(AF_INET, "192.0.2.9", &a);
    peer->Bind(a.s_addr, 0);
    // Only the first byte of the 20-byte id is set; the rest are zero.
    const uint8_t id[20] = {'p'};
    uint8_t req[wire::kControlLen];
    // Unknown task: nothing; a length field above 1024: nothing.
    wire::build_control(req, wire::CMD_UDP_ACK, 8, 40, 0, 1001, id);
    peer->SendTo(req, sizeof req, engine_addr);
    wire::build_control(req, wire::CMD_UDP_ACK, 7, 40, 0, 1002, id);
    // This overwrites the length field at offset 5 after build_control wrote it, so only that
    // field is out of range.
    wire::put16(req + 5, 1025);
    peer->SendTo(req, sizeof req, engine_addr);
    // Longer than any packet buffer: cut off by the receive, so dropped
    // rather than parsed from a truncated copy.
    std::vector<uint8_t> huge(3000, 0);
    wire::build_control(huge.data(), wire::CMD_UDP_ACK, 7, 41, 0, 1004, id);
    peer->SendTo(huge.data(), int(huge.size()), engine_addr);
    // The real thing: answered.
    wire::build_control(req, wire::CMD_UDP_ACK, 7, 40, 0, 1003, id);
    peer->SendTo(req, sizeof req, engine_addr);
    uint8_t buf[2048];
    int n = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (n <= 0 && std::chrono::steady_clock::now() < deadline) n = peer->RecvFrom(buf, sizeof buf, nullptr, 20);
    ASSERT_EQ(n, wire::kControlLen) << "no answer to the connect request";
    EXPECT_EQ(buf[0], wire::CMD_UDP_ACK_RES);
    // The fourth build_control argument comes back at offset 9, which ties this answer to the
    // request built with 40.
    EXPECT_EQ(wire::get16(buf + 9), 40) << "answered the wrong request";
    EXPECT_EQ(wire::get16(buf + 11) >= 2000 && wire::get16(buf + 11) <= 3000, true);
    // A second real request after them all: the next answer is its own, so
    // nothing dropped was answered in between.
    wire::build_control(req, wire::CMD_UDP_ACK, 7, 42, 0, 1005, id);
    peer->SendTo(req, sizeof req, engine_addr);
    n = 0;
    while (n <= 0 && std::chrono::steady_clock::now() < deadline) n = peer->RecvFrom(buf, sizeof buf, nullptr, 20);
    ASSERT_EQ(n, wire::kControlLen) << "no answer to the second connect request";
    EXPECT_EQ(wire::get16(buf + 9), 42) << "a dropped request was answered";
}

TEST(ServerHost, DottedNameOrUrlBecomesTheAddressTheLinkGets) {
    const struct {
        const char* given;
        const char* link_gets;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
        {"udp://127.0.0.1:3478/rendezvous", "127.0.0.1"},
        {"http://localhost/", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Each case gets a fresh sandbox and engine, so no case sees state left by another.
        kavo_test::sandbox dir{"fenwrit"};
        std::mutex m;
        std::string got;
        bool made = false;
        udpx_options opt;
        opt.make_server_link = [&](server_link_host&, const std::string& h, uint16_t) {
            std::lock_guard<std::mutex> l(m);
            got = h;
            made = true;
            return std::unique_ptr<server_link_iface>(new null_server_link);
        };
        test_engine e(dir.str(), "resolver", opt, c.given);
        ASSERT_TRUE(e.Start());
        ASSERT_TRUE(kavo_test::wait_until("the link to be created", [&] {
            std::lock_guard<std::mutex> l(m);
            return made;
        }));
        // Locals are destroyed in reverse order, so the engine e goes before m, got and made,
        // which its link factory captured by reference.
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(got, c.link_gets);
    }
}

}  // namespace
