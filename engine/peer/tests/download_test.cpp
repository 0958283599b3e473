// The download side against a scripted remote peer: interest, the request
// pipeline, discarded blocks, choke handling and the download cap.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/peer/piece_blame.h"
#include "support/peer_task.h"
#include "support/raw_peer.h"
#include "support/swarm_content.h"

using namespace peer_test;

namespace {

struct remote_seed_fixture {
    content c;
    fake_network net;
    peer_task leech{net, c.torrent, c.bytes, c.files, 'L', {.ip = "10.0.0.1", .backlog = 5}};
    raw_peer r{net, "10.0.0.9", 7000};

    explicit remote_seed_fixture(size_t size = content().bytes.size()) : c(size) {
        leech.em.start_connection(L"10.0.0.9", 7000, {}, true);
        settle(net, {&leech});
        r.SendHandshake(leech.InfoHash(), make_id('r'));
        std::vector<bool> all(static_cast<size_t>(c.pieces()), true);
        const auto bits = Booleans_To_Bitfield(all);
        r.SendMessage("\x05" + std::string(bits.begin(), bits.end()));
        settle(net, {&leech});
    }
    // Requests the remote has seen, in order, as (index, begin, length).
    std::vector<block_request> Requests() const {
        std::vector<block_request> out;
        for (const auto& m : r.OfId(kMsgRequest)) {
            const auto* p = reinterpret_cast<const uint8_t*>(m.data());
            out.push_back({piece_index{static_cast<int32_t>(get_u32_be(p + 1))},
                           static_cast<int32_t>(get_u32_be(p + 5)), static_cast<int32_t>(get_u32_be(p + 9))});
        }
        return out;
    }
    void Deliver(const block_request& q) {
        r.SendMessage("\x07" + raw_peer::U32(static_cast<uint32_t>(q.index.value())) +
                      raw_peer::U32(static_cast<uint32_t>(q.begin)) +
                      c.bytes.substr(q.index.slot() * content::kPieceLength + static_cast<size_t>(q.begin),
                                     static_cast<size_t>(q.length)));
        settle(net, {&leech});
    }
    // The download side's messages (interest, requests, cancels).
    std::vector<uint8_t> Ids() const {
        std::vector<uint8_t> ids;
        for (const auto& m : r.Messages())
            if (!m.empty() && m[0] != kMsgChoke && m[0] != kMsgUnchoke && m[0] != kMsgHave)
                ids.push_back(static_cast<uint8_t>(m[0]));
        return ids;
    }
};

TEST(Download, InterestThenBacklogOfRequestsInBlockOrder) {
    remote_seed_fixture f;
    // Interested at once; nothing requested while choked.
    EXPECT_EQ(f.Ids(), (std::vector<uint8_t>{kMsgInterested}));
    f.r.SendMessage("\x01");
    settle(f.net, {&f.leech});
    const auto reqs = f.Requests();
    ASSERT_EQ(reqs.size(), 5u);
    // Blocks of one piece go out one after another, 16380 bytes each.
    const piece_index p = reqs[0].index;
    EXPECT_EQ(reqs[0], (block_request{p, 0, 16380}));
    EXPECT_EQ(reqs[1], (block_request{p, 16380, 16380}));
    EXPECT_EQ(reqs[2], (block_request{p, 32760, 8}));
    // One answer brings one more request.
    f.Deliver(reqs[0]);
    EXPECT_EQ(f.Requests().size(), 6u);
}

// A peer that answers fast is asked for more blocks at a time (about a
// tenth of a second of its rate, at most 64), never fewer than configured.
TEST(Download, BacklogDeepensWithAFastPeersRate) {
    remote_seed_fixture f(256 * content::kPieceLength);
    f.r.SendMessage("\x01");
    settle(f.net, {&f.leech});
    ASSERT_EQ(f.Requests().size(), 5u);
    // Answered one at a time within the hand-driven clock's first second:
    // the measured rate climbs and the pipeline with it.
    size_t answered = 0, deepest = 0;
    const auto outstanding = [&] { return f.Requests().size() - answered; };
    while (answered < 300) {
        f.Deliver(f.Requests()[answered++]);
        deepest = std::max(deepest, outstanding());
        ASSERT_GE(outstanding(), 5u);
        ASSERT_LE(outstanding(), size_t(CDownload::kMaxBacklog) + 1);
    }
    // 100 pieces of 32768 bytes in the meter's first second: 3.3 MB/s, a
    // tenth of a second of it is 20 blocks.
    const int32_t rate_backlog = f.leech.Record(0)->m_pDownload->Backlog();
    EXPECT_GE(rate_backlog, 19);
    EXPECT_LE(rate_backlog, 20);
    EXPECT_GE(deepest, size_t(rate_backlog));
}

TEST(Download, UnrequestedBlockIsDiscardedAndTheConnectionStays) {
    remote_seed_fixture f;
    f.r.SendMessage("\x01");
    settle(f.net, {&f.leech});
    f.Deliver({f.Requests()[0].index, 100, 16380});
    EXPECT_NE(f.leech.Log().find("丢弃的数据"), std::string::npos);
    EXPECT_EQ(f.leech.cm.ConnectionCount(), 1u);
    EXPECT_EQ(f.Requests().size(), 5u);
    EXPECT_EQ(f.leech.data.wrapper->m_lAmountLeft.load(), static_cast<int64_t>(f.c.bytes.size()));
}

TEST(Download, ChokeHandsEveryOutstandingBlockBack) {
    remote_seed_fixture f;
    const int32_t blocks_before = f.leech.data.wrapper->BlocksNotRequested();
    f.r.SendMessage("\x01");
    settle(f.net, {&f.leech});
    EXPECT_EQ(f.leech.data.wrapper->BlocksNotRequested(), blocks_before - 5);
    f.r.SendMessage(std::string(1, '\0'));
    settle(f.net, {&f.leech});
    EXPECT_EQ(f.leech.data.wrapper->BlocksNotRequested(), blocks_before);
    EXPECT_TRUE(f.leech.Record(0)->m_pDownload->m_vActiveRequests.empty());
    // Unchoked again: the same blocks are asked for again.
    f.r.SendMessage("\x01");
    settle(f.net, {&f.leech});
    EXPECT_EQ(f.Requests().size(), 10u);
}

TEST(Download, CapPausesRequestingAndInterestIsDeclaredBeforeRequestingAgain) {
    remote_seed_fixture f;
    f.leech.config->m_nMaxDownloadRate = 1000;
    f.r.SendMessage("\x01");
    settle(f.net, {&f.leech});
    // The first block takes the rate far above the cap: the blocks already
    // asked for still come in, nothing more is asked.
    for (size_t i = 0; i < f.Requests().size(); ++i) f.Deliver(f.Requests()[i]);
    EXPECT_TRUE(f.leech.cm.DownloadPaused());
    EXPECT_EQ(f.Requests().size(), 6u);  // the first block's answer came before the pause
    // Nothing outstanding any more: not interested.
    ASSERT_EQ(f.Ids().back(), kMsgNotInterested);
    const size_t before = f.Ids().size();
    seconds(f.net, {&f.leech}, 1);
    EXPECT_EQ(f.Ids().size(), before) << "still over the cap";
    // The meter decays by a quarter a second: well under the cap by then.
    seconds(f.net, {&f.leech}, 30);
    EXPECT_FALSE(f.leech.cm.DownloadPaused());
    const auto ids = f.Ids();
    ASSERT_GT(ids.size(), before + 1);
    // Interest first, then the requests.
    EXPECT_EQ(ids[before], kMsgInterested);
    EXPECT_EQ(ids[before + 1], kMsgRequest);
}

}  // namespace

