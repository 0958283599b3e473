// Peer connections end to end on the fake transport: handshakes both ways,
// the take-over of incoming connections, the connection manager's checks,
// keep-alives, protocol breakers, and whole transfers between tasks.
#include <gtest/gtest.h>

#include "engine/peer/context_thread.h"
#include "support/peer_task.h"
#include "support/raw_peer.h"
#include "support/swarm_content.h"

using namespace peer_test;

namespace {

std::string files_of(peer_task& t, const content& c) {
    std::string all;
    for (const auto& f : c.files) all += kavo_test::read_file(t.data.path_of(f.path));
    return all;
}

bool run_until(fake_network& net, const std::vector<peer_task*>& tasks, const std::function<bool()>& done,
               int max_seconds) {
    settle(net, tasks);
    for (int i = 0; i < max_seconds && !done(); ++i) seconds(net, tasks, 1);
    return done();
}

// The engine context on 10.0.0.2:7000, parking every link that dials it
// until its handshake names `task`, which is registered with it.
struct parking_context {
    parking_context(fake_network& net, peer_task& task) : task(task), t(net, "10.0.0.2", 7000) {
        hex = task.data.torrent.GetHexInfoHash();
        ctx.RegisterTask(hex, &task);
        t.on_accept = [this](nat_handle nh) { ctx.AddIncomingSocket(accept_reader(&ctx, nullptr, t, nh)); };
    }
    ~parking_context() { ctx.OnTaskExit(hex, &task); }

