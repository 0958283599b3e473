// The test network on a hand-moved clock: delays and receive time-outs are
// virtual milliseconds, so nothing here waits in real time for them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/wait.h"
#include "transport/testing/sim_net.h"

namespace {

using namespace std::chrono_literals;

sockaddr_in address_of(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

struct sim_pair {
    kavo::manual_clock clock;
    sim_net net{7, clock};
    std::unique_ptr<datagram_socket> sender = net.Factory("192.0.2.1")();
    std::unique_ptr<datagram_socket> receiver = net.Factory("192.0.2.2")();
    sim_pair() {
        sender->Bind(0, 4000);
        receiver->Bind(0, 5000);
    }
};

// A receive that gets nothing ends when the network's clock has moved its
// whole time-out, not before; a datagram held back by the network's delay
// ends it when the clock has moved that delay.
TEST(SimNet, AReceiveWaitsOnTheNetworksClock) {
    struct step_case {
        const char* name;
        int delay_ms;  // -1: nothing is sent
        std::chrono::milliseconds first, rest;
        int want;
    };
    const step_case cases[] = {
        {"nothing comes: the time-out", -1, 999ms, 1ms, 0},
        {"a delayed datagram", 30, 29ms, 1ms, 5},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_pair p;
        if (c.delay_ms >= 0) {
            impairment imp;
            imp.delay_ms = c.delay_ms;
            p.net.SetImpairment(imp);
            ASSERT_EQ(p.sender->SendTo("hello", 5, address_of("192.0.2.2", 5000)), 5);
        }
        std::atomic<int> result{-7};
        std::thread receiver([&] {
            char buf[16];
            result = p.receiver->RecvFrom(buf, sizeof buf, nullptr, 1000);
        });
        const bool asleep = p.clock.WaitUntilAsleep();
        if (!asleep) p.receiver->Shutdown();  // a time-out on real time ends by itself, or never
        if (asleep) {
            p.clock.Advance(c.first);
            EXPECT_TRUE(p.clock.WaitUntilAsleep());
            EXPECT_EQ(result.load(), -7) << "the receive ended early";
            p.clock.Advance(c.rest);
        }
        const bool ended = kavo_test::wait_until("the receive to end", [&] { return result.load() != -7; });
        if (!ended) p.receiver->Shutdown();
        receiver.join();
        ASSERT_TRUE(ended);
        ASSERT_TRUE(asleep) << "the receive does not wait on the network's clock";
        EXPECT_EQ(result.load(), c.want);
    }
}

// Shutting a socket down ends a receive that waits, whatever the clock does.
TEST(SimNet, ShutdownEndsAWaitingReceive) {
    sim_pair p;
    std::atomic<int> result{-7};
    std::thread receiver([&] {
        char buf[16];
        result = p.receiver->RecvFrom(buf, sizeof buf, nullptr, 1000);
    });
    EXPECT_TRUE(p.clock.WaitUntilAsleep());
    p.receiver->Shutdown();
    receiver.join();
    EXPECT_EQ(result.load(), -1);
}

}  // namespace
