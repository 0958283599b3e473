// The firewall exports over the registry-store stand-in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/api/brannock.h"
#include "engine/peer/firewall_helper.h"
#include "platform/firewall/firewall.h"
#include "tests/support/sandbox.h"

namespace fw = kavo::platform::firewall;

namespace {

class Firewall : public ::testing::Test {
protected:
    // The fixture gives each test a sandbox, and the firewall store used by both the exports and
    // fw sits inside it.
    kavo_test::sandbox box{"firewall"};  // the registry store lives inside
};

TEST_F(Firewall, ProgramsAreAuthorisedOnceAndDisabledOnesEnabledAgain) {
    // Adding a program stores it enabled under the given name, keyed by its path.
    BT_Context_FirewallAddApp(L"morvid player", L"/opt/kavo/morvid");
    auto e = fw::find_app(L"/opt/kavo/morvid");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->enabled);
    EXPECT_EQ(e->name, L"morvid player");

    // Already authorised and enabled: nothing changes, not even the name.
    BT_Context_FirewallAddApp(L"other name", L"/opt/kavo/morvid");
    EXPECT_EQ(fw::find_app(L"/opt/kavo/morvid")->name, L"morvid player");

    // Storing the entry disabled makes the next AddApp both enable it again and take the new name.
    ASSERT_TRUE(fw::put_app({L"/opt/kavo/morvid", L"morvid player", false}));
    BT_Context_FirewallAddApp(L"again", L"/opt/kavo/morvid");
    e = fw::find_app(L"/opt/kavo/morvid");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->enabled);
    EXPECT_EQ(e->name, L"again");

    // A null name or path stores nothing.
    BT_Context_FirewallAddApp(nullptr, L"/opt/kavo/x");
    BT_Context_FirewallAddApp(L"x", nullptr);
    EXPECT_FALSE(fw::find_app(L"/opt/kavo/x"));
}

TEST_F(Firewall, PortsAreOpenedPerProtocol) {
    // The third argument picks the protocol: 1 opens the port for UDP only, 0 for TCP only.
    BT_Context_FirewallAddPort(L"peers", 8875, 1);
    BT_Context_FirewallAddPort(L"web", 8080, 0);
    auto udp = fw::find_port(8875, fw::kProtocolUdp);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->name, L"peers");
    EXPECT_FALSE(fw::find_port(8875, fw::kProtocolTcp));
    ASSERT_TRUE(fw::find_port(8080, fw::kProtocolTcp));  // UDP flag 0: TCP
    EXPECT_FALSE(fw::find_port(8080, fw::kProtocolUdp));
}

TEST_F(Firewall, HelperCodes) {
    CFirewallHelper h;
    // Before Initialize has taken a profile, every call answers FW_ERR_INITIALIZED.
    EXPECT_EQ(h.AddApp(L"/a", L"a"), FW_ERR_INITIALIZED);  // no profile
    EXPECT_EQ(h.AddPort(1, 6, L"a"), FW_ERR_INITIALIZED);
    ASSERT_EQ(h.Initialize(), FW_NOERROR);
    EXPECT_EQ(h.Initialize(), FW_ERR_INITIALIZED);  // holds one already
    EXPECT_EQ(h.AddApp(nullptr, L"a"), FW_ERR_INVALID_ARG);
    EXPECT_EQ(h.AddApp(L"/a", L"a"), FW_NOERROR);
    bool enabled = false;
    EXPECT_EQ(h.IsAppEnabled(L"/A", enabled), FW_NOERROR);  // image paths compare without case
    EXPECT_TRUE(enabled);
    // 6 and 17 are the IP protocol numbers of TCP and UDP, the numbers AddPort and IsPortEnabled
    // take.
    EXPECT_EQ(h.AddPort(9000, 17, L"p"), FW_NOERROR);
    EXPECT_EQ(h.IsPortEnabled(9000, 17, enabled), FW_NOERROR);
    EXPECT_TRUE(enabled);
}

}  // namespace
