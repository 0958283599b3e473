// One task thread, stepped by hand against a hand-moved clock, talking to a
// raw peer that sends and reads packets byte by byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/mini_log.h"
#include "support/hex.h"
#include "support/recorder.h"
#include "tests/support/sandbox.h"
#include "transport/socket_error.h"
#include "transport/task_mgr.h"
#include "transport/testing/fake_host.h"
#include "transport/testing/sim_net.h"
#include "transport/udpx_conn.h"
#include "transport/wire.h"

namespace {

constexpr int32_t kTask = 7;
const uint8_t kRawId[20] = {'r', 'a', 'w', '-', 'p', 'e', 'e', 'r'};

struct datagram {
    std::vector<uint8_t> bytes;
    uint8_t cmd() const { return bytes.empty() ? 0 : bytes[0]; }
    wire::peer_packet parsed() const {
        wire::peer_packet p;
        EXPECT_TRUE(wire::parse_peer_packet(bytes.data(), int(bytes.size()), &p));
        return p;
    }
};

class raw_peer {
public:
    raw_peer(sim_net& net, const char* ip) : sock_(net.MakeSocket()) {
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        sock_->Bind(a.s_addr, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr = a;
        addr_.sin_port = htons(sock_->LocalPort());
    }
    void Send(const std::vector<uint8_t>& b, const sockaddr_in& to) { sock_->SendTo(b.data(), int(b.size()), to); }
    std::vector<datagram> Read() {
        std::vector<datagram> out;
        uint8_t buf[4096];
        for (;;) {
            const int n = sock_->RecvFrom(buf, sizeof buf, nullptr, 0);
            if (n <= 0) return out;
            out.push_back({std::vector<uint8_t>(buf, buf + n)});
        }
    }
    sockaddr_in addr_{};

private:
    std::unique_ptr<datagram_socket> sock_;
};

std::vector<uint8_t> control(uint8_t cmd, uint16_t sender, uint16_t receiver, uint16_t nonce, int32_t task = kTask) {
    std::vector<uint8_t> b(wire::kControlLen);
    wire::build_control(b.data(), cmd, task, sender, receiver, nonce, kRawId);
    return b;
}

std::vector<uint8_t> data_packet(uint16_t receiver, uint32_t seq, const std::string& payload) {
    std::vector<uint8_t> b(wire::kHeadLen + payload.size());
    wire::build_data_head(b.data(), kTask, uint16_t(payload.size()), receiver, seq);
    std::memcpy(b.data() + wire::kHeadLen, payload.data(), payload.size());
    return b;
}

std::vector<uint8_t> ack_packet(uint16_t receiver, uint32_t seq) {
    std::vector<uint8_t> b(wire::kHeadLen);
    wire::build_ack(b.data(), kTask, receiver, seq);
    return b;
}

std::vector<uint8_t> keep_packet(uint16_t sender, uint16_t receiver) {
    std::vector<uint8_t> b(wire::kHeadLen);
    wire::build_keep(b.data(), kTask, sender, receiver);
    return b;
}

// A connect command of task kTask to ip:port.
std::unique_ptr<task_command> connect_command(const std::string& ip, uint16_t port, const std::string& peer_id = "") {
    auto cmd = std::make_unique<task_command>();
    cmd->kind = task_command::kConnect;
    cmd->task_id = kTask;
    cmd->remote_ip = ip;
    cmd->remote_port = port;
    cmd->remote_peer_id = peer_id;
    return cmd;
}

size_t count_cmd(const std::vector<datagram>& ds, uint8_t cmd) {
    size_t n = 0;
    for (auto& d : ds) n += d.cmd() == cmd;
    return n;
}

class task_fixture : public ::testing::Test {
protected:
    task_fixture() {
        host.callbacks = recorder::Callbacks();
        rec.Attach(&host);
    }

    void Step(int passes = 1) {
        for (int i = 0; i < passes; ++i) {
            host.Deliver(task);
            task.RunPass(true);
        }
    }
    // Moves the clock in 100 ms steps, running passes on the way.
    void Advance(int64_t ms) {
        for (int64_t t = 0; t < ms; t += 100) {
            clock.Advance(std::chrono::milliseconds(std::min<int64_t>(100, ms - t)));
            Step();
        }
    }

    // The raw peer opens a link to the host; the host's connection.
    udpx_conn* AcceptFromRaw(raw_peer& peer, uint16_t raw_id, uint16_t nonce = 1500) {
        peer.Send(control(wire::CMD_UDP_ACK, raw_id, 0, nonce), host.Address());
        Step();
        auto got = peer.Read();
        EXPECT_EQ(count_cmd(got, wire::CMD_UDP_ACK_RES), 1u);
        if (got.empty()) return nullptr;
        const auto res = got.back().parsed();
        EXPECT_EQ(res.receiver_id, raw_id);
        peer.Send(control(wire::CMD_UDP_ACK_ACCEPT, raw_id, res.sender_id, 3500), host.Address());
        Step();
        EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_ACCEPT_RES), 1u);
        return task.FindConn(res.sender_id);
    }

    // The host opens a link to the raw peer; the host's connection after
    // 102 (and, when `finish`, 104) was answered.
    udpx_conn* ConnectToRaw(raw_peer& peer, uint16_t raw_id, bool finish = true) {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.addr_.sin_addr, ip, sizeof ip);
        task.PushCommand(connect_command(ip, ntohs(peer.addr_.sin_port), "given-id"));
        Step();
        auto got = peer.Read();
        EXPECT_EQ(count_cmd(got, wire::CMD_UDP_ACK), 1u);
        if (got.empty()) return nullptr;
        const auto req = got[0].parsed();
        EXPECT_EQ(req.receiver_id, 0);
        EXPECT_GE(req.nonce, 1000);
        EXPECT_LE(req.nonce, 2000);
        peer.Send(control(wire::CMD_UDP_ACK_RES, raw_id, req.sender_id, 2500), host.Address());
        Step();
        EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_ACCEPT), 1u);
        if (finish) {
            peer.Send(control(wire::CMD_UDP_ACK_ACCEPT_RES, raw_id, req.sender_id, 4500), host.Address());
            Step();
        }
        return task.FindConn(req.sender_id);
    }

    std::vector<report> Reports() {
        std::lock_guard<std::mutex> l(rec.mutex);
        return rec.reports;
    }
    conn_record Record(udpx_conn* c) {
        std::lock_guard<std::mutex> l(rec.mutex);
        return rec.conns[udpx_conn::ToHandle(c)];
    }

    kavo::manual_clock clock;
    sim_net net{3, clock};
    fake_host host{clock, net.MakeSocket(), "192.0.2.1", "host-peer"};
    recorder rec;
    task_mgr task{host, kTask};
    raw_peer peer{net, "192.0.2.9"};
};

// ---- handshake --------------------------------------------------------------

TEST_F(task_fixture, AcceptingSideReportsAfterAcceptAndAnswersEachStep) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->State(), NAT_STATE_CONNECTED);
    EXPECT_EQ(c->Role(), udpx_conn::kRoleAccepted);
    EXPECT_EQ(c->RemoteId(), 40);
    const auto reps = Reports();
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].kind, 'a');
    EXPECT_EQ(reps[0].code, NAT_CONNECT_OK);
    EXPECT_EQ(reps[0].remote_id, "raw-peer");
}

