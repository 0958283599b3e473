// The rendezvous server on loopback, spoken to by hand: what each request
// gets back, the peer table, its expiry, and the faults it must survive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/udp_probe.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "transport/nat_ser.h"
#include "transport/nat_server.h"

namespace {

using rdv_test::udp_probe;

std::mutex g_events_mutex;
std::vector<std::string> g_events;

void record(const std::string& e) {
    std::lock_guard lock(g_events_mutex);
    g_events.push_back(e);
}
std::vector<std::string> events() {
    std::lock_guard lock(g_events_mutex);
    return g_events;
}
void on_info(const char* id, uint32_t, uint16_t, uint32_t, uint16_t, uint8_t flag) {
    record("info " + std::string(id) + " " + std::to_string(flag));
}
void on_login(const char* id) { record("login " + std::string(id)); }
void on_keep(const char* id, int32_t upnp, uint8_t style) {
    record("keep " + std::string(id) + " " + std::to_string(upnp) + " " + std::to_string(style));
}

std::string log_text(const kavo_test::sandbox& dir) { return kavo_test::read_file(dir / "natserver.log"); }

struct server_fixture : ::testing::Test {
    kavo_test::sandbox dir{"rdv"};
    kavo::manual_clock clock;
    std::unique_ptr<nat_server> server;
    rdv::endpoint a1, a2, a3;

    void SetUp() override {
        {
            std::lock_guard lock(g_events_mutex);
            g_events.clear();
        }
        server = std::make_unique<nat_server>(
            std::array<nat_server::address, 3>{{{"127.0.0.1", 0}, {"127.0.0.2", 0}, {"127.0.0.1", 0}}},
            dir.wide("natserver.log"), &clock);
        ASSERT_EQ(server->Run(), 0);
        // Sweeps follow moves of the clock that come after the time thread
        // went to sleep on it.
        ASSERT_TRUE(clock.WaitUntilAsleep()) << "the time thread";
        server->SetCallbacks(on_info, on_login, on_keep);
        a1 = server->BoundAddress(0);
        a2 = server->BoundAddress(1);
        a3 = server->BoundAddress(2);
    }

    // Sends a request and returns the reply.
    rdv_test::datagram ask(udp_probe& p, uint8_t cmd, const std::string& id, rdv::endpoint to, uint8_t style = 0,
                           int32_t upnp = 0) {
        p.request(to, cmd, id, style, upnp);
        auto d = p.receive();
        EXPECT_TRUE(d) << "no reply to command " << int(cmd);
        return d ? *d : rdv_test::datagram{};
    }
};

TEST_F(server_fixture, AnswersEachRequestFromTheAddressItsTestNeeds) {
    udp_probe p;
    auto login = ask(p, rdv::CMD_LOGIN, "alpha", a1);
    ASSERT_EQ(login.bytes.size(), 53u);
    EXPECT_EQ(login.from, a1);
    auto r = rdv::parse_reply(login.bytes.data(), login.bytes.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->h.addr, p.self());
    EXPECT_EQ(r->addr2, a2);
    EXPECT_EQ(r->addr3, a3);

    struct row {
        uint8_t cmd;
        rdv::endpoint to, from;
        bool carries_observed;
    } rows[] = {
        {rdv::CMD_TEST2, a1, a2, false},
        {rdv::CMD_TEST3, a2, a2, true},
        {rdv::CMD_TEST4, a1, a3, true},
        {rdv::CMD_KEEP, a1, a1, false},
    };
    for (const auto& row : rows) {
        auto d = ask(p, row.cmd, "alpha", row.to);
        EXPECT_EQ(d.bytes.size(), 42u) << int(row.cmd);
        EXPECT_EQ(d.from, row.from) << int(row.cmd);
        ASSERT_FALSE(d.bytes.empty());
        EXPECT_EQ(d.bytes[0], row.cmd);
        const auto h = rdv::head::read(d.bytes.data());
        EXPECT_EQ(h.addr, row.carries_observed ? p.self() : rdv::endpoint{}) << int(row.cmd);
    }
    EXPECT_EQ(server->PeerCount(), 1);
    const auto ev = events();
    EXPECT_EQ(ev, (std::vector<std::string>{"login alpha", "info alpha 0", "keep alpha 0 0"}));
}

using wire_test::hex;

// The port of a loopback endpoint as hex text, network order.
std::string port_hex(rdv::endpoint e) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", ntohs(e.port));
    return buf;
}

