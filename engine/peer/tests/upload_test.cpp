// The upload side and the choker with scripted remote leechers: unchoke on
// interest, the 10-second choice, the 30-second rotation, queued requests,
// cancels and the upload cap with its pacing.
#include <gtest/gtest.h>

#include "support/peer_task.h"
#include "support/raw_peer.h"
#include "support/swarm_content.h"

using namespace peer_test;

namespace {

struct seed_with_remotes {
    content c;
    fake_network net;
    peer_task seed;
    std::vector<std::unique_ptr<raw_peer>> r;

    explicit seed_with_remotes(int n, int32_t max_uploads = 2)
        : seed(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true, .max_uploads = max_uploads}) {
        for (int i = 0; i < n; ++i) {
            r.push_back(std::make_unique<raw_peer>(net, "10.0.1." + std::to_string(i + 1), 7000));
            EXPECT_TRUE(r.back()->Dial("10.0.0.1", 7000));
            settle(net, {&seed});
            r.back()->SendHandshake(seed.InfoHash(), make_id(static_cast<char>('a' + i)));
            settle(net, {&seed});
        }
    }
    // The last of choke (0) and unchoke (1) the remote has seen; -1: none.
    int LastChoke(size_t i) const {
        int last = -1;
        for (const auto& m : r[i]->Messages())
            if (!m.empty() && static_cast<uint8_t>(m[0]) <= kMsgUnchoke) last = m[0];
        return last;
    }
};

TEST(Upload, InterestUnchokesAtOnceRequestsAreServedInOrder) {
    seed_with_remotes f(1);
    // The seed announced its pieces first.
    ASSERT_FALSE(f.r[0]->Messages().empty());
    EXPECT_EQ(static_cast<uint8_t>(f.r[0]->Messages()[0][0]), kMsgBitfield);
    f.r[0]->SendMessage("\x02");
    settle(f.net, {&f.seed});
    EXPECT_EQ(f.LastChoke(0), kMsgUnchoke);
    f.r[0]->SendMessage(raw_peer::Request(kMsgRequest, 3, 0, 1000));
    settle(f.net, {&f.seed});
    ASSERT_EQ(f.r[0]->OfId(kMsgPiece).size(), 1u);
    EXPECT_EQ(f.r[0]->OfId(kMsgPiece)[0].substr(9), f.c.bytes.substr(3 * content::kPieceLength, 1000));
    // 131072 bytes is not too long a request, but it runs past the piece:
    // the read is refused and the connection closed.
    f.r[0]->SendMessage(raw_peer::Request(kMsgRequest, 2, 100, 131072));
    settle(f.net, {&f.seed});
    EXPECT_EQ(f.r[0]->closed_event, kNatEventRemoteClose);
    EXPECT_EQ(f.seed.em.CloseCount(peer_close_errc::block_unreadable), 1);
    EXPECT_EQ(f.seed.em.CloseCount(peer_close_errc::request_too_long), 0);
    // Nothing of the unread block was framed and sent before the close.
    EXPECT_EQ(f.r[0]->OfId(kMsgPiece).size(), 1u);
}

TEST(Upload, BlocksAreReadFromStorageAndCancelRemovesQueued) {
    seed_with_remotes f(1);
    f.r[0]->SendMessage("\x02");
    for (int i = 0; i < 4; ++i) f.r[0]->SendMessage(raw_peer::Request(kMsgRequest, i, 0, 16380));
    f.r[0]->SendMessage(raw_peer::Request(kMsgCancel, 3, 0, 16380));
    settle(f.net, {&f.seed});
    const auto pieces = f.r[0]->OfId(kMsgPiece);
    ASSERT_EQ(pieces.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pieces[static_cast<size_t>(i)].substr(9),
                  f.c.bytes.substr(static_cast<size_t>(i) * content::kPieceLength, 16380));
    EXPECT_EQ(f.seed.cm.ConnectionCount(), 1u);
}

