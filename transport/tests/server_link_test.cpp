// The NAT-type test and the server link's retries, time-out and keep-alive,
// driven by a hand-moved clock against a host that records what is sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/hex.h"
#include "transport/fenwrit.h"
#include "transport/server_link.h"

namespace {

// One captured datagram: where it went and its decoded head.
struct sent {
    rdv::endpoint to;
    rdv::head h;
};

// Stands in for the engine. Every datagram the link sends is kept both decoded and raw, the NAT
// record it hands out is built from the fields below, and the style and public address the link
// sets are kept for the test to read.
class fake_host : public server_link_host {
public:
    int SendDatagram(const void* data, int len, const sockaddr_in& to) override {
        // The link's requests are all bare heads, so a payload would show here as a length other
        // than 41.
        EXPECT_EQ(len, 41);
        const auto* bytes = static_cast<const uint8_t*>(data);
        out.push_back({rdv::endpoint::from(to), rdv::head::read(bytes)});
        raw.emplace_back(bytes, bytes + len);
        return len;
    }
    // Lays the 43-byte record out as a peer record: style at 0, local endpoint at 1, public
    // endpoint at 7, the 20-byte peer id at 13, the rest zero. The login request takes its address
    // and peer id from here.
    void GetNatInfo(uint8_t info[43]) override {
        std::memset(info, 0, 43);
        info[0] = style;
        std::memcpy(info + 1, &local.addr, 4);
        std::memcpy(info + 5, &local.port, 2);
        std::memcpy(info + 7, &pub.addr, 4);
        std::memcpy(info + 11, &pub.port, 2);
        std::copy_n("peer-id-0123456789ab", 20, info + 13);
    }
    uint8_t NatStyle() override { return style; }
    void SetNatStyle(uint8_t s) override { style = s; }
    void SetPublicAddress(uint32_t ip, uint16_t port) override { pub = {ip, port}; }
    bool HasUpnpMapping() override { return upnp; }
    kavo::clock& Clock() override { return clock; }
    mini_log* Log() override { return nullptr; }
    // Keeps the payload after the head, count included, exactly as the link passed it.
    void ReportPeerList(const uint8_t* payload, int len) override { lists.emplace_back(payload, payload + len); }

    std::vector<int> commands() const {
        std::vector<int> c;
        for (const auto& s : out) c.push_back(s.h.cmd);
        return c;
    }

    // Retries and keep-alives fire only when a test advances this clock.
    kavo::manual_clock clock;
    // Differs from kPublic, so a default login reply leads into the NAT test.
    rdv::endpoint local{inet_addr("192.0.2.2"), htons(6881)};
    rdv::endpoint pub;
    uint8_t style = 0;
    bool upnp = false;
    std::vector<sent> out;
    std::vector<std::vector<uint8_t>> raw;
    std::vector<std::vector<uint8_t>> lists;
};

// Addresses 1 and 3 share an IP and differ by port, while address 2 has its own IP.
const rdv::endpoint kServer1{inet_addr("203.0.113.10"), htons(8000)};
const rdv::endpoint kServer2{inet_addr("203.0.113.11"), htons(8001)};
const rdv::endpoint kServer3{inet_addr("203.0.113.10"), htons(8002)};
const rdv::endpoint kPublic{inet_addr("198.51.100.1"), htons(40000)};

// host is declared before link, so it exists before the link is constructed with it. clock only
// names host's clock.
struct link_fixture : ::testing::Test {
    fake_host host;
    kavo::manual_clock& clock = host.clock;
    server_link link{host, "203.0.113.10", 8000};