    peer_task& task;
    fake_transport t;  // outlives the context, whose parked links use it
    context_thread ctx;
    std::wstring hex;
};

TEST(PeerConnection, LeecherGetsEveryByteFromSeeder) {
    content c;
    fake_network net;
    peer_task seed(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
    peer_task leech(net, c.torrent, c.bytes, c.files, 'L', {.ip = "10.0.0.2"});
    ASSERT_TRUE(seed.Complete());
    leech.Dial(seed);
    ASSERT_TRUE(run_until(
        net, {&seed, &leech}, [&] { return leech.Complete(); }, 60))
        << "leecher never completed\n"
        << leech.Log().substr(0, 3000) << "\n---\n"
        << seed.Log().substr(0, 3000);
    EXPECT_EQ(files_of(leech, c), c.bytes);
    EXPECT_EQ(leech.data.root.finished_calls, 1);
    // A seed and a finished leecher have nothing for each other: the end
    // game closes connections to peers that have everything.
    seconds(net, {&seed, &leech}, 2);
    EXPECT_EQ(leech.cm.ConnectionCount(), 0u);
    EXPECT_EQ(leech.em.LastClose(L"10.0.0.1", 7000), peer_close_errc::nothing_to_trade);
}

TEST(PeerConnection, SwarmOfLeechersCompletesThroughEachOther) {
    content c(24 * 32768 + 123);
    fake_network net;
    peer_task seed(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true, .max_uploads = 2});
    std::vector<std::unique_ptr<peer_task>> l;
    for (int i = 0; i < 3; ++i)
        l.push_back(std::make_unique<peer_task>(
            net, c.torrent, c.bytes, c.files, static_cast<char>('a' + i),
            task_options{.ip = "10.0.0." + std::to_string(10 + i), .max_uploads = 2, .seed_random = 10u + i}));
    for (auto& t : l) t->Dial(seed);
    l[1]->Dial(*l[0]);
    l[2]->Dial(*l[0]);
    l[2]->Dial(*l[1]);
    ASSERT_TRUE(run_until(
        net, {&seed, l[0].get(), l[1].get(), l[2].get()},
        [&] { return l[0]->Complete() && l[1]->Complete() && l[2]->Complete(); }, 300))
        << "swarm did not complete";
    for (auto& t : l) EXPECT_EQ(files_of(*t, c), c.bytes);
    // Leechers served each other: the seed did not upload everything thrice.
    const int64_t from_seed = seed.up.GetTotal();
    EXPECT_LT(from_seed, 3 * static_cast<int64_t>(c.bytes.size()));
}

TEST(PeerConnection, ConnectionToOurselvesIsRefused) {
    content c;
    fake_network net;
    peer_task t(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
    // As a tracker lists us: our own address without id. With the address
    // known as ours, no dial at all.
    t.em.start_connection(L"10.0.0.1", t.transport.Port(), {}, true);
    EXPECT_EQ(t.transport.connects, 0);
    EXPECT_EQ(t.em.LastClose(L"10.0.0.1", t.transport.Port()), peer_close_errc::self_address);
    // Reached through an address not known as ours: refused by peer id.
    t.em.SetLocalAddresses({});
    t.em.start_connection(L"10.0.0.1", t.transport.Port(), {}, true);
    EXPECT_EQ(t.transport.connects, 1);
    seconds(net, {&t}, 2);
    EXPECT_EQ(t.cm.ConnectionCount(), 0u);
    EXPECT_EQ(t.em.ConnectedCount(), 0u);
    EXPECT_EQ(t.em.CloseCount(peer_close_errc::connected_to_self), 1);
    // Our id from a tracker: not dialled.
    t.em.start_connection(L"10.9.9.9", 7000, t.id, true);
    EXPECT_EQ(t.transport.connects, 1);
    EXPECT_EQ(t.em.LastClose(L"10.9.9.9", 7000), peer_close_errc::connected_to_self);
}

TEST(PeerConnection, CompactPeersAreToldApartByAddress) {
    content c;
    fake_network net;
    peer_task t(net, c.torrent, c.bytes, c.files, 'L', {.ip = "10.0.0.1"});
    // None of them answers yet: each stays waiting for its handshake.
    net.SetUnreachable("10.0.0.7", 7000);
    t.em.start_connection(L"10.0.0.5", 7000, {}, true);
    t.em.start_connection(L"10.0.0.6", 7000, {}, true);
    t.em.start_connection(L"10.0.0.6", 7001, {}, true);
    t.em.start_connection(L"10.0.0.6", 7000, {}, true);  // the same peer again
    EXPECT_EQ(t.transport.connects, 3);
    EXPECT_EQ(t.em.ConnectingCount(), 3u);
    // A known id is compared with the ids of the remote handshakes read so
    // far: while the first connection waits for its handshake, a second one
    // is dialled.
    t.em.start_connection(L"10.0.0.8", 7000, make_id('X'), true);
    t.em.start_connection(L"10.0.0.9", 7000, make_id('X'), true);
    EXPECT_EQ(t.transport.connects, 5);
    // An invalid address is refused.
    t.em.start_connection(L"10.0.0.256", 7000, {}, true);
    EXPECT_EQ(t.transport.connects, 5);
    EXPECT_EQ(t.em.LastClose(L"10.0.0.256", 7000), peer_close_errc::invalid_address);
    // Failed connects land in the closed list and are swept.
    seconds(net, {&t}, 2);
    EXPECT_EQ(t.em.ConnectingCount(), 0u);
    EXPECT_EQ(t.em.ClosedCount(), 0u);
    EXPECT_EQ(t.em.LastClose(L"10.0.0.5", 7000), peer_close_errc::connect_failed);
}

TEST(PeerConnection, PeerLimitRefusesDialsAndIncoming) {
    content c;
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true, .max_peers = 1});
    peer_task a(net, c.torrent, c.bytes, c.files, 'a', {.ip = "10.0.0.2"});
    peer_task b(net, c.torrent, c.bytes, c.files, 'b', {.ip = "10.0.0.3"});
    a.Dial(s);
    settle(net, {&s, &a, &b});
    ASSERT_EQ(s.cm.ConnectionCount(), 1u);
    b.Dial(s);
    settle(net, {&s, &a, &b});
    EXPECT_EQ(s.cm.ConnectionCount(), 1u);
    EXPECT_EQ(s.em.CloseCount(peer_close_errc::too_many_connections), 1);
    s.em.start_connection(L"10.0.0.3", 7000, b.id, true);
    EXPECT_EQ(s.em.CloseCount(peer_close_errc::too_many_connections), 2);
    EXPECT_EQ(s.em.LastClose(L"10.0.0.3", 7000), peer_close_errc::too_many_connections);
}