// What the server takes and answers, against byte images written out by
// hand rather than by the encoder under test (only the loopback ports the
// sockets were given are filled in).
TEST_F(server_fixture, RepliesMatchTheirByteImages) {
    udp_probe p;
    const std::string id = "616c706861" + std::string(30, '0');  // "alpha"
    const std::string head_zero = std::string(40, '0');
    const std::string seen = "7f000001" + port_hex(p.self());
    // Login from 192.0.2.2:6881 (as the client names itself), flag byte 7.
    p.send(a1, hex("00" + id + "00000000 00 07 c0000202 1ae1 00000000 00000000"));
    auto d = p.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, hex("00" + head_zero + "00000000 00 00" + seen + "0c000000 00000000" + "7f000002" +
                            port_hex(a2) + "7f000001" + port_hex(a3)));
    // Tests 2, 3 and 4 each from their address.
    struct row {
        const char* cmd;
        rdv::endpoint to, from;
        std::string addr;
    } rows[] = {
        {"02", a1, a2, std::string(12, '0')},
        {"03", a2, a2, seen},
        {"04", a1, a3, seen},
    };
    for (const auto& r : rows) {
        p.send(r.to, hex(std::string(r.cmd) + id + "00000000 00 00 c0000202 1ae1 00000000 00000000"));
        d = p.receive();
        ASSERT_TRUE(d) << r.cmd;
        EXPECT_EQ(d->from, r.from) << r.cmd;
        EXPECT_EQ(d->bytes, hex(std::string(r.cmd) + head_zero + "00000000 00 00" + r.addr + "00000000 00000000 00"))
            << r.cmd;
    }
    // Keep-alive reporting style 5 and a UPnP mapping.
    p.send(a1, hex("6c" + id + "00000000 05 00 c0000202 1ae1 00000000 01000000"));
    d = p.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, hex("6c" + std::string(82, '0')));
    // The peer list: one record in the peer-list layout.
    p.send(a1, hex("6d" + std::string(80, '0')));
    d = p.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, hex("6d" + head_zero + "00000000 00 00 00000000 0000 2f000000 00000000 01000000" +
                            "05 c0000202 1ae1" + seen + id + "00 07 0000000000000000"));
    EXPECT_EQ(events(), (std::vector<std::string>{"login alpha", "info alpha 7", "keep alpha 1 5"}));
}

TEST_F(server_fixture, PeerTableFollowsLoginsKeepAlivesAndIds) {
    udp_probe p1, p2("127.0.0.2");
    ask(p1, rdv::CMD_LOGIN, "one", a1);
    ask(p1, rdv::CMD_LOGIN, "one", a1);
    EXPECT_EQ(server->PeerCount(), 1) << "a second login from the same address refreshes";
    // A keep-alive stores the style, which the list then shows; one naming
    // another id refreshes nothing.
    ask(p1, rdv::CMD_KEEP, "one", a1, 4, 1);
    p1.request(a1, rdv::CMD_KEEP, "other", 2);
    EXPECT_FALSE(p1.receive(300));
    ask(p2, rdv::CMD_LOGIN, "two", a1);
    auto list = ask(p2, rdv::CMD_GET_PEER_LIST, "", a1);
    auto r = rdv::parse_reply(list.bytes.data(), list.bytes.size());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->list_count, 2);
    bool saw_one = false;
    for (int i = 0; i < 2; ++i) {
        const auto rec = rdv::peer_record::read(r->list + 4 + i * 43);
        if (std::memcmp(rec.peer_id.data(), "one", 3) == 0) {
            saw_one = true;
            EXPECT_EQ(rec.style, 4);
            EXPECT_EQ(rec.observed, p1.self());
            EXPECT_EQ(rec.local, p1.self());
        }
    }
    EXPECT_TRUE(saw_one);
    const auto ev = events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), "keep one 1 4"), ev.end());
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "login one"), 2);
}