    void deliver(const std::vector<uint8_t>& bytes) { link.OnServerPacket(bytes.data(), int(bytes.size())); }
    // The default observed endpoint differs from host.local, so the link treats the host as behind
    // a NAT and starts test 2.
    void login_reply(rdv::endpoint observed = kPublic) {
        deliver(rdv::build_login_reply(observed, kServer2, kServer3));
    }
    // Moves the clock by a second and runs the transport thread's checks,
    // `n` times.
    void seconds(int n) {
        // Each step runs the time-out check before the keep-alive, after the clock has moved.
        for (int i = 0; i < n; ++i) {
            clock.Advance(std::chrono::milliseconds(1000));
            link.CheckTimeOUt();
            link.KeepAlive();
        }
    }
};

using wire_test::hex;

// What the client sends and takes, against byte images written out by hand
// rather than by the encoder under test.
TEST_F(link_fixture, RequestsAndRepliesMatchTheirByteImages) {
    const std::string id = "706565722d69642d303132333435363738396162";  // "peer-id-0123456789ab"
    const std::string local = "c0000202 1ae1";                          // 192.0.2.2:6881
    link.SendCurrentRequest();
    ASSERT_EQ(host.raw.size(), 1u);
    // The login head: command 0, the peer id, four zero bytes, zero style and UPnP bytes, the
    // local endpoint in network order, then nDataLen and the last four bytes zero.
    EXPECT_EQ(host.raw[0], hex("00" + id + "00000000 00 00" + local + "00000000 00000000"));

    // Login reply: seen as 198.51.100.1:40000; addresses 2 and 3 are
    // 203.0.113.11:8001 and 203.0.113.10:8002.
    const auto reply = hex("00" + std::string(40, '0') + "00000000 00 00 c6336401 9c40 0c000000 00000000" +
                           "cb00710b 1f41 cb00710a 1f42");
    // 41 + 12: nDataLen 0x0c covers the two 6-byte endpoints after the head.
    ASSERT_EQ(reply.size(), 53u);
    // On taking the observed address as public, the link sends test 2 at once to address 1. Its
    // head matches the login's except for the command.
    deliver(reply);
    EXPECT_EQ(host.pub, kPublic);
    ASSERT_EQ(host.raw.size(), 2u);
    EXPECT_EQ(host.out[1].to, kServer1);
    EXPECT_EQ(host.raw[1], hex("02" + id + "00000000 00 00" + local + "00000000 00000000"));
    // Test 3 goes to the address 2 the reply named.
    seconds(5);
    ASSERT_EQ(host.out.back().h.cmd, rdv::CMD_TEST3);
    EXPECT_EQ(host.out.back().to, kServer2);
    // Test 3's answer names the same port, 40000, that the login saw, so the link asks test 4
    // instead of deciding symmetric.
    deliver(hex("03" + std::string(40, '0') + "00000000 00 00 c6336401 9c40 00000000 00000000 00"));
    ASSERT_EQ(host.out.back().h.cmd, rdv::CMD_TEST4) << "same port: test 4 follows";
    deliver(hex("04" + std::string(40, '0') + "00000000 00 00 c6336401 9c40 00000000 00000000 00"));
    ASSERT_EQ(host.style, RESTRICTED_CONE_NAT);

    // Keep-alive with the style and the UPnP flag.
    host.upnp = true;
    // Four seconds bring a keep-alive carrying the style at byte 25 and the UPnP flag as a 32-bit
    // 1 in the last four bytes.
    seconds(4);
    EXPECT_EQ(host.raw.back(), hex("6c" + id + "00000000 04 00" + local + "00000000 01000000"));

    // Peer list: the request is all zero but its command; the reply's
    // payload reaches the callback as it arrived.
    link.SendPeerListRequest();
    // Command 0x6d, then 40 zero bytes: the list request sends no peer id and no address.
    EXPECT_EQ(host.raw.back(), hex("6d" + std::string(80, '0')));
    const std::string record =
        "05 c0000203 1ae2 cb00710c 9c41" + std::string("6f74686572") + std::string(30, '0') + "00 07 0000000000000000";
    // nDataLen 0x2f is 47: the 4-byte count plus one 43-byte record.
    const auto list =
        hex("6d" + std::string(40, '0') + "00000000 00 00 00000000 0000 2f000000 00000000" + "01000000" + record);
    ASSERT_EQ(list.size(), 45u + 43u);
    deliver(list);
    ASSERT_EQ(host.lists.size(), 1u);
    // The callback gets everything after the 41-byte head.
    EXPECT_EQ(host.lists[0], std::vector<uint8_t>(list.begin() + 41, list.end()));
}

TEST_F(link_fixture, LoginCarriesTheLocalRecordAndEqualAddressesMeanNoNat) {
    link.SendCurrentRequest();
    ASSERT_EQ(host.out.size(), 1u);
    EXPECT_EQ(host.out[0].to, kServer1);
    EXPECT_EQ(host.out[0].h.cmd, rdv::CMD_LOGIN);
    EXPECT_EQ(host.out[0].h.addr, host.local);
    EXPECT_EQ(std::memcmp(host.out[0].h.peer_id.data(), "peer-id-0123456789ab", 20), 0);
    EXPECT_EQ(host.out[0].h.data_len, 0);

    // Only the IP is compared, so the same address on another port still means no NAT. The
    // observed endpoint becomes the public one.
    login_reply({host.local.addr, htons(1)});  // same address, other port
    EXPECT_EQ(host.style, EXT_NAT);
    EXPECT_EQ(host.out.size(), 1u) << "no NAT test follows";
    EXPECT_EQ(host.pub, (rdv::endpoint{host.local.addr, htons(1)}));
}

TEST_F(link_fixture, ReplyTwoMeansFullCone) {
    link.SendCurrentRequest();
    login_reply();
    EXPECT_EQ(host.pub, kPublic);
    // The login reply handler sends test 2 itself, without waiting for a tick.
    ASSERT_EQ(host.commands(), (std::vector<int>{0, 2}));
    EXPECT_EQ(host.out[1].to, kServer1);
    deliver(rdv::build_short_reply(rdv::CMD_TEST2, {}));
    EXPECT_EQ(host.style, FULL_CONE_NAT);
    seconds(3);
    EXPECT_EQ(host.commands(), (std::vector<int>{0, 2})) << "retries stop once a style is known";
}

TEST_F(link_fixture, LateLoginUsesUpRetriesOfTestTwo) {
    link.SendCurrentRequest();
    seconds(4);  // four login retries
    EXPECT_EQ(link.retry_count(), 4);
    // The login reply does not reset the retry count, so test 2 inherits 4, and one resend reaches
    // the 5 that moves the link to test 3.
    login_reply();
    seconds(1);  // one retry of test 2 brings the count to 5: test 3 begins
    // The initial login, four resends, test 2 from the reply, its one resend, then test 3.
    EXPECT_EQ(host.commands(), (std::vector<int>{0, 0, 0, 0, 0, 2, 2, 3}));
    EXPECT_EQ(host.out.back().to, kServer2) << "test 3 goes to address 2";
    EXPECT_EQ(link.test_step(), rdv::CMD_TEST3);
    EXPECT_EQ(link.retry_count(), 0);
    // The last retry of test 2 leaves together with test 3; its answer can
    // come in through the flow test 3 opened, so it is not taken.
    deliver(rdv::build_short_reply(rdv::CMD_TEST2, {}));
    EXPECT_EQ(host.style, UNKOWN_NAT);
}

TEST_F(link_fixture, PortChangeMeansSymmetricAndUnansweredTestFourMeansPortCone) {
    link.SendCurrentRequest();
    login_reply();
    seconds(5);
    ASSERT_EQ(link.test_step(), rdv::CMD_TEST3);
    // Test 3 saw port 40001 where the login saw 40000. A changed port decides symmetric without
    // test 4.
    deliver(rdv::build_short_reply(rdv::CMD_TEST3, {kPublic.addr, htons(40001)}));
    EXPECT_EQ(host.style, SYMMETIC_NAT);

    // A fresh host and link for the branch where test 3 matches. Its clock is moved by hand, and
    // no keep-alives run.
    fake_host other;
    kavo::manual_clock& c2 = other.clock;
    server_link l2(other, "203.0.113.10", 8000);
    l2.SendCurrentRequest();
    auto b = rdv::build_login_reply(kPublic, kServer2, kServer3);
    l2.OnServerPacket(b.data(), int(b.size()));
    for (int i = 0; i < 5; ++i) {
        c2.Advance(std::chrono::milliseconds(1000));
        l2.CheckTimeOUt();
    }
    b = rdv::build_short_reply(rdv::CMD_TEST3, kPublic);
    l2.OnServerPacket(b.data(), int(b.size()));
    EXPECT_EQ(l2.test_step(), rdv::CMD_TEST4);
    EXPECT_EQ(other.out.back().h.cmd, rdv::CMD_TEST4);
    EXPECT_EQ(other.out.back().to, kServer1) << "test 4 is asked of address 1";
    // Four unanswered seconds leave the style unknown. The fifth uses up test 4's retries, and
    // silence to test 4 decides port cone.
    for (int i = 0; i < 4; ++i) {
        c2.Advance(std::chrono::milliseconds(1000));
        l2.CheckTimeOUt();
    }
    EXPECT_EQ(other.style, UNKOWN_NAT);
    c2.Advance(std::chrono::milliseconds(1000));
    l2.CheckTimeOUt();
    EXPECT_EQ(other.style, PORT_CONE_NAT);
}

TEST_F(link_fixture, ReplyFourMeansRestrictedCone) {
    link.SendCurrentRequest();
    login_reply();
    deliver(rdv::build_short_reply(rdv::CMD_TEST3, kPublic));
    deliver(rdv::build_short_reply(rdv::CMD_TEST4, kPublic));
    EXPECT_EQ(host.style, RESTRICTED_CONE_NAT);
}

TEST_F(link_fixture, KeepAliveAndServerTimeout) {
    link.SendCurrentRequest();
    login_reply({host.local.addr, host.local.port});
    ASSERT_EQ(host.style, EXT_NAT);
    host.upnp = true;
    host.out.clear();
    // Once a style is known, four seconds bring exactly one keep-alive (command 108) and no
    // resends.
    seconds(4);
    ASSERT_EQ(host.commands(), (std::vector<int>{108}));
    EXPECT_EQ(host.out[0].h.upnp, 1);
    EXPECT_EQ(host.out[0].h.style, EXT_NAT);
    EXPECT_EQ(host.out[0].to, kServer1);
    // The engine reports the server silent: back to an unknown style and a
    // fresh login, retried every second.
    seconds(5);
    // Resets the style and the step whatever the clock shows.
    link.OnServerTimeout();
    EXPECT_EQ(host.style, UNKOWN_NAT);
    EXPECT_EQ(link.test_step(), rdv::CMD_LOGIN);
    host.out.clear();
    // Each second resends the login.
    seconds(2);
    EXPECT_EQ(host.commands(), (std::vector<int>{0, 0}));
    // The next login reply finds the style again.
    login_reply({host.local.addr, host.local.port});
    EXPECT_EQ(host.style, EXT_NAT);
}

TEST_F(link_fixture, PeerListAndMalformedReplies) {
    link.SendCurrentRequest();
    link.SendPeerListRequest();
    EXPECT_EQ(host.out.back().h.cmd, rdv::CMD_GET_PEER_LIST);
    // The list request carries no peer id.
    EXPECT_EQ(host.out.back().h.peer_id, (std::array<uint8_t, 20>{}));
    std::vector<uint8_t> empty(41, 0);
    empty[0] = rdv::CMD_GET_PEER_LIST;
    // A head-only reply has no room for the 4-byte count.
    deliver(empty);
    EXPECT_TRUE(host.lists.empty()) << "nDataLen 0 reports nothing";
    rdv::peer_record p;
    p.style = 4;
    deliver(rdv::build_peer_list_reply({p}));
    ASSERT_EQ(host.lists.size(), 1u);
    // 4 + 43: the count and one record.
    EXPECT_EQ(host.lists[0].size(), 4u + 43u);
    // A datagram that fails its length checks changes nothing.
    auto bad = rdv::build_login_reply(kPublic, kServer2, kServer3);
    // 50 bytes is short of the 53 that its nDataLen of 12 requires.
    bad.resize(50);
    link.OnServerPacket(bad.data(), int(bad.size()));
    // The public address keeps its default, so the whole login reply was dropped.
    EXPECT_EQ(host.pub, rdv::endpoint{});
    const int32_t twelve = 12;
    auto lying = rdv::build_short_reply(rdv::CMD_TEST2, {});
    std::memcpy(lying.data() + 33, &twelve, 4);
    link.OnServerPacket(lying.data(), int(lying.size()));
    EXPECT_EQ(host.style, UNKOWN_NAT) << "nDataLen beyond the datagram";
}

TEST_F(link_fixture, ServerAddressesCompareAsPairsNotSums) {
    sockaddr_in s1 = kServer1.to_sockaddr();
    EXPECT_TRUE(link.IsServerSource(s1));
    // Same sum of address and port as address 1, different endpoint.
    sockaddr_in twin = s1;
    twin.sin_addr.s_addr += 1;
    twin.sin_port = static_cast<uint16_t>(twin.sin_port - 1);
    EXPECT_FALSE(link.IsServerSource(twin));
    EXPECT_FALSE(link.IsServerSource(kServer2.to_sockaddr())) << "address 2 unknown before the login reply";
    link.SendCurrentRequest();
    login_reply();
    // The login reply taught the link addresses 2 and 3, so datagrams from them now count as the
    // server's.
    EXPECT_TRUE(link.IsServerSource(kServer2.to_sockaddr()));
    EXPECT_TRUE(link.IsServerSource(kServer3.to_sockaddr()));
}

TEST(ServerLink, UnconvertibleServerIsUnreachable) {
    fake_host host;
    server_link link(host, "not-an-address", 8000);
    // A string the link cannot convert leaves address 1 as INADDR_NONE.
    EXPECT_EQ(link.server_address(0).sin_addr.s_addr, INADDR_NONE);
}

}  // namespace