TEST_F(task_fixture, OpeningSideLearnsPeerAndReportsOnAcceptResponse) {
    udpx_conn* c = ConnectToRaw(peer, 77);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->State(), NAT_STATE_CONNECTED);
    EXPECT_EQ(c->RemoteId(), 77);
    const auto reps = Reports();
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].kind, 'c');
    EXPECT_EQ(reps[0].code, NAT_CONNECT_OK);
    EXPECT_EQ(reps[0].remote_id, "raw-peer");
}

TEST_F(task_fixture, RepeatedConnectRequestIsOneConnectionButOtherSourceIsAnother) {
    const auto req = control(wire::CMD_UDP_ACK, 40, 0, 1500);
    peer.Send(req, host.Address());
    peer.Send(req, host.Address());
    Step();
    EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_RES), 1u);
    EXPECT_EQ(task.ConnCount(), 1u);

    // Same task, sender id and nonce from another peer: a genuine connect
    // that a key without the source address would have swallowed.
    raw_peer other(net, "192.0.2.10");
    other.Send(req, host.Address());
    Step();
    EXPECT_EQ(count_cmd(other.Read(), wire::CMD_UDP_ACK_RES), 1u);
    EXPECT_EQ(task.ConnCount(), 2u);
}

TEST_F(task_fixture, SeenControlPacketsExpire) {
    const auto req = control(wire::CMD_UDP_ACK, 40, 0, 1500);
    peer.Send(req, host.Address());
    Step();
    peer.Read();
    // Unanswered: the link times out and closes; once the memory of the
    // request has expired, the same bytes open a fresh link.
    Advance(udpx_conn::kHandshakeTimeoutMs + 100);
    peer.Read();  // the host's own resends of its answer
    peer.Send(req, host.Address());
    Step();
    EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_RES), 0u) << "still remembered";
    Advance(task_mgr::kSeenForMs);
    peer.Read();
    peer.Send(req, host.Address());
    Step();
    EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_RES), 1u);
    EXPECT_EQ(task.ConnCount(), 2u);
}

TEST_F(task_fixture, ControlPacketsOutOfRoleStateOrSourceAreIgnored) {
    raw_peer stranger(net, "192.0.2.66");
    udpx_conn* opened = ConnectToRaw(peer, 77, /*finish=*/false);
    ASSERT_NE(opened, nullptr);
    const uint16_t oid = opened->LocalId();

    // 104 from the right host but another port, or with another sender id.
    stranger.Send(control(wire::CMD_UDP_ACK_ACCEPT_RES, 77, oid, 4501), host.Address());
    peer.Send(control(wire::CMD_UDP_ACK_ACCEPT_RES, 78, oid, 4502), host.Address());
    // 103 belongs to the accepting side only.
    peer.Send(control(wire::CMD_UDP_ACK_ACCEPT, 77, oid, 3501), host.Address());
    // 105 from a stranger.
    stranger.Send(control(wire::CMD_UDP_CLOSE, 77, oid, 5501), host.Address());
    Step();
    EXPECT_EQ(opened->State(), NAT_STATE_CONNECTING);
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(peer.Read().empty());

    // The real 104 completes it; a late 102 no longer moves anything.
    peer.Send(control(wire::CMD_UDP_ACK_ACCEPT_RES, 77, oid, 4503), host.Address());
    peer.Send(control(wire::CMD_UDP_ACK_RES, 77, oid, 2600), host.Address());
    Step();
    EXPECT_EQ(opened->State(), NAT_STATE_CONNECTED);
    EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_ACCEPT), 0u);
    ASSERT_EQ(Reports().size(), 1u);
}

TEST_F(task_fixture, HandshakeTimeoutIsFinalAndLateAnswersChangeNothing) {
    udpx_conn* opened = ConnectToRaw(peer, 77, /*finish=*/false);
    ASSERT_NE(opened, nullptr);
    Advance(udpx_conn::kHandshakeTimeoutMs + 100);
    auto reps = Reports();
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].code, NAT_CONNECT_TIMEOUT);
    EXPECT_EQ(reps[0].remote_id, "raw-peer") << "id as last learned from the peer";
    EXPECT_EQ(opened->State(), STATE_CLOSE);

    peer.Send(control(wire::CMD_UDP_ACK_ACCEPT_RES, 77, opened->LocalId(), 4999), host.Address());
    Step();
    EXPECT_EQ(opened->State(), STATE_CLOSE);
    EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(task_fixture, AcceptWithoutCallbackStaysConnectingAndTimesOutSilently) {
    host.callbacks.accept = nullptr;
    peer.Send(control(wire::CMD_UDP_ACK, 40, 0, 1500), host.Address());
    Step();
    const auto res = peer.Read().at(0).parsed();
    peer.Send(control(wire::CMD_UDP_ACK_ACCEPT, 40, res.sender_id, 3500), host.Address());
    Step();
    EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_ACCEPT_RES), 1u);
    udpx_conn* c = task.FindConn(res.sender_id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->State(), NAT_STATE_CONNECTING);
    Advance(udpx_conn::kHandshakeTimeoutMs + 100);
    EXPECT_TRUE(Reports().empty());
    // Nobody holds the handle, so nobody will delete it: once its answers
    // are no longer resent, the task thread frees it itself.
    EXPECT_EQ(task.ConnCount(), 0u);
}

TEST_F(task_fixture, ControlPacketIsResentEverySecondAtMostTenTimes) {
    task.PushCommand(connect_command("192.0.2.200", 9));  // nobody answers
    raw_peer sink(net, "192.0.2.200");
    (void)sink;
    Step();
    const uint64_t first = host.datagrams_sent.load();
    EXPECT_EQ(first, 1u);
    Advance(999);
    EXPECT_EQ(host.datagrams_sent.load(), 1u);
    Advance(14000);
    EXPECT_EQ(host.datagrams_sent.load(), 11u) << "one send and ten resends";
}

// ---- forged and repeated connect requests --------------------------------------

TEST_F(task_fixture, HalfOpenLinksAreBoundedPerPortAndPerTaskAndFreedWhenFailed) {
    // One source (address and port) asking again and again gets only so
    // many answers.
    for (uint16_t sender = 1; sender <= 40; ++sender)
        peer.Send(control(wire::CMD_UDP_ACK, sender, 0, 1500), host.Address());
    Step();
    EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_RES), task_mgr::kHalfOpenPerPort);
    EXPECT_EQ(task.ConnCount(), task_mgr::kHalfOpenPerPort);

    // Many sources: the oldest requests give way, the table stays bounded.
    std::vector<std::unique_ptr<raw_peer>> flood;
    for (int i = 0; i < 1200; ++i) {
        const std::string ip = "198.51.100." + std::to_string(1 + i / 12);
        flood.push_back(std::make_unique<raw_peer>(net, ip.c_str()));
        flood.back()->Send(control(wire::CMD_UDP_ACK, 9, 0, uint16_t(1000 + i % 1000)), host.Address());
        if (i % 100 == 99) Step();
    }
    Step();
    EXPECT_EQ(task.HalfOpenCount(), task_mgr::kHalfOpenPerTask);
    EXPECT_EQ(task.ConnCount(), task_mgr::kHalfOpenPerTask);

    // A genuine peer still gets through, and every request that never
    // completed is reported failed and, once deleted, gone.
    raw_peer genuine(net, "203.0.113.5");
    udpx_conn* c = AcceptFromRaw(genuine, 77);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->State(), NAT_STATE_CONNECTED);
    Advance(udpx_conn::kHandshakeTimeoutMs + 100);
    EXPECT_EQ(task.HalfOpenCount(), 0u);
    size_t failed = 0;
    for (const auto& r : Reports()) {
        if (r.kind != 'a' || r.code != NAT_CONNECT_TIMEOUT) continue;
        ++failed;
        auto del = std::make_unique<task_command>();
        del->kind = task_command::kDelete;
        del->conn_id = udpx_conn::FromHandle(r.conn)->LocalId();
        task.PushCommand(std::move(del));
    }
    EXPECT_EQ(failed, task_mgr::kHalfOpenPerTask - 1);
    Step();
    EXPECT_EQ(task.ConnCount(), 1u);
    EXPECT_EQ(task.FindConn(c->LocalId()), c);
}