// A peer struck out for bad data is refused when it dials in, too: the
// handshake is read, then the connection goes before any message.
TEST(PeerConnection, ABannedPeerDiallingInIsRefused) {
    content c;
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
    raw_peer r(net, "10.0.0.9", 7000);
    peer_key key{};
    ASSERT_EQ(inet_pton(AF_INET, "10.0.0.9", &key.ip), 1);
    key.port = 7000;
    for (int i = 0; i < piece_blame::kMaxStrikes; ++i) s.dm.m_Blame.Strike(key);
    ASSERT_TRUE(s.dm.Banned(key));
    ASSERT_TRUE(r.Dial("10.0.0.1", 7000));
    settle(net, {&s});
    r.SendHandshake(s.InfoHash(), make_id('r'));
    settle(net, {&s});
    EXPECT_EQ(r.closed_event, kNatEventRemoteClose);
    EXPECT_EQ(s.cm.ConnectionCount(), 0u);
    EXPECT_EQ(s.em.LastClose(L"10.0.0.9", 7000), peer_close_errc::banned);
}

// Reasons are kept for the last few addresses only, so a flood of peers
// cannot grow the record; the counts go on.
TEST(PeerConnection, CloseReasonsAreKeptForTheLastAddressesOnly) {
    content c;
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
    const int n = static_cast<int>(CEncrypterMgr::kCloseMemory) + 1;
    for (int i = 0; i < n; ++i)
        s.em.NoteClose(htonl(0x0a000100u + static_cast<uint32_t>(i)), 7000, peer_close_errc::banned);
    EXPECT_EQ(s.em.LastClose(L"10.0.1.0", 7000), kavo::error{});
    EXPECT_EQ(s.em.LastClose(L"10.0.1.1", 7000), peer_close_errc::banned);
    EXPECT_EQ(s.em.LastClose(L"10.0.1.1", 7001), kavo::error{});
    EXPECT_EQ(s.em.CloseCount(peer_close_errc::banned), n);
}

TEST(PeerConnection, UnknownInfoHashIsRefused) {
    content c;
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
    raw_peer r(net, "10.0.0.9", 7000);
    ASSERT_TRUE(r.Dial("10.0.0.1", 7000));
    settle(net, {&s});
    ASSERT_TRUE(r.connected);
    std::array<uint8_t, 20> other{};
    other.fill(0x42);
    r.SendHandshake(other, make_id('r'));
    settle(net, {&s});
    EXPECT_EQ(s.unknown_tasks, 1);
    EXPECT_EQ(r.closed_event, kNatEventRemoteClose);
    EXPECT_EQ(s.cm.ConnectionCount(), 0u);
}

// A peer this side dialled answers with a handshake that is not for this
// task, or is ours: the connection closes before any message is read.
TEST(PeerConnection, ABadRemoteHandshakeClosesADialledConnection) {
    content c;
    struct row {
        const char* name;
        std::function<std::string(const std::string& handshake)> bend;
        peer_close_errc why;
    };
    using e = peer_close_errc;
    const std::vector<row> rows = {
        {"name length 18", [](std::string h) { return h.replace(0, 1, 1, '\x12'); }, e::bad_name_length},
        {"name length 255", [](std::string h) { return h.replace(0, 1, 1, '\xff'); }, e::bad_name_length},
        {"another name", [](std::string h) { return h.replace(1, 1, 1, 'b'); }, e::bad_name},
        {"another info hash",
         [](std::string h) {
             h[47] = static_cast<char>(h[47] ^ 1);
             return h;
         },
         e::bad_info_hash},
        {"our own peer id", [](std::string h) { return h; }, e::connected_to_self},
    };
    for (const auto& row : rows) {
        fake_network net;
        peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
        raw_peer r(net, "10.0.0.9", 7000);
        s.em.start_connection(L"10.0.0.9", 7000, {}, true);
        settle(net, {&s});
        const auto h =
            build_handshake(s.InfoHash().data(), (row.why == e::connected_to_self ? s.id : make_id('r')).data());
        r.SendBytes(row.bend(std::string(reinterpret_cast<const char*>(h.data()), h.size())) + raw_peer::U32(1) +
                    "\x02");
        settle(net, {&s});
        EXPECT_EQ(r.closed_event, kNatEventRemoteClose) << row.name;
        EXPECT_EQ(s.em.LastClose(L"10.0.0.9", 7000), row.why) << row.name;
        seconds(net, {&s}, 1);
        EXPECT_EQ(s.cm.ConnectionCount(), 0u) << row.name;
        EXPECT_EQ(s.em.ConnectedCount(), 0u) << row.name;
    }
}