namespace {

std::string bitfield_all(int32_t pieces) {
    std::vector<bool> all(static_cast<size_t>(pieces), true);
    const auto bits = Booleans_To_Bitfield(all);
    return "\x05" + std::string(bits.begin(), bits.end());
}

TEST(Download, EndGameAsksEveryPeerAndCancelsTheCopies) {
    content c(2 * content::kPieceLength);  // 2 pieces, 6 blocks
    fake_network net;
    peer_task leech(net, c.torrent, c.bytes, c.files, 'L', {.ip = "10.0.0.1", .backlog = 10});
    raw_peer a(net, "10.0.0.8", 7000), b(net, "10.0.0.9", 7000);
    leech.em.start_connection(L"10.0.0.8", 7000, {}, true);
    settle(net, {&leech});
    a.SendHandshake(leech.InfoHash(), make_id('a'));
    a.SendMessage(bitfield_all(c.pieces()));
    a.SendMessage("\x01");
    settle(net, {&leech});
    ASSERT_EQ(a.OfId(kMsgRequest).size(), 6u);
    EXPECT_EQ(leech.data.wrapper->BlocksNotRequested(), 0);
    EXPECT_FALSE(leech.dm.m_bEndGame);  // entered at the next message checked
    leech.em.start_connection(L"10.0.0.9", 7000, {}, true);
    settle(net, {&leech});
    b.SendHandshake(leech.InfoHash(), make_id('b'));
    b.SendMessage(bitfield_all(c.pieces()));
    settle(net, {&leech});
    ASSERT_TRUE(leech.dm.m_bEndGame);
    // A peer that chokes us when the end game begins hears our interest,
    // and once it unchokes us it is asked for every outstanding block.
    EXPECT_EQ(b.OfId(kMsgInterested).size(), 1u);
    EXPECT_EQ(b.OfId(kMsgRequest).size(), 0u);
    b.SendMessage("\x01");
    settle(net, {&leech});
    EXPECT_EQ(b.OfId(kMsgRequest).size(), 6u);
    // The first copy of a block is stored and the other peer told to
    // cancel it; the second copy is discarded.
    const auto block = [&](int32_t piece, int32_t begin, int32_t len) {
        return "\x07" + raw_peer::U32(static_cast<uint32_t>(piece)) + raw_peer::U32(static_cast<uint32_t>(begin)) +
               c.bytes.substr(static_cast<size_t>(piece) * content::kPieceLength + static_cast<size_t>(begin),
                              static_cast<size_t>(len));
    };
    a.SendMessage(block(0, 0, 16380));
    settle(net, {&leech});
    ASSERT_EQ(b.OfId(kMsgCancel).size(), 1u);
    EXPECT_EQ(b.OfId(kMsgCancel)[0], raw_peer::Request(kMsgCancel, 0, 0, 16380));
    b.SendMessage(block(0, 0, 16380));
    settle(net, {&leech});
    EXPECT_NE(leech.Log().find("Got_Piece_End 丢弃判断"), std::string::npos);
    // Everything else from b: complete, and both seeds are dropped.
    for (const auto& [p, at, len] : std::vector<std::tuple<int32_t, int32_t, int32_t>>{
             {0, 16380, 16380}, {0, 32760, 8}, {1, 0, 16380}, {1, 16380, 16380}, {1, 32760, 8}})
        b.SendMessage(block(p, at, len));
    settle(net, {&leech});
    EXPECT_TRUE(leech.Complete());
    EXPECT_EQ(a.closed_event, kNatEventRemoteClose);
    EXPECT_EQ(b.closed_event, kNatEventRemoteClose);
    // A peer joining afterwards stays until its haves make it a seed too.
    raw_peer late(net, "10.0.0.7", 7000);
    leech.em.start_connection(L"10.0.0.7", 7000, {}, true);
    settle(net, {&leech});
    late.SendHandshake(leech.InfoHash(), make_id('c'));
    late.SendMessage(std::string("\x05\x80", 2));  // piece 0 only
    settle(net, {&leech});
    EXPECT_EQ(late.closed_event, 0);
    late.SendMessage("\x04" + raw_peer::U32(1));
    settle(net, {&leech});
    EXPECT_EQ(late.closed_event, kNatEventRemoteClose);
    EXPECT_EQ(leech.em.LastClose(L"10.0.0.7", 7000), peer_close_errc::nothing_to_trade);
}

// In the end game a piece that fails its check is asked for again at once,
// from the peers that did not send it while one of them has it.
TEST(Download, EndGamePieceThatFailsIsAskedAgainFromTheOtherPeer) {
    content c(2 * content::kPieceLength);  // 2 pieces, 6 blocks
    fake_network net;
    peer_task leech(net, c.torrent, c.bytes, c.files, 'L', {.ip = "10.0.0.1", .backlog = 10});
    raw_peer a(net, "10.0.0.8", 7000), b(net, "10.0.0.9", 7000);
    for (raw_peer* p : {&a, &b}) {
        leech.em.start_connection(to_wide(p == &a ? "10.0.0.8" : "10.0.0.9"), 7000, {}, true);
        settle(net, {&leech});
        p->SendHandshake(leech.InfoHash(), make_id(p == &a ? 'a' : 'b'));
        p->SendMessage(bitfield_all(c.pieces()));
        p->SendMessage("\x01");
        settle(net, {&leech});
    }
    ASSERT_TRUE(leech.dm.m_bEndGame);
    const auto block = [&](int32_t piece, int32_t begin, int32_t len, bool good) {
        std::string bytes = c.bytes.substr(
            static_cast<size_t>(piece) * content::kPieceLength + static_cast<size_t>(begin), static_cast<size_t>(len));
        if (!good) bytes[0] ^= 0x55;
        return "\x07" + raw_peer::U32(static_cast<uint32_t>(piece)) + raw_peer::U32(static_cast<uint32_t>(begin)) +
               bytes;
    };
    // a sends all of piece 0, one block of it wrong.
    for (const auto& [at, len, good] :
         std::vector<std::tuple<int32_t, int32_t, bool>>{{0, 16380, true}, {16380, 16380, false}, {32760, 8, true}})
        a.SendMessage(block(0, at, len, good));
    settle(net, {&leech});
    EXPECT_FALSE(leech.data.wrapper->HasPiece(piece_index{0}));
    const auto asked_for_piece0 = [](const raw_peer& p) {
        size_t n = 0;
        for (const auto& m : p.OfId(kMsgRequest)) n += get_u32_be(reinterpret_cast<const uint8_t*>(m.data()) + 1) == 0;
        return n;
    };
    // b had been asked for piece 0's three blocks once; now again. a not.
    EXPECT_EQ(asked_for_piece0(b), 6u);
    EXPECT_EQ(asked_for_piece0(a), 3u);
    for (const auto& [at, len] : std::vector<std::pair<int32_t, int32_t>>{{0, 16380}, {16380, 16380}, {32760, 8}})
        b.SendMessage(block(0, at, len, true));
    settle(net, {&leech});
    EXPECT_TRUE(leech.data.wrapper->HasPiece(piece_index{0}));
    // Once the piece passed, a's wrong block is pinned on it.
    EXPECT_NE(leech.Log().find("piece 0 failed its check, bad data from 10.0.0.8:7000"), std::string::npos);
    EXPECT_EQ(leech.Log().find("bad data from 10.0.0.9"), std::string::npos);
}

}  // namespace