TEST_F(server_fixture, LiveIdStaysWithItsAddressUntilItExpires) {
    udp_probe owner, other("127.0.0.2");
    ask(owner, rdv::CMD_LOGIN, "one", a1);
    // Another address naming the live id is not answered and changes
    // nothing, however often it tries; nor does a new id from the owner's
    // address.
    for (int i = 0; i < 3; ++i) other.request(a1, rdv::CMD_LOGIN, "one");
    owner.request(a1, rdv::CMD_LOGIN, "usurper");
    EXPECT_FALSE(other.receive(300));
    EXPECT_FALSE(owner.receive(100));
    clock.Advance(std::chrono::milliseconds(10'000));
    ask(owner, rdv::CMD_KEEP, "one", a1, 2);  // still its own
    EXPECT_EQ(server->PeerCount(), 1);
    const auto before = events();
    EXPECT_EQ(std::count(before.begin(), before.end(), "login one"), 1) << "nothing was replaced";

    // Once the owner has been silent for the expiry time, the id moves.
    clock.Advance(std::chrono::milliseconds(16'000));
    ask(other, rdv::CMD_LOGIN, "one", a1);
    EXPECT_EQ(server->PeerCount(), 1);
    owner.request(a1, rdv::CMD_KEEP, "one", 2);
    EXPECT_FALSE(owner.receive(300)) << "the old address no longer holds the id";
    const auto ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "login one"), 3) << "2 logins + the expired record";
    EXPECT_NE(log_text(dir).find("login refused, id: one, id in use<<"), std::string::npos);
}

TEST_F(server_fixture, RecordsAreBoundedPerAddressAndInTotal) {
    server->Stop();
    server = std::make_unique<nat_server>(
        std::array<nat_server::address, 3>{{{"127.0.0.1", 0}, {"127.0.0.2", 0}, {"127.0.0.1", 0}}},
        dir.wide("natserver.log"), &clock, peer_table_limits{.total = 6, .per_address = 3});
    ASSERT_EQ(server->Run(), 0);
    server->SetCallbacks(on_info, on_login, on_keep);
    a1 = server->BoundAddress(0);

    // One address: three records, then no answer.
    std::vector<std::unique_ptr<udp_probe>> same;
    for (int i = 0; i < 5; ++i) {
        same.push_back(std::make_unique<udp_probe>());
        same.back()->request(a1, rdv::CMD_LOGIN, "same" + std::to_string(i));
        EXPECT_EQ(bool(same.back()->receive(i < 3 ? 10000 : 300)), i < 3) << i;
    }
    EXPECT_EQ(server->PeerCount(), 3);
    // The three that followed up with a keep-alive hold their places; a full
    // table lets the oldest login that never did give way to a new one.
    for (int i = 0; i < 3; ++i) ask(*same[i], rdv::CMD_KEEP, "same" + std::to_string(i), a1);
    std::vector<std::unique_ptr<udp_probe>> many;
    for (int i = 0; i < 5; ++i) {
        many.push_back(std::make_unique<udp_probe>("127.0.1." + std::to_string(i + 1)));
        ask(*many.back(), rdv::CMD_LOGIN, "many" + std::to_string(i), a1);
    }
    EXPECT_EQ(server->PeerCount(), 6);
    const auto ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "login many0"), 2) << "its login and its removal";
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "login many1"), 2);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "login same0"), 1);
    // Full of confirmed records: a new login waits.
    for (int i = 2; i < 5; ++i) ask(*many[i], rdv::CMD_KEEP, "many" + std::to_string(i), a1);
    udp_probe late("127.0.2.1");
    late.request(a1, rdv::CMD_LOGIN, "late");
    EXPECT_FALSE(late.receive(300));
    EXPECT_EQ(server->PeerCount(), 6);
}

