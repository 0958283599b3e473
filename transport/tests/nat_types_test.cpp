// The NAT-type test through the kernel's own NAT: an engine in a client
// namespace behind a router namespace running nftables NAT, the rendezvous
// server in an "internet" namespace. Each NAT style must be reported as
// what it is.
#include <gtest/gtest.h>

#include "support/engine_probe.h"
#include "support/nat_lab.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "transport/nat_server.h"

namespace {

using namespace rdv_test;

struct style_case {
    const char* name;
    nat_lab::rules (*rules)();
    int expected;
};

class NatTypes : public ::testing::TestWithParam<style_case> {};

TEST_P(NatTypes, EngineReportsTheStyleOfTheRouter) {
    const style_case& c = GetParam();
    nat_lab lab(c.rules());
    if (!lab.ok()) KAVO_SKIP_OR_FAIL("no network namespaces here: " + lab.why());

    kavo_test::sandbox dir{"rdv"};
    // Fixed ports are fine: these addresses exist only in the lab.
    nat_server server({{{nat_lab::kInternetIp1, 7000}, {nat_lab::kInternetIp2, 7001}, {nat_lab::kInternetIp1, 7002}}},
                      dir.wide("natserver.log"));
    int run = -1;
    ASSERT_TRUE(lab.run_in("internet", [&] { run = server.Run(); }));
    ASSERT_EQ(run, 0);

    auto engine = make_engine(nat_lab::kInternetIp1, 7000, nat_lab::kClientIp, c.name);
    bool started = false;
    ASSERT_TRUE(lab.run_in("client", [&] { started = engine->Start(); }));
    ASSERT_TRUE(started);
    // Masquerade needs ten unanswered retries (about 11 s) to settle.
    EXPECT_TRUE(kavo_test::wait_until(
        "a NAT style", [&] { return engine->NatStyle() != UNKOWN_NAT; }, std::chrono::seconds(90)))
        << "no style within 90 s for " << c.name;
    EXPECT_EQ(int(engine->NatStyle()), c.expected) << c.name << " reported as " << nat_style_name(engine->NatStyle());
    const rdv::endpoint pub = public_endpoint(*engine);
    EXPECT_EQ(text(pub).rfind(std::string(nat_lab::kRouterOutside) + ":", 0), 0u) << text(pub);
    EXPECT_EQ(server.PeerCount(), 1);
    engine->Stop();
    server.Stop();
}

INSTANTIATE_TEST_SUITE_P(Router, NatTypes,
                         ::testing::Values(style_case{"masquerade", &nat_lab::masquerade, SYMMETIC_NAT},
                                           style_case{"masquerade_firewalled", &nat_lab::masquerade_firewalled,
                                                      PORT_CONE_NAT},
                                           style_case{"fully_random", &nat_lab::random_fully, SYMMETIC_NAT},
                                           style_case{"static_full_cone", &nat_lab::full_cone, FULL_CONE_NAT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