// Many links opened at once from one address and port (a peer starting fifty
// connections): requests past the source's bound go unanswered, and their
// resends are answered once confirmed links have made room.
TEST_F(task_fixture, RequestsRefusedForAFullPortAreAnsweredWhenResentLater) {
    const uint16_t over = uint16_t(task_mgr::kHalfOpenPerPort + 1);
    for (uint16_t sender = 1; sender <= over; ++sender)
        peer.Send(control(wire::CMD_UDP_ACK, sender, 0, 1500), host.Address());
    Step();
    auto answers = peer.Read();
    ASSERT_EQ(count_cmd(answers, wire::CMD_UDP_ACK_RES), task_mgr::kHalfOpenPerPort);
    const auto first = answers.front().parsed();
    peer.Send(control(wire::CMD_UDP_ACK_ACCEPT, first.receiver_id, first.sender_id, 3500), host.Address());
    Step();
    EXPECT_EQ(task.HalfOpenCount(), task_mgr::kHalfOpenPerPort - 1);
    peer.Read();

    // The refused request, sent again as it was.
    peer.Send(control(wire::CMD_UDP_ACK, over, 0, 1500), host.Address());
    Step();
    answers = peer.Read();
    ASSERT_EQ(count_cmd(answers, wire::CMD_UDP_ACK_RES), 1u);
    EXPECT_EQ(answers.back().parsed().receiver_id, over);
    EXPECT_EQ(task.HalfOpenCount(), task_mgr::kHalfOpenPerPort);
}

// Requests forged with a real peer's address (or from hosts behind the
// same NAT address), each from a port and with a sender id of its own, 50
// a second, never confirmed: the real peer's own request still gets its
// link, and one that was pushed out before it answered is taken anew when
// the peer asks again.
TEST_F(task_fixture, ForgedRequestsFromAPeersAddressDoNotShutItOut) {
    std::vector<std::unique_ptr<raw_peer>> forgers;
    uint16_t forged = 0;
    const auto forge = [&](int count) {
        for (int i = 0; i < count; ++i, ++forged) {
            forgers.push_back(std::make_unique<raw_peer>(net, "192.0.2.9"));
            forgers.back()->Send(control(wire::CMD_UDP_ACK, uint16_t(100 + forged), 0, uint16_t(1000 + forged % 1000)),
                                 host.Address());
        }
    };
    // 20 s of flood at one request every 20 ms, longer than a request is
    // held; the peer asks at 10 s and answers in the next pass.
    bool asked = false;
    udpx_conn* link = nullptr;
    for (int tick = 0; tick < 1000; ++tick) {
        forge(1);
        clock.Advance(std::chrono::milliseconds(20));
        Step();
        if (tick == 500) {
            peer.Send(control(wire::CMD_UDP_ACK, 7, 0, 1600), host.Address());
            asked = true;
        } else if (asked && !link) {
            const auto got = peer.Read();
            ASSERT_EQ(count_cmd(got, wire::CMD_UDP_ACK_RES), 1u) << "the peer's request was not answered";
            const auto res = got.back().parsed();
            peer.Send(control(wire::CMD_UDP_ACK_ACCEPT, 7, res.sender_id, 3600), host.Address());
            Step();
            link = task.FindConn(res.sender_id);
            ASSERT_NE(link, nullptr);
            EXPECT_EQ(link->State(), NAT_STATE_CONNECTED);
        }
        EXPECT_LE(task.HalfOpenFrom(peer.addr_.sin_addr.s_addr), task_mgr::kHalfOpenPerSource);
    }
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->State(), NAT_STATE_CONNECTED);

    // A peer slow to answer: a burst of forged requests pushes its link out
    // first. Its answer to the link that is gone changes nothing; its
    // resent request (same nonce) is answered with a new link.
    raw_peer slow(net, "192.0.2.9");
    const auto request = control(wire::CMD_UDP_ACK, 8, 0, 1700);
    slow.Send(request, host.Address());
    Step();
    auto got = slow.Read();
    ASSERT_EQ(count_cmd(got, wire::CMD_UDP_ACK_RES), 1u);
    const uint16_t pushed_out = got.back().parsed().sender_id;
    forge(int(task_mgr::kHalfOpenPerSource));
    Step();
    EXPECT_EQ(task.FindConn(pushed_out), nullptr);
    slow.Send(control(wire::CMD_UDP_ACK_ACCEPT, 8, pushed_out, 3700), host.Address());
    Step();
    EXPECT_EQ(task.FindConn(pushed_out), nullptr);
    slow.Read();
    clock.Advance(std::chrono::milliseconds(1000));
    slow.Send(request, host.Address());
    Step();
    got = slow.Read();
    ASSERT_EQ(count_cmd(got, wire::CMD_UDP_ACK_RES), 1u) << "the resent request was taken for a repeat";
    const auto res = got.back().parsed();
    slow.Send(control(wire::CMD_UDP_ACK_ACCEPT, 8, res.sender_id, 3701), host.Address());
    Step();
    udpx_conn* second = task.FindConn(res.sender_id);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->State(), NAT_STATE_CONNECTED);
}