TEST_F(server_fixture, ListIsCutAtTwentyTwoPeers) {
    std::vector<std::unique_ptr<udp_probe>> peers;
    for (int i = 0; i < 30; ++i) {
        peers.push_back(std::make_unique<udp_probe>());
        ask(*peers.back(), rdv::CMD_LOGIN, "peer" + std::to_string(i), a1);
    }
    ASSERT_EQ(server->PeerCount(), 30);
    // A reply may be at most three times what its address sent over the last
    // 10 s: keep-alives first earn the asker a whole list.
    udp_probe asker("127.0.3.1");
    ask(asker, rdv::CMD_LOGIN, "asker", a1);
    for (int i = 0; i < 10; ++i) ask(asker, rdv::CMD_KEEP, "asker", a1);
    auto list = ask(asker, rdv::CMD_GET_PEER_LIST, "", a1);
    EXPECT_EQ(list.bytes.size(), 991u);
    auto r = rdv::parse_reply(list.bytes.data(), list.bytes.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->list_count, 22);
}

TEST_F(server_fixture, PeerListGoesOnlyToAPeerLoggedInFromThatAddress) {
    udp_probe member, stranger;
    ask(member, rdv::CMD_LOGIN, "member", a1);
    stranger.request(a1, rdv::CMD_GET_PEER_LIST, "");
    EXPECT_FALSE(stranger.receive(300)) << "the list went to an address that never logged in";
    auto list = ask(member, rdv::CMD_GET_PEER_LIST, "", a1);
    EXPECT_EQ(list.bytes.size(), 45u + 43u);
    // A few lists a second per address, however many are asked for.
    for (int i = 0; i < 10; ++i) member.request(a1, rdv::CMD_GET_PEER_LIST, "");
    // The answers are awaited one by one with the long deadline (a busy
    // machine may hold one back for a while); a short silence after them
    // then shows there is no further one.
    const int burst = peer_table_limits{}.lists_burst - 1;
    int answered = 0;
    while (answered < burst && member.receive()) ++answered;
    EXPECT_EQ(answered, burst);
    EXPECT_FALSE(member.receive(300)) << "more lists than the burst allows";
    clock.Advance(std::chrono::milliseconds(1000));
    ask(member, rdv::CMD_GET_PEER_LIST, "", a1);
}

// Replies to an address, forged or not, are bounded by what came from it:
// at each moment, the bytes sent to it over the last 10 s are at most three
// times the bytes received from it over those 10 s.
TEST_F(server_fixture, AnAddressIsSentAtMostThreeTimesWhatItSent) {
    // Other peers, so that a whole list is 991 bytes.
    std::vector<std::unique_ptr<udp_probe>> others;
    for (int i = 0; i < 30; ++i) {
        others.push_back(std::make_unique<udp_probe>("127.0.1." + std::to_string(i + 1)));
        ask(*others.back(), rdv::CMD_LOGIN, "other" + std::to_string(i), a1);
    }
    udp_probe control("127.0.4.1");
    struct row {
        const char* what;
        int ports;                  // sources on the victim's address
        std::vector<uint8_t> cmds;  // what each sends a round
        int rounds;
        int64_t step_ms;  // between rounds
    } rows[] = {
        {"a login, then a list a second", 1, {rdv::CMD_LOGIN, rdv::CMD_GET_PEER_LIST}, 20, 1000},
        {"logins from many ports, lists in bursts", 16, {rdv::CMD_LOGIN, 109, 109, 109, 109, 109}, 12, 1000},
        {"a list every 100 ms", 1, {rdv::CMD_LOGIN, rdv::CMD_GET_PEER_LIST}, 40, 100},
        {"NAT tests and keep-alives", 4, {rdv::CMD_LOGIN, rdv::CMD_TEST2, rdv::CMD_TEST4, rdv::CMD_KEEP}, 12, 1000},
    };
    int victim = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string ip = "127.0.5." + std::to_string(++victim);
        std::vector<std::unique_ptr<udp_probe>> sources;
        for (int i = 0; i < r.ports; ++i) sources.push_back(std::make_unique<udp_probe>(ip));
        struct second {
            int64_t at;
            size_t in = 0, out = 0;
        };
        std::vector<second> seconds;
        size_t lists = 0;
        for (int round = 0; round < r.rounds; ++round) {
            const int64_t now = clock.NowMs() / 1000;
            if (seconds.empty() || seconds.back().at != now) seconds.push_back({now});
            for (int i = 0; i < r.ports; ++i)
                for (uint8_t cmd : r.cmds) {
                    sources[i]->request(a1, cmd, cmd == rdv::CMD_GET_PEER_LIST ? "" : ip + "#" + std::to_string(i));
                    seconds.back().in += rdv::STUN_TITLE_LEN;
                }
            // Requests to one address are handled in arrival order: once the
            // control's answer is back, every reply to this round has gone.
            ask(control, rdv::CMD_TEST2, "control", a1);
            for (auto& s : sources)
                while (auto d = s->receive(0)) {
                    seconds.back().out += d->bytes.size();
                    lists += d->bytes[0] == rdv::CMD_GET_PEER_LIST;
                }
            size_t in = 0, out = 0;
            for (const auto& s : seconds)
                if (now - s.at < 10) {
                    in += s.in;
                    out += s.out;
                }
            EXPECT_LE(out, 3 * in) << "round " << round;
            clock.Advance(std::chrono::milliseconds(r.step_ms));
        }
        const bool asks_lists = std::count(r.cmds.begin(), r.cmds.end(), rdv::CMD_GET_PEER_LIST) > 0;
        EXPECT_EQ(lists > 0, asks_lists) << "lists cut to the budget still go out";
    }
}