TEST(PeerConnection, BytesBehindTheHandshakeReachTheTask) {
    content c;
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'L', {.ip = "10.0.0.1"});
    raw_peer r(net, "10.0.0.9", 7000);
    ASSERT_TRUE(r.Dial("10.0.0.1", 7000));
    settle(net, {&s});
    // Handshake and bitfield in one delivery.
    const auto h = build_handshake(s.InfoHash().data(), make_id('r').data());
    std::string bytes(reinterpret_cast<const char*>(h.data()), h.size());
    std::vector<bool> all(static_cast<size_t>(c.pieces()), true);
    const auto bits = Booleans_To_Bitfield(all);
    std::string body = "\x05" + std::string(bits.begin(), bits.end());
    std::string frame = raw_peer::U32(static_cast<uint32_t>(body.size())) + body;
    r.SendBytes(bytes + frame);
    settle(net, {&s});
    ASSERT_EQ(s.cm.ConnectionCount(), 1u);
    EXPECT_EQ(s.Record(0)->m_pDownload->m_lHave, c.pieces());
    // It answered with its own handshake and declared interest.
    ASSERT_GE(r.received.size(), 68u);
    EXPECT_EQ(r.received.substr(48, 20), std::string(reinterpret_cast<const char*>(s.id.data()), 20));
    EXPECT_EQ(r.OfId(kMsgInterested).size(), 1u);
}

TEST(PeerConnection, KeepAlivesAtMostOncePerInterval) {
    content c;
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'L', {.ip = "10.0.0.1"});
    raw_peer r(net, "10.0.0.9", 7000);
    ASSERT_TRUE(r.Dial("10.0.0.1", 7000));
    settle(net, {&s});
    r.SendHandshake(s.InfoHash(), make_id('r'));
    settle(net, {&s});
    const auto keepalives = [&] {
        int n = 0;
        for (auto& m : r.Messages()) n += m.empty();
        return n;
    };
    seconds(net, {&s}, 119);
    EXPECT_EQ(keepalives(), 0);
    seconds(net, {&s}, 1);
    EXPECT_EQ(keepalives(), 1);
    seconds(net, {&s}, 119);
    EXPECT_EQ(keepalives(), 1);
    seconds(net, {&s}, 1);
    EXPECT_EQ(keepalives(), 2);
}

TEST(PeerConnection, ProtocolBreakersAreDisconnected) {
    content c;  // 10 pieces
    struct row {
        std::string name;
        std::vector<std::string> bodies;
        peer_close_errc why;
    };
    using e = peer_close_errc;
    const std::vector<row> rows = {
        {"have past the end", {"\x04" + raw_peer::U32(10)}, e::have_out_of_range},
        {"negative have", {"\x04" + raw_peer::U32(0x80000000u)}, e::have_out_of_range},
        {"have of 3 bytes", {std::string("\x04\0\0\0", 4)}, e::bad_have_length},
        {"bitfield after have", {"\x04" + raw_peer::U32(1), std::string("\x05\xff\xc0", 3)}, e::bitfield_not_first},
        {"short bitfield", {std::string("\x05\xff", 2)}, e::bad_bitfield},
        {"bitfield with spare bits set", {std::string("\x05\xff\xe0", 3)}, e::bad_bitfield},
        {"request of 2^31 bytes", {"\x02", raw_peer::Request(6, 1, 0, INT32_MIN)}, e::bad_request_length},
        {"request past the last piece", {"\x02", raw_peer::Request(6, 10, 0, 100)}, e::request_out_of_range},
        {"choke with a byte", {std::string("\x00\x00", 2)}, e::bad_message_length},
        {"piece without block", {"\x07" + raw_peer::U32(1) + raw_peer::U32(0)}, e::bad_piece_length},
        {"cancel past the last piece", {raw_peer::Request(8, 10, 0, 100)}, e::cancel_out_of_range},
        {"request without interest", {raw_peer::Request(6, 1, 0, 100)}, e::request_not_interested},
        {"request too long", {"\x02", raw_peer::Request(6, 1, 0, 131073)}, e::request_too_long},
        {"unknown id", {"\x09"}, e::unknown_message},
    };
    for (const auto& row : rows) {
        fake_network net;
        peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
        raw_peer r(net, "10.0.0.9", 7000);
        ASSERT_TRUE(r.Dial("10.0.0.1", 7000));
        settle(net, {&s});
        r.SendHandshake(s.InfoHash(), make_id('r'));
        settle(net, {&s});
        ASSERT_EQ(s.cm.ConnectionCount(), 1u) << row.name;
        for (const auto& b : row.bodies) r.SendMessage(b);
        settle(net, {&s});
        EXPECT_EQ(r.closed_event, kNatEventRemoteClose) << row.name;
        seconds(net, {&s}, 1);
        EXPECT_EQ(s.cm.ConnectionCount(), 0u) << row.name;
        EXPECT_EQ(s.em.LastClose(L"10.0.0.9", 7000), row.why) << row.name;
    }
}