// Floods of requests that never complete, spread over ports and addresses
// in different ways: the links they hold stay within the bounds for an
// address, an address and port, and the task.
TEST_F(task_fixture, HalfOpenLinksStayBoundedUnderFloodsOfEveryShape) {
    struct shape {
        const char* name;
        int addresses;
        int ports;          // per address
        int senders;        // per port
        size_t held;        // half-open links at the end
        size_t from_first;  // of them from the first address
    };
    const shape shapes[] = {
        {"one address, one port", 1, 1, 400, task_mgr::kHalfOpenPerPort, task_mgr::kHalfOpenPerPort},
        {"one address, many ports", 1, 400, 1, task_mgr::kHalfOpenPerSource, task_mgr::kHalfOpenPerSource},
        {"one address, many ports, many senders each", 1, 100, 40, task_mgr::kHalfOpenPerSource,
         task_mgr::kHalfOpenPerSource},
        // The oldest addresses' links gave way to newer ones.
        {"many addresses", 200, 6, 3, task_mgr::kHalfOpenPerTask, 0},
    };
    uint16_t nonce = 1000;
    for (const shape& sh : shapes) {
        SCOPED_TRACE(sh.name);
        kavo::manual_clock c;
        sim_net n{5, c};
        fake_host h{c, n.MakeSocket(), "192.0.2.1", "host-peer"};
        task_mgr t{h, kTask};
        std::vector<std::unique_ptr<raw_peer>> senders;
        for (int a = 0; a < sh.addresses; ++a) {
            const std::string ip = "198.51.100." + std::to_string(1 + a);
            for (int p = 0; p < sh.ports; ++p) {
                senders.push_back(std::make_unique<raw_peer>(n, ip.c_str()));
                for (int s = 0; s < sh.senders; ++s) {
                    nonce = uint16_t(nonce == 2000 ? 1000 : nonce + 1);
                    senders.back()->Send(control(wire::CMD_UDP_ACK, uint16_t(1 + s), 0, nonce), h.Address());
                }
                h.Deliver(t);
                t.RunPass(true);
                ASSERT_LE(t.HalfOpenFrom(senders.back()->addr_.sin_addr.s_addr), task_mgr::kHalfOpenPerSource);
                ASSERT_LE(t.HalfOpenCount(), task_mgr::kHalfOpenPerTask);
                ASSERT_LE(t.ConnCount(), task_mgr::kHalfOpenPerTask);
            }
        }
        EXPECT_EQ(t.HalfOpenCount(), sh.held);
        EXPECT_EQ(t.ConnCount(), sh.held);
        EXPECT_EQ(t.HalfOpenFrom(senders.front()->addr_.sin_addr.s_addr), sh.from_first);
        // Never confirmed, they all go with the handshake's time-out.
        for (int64_t ms = 0; ms <= udpx_conn::kHandshakeTimeoutMs; ms += 500) {
            c.Advance(std::chrono::milliseconds(500));
            h.Deliver(t);
            t.RunPass(true);
        }
        EXPECT_EQ(t.HalfOpenCount(), 0u);
    }
}

TEST_F(task_fixture, AnswersToAnUnconfirmedSourceAreResentWithinItsBudget) {
    // A forged request naming an address that never asked: the answer and
    // two resends, where a confirmed peer would get ten.
    raw_peer victim(net, "192.0.2.77");
    victim.Send(control(wire::CMD_UDP_ACK, 5, 0, 1500), host.Address());
    Step();
    Advance(20000);
    EXPECT_EQ(count_cmd(victim.Read(), wire::CMD_UDP_ACK_RES), 1u + udpx_conn::kUnconfirmedResends);

    // Many requests in its name: one answer each, and resends only as the
    // source's budget refills.
    raw_peer other(net, "192.0.2.78");
    for (uint16_t sender = 1; sender <= 40; ++sender)
        other.Send(control(wire::CMD_UDP_ACK, sender, 0, 1500), host.Address());
    Step();
    Advance(20000);
    const size_t answers = task_mgr::kHalfOpenPerPort;
    const size_t resends =
        task_mgr::kSourceResendBurst + udpx_conn::kHandshakeTimeoutMs / task_mgr::kSourceResendRefillMs;
    EXPECT_LE(count_cmd(other.Read(), wire::CMD_UDP_ACK_RES), answers + resends);

    // A peer that answered is confirmed: what we send it next is resent as
    // often as ever.
    host.callbacks.accept = nullptr;  // no report: the 104 is all that is sent
    peer.Send(control(wire::CMD_UDP_ACK, 40, 0, 1500), host.Address());
    Step();
    const auto res = peer.Read().at(0).parsed();
    peer.Send(control(wire::CMD_UDP_ACK_ACCEPT, 40, res.sender_id, 3500), host.Address());
    Step();
    Advance(20000);
    EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_ACCEPT_RES), 1u + udpx_conn::kControlMaxSends);
}

TEST_F(task_fixture, APeerThatAsksAgainIsAnsweredAgainOneForOne) {
    // Say every answer is lost on the way: after its few resends the host
    // falls silent ...
    const auto req = control(wire::CMD_UDP_ACK, 40, 0, 1500);
    peer.Send(req, host.Address());
    Step();
    Advance(5000);
    EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_RES), 1u + udpx_conn::kUnconfirmedResends);
    // ... but a peer that really asked asks again, and is answered again:
    // at most once a second, however often it asks.
    for (int i = 0; i < 20; ++i) {
        peer.Send(req, host.Address());
        Advance(100);
    }
    const auto got = peer.Read();
    ASSERT_EQ(count_cmd(got, wire::CMD_UDP_ACK_RES), 2u);
    const auto res = got.back().parsed();
    peer.Send(control(wire::CMD_UDP_ACK_ACCEPT, 40, res.sender_id, 3500), host.Address());
    Step();
    udpx_conn* c = task.FindConn(res.sender_id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->State(), NAT_STATE_CONNECTED);
    EXPECT_EQ(task.ConnCount(), 1u);
}

TEST_F(task_fixture, RestartedPeerReplacesItsOldLinkOnceTheNewOneIsConfirmed) {
    udpx_conn* old = AcceptFromRaw(peer, 1, 1500);
    ASSERT_NE(old, nullptr);
    // The peer restarts: same address, port and connection id, a new nonce;
    // its old link's keep-alives (or forged ones) still arrive.
    peer.Send(keep_packet(1, old->LocalId()), host.Address());
    peer.Send(control(wire::CMD_UDP_ACK, 1, 0, 1777), host.Address());
    Step();
    auto got = peer.Read();
    ASSERT_EQ(count_cmd(got, wire::CMD_UDP_ACK_RES), 1u) << "the new request is answered at once";
    const auto res = got.back().parsed();
    EXPECT_NE(res.sender_id, old->LocalId());
    EXPECT_EQ(old->State(), NAT_STATE_CONNECTED) << "a request alone does not end a live link";

    peer.Send(control(wire::CMD_UDP_ACK_ACCEPT, 1, res.sender_id, 3600), host.Address());
    Step();
    udpx_conn* fresh = task.FindConn(res.sender_id);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->State(), NAT_STATE_CONNECTED);
    EXPECT_EQ(old->State(), STATE_CLOSE);
    EXPECT_EQ(Record(old).events, std::vector<int>{NAT_EVENT_REMOTE_CLOSE});
    const auto reps = Reports();
    ASSERT_EQ(reps.size(), 2u);
    EXPECT_EQ(reps[1].conn, udpx_conn::ToHandle(fresh));
    EXPECT_EQ(reps[1].code, NAT_CONNECT_OK);

    // A resent copy of the new request opens nothing more.
    peer.Send(control(wire::CMD_UDP_ACK, 1, 0, 1777), host.Address());
    Step();
    EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_ACK_RES), 0u);
}

// ---- byte images ------------------------------------------------------------

using wire_test::hex;

