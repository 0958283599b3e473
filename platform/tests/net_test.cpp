/*
 * Checks the IPv4 interface list, with a nonzero address and a distinct name for each entry and no
 * gateway for loopback, and checks reading gateways from route-table text and printing addresses
 * in dotted form.
 */
#include "platform/net/interfaces.h"

#include <gtest/gtest.h>

using namespace kavo::platform;

namespace {

TEST(Interfaces, EachListedOnceWithAnAddress) {
    auto list = ipv4_interfaces();
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_NE(list[i].address, 0u) << list[i].name;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(list[i].name, list[j].name);
        if (list[i].address == 0x7F000001u) {
            EXPECT_EQ(list[i].gateway, 0u) << "loopback has no gateway";
        }
    }
}

TEST(Interfaces, GatewayFromTheRouteTable) {
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t0102000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "eth1\t00000000\tFE01A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    // eth0's default line, Destination 00000000, has Gateway 0102000A; its four bytes read in
    // reverse give 0x0A000201, and eth0's other line has gateway 0.
    EXPECT_EQ(route_gateway(table, "eth0"), 0x0A000201u);  // 10.0.2.1
    EXPECT_EQ(route_gateway(table, "eth1"), 0xC0A801FEu);  // 192.168.1.254
    // An interface missing from the table, or an empty table, gives 0.
    EXPECT_EQ(route_gateway(table, "lo"), 0u);
    EXPECT_EQ(route_gateway("", "eth0"), 0u);
}

TEST(Interfaces, DottedText) {
    EXPECT_EQ(ipv4_text(0x7F000001u), "127.0.0.1");
    EXPECT_EQ(ipv4_text(0xC0A80AFEu), "192.168.10.254");
    EXPECT_EQ(ipv4_text(0), "0.0.0.0");
}

}  // namespace
