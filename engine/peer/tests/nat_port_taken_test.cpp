// The engine starts its transport on a UDP port another user of the machine
// may hold first (a uid no user has, in a network namespace of the test's
// own). The start moves along the transport's ports; one that finds them
// all taken says so to its host at once instead of answering as if peers
// could come, and names no port of the other user's as its own. A later
// start request answers how the transport stands then, not what the first
// one found.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "engine/api/brannock.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "transport/fenwrit.h"

namespace {

constexpr uint16_t kFirstPort = 8875;  // the service's configured transport port

// In the other user's process: UDP ports first..first+count-1 on every address.
void hold_ports(uint16_t first, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(first + i));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(90);
    }
}

uint16_t local_port() {
    uint8_t info[NAT_INFO_SIZE] = {};
    if (!BT_Context_GetNatInfo(info)) return 0xFFFF;
    uint16_t p;
    std::memcpy(&p, info + NAT_INFO_LOCAL_PORT, 2);
    return ntohs(p);
}

struct held_case {
    const char* name;
    int held;       // ports the other user holds, from the first on
    bool started;   // what BT_Context_InitNat answers
    uint16_t port;  // the port the engine's NAT record names
};

}  // namespace

TEST(NatPortTakenByAnotherUser, TheStartMovesOnOrSaysNoPortCouldBeHad) {
    const held_case cases[] = {
        {"none held", 0, true, kFirstPort},
        {"the first held", 1, true, kFirstPort + 1},
        {"all but the last held", NAT_BIND_PORTS - 1, true, kFirstPort + NAT_BIND_PORTS - 1},
        {"all held", NAT_BIND_PORTS, false, 0},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool entered = play_test::in_private_netns([&] {
            kavo_test::stranger other([&] { hold_ports(kFirstPort, c.held); }, [] { return 0; },
                                      kavo_test::unused_uid(), kavo_test::stranger::home::homeless);
            ASSERT_TRUE(other.ready());
            EXPECT_EQ(BT_Context_InitNat("127.0.0.1", 9, kFirstPort), c.started);
            EXPECT_EQ(local_port(), c.port);
            BT_Context_UnInitNat();
            EXPECT_EQ(other.finish(), 0);
        });
        if (!entered) KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
    }
}

TEST(NatPortTakenByAnotherUser, ALaterStartAnswersTrueOnceAFreedPortIsBound) {
    const bool entered = play_test::in_private_netns([&] {
        kavo_test::stranger other([&] { hold_ports(kFirstPort, NAT_BIND_PORTS); }, [] { return 0; },
                                  kavo_test::unused_uid(), kavo_test::stranger::home::homeless);
        ASSERT_TRUE(other.ready());
        EXPECT_FALSE(BT_Context_InitNat("127.0.0.1", 9, kFirstPort));
        EXPECT_FALSE(BT_Context_InitNat("127.0.0.1", 9, kFirstPort)) << "still no port of its own";
        // The other user lets its ports go; the transport's next bind round
        // takes the first.
        EXPECT_EQ(other.finish(), 0);
        EXPECT_TRUE(kavo_test::wait_until("the transport to bind a freed port",
                                          [] { return nat_get_bind_state() == NAT_BIND_OK; }));
        EXPECT_TRUE(BT_Context_InitNat("127.0.0.1", 9, kFirstPort));
        EXPECT_EQ(local_port(), kFirstPort);
        BT_Context_UnInitNat();
    });
    if (!entered) KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
}