namespace {

// A peer that answers every request with random bytes, beside an honest
// seed: it is found out, closed and refused, and the pieces come from the
// seed.
TEST(Download, PeerSendingWrongBytesIsClosedAndRefusedAndTheSeedFinishes) {
    content c(12 * content::kPieceLength - 500);
    fake_network net;
    peer_task seed(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.2", .seed = true});
    peer_task leech(net, c.torrent, c.bytes, c.files, 'L', {.ip = "10.0.0.1", .backlog = 5});
    raw_peer bad(net, "10.0.0.9", 7000);
    leech.em.start_connection(L"10.0.0.9", 7000, {}, true);
    settle(net, {&leech});
    bad.SendHandshake(leech.InfoHash(), make_id('x'));
    bad.SendMessage(bitfield_all(c.pieces()));
    bad.SendMessage("\x01");
    settle(net, {&leech});
    leech.Dial(seed);
    std::mt19937 rng(5);
    size_t answered = 0;
    for (int s = 0; s < 300 && !leech.Complete(); ++s) {
        const auto reqs = bad.OfId(kMsgRequest);
        for (; answered < reqs.size(); ++answered) {
            const auto* p = reinterpret_cast<const uint8_t*>(reqs[answered].data());
            std::string junk(get_u32_be(p + 9), '\0');
            for (char& ch : junk) ch = static_cast<char>(rng());
            bad.SendMessage("\x07" + reqs[answered].substr(1, 8) + junk);
        }
        seconds(net, {&leech, &seed}, 1);
    }
    ASSERT_TRUE(leech.Complete());
    EXPECT_GT(answered, 0u) << "the bad peer was never asked";
    EXPECT_EQ(bad.closed_event, kNatEventRemoteClose);
    EXPECT_EQ(leech.em.LastClose(L"10.0.0.9", 7000), peer_close_errc::banned);
    EXPECT_EQ(leech.em.CloseCount(peer_close_errc::banned), 1);
    // Refused when dialled again.
    seconds(net, {&leech, &seed}, 1);
    leech.em.start_connection(L"10.0.0.9", 7000, {}, true);
    EXPECT_EQ(leech.em.ConnectingCount(), 0u);
    EXPECT_EQ(leech.em.CloseCount(peer_close_errc::banned), 2);
}

}  // namespace

namespace {

// Blame for a failed piece, by who sent what. Pieces of two blocks; the
// good block bytes are "AAAA" and "BBBB".
TEST(PieceBlame, OnlyTheSenderOfWrongBytesIsStruck) {
    const peer_key a{1, 1}, b{2, 2}, web{};
    const std::string good = "AAAABBBB";
    const auto from = [](const std::string& s) {
        return [&s](int32_t begin, int32_t len, uint8_t* out) {
            std::copy_n(s.data() + begin, len, out);
            return true;
        };
    };
    const auto read = from(good);
    std::string attempt;  // the piece as the last blocks made it
    const auto put = [&attempt](piece_blame& p, peer_key k, int32_t begin, const char* bytes) {
        p.Block(piece_index{0}, begin, 4, k);
        attempt.replace(static_cast<size_t>(begin), 4, bytes);
    };
    struct row {
        const char* name;
        std::function<void(piece_blame&)> failed_attempt;  // blocks of the attempt that fails
        std::vector<peer_key> struck_at_failure;
        std::vector<peer_key> struck_at_pass;
    };
    const std::vector<row> rows = {
        {"one sender of both",
         [&](piece_blame& p) {
             put(p, a, 0, "xxxx");
             put(p, a, 4, "yyyy");
         },
         {a},
         {}},
        {"mixed, a wrong",
         [&](piece_blame& p) {
             put(p, a, 0, "xxxx");
             put(p, b, 4, "BBBB");
         },
         {},
         {a}},
        {"restarted block replaced",
         [&](piece_blame& p) {
             put(p, b, 0, "xxxx");
             put(p, a, 0, "xxxx");
             put(p, a, 4, "yyyy");
         },
         {a},
         {}},
        {"web seed wrong",
         [&](piece_blame& p) {
             put(p, web, 0, "xxxx");
             put(p, b, 4, "BBBB");
         },
         {},
         {web}},
    };
    for (const auto& r : rows) {
        piece_blame p;
        attempt = "????????";
        r.failed_attempt(p);
        EXPECT_EQ(p.Failed(piece_index{0}, from(attempt)), r.struck_at_failure) << r.name;
        // The senders of the failed attempt are kept from the piece.
        EXPECT_TRUE(
            p.Excluded(piece_index{0}, r.struck_at_failure.empty() ? r.struck_at_pass[0] : r.struck_at_failure[0]))
            << r.name;
        put(p, b, 0, "AAAA");
        put(p, b, 4, "BBBB");
        EXPECT_EQ(p.Passed(piece_index{0}, read), r.struck_at_pass) << r.name;
        EXPECT_FALSE(p.Excluded(piece_index{0}, a)) << r.name;
    }
    // Failed bytes that are gone prove nothing against their sender.
    {
        piece_blame p;
        attempt = "????????";
        put(p, a, 0, "xxxx");
        put(p, b, 4, "BBBB");
        EXPECT_TRUE(p.Failed(piece_index{0}, [](int32_t, int32_t, uint8_t*) { return false; }).empty());
        EXPECT_TRUE(p.Passed(piece_index{0}, read).empty());
    }
    // Two proofs refuse a peer; a web seed is never refused here.
    piece_blame p;
    EXPECT_FALSE(p.Strike(a));
    EXPECT_FALSE(p.Banned(a));
    EXPECT_TRUE(p.Strike(a));
    EXPECT_TRUE(p.Banned(a));
    EXPECT_FALSE(p.Banned(b));
    EXPECT_FALSE(p.Strike(web) || p.Strike(web));
}

}  // namespace
