// A swarm of tasks on the fake transport: one seed and four leechers, one
// joining late and one dying mid-transfer; everyone left finishes with the
// seed's bytes, the choker rotates and the end game finishes the last
// pieces.
#include <gtest/gtest.h>

#include "support/peer_task.h"
#include "support/swarm_content.h"

using namespace peer_test;

namespace {

std::string files_of(peer_task& t, const content& c) {
    std::string all;
    for (const auto& f : c.files) all += kavo_test::read_file(t.data.path_of(f.path));
    return all;
}

TEST(Swarm, SeedAndFourLeechersWithALateJoinerAndADeath) {
    content c(48 * 32768 + 1234);
    fake_network net;
    peer_task seed(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true, .max_uploads = 2});
    std::vector<std::unique_ptr<peer_task>> l;
    for (int i = 0; i < 4; ++i)
        l.push_back(std::make_unique<peer_task>(
            net, c.torrent, c.bytes, c.files, static_cast<char>('a' + i),
            task_options{.ip = "10.0.0." + std::to_string(10 + i), .max_uploads = 2, .seed_random = 20u + i}));
    // Everyone but the late one knows everyone before it.
    for (int i = 0; i < 3; ++i) {
        l[static_cast<size_t>(i)]->Dial(seed);
        for (int j = 0; j < i; ++j) l[static_cast<size_t>(i)]->Dial(*l[static_cast<size_t>(j)]);
    }
    const std::vector<peer_task*> everyone = {&seed, l[0].get(), l[1].get(), l[2].get(), l[3].get()};
    // Slow the seed so the leechers need each other and the choker works:
    // one block a second.
    seed.config->m_nMaxUploadRate = 16384;
    for (int s = 0; s < 15; ++s) seconds(net, everyone, 1);
    // One leecher dies without a word in the middle of the transfer.
    ASSERT_FALSE(l[1]->Complete());
    net.Kill(l[1]->transport);
    // The late one joins, knowing only the seed and one leecher.
    l[3]->Dial(seed);
    l[3]->Dial(*l[0]);
    const auto done = [&] { return l[0]->Complete() && l[2]->Complete() && l[3]->Complete(); };
    for (int s = 0; s < 3000 && !done(); ++s) seconds(net, everyone, 1);
    ASSERT_TRUE(done()) << "the swarm did not finish";
    for (size_t i : {0u, 2u, 3u}) EXPECT_EQ(files_of(*l[i], c), c.bytes) << i;
    // Those who finished also served: not everything came from the seed.
    EXPECT_LT(seed.up.GetTotal(), 3 * static_cast<int64_t>(c.bytes.size()));
    // The dead peer's connections were dropped by the others.
    for (size_t i : {0u, 2u}) {
        bool still = false;
        for (auto& r : l[i]->cm.Connections()) still |= r->m_pConnection->Ip() == l[1]->transport.Ip();
        EXPECT_FALSE(still) << i;
    }
    // The end game ran at the end for the last pieces.
    for (size_t i : {0u, 2u, 3u}) EXPECT_TRUE(l[i]->dm.m_bEndGame) << i;
}

}  // namespace

// One upload slot at a slowed seed and three leechers that only know the
// seed, so all three stay interested in it: the first in list order holds
// the slot, and the 30-second rotation moves each choked interested peer in
// turn to the front, where the next choice unchokes it and it is served.
TEST(Swarm, ChokerRotationReachesEveryChokedPeer) {
    content c(64 * 32768);
    fake_network net;
    peer_task seed(net, c.torrent, c.bytes, c.files, 'S', {.ip = "10.0.0.1", .seed = true, .max_uploads = 1});
    std::vector<std::unique_ptr<peer_task>> l;
    for (int i = 0; i < 3; ++i) {
        l.push_back(std::make_unique<peer_task>(
            net, c.torrent, c.bytes, c.files, static_cast<char>('a' + i),
            task_options{.ip = "10.0.0." + std::to_string(10 + i), .max_uploads = 1, .seed_random = 40u + i}));
        l.back()->Dial(seed);
    }
    // One block a second: nobody completes while the slot goes round.
    seed.config->m_nMaxUploadRate = 16384;
    const std::vector<peer_task*> everyone = {&seed, l[0].get(), l[1].get(), l[2].get()};
    // Per leecher: seen choked while interested, then unchoked by a choice
    // while still interested, and the bytes the seed had sent it then.
    struct seen {
        bool choked = false, unchoked_after = false;
        int64_t sent_at_unchoke = -1, sent_now = 0;
    };
    std::vector<seen> s(3);
    for (int second = 0; second < 130; ++second) {
        seconds(net, everyone, 1);
        int unchoked_interested = 0;
        for (auto& r : seed.cm.Connections()) {
            for (size_t i = 0; i < l.size(); ++i) {
                if (r->m_pConnection->Ip() != l[i]->transport.Ip()) continue;
                const CUpload& u = *r->m_pUpload;
                if (!u.m_bInterested) continue;
                unchoked_interested += !u.m_bChoked;
                if (u.m_bChoked) s[i].choked = true;
                if (!u.m_bChoked && s[i].choked && !s[i].unchoked_after) {
                    s[i].unchoked_after = true;
                    s[i].sent_at_unchoke = u.m_Measure.GetTotal();
                }
                s[i].sent_now = u.m_Measure.GetTotal();
            }
        }
        // Past the first choice, one slot: one interested peer unchoked.
        if (second >= 10) {
            EXPECT_LE(unchoked_interested, 1) << "second " << second;
        }
    }
    for (size_t i = 0; i < l.size(); ++i) ASSERT_FALSE(l[i]->Complete()) << i;
    int reached = 0;
    for (size_t i = 0; i < l.size(); ++i) {
        if (!s[i].choked) continue;  // held the slot from the start
        EXPECT_TRUE(s[i].unchoked_after) << "leecher " << i << " was choked and never got the slot";
        EXPECT_GT(s[i].sent_now, s[i].sent_at_unchoke) << "leecher " << i << " got the slot but no data";
        reached += s[i].unchoked_after;
    }
    EXPECT_GE(reached, 2);
}