TEST(PeerConnection, AMessageLongerThanTheLimitCloses) {
    content c;
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true, .max_msg_length = 1000});
    raw_peer r(net, "10.0.0.9", 7000);
    ASSERT_TRUE(r.Dial("10.0.0.1", 7000));
    settle(net, {&s});
    r.SendHandshake(s.InfoHash(), make_id('r'));
    r.SendBytes(raw_peer::U32(1001));
    settle(net, {&s});
    EXPECT_EQ(r.closed_event, kNatEventRemoteClose);
    EXPECT_EQ(s.em.LastClose(L"10.0.0.9", 7000), peer_close_errc::message_too_long);
}

TEST(PeerConnection, PartlyReceivedMessagesAreBoundedPerMessageAndPerTask) {
    content c;
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
    s.em.SetReceiveBudget(250000);
    std::vector<std::unique_ptr<raw_peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<raw_peer>(net, "10.0.0." + std::to_string(10 + i), 7000));
        ASSERT_TRUE(peers.back()->Dial("10.0.0.1", 7000));
        settle(net, {&s});
        peers.back()->SendHandshake(s.InfoHash(), make_id(static_cast<char>('a' + i)));
        settle(net, {&s});
    }
    ASSERT_EQ(s.cm.ConnectionCount(), 4u);
    // An 8 MiB piece cannot be: closed as soon as the id is read.
    peers[0]->SendBytes(raw_peer::U32(8u << 20) + "\x07" + std::string(200000, 'x'));
    // A piece of the longest block, all but its last byte: held, within the
    // task's budget once, not twice.
    for (size_t i : {1u, 2u})
        peers[i]->SendBytes(raw_peer::U32(9 + kMaxBlockLength) + "\x07" + std::string(130000, 'x'));
    settle(net, {&s});
    EXPECT_EQ(peers[0]->closed_event, kNatEventRemoteClose);
    EXPECT_EQ(s.em.LastClose(L"10.0.0.10", 7000), peer_close_errc::message_too_long);
    EXPECT_EQ(peers[1]->closed_event, 0);
    EXPECT_EQ(peers[2]->closed_event, kNatEventRemoteClose);
    EXPECT_EQ(s.em.LastClose(L"10.0.0.12", 7000), peer_close_errc::receive_budget_full);
    EXPECT_LE(s.em.ReceiveCharged(), 250000);
    // Small messages still pass, and a closed connection gives its share back.
    peers[3]->SendMessage("\x02");
    settle(net, {&s});
    EXPECT_EQ(peers[3]->closed_event, 0);
    seconds(net, {&s}, 1);
    EXPECT_EQ(s.cm.ConnectionCount(), 2u);
    peers[1]->SendBytes(std::string(1080, 'x'));
    settle(net, {&s});
    EXPECT_EQ(s.em.ReceiveCharged(), 0);
}

