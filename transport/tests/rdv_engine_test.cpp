// Whole transport engines against the real rendezvous server on loopback
// (addresses 127.0.0.1, 127.0.0.2 and 127.0.0.1 with another port): login,
// the NAT test, keep-alives and the peer list; and the server's host program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "support/engine_probe.h"
#include "support/udp_probe.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "transport/nat_server.h"

namespace {

using namespace rdv_test;

struct loopback_server : ::testing::Test {
    kavo_test::sandbox dir{"rdv"};
    std::unique_ptr<nat_server> server;
    uint16_t port1 = 0;

    void SetUp() override {
        server = std::make_unique<nat_server>(
            std::array<nat_server::address, 3>{{{"127.0.0.1", 0}, {"127.0.0.2", 0}, {"127.0.0.1", 0}}},
            dir.wide("natserver.log"));
        ASSERT_EQ(server->Run(), 0);
        port1 = ntohs(server->BoundAddress(0).port);
    }
};

TEST_F(loopback_server, TwoEnginesLearnTheirNatAndOneFetchesThePeerList) {
    // Bound to any address, the engine's local record differs from what the
    // server sees, so the test runs: address 2's answer gets through.
    auto a = make_engine("127.0.0.1", port1, "0.0.0.0", "engine-a");
    // Bound to loopback itself: the server sees the local address.
    auto b = make_engine("127.0.0.1", port1, "127.0.0.1", "engine-b");
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(b->Start());
    ASSERT_TRUE(kavo_test::wait_until("engine a's full cone", [&] { return a->NatStyle() == FULL_CONE_NAT; }))
        << "engine a's style: " << int(a->NatStyle());
    ASSERT_TRUE(kavo_test::wait_until("engine b's EXT_NAT", [&] { return b->NatStyle() == EXT_NAT; }))
        << "engine b's style: " << int(b->NatStyle());
    EXPECT_EQ(public_endpoint(*a), (rdv::endpoint{htonl(INADDR_LOOPBACK), htons(a->BoundPort())}));
    EXPECT_EQ(public_endpoint(*b), (rdv::endpoint{htonl(INADDR_LOOPBACK), htons(b->BoundPort())}));
    EXPECT_EQ(server->PeerCount(), 2);

    // Keep-alives (every 4 s or so) store each style with the server; the
    // list then shows both engines with their styles.
    const size_t before = peer_lists().size();
    std::vector<rdv::peer_record> list;
    ASSERT_TRUE(kavo_test::wait_until(
        "a peer list with both engines and their styles",
        [&] {
            a->RequestPeerList();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto lists = peer_lists();
            if (lists.size() <= before) return false;
            list = lists.back();
            return list.size() == 2 && std::all_of(list.begin(), list.end(), [](auto& r) { return r.style != 0; });
        },
        std::chrono::seconds(60)));
    for (const auto& r : list) {
        const std::string id(reinterpret_cast<const char*>(r.peer_id.data()), 20);
        if (id == peer_id("engine-a")) {
            EXPECT_EQ(r.style, FULL_CONE_NAT);
            EXPECT_EQ(r.local.addr, 0u);
            EXPECT_EQ(ntohs(r.observed.port), a->BoundPort());
        } else {
            EXPECT_EQ(id, peer_id("engine-b"));
            EXPECT_EQ(r.style, EXT_NAT);
            EXPECT_EQ(r.local, r.observed);
        }
    }
    a->Stop();
    b->Stop();
}

TEST_F(loopback_server, EngineLogsInAgainAfterTheServerForgetsIt) {
    auto a = make_engine("127.0.0.1", port1, "127.0.0.1", "returning");
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(kavo_test::wait_until("the first login", [&] { return a->NatStyle() == EXT_NAT; }));
    // A new server on the same addresses knows nobody: keep-alives go
    // unanswered, the engine's server time-out (15 s) sends it back to the
    // login, and it is in the new table again.
    const auto addrs =
        std::array<rdv::endpoint, 3>{server->BoundAddress(0), server->BoundAddress(1), server->BoundAddress(2)};
    server.reset();
    server = std::make_unique<nat_server>(
        std::array<nat_server::address, 3>{
            {{"127.0.0.1", port1}, {"127.0.0.2", ntohs(addrs[1].port)}, {"127.0.0.1", ntohs(addrs[2].port)}}},
        dir.wide("natserver2.log"));
    ASSERT_EQ(server->Run(), 0);
    EXPECT_TRUE(kavo_test::wait_until(
        "the second login", [&] { return server->PeerCount() == 1; }, std::chrono::seconds(60)));
    a->Stop();
}

// The host program, as the demo network and scripts start it.
TEST(FenwritServerProgram, ServesUntilTerminated) {
    // Ports that were free a moment ago; the program binds them now.
    const auto free_port = [](const char* ip) { return std::to_string(kavo_test::free_port(SOCK_DGRAM, ip)); };
    const std::string p1 = free_port("127.0.0.1");
    const std::string a1 = "127.0.0.1:" + p1, a2 = "127.0.0.2:" + free_port("127.0.0.2"),
                      a3 = "127.0.0.1:" + free_port("127.0.0.1");
    const rdv::endpoint e1{htonl(INADDR_LOOPBACK), htons(static_cast<uint16_t>(std::stoi(p1)))};

    kavo_test::sandbox dir{"rdv"};
    const std::string out = dir.dir() + "out.txt";
    const std::string exe = FENWRIT_SERVER_PATH;
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(a1.c_str()),
                               const_cast<char*>(a2.c_str()), const_cast<char*>(a3.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(kavo_test::wait_until("the server program's start", [&] {
        return kavo_test::read_file(out).find("ready") != std::string::npos;
    })) << kavo_test::read_file(out);

    udp_probe client;
    std::optional<datagram> reply;
    ASSERT_TRUE(kavo_test::wait_until("a login reply", [&] {
        client.request(e1, rdv::CMD_LOGIN, "demo");
        reply = client.receive(500);
        return reply.has_value();
    }));
    EXPECT_EQ(reply->bytes.size(), 53u);
    EXPECT_TRUE(kavo_test::wait_until(
        "the program's login line", [&] { return kavo_test::read_file(out).find("login demo") != std::string::npos; }));

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(kavo_test::wait_until("the server's exit", [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(kavo_test::read_file(out).find("fenwrit_server stopped"), std::string::npos);

    // A bad command line is refused with the usage text.
    pid_t bad = -1;
    std::vector<char*> bad_argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("nonsense"), nullptr};
    ASSERT_EQ(posix_spawn(&bad, exe.c_str(), nullptr, nullptr, bad_argv.data(), environ), 0);
    ::waitpid(bad, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