// A peer keeping more than 2048 requests waiting is not behaving like a
// peer: it is dropped rather than let grow the queue.
TEST(Upload, MoreThan2048QueuedRequestsClose) {
    seed_with_remotes f(1);
    f.seed.config->m_nMaxUploadRate = 1;  // paused after the first block
    f.r[0]->SendMessage("\x02");
    std::string burst;
    for (int i = 0; i < 2049; ++i) {
        std::string frame(4, '\0');
        const std::string body = raw_peer::Request(kMsgRequest, i % 10, 0, 100);
        put_u32_be(reinterpret_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(body.size()));
        burst += frame + body;
    }
    f.r[0]->SendBytes(burst);
    settle(f.net, {&f.seed});
    EXPECT_TRUE(f.seed.cm.UploadPaused());
    EXPECT_EQ(f.r[0]->closed_event, 0) << "2048 waiting are allowed";
    f.r[0]->SendMessage(raw_peer::Request(kMsgRequest, 1, 0, 100));
    settle(f.net, {&f.seed});
    EXPECT_EQ(f.r[0]->closed_event, kNatEventRemoteClose);
    EXPECT_EQ(f.seed.em.CloseCount(peer_close_errc::too_many_requests), 1);
}

TEST(Upload, RequestsWhileChokedAreDropped) {
    seed_with_remotes f(3, 1);
    for (auto& p : f.r) p->SendMessage("\x02");
    settle(f.net, {&f.seed});
    seconds(f.net, {&f.seed}, 10);  // one choke pass: one interested peer keeps its slot
    int choked = -1;
    for (size_t i = 0; i < f.r.size(); ++i)
        if (f.LastChoke(i) == kMsgChoke) choked = static_cast<int>(i);
    ASSERT_GE(choked, 0);
    auto& p = *f.r[static_cast<size_t>(choked)];
    p.SendMessage(raw_peer::Request(kMsgRequest, 0, 0, 100));
    settle(f.net, {&f.seed});
    EXPECT_TRUE(p.OfId(kMsgPiece).empty());
    EXPECT_EQ(f.seed.cm.ConnectionCount(), 3u);
}

TEST(Choker, InterestedPeersInListOrderThenRotationEvery30Seconds) {
    seed_with_remotes f(4, 2);
    for (auto& p : f.r) p->SendMessage("\x02");
    settle(f.net, {&f.seed});
    // Interest alone unchokes until the next pass.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f.LastChoke(i), kMsgUnchoke) << i;
    seconds(f.net, {&f.seed}, 9);
    EXPECT_EQ(f.LastChoke(3), kMsgUnchoke);
    seconds(f.net, {&f.seed}, 1);
    // None ever sent us a block: the first two in list order keep slots.
    EXPECT_EQ(f.LastChoke(0), kMsgUnchoke);
    EXPECT_EQ(f.LastChoke(1), kMsgUnchoke);
    EXPECT_EQ(f.LastChoke(2), kMsgChoke);
    EXPECT_EQ(f.LastChoke(3), kMsgChoke);
    seconds(f.net, {&f.seed}, 10);
    EXPECT_EQ(f.LastChoke(2), kMsgChoke);
    // The third pass rotates the first choked interested peer to the front.
    seconds(f.net, {&f.seed}, 10);
    EXPECT_EQ(f.LastChoke(2), kMsgUnchoke);
    EXPECT_EQ(f.LastChoke(3), kMsgUnchoke);
    EXPECT_EQ(f.LastChoke(0), kMsgChoke);
    EXPECT_EQ(f.LastChoke(1), kMsgChoke);
}

TEST(Upload, CapPausesSendingAndPacingResumesWithTheSlowestRequester) {
    seed_with_remotes f(2, 4);
    f.seed.config->m_nMaxUploadRate = 5000;
    for (auto& p : f.r) p->SendMessage("\x02");
    settle(f.net, {&f.seed});
    for (int i = 0; i < 3; ++i) f.r[0]->SendMessage(raw_peer::Request(kMsgRequest, i, 0, 16380));
    settle(f.net, {&f.seed});
    EXPECT_TRUE(f.seed.cm.UploadPaused());
    EXPECT_EQ(f.r[0]->OfId(kMsgPiece).size(), 1u);
    f.r[1]->SendMessage(raw_peer::Request(kMsgRequest, 5, 0, 16380));
    settle(f.net, {&f.seed});
    EXPECT_TRUE(f.r[1]->OfId(kMsgPiece).empty());
    const int64_t wait = f.seed.cm.UploadWait();
    ASSERT_GT(wait, 0);
    seconds(f.net, {&f.seed}, static_cast<int>(wait));
    // The requester that has had nothing yet goes first.
    EXPECT_EQ(f.r[1]->OfId(kMsgPiece).size(), 1u);
    seconds(f.net, {&f.seed}, 60);
    EXPECT_EQ(f.r[0]->OfId(kMsgPiece).size(), 3u);
}

}  // namespace