TEST(PeerConnection, AHandshakeThatNeverEndsIsLetGo) {
    content c;
    fake_network net;
    // A peer we dialled sends 48 of the 68 bytes and nothing more.
    peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1"});
    raw_peer r(net, "10.0.0.9", 7000);
    s.em.start_connection(L"10.0.0.9", 7000, {}, true);
    settle(net, {&s});
    const auto h = build_handshake(s.InfoHash().data(), make_id('r').data());
    r.SendBytes(std::string(reinterpret_cast<const char*>(h.data()), 48));
    seconds(net, {&s}, 30);
    EXPECT_EQ(r.closed_event, 0);
    seconds(net, {&s}, 2);
    EXPECT_EQ(r.closed_event, kNatEventRemoteClose);
    EXPECT_EQ(s.em.LastClose(L"10.0.0.9", 7000), peer_close_errc::handshake_timeout);
    EXPECT_EQ(s.em.ConnectedCount(), 0u);

    // Peers that dial the engine park with the context until their
    // handshake names a task: at most 16 from one address, none for ever.
    // A task of the hash is registered (never reached: no handshake ends).
    parking_context parking(net, s);
    context_thread& ctx = parking.ctx;
    std::vector<std::unique_ptr<raw_peer>> many;
    for (int i = 0; i < 20; ++i) {
        many.push_back(
            std::make_unique<raw_peer>(net, i < 18 ? "10.0.0.7" : "10.0.0.8", static_cast<uint16_t>(8000 + i)));
        ASSERT_TRUE(many.back()->Dial("10.0.0.2", 7000));
        net.Pump();
        many.back()->SendBytes(std::string(reinterpret_cast<const char*>(h.data()), 48));
    }
    while (net.Pump() > 0) {
    }
    EXPECT_EQ(ctx.IncomingCount(), 18u);  // 16 of the first address, both of the other
    int refused = 0;
    for (auto& p : many) refused += p->closed_event == kNatEventRemoteClose;
    EXPECT_EQ(refused, 2);
    ctx.SweepIncoming(ctx.IncomingClock() + context_thread::kHandshakeTimeout - 1);
    EXPECT_EQ(ctx.IncomingCount(), 18u);
    ctx.SweepIncoming(ctx.IncomingClock() + context_thread::kHandshakeTimeout + 1);
    while (net.Pump() > 0) {
    }
    ctx.SweepIncoming();
    EXPECT_EQ(ctx.IncomingCount(), 0u);
    for (auto& p : many) EXPECT_EQ(p->closed_event, kNatEventRemoteClose);
}

