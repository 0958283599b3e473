// Another user of the machine holds the transport's UDP port before it
// starts: the engine moves on along its twenty ports, and what it tells
// peers (its own record, the gateway mapping, the rendezvous link) names
// the port it holds, never the other user's. Each case runs in a network
// namespace of its own, where the other user (a uid no user has) binds first.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "transport/fenwrit.h"
#include "transport/udpx.h"

namespace {

constexpr uint16_t kFirstPort = 8875;  // the service's configured transport port
const uid_t kOtherUser = kavo_test::unused_uid();

// In the other user's process: UDP sockets on `address` (IPv4, or IPv6
// when it has a colon), ports first..first+count-1.
void hold_ports(const char* address, uint16_t first, int count) {
    for (int i = 0; i < count; ++i) {
        if (std::strchr(address, ':') != nullptr) {
            // IPv6, both stacks: it holds the IPv4 port as well.
            const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int off = 0;
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(uint16_t(first + i));
            if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
                ::inet_pton(AF_INET6, address, &a.sin6_addr) != 1 ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                ::_exit(91);
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(first + i));
        if (fd < 0 || ::inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ::_exit(90);
    }
}

// What the engine handed the gateway worker and the rendezvous link.
struct seen {
    std::mutex m;
    std::vector<uint16_t> upnp_ports;
    std::vector<std::pair<uint16_t, uint16_t>> mappings;
    int links = 0;
    std::atomic<int> sockets{0};
};

class recording_upnp final : public upnp_worker_iface {
public:
    explicit recording_upnp(seen& s) : s_(s) {}
    bool Start() override { return true; }
    void AddMapping(uint16_t in, uint16_t ext) override {
        std::lock_guard<std::mutex> l(s_.m);
        s_.mappings.emplace_back(in, ext);
    }
    void Stop() override {}

private:
    seen& s_;
};

std::unique_ptr<udpx> make_engine(const std::string& dir, seen& s, const char* bind_addr = "127.0.0.1") {
    udpx_options opt;
    opt.log_path = std::wstring(dir.begin(), dir.end()) + L"/fenwrit.log";
    opt.bind_retry_ms = 20;
    opt.receive_wait_ms = 5;
    opt.make_socket = [&s] {
        ++s.sockets;
        return make_udp_socket();
    };
    opt.make_server_link = [&s](server_link_host&, const std::string&, uint16_t) {
        std::lock_guard<std::mutex> l(s.m);
        ++s.links;
        return std::unique_ptr<server_link_iface>(new null_server_link);
    };
    opt.make_upnp = [&s](const std::string&, uint16_t port, mini_log*, upnp_result_fn) {
        std::lock_guard<std::mutex> l(s.m);
        s.upnp_ports.push_back(port);
        return std::unique_ptr<upnp_worker_iface>(new recording_upnp(s));
    };
    const uint8_t id[20] = {'p', 'o', 'r', 't', 's'};
    return std::make_unique<udpx>("127.0.0.1", 9, bind_addr, kFirstPort, id, std::move(opt));
}

uint16_t recorded_port(udpx& e) {
    uint8_t info[NAT_INFO_SIZE];
    e.GetNatInfo(info);
    uint16_t p;
    std::memcpy(&p, info + NAT_INFO_LOCAL_PORT, 2);
    return ntohs(p);
}

struct held_case {
    const char* name;
    const char* address;  // where the other user binds
    int count;            // how many ports from the first on
    uint16_t expected;    // the port the engine ends on
};

}  // namespace

TEST(PortTakenByAnotherUser, TheEngineMovesOnAndNamesOnlyThePortItHolds) {
    const held_case cases[] = {
        {"the first port, on the engine's address", "127.0.0.1", 1, kFirstPort + 1},
        {"the first port, on every address", "0.0.0.0", 1, kFirstPort + 1},
        {"the first port, on IPv6's any address with both stacks", "::", 1, kFirstPort + 1},
        {"the first five ports", "127.0.0.1", 5, kFirstPort + 5},
        {"all but the last of the twenty", "0.0.0.0", udpx::kBindAttempts - 1, kFirstPort + udpx::kBindAttempts - 1},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool entered = play_test::in_private_netns([&] {
            kavo_test::stranger other([&] { hold_ports(c.address, kFirstPort, c.count); }, [] { return 0; }, kOtherUser,
                                      kavo_test::stranger::home::homeless);
            ASSERT_TRUE(other.ready());
            kavo_test::sandbox dir{"fenwrit-ports"};
            seen s;
            auto engine = make_engine(dir.str(), s);
            ASSERT_TRUE(engine->Start());
            ASSERT_TRUE(kavo_test::wait_until("the bind", [&] { return engine->IsBound(); }));
            EXPECT_EQ(engine->BindState(), NAT_BIND_OK);
            EXPECT_EQ(engine->BoundPort(), c.expected);
            EXPECT_EQ(recorded_port(*engine), c.expected);
            ASSERT_TRUE(kavo_test::wait_until("the gateway mapping request", [&] {
                std::lock_guard<std::mutex> l(s.m);
                return !s.mappings.empty();
            }));
            {
                std::lock_guard<std::mutex> l(s.m);
                EXPECT_EQ(s.upnp_ports, std::vector<uint16_t>{c.expected});
                EXPECT_EQ(s.mappings[0], std::make_pair(c.expected, c.expected));
            }
            engine->Stop();
            EXPECT_EQ(other.finish(), 0);
        });
        if (!entered) KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
    }
}

// With all twenty taken the engine cannot take peers: until a port frees it
// names no port at all (a peer sent to the configured one would reach the
// other user), starts no link or mapping, and keeps trying; once the other
// user lets go it binds the first port and names that.
TEST(PortTakenByAnotherUser, AllTwentyTakenNamesNoPortUntilOneFrees) {
    const bool entered = play_test::in_private_netns([&] {
        auto other =
            std::make_unique<kavo_test::stranger>([] { hold_ports("127.0.0.1", kFirstPort, udpx::kBindAttempts); },
                                                  [] { return 0; }, kOtherUser, kavo_test::stranger::home::homeless);
        ASSERT_TRUE(other->ready());
        kavo_test::sandbox dir{"fenwrit-ports"};
        seen s;
        auto engine = make_engine(dir.str(), s);
        EXPECT_EQ(recorded_port(*engine), 0) << "no port is ours before the bind";
        ASSERT_TRUE(engine->Start());
        ASSERT_TRUE(kavo_test::wait_until("three bind rounds", [&] { return s.sockets.load() >= 3; }));
        EXPECT_FALSE(engine->IsBound());
        EXPECT_EQ(engine->BindState(), NAT_BIND_PORTS_TAKEN);
        EXPECT_EQ(recorded_port(*engine), 0) << "the other user's port was named as ours";
        {
            std::lock_guard<std::mutex> l(s.m);
            EXPECT_EQ(s.links, 0);
            EXPECT_TRUE(s.upnp_ports.empty());
        }
        EXPECT_EQ(other->finish(), 0);
        other.reset();
        ASSERT_TRUE(kavo_test::wait_until("the bind once the ports are free", [&] { return engine->IsBound(); }));
        EXPECT_EQ(engine->BindState(), NAT_BIND_OK);
        EXPECT_EQ(recorded_port(*engine), kFirstPort);
        engine->Stop();
    });
    if (!entered) KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
}

// An address that is not this machine's fails on every port too, but that
// is no port of anyone's: the state says which, so the host tells the right
// reason.
TEST(PortTakenByAnotherUser, AnAddressNotOursIsNotTakenPorts) {
    const bool entered = play_test::in_private_netns([&] {
        kavo_test::sandbox dir{"fenwrit-ports"};
        seen s;
        auto engine = make_engine(dir.str(), s, "192.0.2.7");
        EXPECT_EQ(engine->BindState(), NAT_BIND_NONE);
        ASSERT_TRUE(engine->Start());
        ASSERT_TRUE(kavo_test::wait_until("a bind round", [&] { return engine->BindState() != NAT_BIND_NONE; }));
        EXPECT_EQ(engine->BindState(), NAT_BIND_FAILED);
        EXPECT_EQ(recorded_port(*engine), 0);
        engine->Stop();
    });
    if (!entered) KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
}