// The packets a task sends and takes, against byte images written out by
// hand rather than by the encoder under test.
TEST_F(task_fixture, PacketsMatchTheirByteImages) {
    const std::string host_id = "686f73742d70656572" + std::string(22, '0');  // "host-peer", 20 bytes
    const std::string raw_id = "7261772d70656572" + std::string(24, '0');     // "raw-peer"
    task.PushCommand(connect_command("192.0.2.9", ntohs(peer.addr_.sin_port)));
    Step();
    // Everything but the nonce (bytes 11-12) is fixed.
    auto nonce_free = [](std::vector<uint8_t> b) {
        EXPECT_EQ(b.size(), 33u);
        if (b.size() >= 13) b[11] = b[12] = 0;
        return b;
    };
    auto got = peer.Read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(nonce_free(got[0].bytes), hex("65 07000000 1400 0100 0000 0000" + host_id));
    const uint16_t nonce = uint16_t(got[0].bytes[11] | got[0].bytes[12] << 8);
    EXPECT_TRUE(nonce >= 1000 && nonce <= 2000) << nonce;

    // 102 from the raw peer (its id 40, nonce 2500): the host answers 103.
    peer.Send(hex("66 07000000 1400 2800 0100 c409" + raw_id), host.Address());
    Step();
    got = peer.Read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(nonce_free(got[0].bytes), hex("67 07000000 1400 0100 2800 0000" + host_id));
    peer.Send(hex("68 07000000 1400 2800 0100 9411" + raw_id), host.Address());
    Step();
    udpx_conn* c = task.FindConn(1);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->State(), NAT_STATE_CONNECTED);

    // Data out, its acknowledgement in; data in, its acknowledgement out.
    ASSERT_EQ(nat_send(udpx_conn::ToHandle(c), "abc", 3, 0), 3);
    Step();
    got = peer.Read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, hex("6a 07000000 0300 2800 01000000 616263"));
    peer.Send(hex("6b 07000000 0000 0100 01000000"), host.Address());
    peer.Send(hex("6a 07000000 0200 0100 01000000 6869"), host.Address());
    Step();
    EXPECT_EQ(c->Sender().InFlight(), 0u);
    EXPECT_EQ(Record(c).data, "hi");
    got = peer.Read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, hex("6b 07000000 0000 2800 01000000"));

    // Keep-alives both ways (the 103 is still being resent meanwhile).
    auto only = [](const std::vector<datagram>& ds, uint8_t cmd) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& d : ds)
            if (d.cmd() == cmd) out.push_back(d.bytes);
        return out;
    };
    Advance(udpx_conn::kKeepAliveMs);
    const auto keeps = only(peer.Read(), wire::CMD_KEEP);
    ASSERT_EQ(keeps.size(), 1u);
    EXPECT_EQ(keeps[0], hex("6c 07000000 0000 0100 2800 0000"));
    Advance(10000);
    peer.Send(hex("6c 07000000 0000 2800 0100 0000"), host.Address());
    Step();
    Advance(10000);
    EXPECT_EQ(c->State(), NAT_STATE_CONNECTED) << "the keep-alive was not taken";

    // Close: 105 with the host's ids.
    nat_close(udpx_conn::ToHandle(c));
    Step();
    const auto closes = only(peer.Read(), wire::CMD_UDP_CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(nonce_free(closes[0]), hex("69 07000000 1400 0100 2800 0000" + host_id));
}

// ---- timers -----------------------------------------------------------------

TEST_F(task_fixture, KeepAlivesEveryThreeSecondsAndSilenceClosesWithEventNine) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    Advance(3000);
    auto got = peer.Read();
    EXPECT_EQ(count_cmd(got, wire::CMD_KEEP), 1u);
    // A keep-alive from the peer holds the link open ...
    Advance(9000);
    peer.Send(keep_packet(40, c->LocalId()), host.Address());
    Step();
    Advance(9000);
    EXPECT_EQ(c->State(), NAT_STATE_CONNECTED);
    // ... one from elsewhere does not.
    raw_peer stranger(net, "192.0.2.66");
    stranger.Send(keep_packet(40, c->LocalId()), host.Address());
    Advance(6100);
    EXPECT_EQ(c->State(), STATE_CLOSE);
    EXPECT_EQ(Record(c).events, std::vector<int>{NAT_EVENT_KEEP_TIMEOUT});
}

// ---- receiving ----------------------------------------------------------------

TEST_F(task_fixture, DataIsDeliveredInOrderOnceAndEveryCopyAcknowledged) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    const uint16_t id = c->LocalId();
    peer.Send(data_packet(id, 1, "one."), host.Address());
    peer.Send(data_packet(id, 3, "three."), host.Address());
    peer.Send(data_packet(id, 2, "two."), host.Address());
    peer.Send(data_packet(id, 2, "two."), host.Address());
    Step();
    EXPECT_EQ(Record(c).data, "one.two.three.");
    auto acks = peer.Read();
    std::vector<uint32_t> seqs;
    for (auto& d : acks) {
        if (d.cmd() == wire::CMD_UDP_DATA_SEQ) {
            EXPECT_EQ(d.parsed().receiver_id, 40);
            seqs.push_back(d.parsed().seq);
        }
    }
    EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 3, 2, 2}));
}

TEST_F(task_fixture, DataBeyondTheWindowOrFromElsewhereIsDroppedUnacknowledged) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    const uint16_t id = c->LocalId();
    raw_peer stranger(net, "192.0.2.66");
    stranger.Send(data_packet(id, 1, "forged"), host.Address());
    peer.Send(data_packet(id, 1 + recv_window::kWindow, "too far"), host.Address());
    peer.Send(data_packet(id, 0x7FFFFFF0u, "far future"), host.Address());
    peer.Send(data_packet(id, recv_window::kWindow, "last held"), host.Address());
    Step();
    EXPECT_TRUE(stranger.Read().empty());
    auto got = peer.Read();
    ASSERT_EQ(count_cmd(got, wire::CMD_UDP_DATA_SEQ), 1u);
    EXPECT_EQ(got[0].parsed().seq, recv_window::kWindow);
    EXPECT_EQ(c->Receiver().Held(), 1u);
    EXPECT_EQ(Record(c).data, "");
}

TEST_F(task_fixture, MalformedPeerPacketsAreDropped) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    const uint16_t id = c->LocalId();
    auto empty_payload = data_packet(id, 1, "x");
    wire::put16(empty_payload.data() + 5, 0);
    auto oversized = data_packet(id, 1, std::string(513, 'x'));
    auto cut = data_packet(id, 1, "abcdef");
    cut.resize(cut.size() - 2);  // announces 6 bytes, holds 4
    auto short_ctrl = control(wire::CMD_UDP_CLOSE, 40, id, 5100);
    short_ctrl.resize(20);
    std::vector<uint8_t> tiny = {wire::CMD_UDP_DATA, 7, 0, 0};
    for (const auto& p : {empty_payload, oversized, cut, short_ctrl, tiny}) peer.Send(p, host.Address());
    Step();
    EXPECT_TRUE(peer.Read().empty());
    EXPECT_EQ(Record(c).data_reports, 0);
    EXPECT_EQ(c->State(), NAT_STATE_CONNECTED);
}