// However many addresses ask, the server sends a bounded number of lists a
// second.
TEST_F(server_fixture, ListRepliesAreCappedPerSecond) {
    server->Stop();
    server = std::make_unique<nat_server>(
        std::array<nat_server::address, 3>{{{"127.0.0.1", 0}, {"127.0.0.2", 0}, {"127.0.0.1", 0}}},
        dir.wide("natserver.log"), &clock, peer_table_limits{.list_replies_per_second = 5});
    ASSERT_EQ(server->Run(), 0);
    a1 = server->BoundAddress(0);
    std::vector<std::unique_ptr<udp_probe>> members;
    for (int i = 0; i < 8; ++i) {
        members.push_back(std::make_unique<udp_probe>("127.0.6." + std::to_string(i + 1)));
        ask(*members.back(), rdv::CMD_LOGIN, "member" + std::to_string(i), a1);
    }
    udp_probe control("127.0.4.1");
    for (int second = 0; second < 2; ++second) {
        for (auto& m : members) m->request(a1, rdv::CMD_GET_PEER_LIST, "");
        ask(control, rdv::CMD_TEST2, "control", a1);
        int answered = 0;
        for (auto& m : members)
            while (m->receive(0)) ++answered;
        EXPECT_EQ(answered, 5) << "second " << second;
        clock.Advance(std::chrono::milliseconds(1000));
    }
}