// Links from many addresses that each stop inside their handshake fill the
// parking; a real peer dialling then still gets in, and the oldest
// incomplete handshake gives way to it. A whole handshake waiting for its
// task never does.
TEST(PeerConnection, AFullParkingLetsTheOldestIncompleteHandshakeGo) {
    content c;
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
    parking_context parking(net, s);
    const auto h = build_handshake(s.InfoHash().data(), make_id('r').data());
    const std::string partial(reinterpret_cast<const char*>(h.data()), 48);
    const auto dial = [&](const std::string& ip, const std::string* bytes) {
        auto p = std::make_unique<raw_peer>(net, ip, 9000);
        EXPECT_TRUE(p->Dial("10.0.0.2", 7000));
        while (net.Pump() > 0) {
        }
        if (bytes)
            p->SendBytes(*bytes);
        else
            p->SendHandshake(s.InfoHash(), make_id('R'));
        while (net.Pump() > 0) {
        }
        return p;
    };
    // A real peer whose handshake is whole, not yet taken over by its task.
    auto first = dial("10.2.0.1", nullptr);
    ASSERT_EQ(s.accepted.size(), 1u);
    std::vector<std::unique_ptr<raw_peer>> flood;
    for (size_t i = 0; i < context_thread::kMaxPending; ++i)
        flood.push_back(dial("10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), &partial));
    EXPECT_EQ(parking.ctx.IncomingCount(), context_thread::kMaxPending);
    EXPECT_EQ(first->closed_event, 0) << "a whole handshake gave way";
    EXPECT_EQ(flood[0]->closed_event, kNatEventRemoteClose) << "the oldest incomplete one stays";
    EXPECT_EQ(flood[1]->closed_event, 0);
    // Another real peer while the flood holds every place.
    auto second = dial("10.2.0.2", nullptr);
    EXPECT_EQ(second->closed_event, 0);
    EXPECT_EQ(flood[1]->closed_event, kNatEventRemoteClose);
    EXPECT_EQ(flood[2]->closed_event, 0);
    settle(net, {&s});
    EXPECT_EQ(s.em.ConnectedCount(), 2u) << "both real peers are connected to the task";
    EXPECT_EQ(first->closed_event, 0);
    EXPECT_EQ(second->closed_event, 0);
    EXPECT_EQ(parking.ctx.IncomingCount(), context_thread::kMaxPending);
    parking.ctx.SweepIncoming();
    EXPECT_EQ(parking.ctx.IncomingCount(), context_thread::kMaxPending - 2) << "the taken and the let go are deleted";
}

// A connection the transport reports closed once more while it is already
// listed for deletion (two reports of one end) is deleted once.
TEST(PeerConnection, AConnectionReportedClosedTwiceIsDeletedOnce) {
    content c;
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
    raw_peer r(net, "10.0.0.8", 7000);
    ASSERT_TRUE(r.Dial("10.0.0.1", 7000));
    settle(net, {&s});
    r.SendHandshake(s.InfoHash(), make_id('r'));
    settle(net, {&s});
    const auto connected = s.em.Connections();
    ASSERT_EQ(connected.size(), 1u);
    CEnConnection* conn = connected[0];
    socket_bridge::on_event(conn->Handle(), kNatEventRemoteClose, conn->UserKey());
    socket_bridge::on_event(conn->Handle(), kNatEventRemoteClose, conn->UserKey());
    EXPECT_EQ(s.em.ClosedCount(), 1u);
    EXPECT_EQ(s.em.CloseCount(peer_close_errc::remote_closed), 1);
    seconds(net, {&s}, 2);
    EXPECT_TRUE(s.em.Connections().empty());
    EXPECT_EQ(s.em.ConnectedCount(), 0u);
}

// What a task sends, byte for byte: its handshake (reserved bytes zero),
// its bitfield, an unchoke and a block as a seed; its handshake, interest
// and a request as a leech. The peers set every reserved bit.
TEST(PeerConnection, MessagesGoOutAsTheirByteImages) {
    content c;  // 10 pieces
    fake_network net;
    peer_task s(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true});
    raw_peer r(net, "10.0.0.9", 7000);
    ASSERT_TRUE(r.Dial("10.0.0.1", 7000));
    settle(net, {&s});
    // Reserved bytes a peer sets are let be; ours go out as zeros.
    const auto with_reserved = [](const std::array<uint8_t, 20>& hash, char tag) {
        const auto h = build_handshake(hash.data(), make_id(tag).data());
        std::string b(reinterpret_cast<const char*>(h.data()), h.size());
        std::fill(b.begin() + 20, b.begin() + 28, '\xff');
        return b;
    };
    r.SendBytes(with_reserved(s.InfoHash(), 'r'));
    settle(net, {&s});
    const auto image = [](const std::array<uint8_t, 20>& hash, char tag) {
        return std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0') +
               std::string(hash.begin(), hash.end()) + "-KV0001-test-peer-" + tag + tag;
    };
    ASSERT_GE(r.received.size(), 68u);
    EXPECT_EQ(r.received.substr(0, 68), image(s.InfoHash(), 'S'));
    // All 10 pieces, then the unchoke a peer that is not interested gets.
    EXPECT_EQ(r.received.substr(68), std::string("\0\0\0\x03\x05\xff\xc0"
                                                 "\0\0\0\x01\x01",
                                                 12));
    r.received.resize(68);
    r.SendMessage("\x02");
    r.SendMessage(raw_peer::Request(kMsgRequest, 1, 16, 4));
    settle(net, {&s});
    EXPECT_EQ(r.received.substr(68),
              std::string("\0\0\0\x0d\x07\0\0\0\x01\0\0\0\x10", 13) + c.bytes.substr(content::kPieceLength + 16, 4));

    peer_task l(net, c.torrent, c.bytes, c.files, 'L', {.ip = "10.0.0.2", .backlog = 1});
    raw_peer seed(net, "10.0.0.8", 7000);
    l.em.start_connection(L"10.0.0.8", 7000, {}, true);
    settle(net, {&l});
    seed.SendBytes(with_reserved(l.InfoHash(), 'q'));
    seed.SendMessage(std::string("\x05\x00\x40", 3));  // piece 9 only
    seed.SendMessage("\x01");
    settle(net, {&l});
    ASSERT_GE(seed.received.size(), 68u);
    EXPECT_EQ(seed.received.substr(0, 68), image(l.InfoHash(), 'L'));
    // Unchoked, then interest and the request.
    EXPECT_EQ(seed.received.substr(68), std::string("\0\0\0\x01\x01"
                                                    "\0\0\0\x01\x02"
                                                    "\0\0\0\x0d\x06\0\0\0\x09\0\0\0\0\0\0\x3f\xfc",
                                                    27));
}

}  // namespace