TEST_F(task_fixture, SequenceNumbersRunOnAcrossTheWrap) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    const uint16_t id = c->LocalId();
    // Receiving: 0 and 1 arrive before 0xFFFFFFFF; all three are delivered
    // in order once it comes.
    c->Receiver().StartAt(0xFFFFFFFFu);
    peer.Send(data_packet(id, 0, "zero."), host.Address());
    peer.Send(data_packet(id, 1, "one."), host.Address());
    Step();
    EXPECT_EQ(Record(c).data, "");
    peer.Send(data_packet(id, 0xFFFFFFFFu, "last."), host.Address());
    peer.Send(data_packet(id, 0xFFFFFFFEu, "older repeat"), host.Address());
    Step();
    EXPECT_EQ(Record(c).data, "last.zero.one.");
    EXPECT_EQ(c->Receiver().Expected(), 2u);
    EXPECT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_DATA_SEQ), 4u);

    // Sending: the packets after 0xFFFFFFFF are numbered 0 and 1 and are
    // freed by their acknowledgements.
    c->Sender().StartAt(0xFFFFFFFFu);
    const std::string bytes(3 * wire::kMaxPayload, 's');
    ASSERT_EQ(nat_send(udpx_conn::ToHandle(c), bytes.data(), int(bytes.size()), 0), int(bytes.size()));
    Step();
    std::vector<uint32_t> seqs;
    for (auto& d : peer.Read())
        if (d.cmd() == wire::CMD_UDP_DATA) seqs.push_back(d.parsed().seq);
    EXPECT_EQ(seqs, (std::vector<uint32_t>{0xFFFFFFFFu, 0, 1}));
    for (uint32_t seq : seqs) peer.Send(ack_packet(id, seq), host.Address());
    Step();
    EXPECT_EQ(c->Sender().InFlight(), 0u);
}

// ---- sending ----------------------------------------------------------------------

TEST_F(task_fixture, SendBufferTakesWhatFitsThenWouldBlock) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    const std::string big(20000, 'q');
    nat_conn_t h = udpx_conn::ToHandle(c);
    EXPECT_EQ(nat_send(h, big.data(), int(big.size()), 0), NAT_SEND_BUFFER);
    set_last_socket_error(0);
    EXPECT_EQ(nat_send(h, big.data(), 10, 0), 0);
    EXPECT_EQ(nat_get_last_error(), NAT_WSAEWOULDBLOCK);
    EXPECT_EQ(nat_send(h, nullptr, 10, 0), -1);
    EXPECT_EQ(nat_send(h, big.data(), 0, 0), -1);
    EXPECT_EQ(nat_send(nullptr, big.data(), 1, 0), -1);
}

TEST_F(task_fixture, WindowGrowsPerFiftyPacketsDropsToOneAfterResendAndIsCapped) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    nat_conn_t h = udpx_conn::ToHandle(c);
    const std::string chunk(512, 'w');
    // Acknowledges every data packet the host sent.
    auto ack_all = [&] {
        for (auto& d : peer.Read()) {
            if (d.cmd() == wire::CMD_UDP_DATA) peer.Send(ack_packet(c->LocalId(), d.parsed().seq), host.Address());
        }
    };
    auto run_packets = [&](int packets) {
        for (int i = 0; i < packets;) {
            while (nat_send(h, chunk.data(), 512, 0) > 0) {
            }
            const auto before = c->Sender().Stats().packets;
            Step();
            ack_all();
            i += int(c->Sender().Stats().packets - before);
        }
        Step();
    };
    EXPECT_EQ(c->Sender().Window(), send_window::kInitialWindow);
    run_packets(50);
    EXPECT_EQ(c->Sender().Window(), send_window::kInitialWindow + 1);
    run_packets(100);
    EXPECT_EQ(c->Sender().Window(), send_window::kInitialWindow + 3);

    // One packet lost: resent after 500 ms, window back to 1.
    while (nat_send(h, chunk.data(), 512, 0) > 0) {
    }
    Step();
    auto sent = peer.Read();
    for (size_t i = 1; i < sent.size(); ++i)
        if (sent[i].cmd() == wire::CMD_UDP_DATA)
            peer.Send(ack_packet(c->LocalId(), sent[i].parsed().seq), host.Address());
    clock.Advance(std::chrono::milliseconds(400));
    Step();
    EXPECT_EQ(c->Sender().Stats().resends, 0u);
    clock.Advance(std::chrono::milliseconds(101));
    Step();
    EXPECT_EQ(c->Sender().Stats().resends, 1u);
    ack_all();
    run_packets(60);
    EXPECT_EQ(c->Sender().Window(), 1);

    // Never beyond what the receiver holds.
    for (int i = 0; i < 400; ++i) run_packets(50);
    EXPECT_EQ(c->Sender().Window(), int(recv_window::kWindow));
}

// ---- room reports ---------------------------------------------------------------

// However many acknowledgements a pass brings a link, its room is reported
// once; a pass of repeats only, or of sequence numbers never sent, reports
// too, and a pass without any does not.
TEST_F(task_fixture, AcknowledgementsReportRoomOncePerPassAndLink) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    const std::string three(3 * wire::kMaxPayload, 'r');
    ASSERT_EQ(nat_send(udpx_conn::ToHandle(c), three.data(), int(three.size()), 0), int(three.size()));
    Step();
    ASSERT_EQ(count_cmd(peer.Read(), wire::CMD_UDP_DATA), 3u);
    const struct {
        std::vector<uint32_t> acks;
        int reports;  // in total after the pass
    } passes[] = {
        {{1, 2, 3, 1}, 1},
        {{}, 1},
        {{2, 2}, 2},
        {{9}, 3},
    };
    for (const auto& pass : passes) {
        for (uint32_t seq : pass.acks) peer.Send(ack_packet(c->LocalId(), seq), host.Address());
        Step();
        EXPECT_EQ(Record(c).sent_reports, pass.reports) << pass.acks.size() << " acknowledgements";
    }
    EXPECT_EQ(c->Sender().InFlight(), 0u);
}

// A writer that writes only when told of room (as the engine's upload does)
// streams to the end, and once the window is larger than the send buffer a
// pass moves more than what one report and the pass's own pump could: the
// room is reported again while the writer keeps the buffer full.
TEST_F(task_fixture, RoomReportsKeepAWriterThatWaitsForRoomStreaming) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    nat_conn_t h = udpx_conn::ToHandle(c);
    std::string stream(4u << 20, '\0');
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = char(i * 131 + (i >> 12));
    size_t written = 0;
    auto write = [&] {
        while (written < stream.size()) {
            const int n = nat_send(h, stream.data() + written,
                                   int(std::min<size_t>(stream.size() - written, send_window::kBufferSize)), 0);
            if (n <= 0) return;
            written += size_t(n);
        }
    };
    rec.on_sent = [&](nat_conn_t) { write(); };
    write();
    std::string got;
    uint64_t most_in_a_pass = 0;
    for (int pass = 0; pass < 20000 && got.size() < stream.size(); ++pass) {
        const uint64_t before = c->Sender().Stats().packets;
        Step();
        most_in_a_pass = std::max(most_in_a_pass, c->Sender().Stats().packets - before);
        for (auto& d : peer.Read()) {
            if (d.cmd() != wire::CMD_UDP_DATA) continue;
            got.append(reinterpret_cast<const char*>(d.bytes.data()) + wire::kHeadLen, d.bytes.size() - wire::kHeadLen);
            peer.Send(ack_packet(c->LocalId(), d.parsed().seq), host.Address());
        }
    }
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream);
    const uint64_t per_buffer = send_window::kBufferSize / wire::kMaxPayload;
    EXPECT_GT(c->Sender().Window(), int(2 * per_buffer));
    EXPECT_GT(most_in_a_pass, 2 * per_buffer);
}