TEST_F(server_fixture, SilentPeersExpire) {
    udp_probe p1, p2;
    ask(p1, rdv::CMD_LOGIN, "old", a1);
    clock.Advance(std::chrono::milliseconds(10'000));
    ask(p2, rdv::CMD_LOGIN, "new", a1);
    clock.Advance(std::chrono::milliseconds(6'500));  // "old" silent 16.5 s, "new" 6.5 s
    ASSERT_TRUE(kavo_test::wait_until("the expiry sweep", [&] { return server->PeerCount() == 1; }));
    const auto ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "login old"), 2);
    // A keep-alive refreshes "new"; it outlives another 10 s.
    ask(p2, rdv::CMD_KEEP, "new", a1, 2);
    clock.Advance(std::chrono::milliseconds(10'000));
    ASSERT_TRUE(clock.WaitUntilAsleep()) << "the sweep the move made due";
    EXPECT_EQ(server->PeerCount(), 1);
    clock.Advance(std::chrono::milliseconds(7'000));
    EXPECT_TRUE(kavo_test::wait_until("the second sweep", [&] { return server->PeerCount() == 0; }));
}

TEST_F(server_fixture, BadDatagramsAreDroppedAndNoSocketStops) {
    udp_probe p;
    // An empty datagram to each address, then a short and an over-long one.
    for (auto to : {a1, a2, a3}) p.send(to, "", 0);
    std::vector<uint8_t> short40(40, 0);
    p.send(a1, short40);
    auto lies = rdv::build_request(rdv::head{});
    const int32_t n = 100;
    std::memcpy(lies.data() + 33, &n, 4);
    p.send(a1, lies.data(), lies.size());
    std::vector<uint8_t> huge(1500, 0);
    p.send(a1, huge);
    EXPECT_FALSE(p.receive(300));
    // Every receive thread still works.
    ask(p, rdv::CMD_LOGIN, "after", a1);
    udp_probe q;
    auto d = ask(q, rdv::CMD_TEST3, "after", a2);
    EXPECT_EQ(d.from, a2);
    d = ask(q, rdv::CMD_LOGIN, "q", a3);  // address 3 reads requests too
    EXPECT_EQ(d.from, a1);
    const std::string log = log_text(dir);
    EXPECT_NE(log.find("len:40< STUN_TITLE_LEN: 41"), std::string::npos);
    EXPECT_NE(log.find("len:41< nDataLen: 141"), std::string::npos);
    EXPECT_EQ(log.find("recvfrom error"), std::string::npos);
    std::vector<uint8_t> unknown(41, 0);
    unknown[0] = 77;
    p.send(a1, unknown);
    EXPECT_TRUE(kavo_test::wait_until("the unknown-command log line",
                                      [&] { return log_text(dir).find("Parse: unkonw") != std::string::npos; }));
}

TEST(PeerTable, KeysOnTheAddressPortPairNotTheirSum) {
    kavo_test::sandbox dir{"rdv"};
    nat_server server({{{"127.0.0.1", 0}, {"127.0.0.1", 0}, {"127.0.0.1", 0}}}, dir.wide("l.log"));
    peer_table table(&server);
    rdv::head h1, h2;
    h1.peer_id[0] = 'a';
    h2.peer_id[0] = 'b';
    // Two endpoints whose address and port add up to the same number.
    table.OnLogin({1000, 50}, h1, 0);
    table.OnLogin({1001, 49}, h2, 0);
    EXPECT_EQ(table.Count(), 2);
    EXPECT_TRUE(table.OnKeep({1001, 49}, h2.peer_id, 3, 1));
    EXPECT_FALSE(table.OnKeep({1002, 48}, h2.peer_id, 3, 1));
}

TEST(NatServer, RunFailsWhenAnAddressCannotBeBound) {
    kavo_test::sandbox dir{"rdv"};
    udp_probe taken;
    nat_server server({{{"127.0.0.1", 0}, {"127.0.0.1", ntohs(taken.self().port)}, {"127.0.0.1", 0}}},
                      dir.wide("natserver.log"));
    EXPECT_EQ(server.Run(), -1);
    nat_server bad({{{"127.0.0.1", 0}, {"nonsense", 1}, {"127.0.0.1", 0}}}, dir.wide("bad.log"));
    EXPECT_EQ(bad.Run(), -1);
    const std::string log = kavo_test::read_file(dir / "natserver.log");
    EXPECT_NE(log.find("m_hSocket2 bind error: 98"), std::string::npos) << log;
    EXPECT_NE(log.find("Bind error..."), std::string::npos);
    EXPECT_NE(log.find("start natserver..."), std::string::npos);
}

TEST(NatSerExports, LifecycleAndFailures) {
    EXPECT_EQ(nat_ser_run(), -1);
    EXPECT_EQ(nat_ser_get_peer_cnt(), -1);
    EXPECT_EQ(nat_ser_set_cb(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(nat_ser_uninit(), 0);
    EXPECT_EQ(nat_ser_init(nullptr, 1, "127.0.0.1", 2, "127.0.0.1", 3), -1);
    ASSERT_EQ(nat_ser_init("127.0.0.1", 0, "127.0.0.2", 0, "127.0.0.1", 0), 0);
    EXPECT_EQ(nat_ser_init("127.0.0.1", 0, "127.0.0.2", 0, "127.0.0.1", 0), -1) << "one server per process";
    EXPECT_EQ(nat_ser_set_cb(on_info, on_login, on_keep), 0);
    EXPECT_EQ(nat_ser_run(), 0);
    EXPECT_EQ(nat_ser_get_peer_cnt(), 0);
    EXPECT_EQ(nat_ser_uninit(), 0);
    EXPECT_EQ(nat_ser_get_peer_cnt(), -1);
}

}  // namespace