// A link closed in the pass that acknowledged it hears of no room (by its
// peer's close in the same batch, or by another link's report); the other
// links of the pass are still reported, and acknowledgements after a close
// free packets without a report.
TEST_F(task_fixture, RoomReportsSkipLinksClosedInThePassAndReachTheOthers) {
    enum closer { kPeerInBatch, kOtherReport, kLocalBefore };
    const struct {
        const char* name;
        closer how;
    } cases[] = {
        {"the peer's close follows its acknowledgement", kPeerInBatch},
        {"the other link's report closes it", kOtherReport},
        {"closed here before the acknowledgement", kLocalBefore},
    };
    uint16_t raw_id = 40;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        raw_peer other_peer(net, "192.0.2.10");
        udpx_conn* kept = AcceptFromRaw(other_peer, raw_id++);
        udpx_conn* closed = AcceptFromRaw(peer, raw_id++);
        ASSERT_TRUE(kept && closed);
        for (udpx_conn* c : {kept, closed}) ASSERT_EQ(nat_send(udpx_conn::ToHandle(c), "x", 1, 0), 1);
        Step();
        peer.Read();
        other_peer.Read();
        rec.on_sent = [&](nat_conn_t conn) {
            if (k.how == kOtherReport && conn == udpx_conn::ToHandle(kept)) nat_close(udpx_conn::ToHandle(closed));
        };
        if (k.how == kLocalBefore) nat_close(udpx_conn::ToHandle(closed));
        // The kept link's acknowledgement comes first, so its report runs
        // before the other's would.
        other_peer.Send(ack_packet(kept->LocalId(), 1), host.Address());
        peer.Send(ack_packet(closed->LocalId(), 1), host.Address());
        if (k.how == kPeerInBatch)
            peer.Send(control(wire::CMD_UDP_CLOSE, closed->RemoteId(), closed->LocalId(), 5300), host.Address());
        Step();
        EXPECT_EQ(Record(kept).sent_reports, 1);
        EXPECT_EQ(Record(closed).sent_reports, 0);
        EXPECT_EQ(closed->State(), STATE_CLOSE);
        EXPECT_EQ(closed->Sender().InFlight(), 0u);
        EXPECT_EQ(Record(closed).events,
                  std::vector<int>{k.how == kPeerInBatch ? NAT_EVENT_REMOTE_CLOSE : NAT_EVENT_CLOSE});
        rec.on_sent = nullptr;
    }
}

TEST_F(task_fixture, CallbacksMaySendAndCloseOnTheirOwnConnection) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    nat_conn_t h = udpx_conn::ToHandle(c);
    int refills = 0;
    rec.on_sent = [&](nat_conn_t conn) {
        if (refills++ < 3) {
            EXPECT_EQ(nat_send(conn, "more", 4, 0), 4);
        }
    };
    rec.on_data = [&](nat_conn_t conn, const char*, int) { nat_close(conn); };
    ASSERT_EQ(nat_send(h, "abc", 3, 0), 3);
    for (int round = 0; round < 4; ++round) {
        Step();
        for (auto& d : peer.Read())
            if (d.cmd() == wire::CMD_UDP_DATA) peer.Send(ack_packet(c->LocalId(), d.parsed().seq), host.Address());
    }
    Step();
    EXPECT_EQ(c->Sender().Stats().packets, 4u) << "abc and three refills from the sent callback";
    peer.Send(data_packet(c->LocalId(), 1, "bye"), host.Address());
    Step();
    EXPECT_EQ(c->State(), STATE_CLOSE);
    EXPECT_EQ(Record(c).events, std::vector<int>{NAT_EVENT_CLOSE});
}

// Packets go out of the pass's batch without a copy. One the peer
// acknowledges in the very batch that follows its queuing (a peer that
// guesses sequence numbers) goes back to the pool and may carry the next
// packet at once; what went out for it must be its own bytes all the same.
TEST_F(task_fixture, APacketFreedInThePassThatQueuedItLeavesIntact) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    nat_conn_t h = udpx_conn::ToHandle(c);
    const std::string first(wire::kMaxPayload, 'A');
    // Two more packets, so the freed record is taken again whatever the
    // order the pool hands records out in.
    const std::string more = std::string(wire::kMaxPayload, 'B') + std::string(wire::kMaxPayload, 'C');
    ASSERT_EQ(nat_send(h, first.data(), int(first.size()), 0), int(first.size()));
    peer.Send(ack_packet(c->LocalId(), 1), host.Address());
    bool wrote = false;
    rec.on_sent = [&](nat_conn_t conn) {
        if (!std::exchange(wrote, true)) {
            EXPECT_EQ(nat_send(conn, more.data(), int(more.size()), 0), 1024);
        }
    };
    Step();
    std::vector<std::pair<uint32_t, std::string>> data;
    for (auto& d : peer.Read())
        if (d.cmd() == wire::CMD_UDP_DATA)
            data.emplace_back(d.parsed().seq, std::string(d.bytes.begin() + wire::kHeadLen, d.bytes.end()));
    ASSERT_TRUE(wrote);
    const std::vector<std::pair<uint32_t, std::string>> want = {
        {1, first}, {2, more.substr(0, wire::kMaxPayload)}, {3, more.substr(wire::kMaxPayload)}};
    EXPECT_TRUE(data == want);
}

// ---- closing ------------------------------------------------------------------------

TEST_F(task_fixture, CloseReportsOnceSendsCloseAndRemoteCloseAfterIsSilent) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    nat_conn_t h = udpx_conn::ToHandle(c);
    EXPECT_EQ(nat_close(h), 0);
    EXPECT_EQ(nat_close(h), 0);
    EXPECT_EQ(Record(c).events, std::vector<int>{NAT_EVENT_CLOSE});
    EXPECT_EQ(nat_get_state(h), STATE_CLOSE);
    EXPECT_EQ(nat_send(h, "x", 1, 0), -1);
    Step();
    auto got = peer.Read();
    ASSERT_EQ(count_cmd(got, wire::CMD_UDP_CLOSE), 1u);
    EXPECT_GE(got[0].parsed().nonce, 5000);
    peer.Send(control(wire::CMD_UDP_CLOSE, 40, c->LocalId(), 5200), host.Address());
    Step();
    EXPECT_EQ(Record(c).events, std::vector<int>{NAT_EVENT_CLOSE});
}

TEST_F(task_fixture, RemoteCloseReportsEventSeven) {
    udpx_conn* c = AcceptFromRaw(peer, 40);
    ASSERT_NE(c, nullptr);
    peer.Send(control(wire::CMD_UDP_CLOSE, 40, c->LocalId(), 5200), host.Address());
    Step();
    EXPECT_EQ(c->State(), STATE_CLOSE);
    EXPECT_EQ(Record(c).events, std::vector<int>{NAT_EVENT_REMOTE_CLOSE});
}

TEST_F(task_fixture, CloseFromAnotherThreadWhileTheTaskThreadResends) {
    // nat_close replaces the pending control packet that the task thread's
    // resend pass reads; the sanitizers see any overlap.
    ASSERT_TRUE(task.Start());
    for (int round = 0; round < 50; ++round) task.PushCommand(connect_command("192.0.2.9", ntohs(peer.addr_.sin_port)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (task.ConnCount() < 50 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(task.ConnCount(), 50u) << "connections were not created";
    std::thread mover([&] {
        for (int i = 0; i < 200; ++i) {
            clock.Advance(std::chrono::milliseconds(1000));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (uint16_t id = 1; id <= 50; ++id) {
        // The handle is as a callback would have given it; the state is
        // connecting, which close accepts too.
        udpx_conn* c = nullptr;
        task.Stop();  // take the table only while the thread is parked
        c = task.FindConn(id);
        EXPECT_TRUE(task.Start());  // no early return: the mover thread is joined below
        if (c) nat_close(udpx_conn::ToHandle(c));
    }
    mover.join();
    task.Stop();
}

// ---- connection ids ---------------------------------------------------------------

TEST_F(task_fixture, ConnectionIdsRestartAboveLimitAndSkipRecentlyDeleted) {
    for (uint16_t raw = 40; raw < 43; ++raw) {
        raw_peer p(net, "192.0.2.9");
        ASSERT_NE(AcceptFromRaw(p, raw), nullptr);
    }
    EXPECT_NE(task.FindConn(3), nullptr);
    for (uint16_t gone : {2, 3}) {
        auto del = std::make_unique<task_command>();
        del->kind = task_command::kDelete;
        del->conn_id = gone;
        task.PushCommand(std::move(del));
    }
    Step();
    EXPECT_EQ(task.ConnCount(), 1u);
    const uint32_t same = peer.addr_.sin_addr.s_addr, other = raw_peer(net, "192.0.2.10").addr_.sin_addr.s_addr;
    uint16_t id = 0;
    while (id < 65531) id = task.NewConnId(same);
    // Above 65530 the count restarts after the largest id in use (1): 3
    // would be next, but it was deleted moments ago and late packets of
    // its link may still be on their way from its host ...
    EXPECT_EQ(task.NewConnId(same), 4);
    // ... which no other host's link would take.
    for (id = 0; id < 65531;) id = task.NewConnId(same);
    EXPECT_EQ(task.NewConnId(other), 3);
    clock.Advance(std::chrono::milliseconds(task_mgr::kIdQuarantineMs + 1));
    for (id = 0; id < 65531;) id = task.NewConnId(same);
    EXPECT_EQ(task.NewConnId(same), 3);
}

TEST_F(task_fixture, ConnectionIdAfterRestartWithEmptyTableIsTwo) {
    uint16_t id = 0;
    while (id < 65531) id = task.NewConnId(peer.addr_.sin_addr.s_addr);
    EXPECT_EQ(task.NewConnId(peer.addr_.sin_addr.s_addr), 2);
}

// Hosts that finish the handshake, send a little and are dropped (as the
// engine drops handshakes that never complete), re-opening each link as
// soon as it goes: far more links than there are ids, all within the time
// an id is held back; spread over many hosts, or all from one. A genuine
// peer still gets a link, the churning hosts are still answered (so the
// engine still has links to drop), and what is held back stays bounded.
TEST_F(task_fixture, LinksDroppedFasterThanIdsComeBackLeaveIdsForEveryPeer) {
    for (const int host_count : {64, 1}) {
        SCOPED_TRACE(host_count);
        std::vector<std::unique_ptr<raw_peer>> hosts;
        for (int i = 0; i < host_count; ++i)
            hosts.push_back(std::make_unique<raw_peer>(net, ("198.51.100." + std::to_string(1 + i)).c_str()));
        constexpr size_t kLinks = 70000;  // more than 65535 ids
        constexpr size_t kBatch = 16;     // links per host at once (its half-open bound)
        uint16_t sender = 0;
        size_t opened = 0;
        while (opened < kLinks) {
            for (auto& h : hosts)
                for (size_t k = 0; k < kBatch; ++k) {
                    ++sender;
                    h->Send(control(wire::CMD_UDP_ACK, sender, 0, uint16_t(1000 + sender % 1000)), host.Address());
                }
            Step();
            std::vector<uint16_t> ids;
            for (auto& h : hosts)
                for (const auto& d : h->Read()) {
                    if (d.cmd() != wire::CMD_UDP_ACK_RES) continue;
                    const auto res = d.parsed();
                    h->Send(control(wire::CMD_UDP_ACK_ACCEPT, res.receiver_id, res.sender_id, 3500), host.Address());
                    h->Send(data_packet(res.sender_id, host.FirstSequence(),
                                        "\x13"
                                        "BitTorrent"),
                            host.Address());
                    ids.push_back(res.sender_id);
                }
            Step();
            ASSERT_FALSE(ids.empty()) << "no link answered after " << opened;
            for (uint16_t id : ids) {
                if (udpx_conn* c = task.FindConn(id)) c->Close();
                auto del = std::make_unique<task_command>();
                del->kind = task_command::kDelete;
                del->conn_id = id;
                task.PushCommand(std::move(del));
            }
            opened += ids.size();
            clock.Advance(std::chrono::milliseconds(1));
            Step();
            for (auto& h : hosts) h->Read();
        }
        EXPECT_LE(task.QuarantinedCount(), task_mgr::kQuarantineLimit);
        for (auto& h : hosts) EXPECT_LE(task.QuarantinedFor(h->addr_.sin_addr.s_addr), task_mgr::kQuarantinePerHost);

        raw_peer genuine(net, "203.0.113.5");
        udpx_conn* c = AcceptFromRaw(genuine, uint16_t(77 + host_count));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->State(), NAT_STATE_CONNECTED);
        c = AcceptFromRaw(*hosts.front(), ++sender);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->State(), NAT_STATE_CONNECTED);
    }
}

// ---- send errors -------------------------------------------------------------------

// A socket whose every send fails as on an unreachable network.
class failing_socket final : public datagram_socket {
public:
    int Bind(uint32_t, uint16_t) override { return 0; }
    uint16_t LocalPort() const override { return 4000; }
    int SendTo(const void*, int, const sockaddr_in&) override {
        set_last_socket_error(kWsaENetUnreach);
        return -1;
    }
    int RecvFrom(void*, int, sockaddr_in*, int) override { return 0; }
    void Shutdown() override {}
    int Handle() const override { return 42; }
};

TEST(SendErrors, AreLoggedWithTheSocketCodeTextAndPeer) {
    kavo_test::sandbox dir{"sendto"};
    kavo::manual_clock clock;
    fake_host host{clock, std::make_unique<failing_socket>(), "192.0.2.1", "host-peer"};
    mini_log log(dir.wide("fenwrit.log"), true);
    host.log = &log;
    task_mgr task{host, kTask};
    task.PushCommand(connect_command("198.51.100.7", 6881));
    task.RunPass(true);
    const std::string text = kavo_test::read_file(dir / "fenwrit.log");
    EXPECT_NE(text.find("sendto error, socket:42, code:10051, text:Network is unreachable, IP:198.51.100.7:6881<<"),
              std::string::npos)
        << text;
}

}  // namespace
