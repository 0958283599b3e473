// A swarm of tasks on the fake transport: one seed and four leechers, one
// joining late and one dying mid-transfer; everyone left finishes with the
// seed's bytes, the choker rotates and the end game finishes the last
// pieces.
#include <gtest/gtest.h>

#include "support/peer_task.h"
#include "support/swarm_content.h"

using namespace peer_test;

namespace {

std::string files_of(peer_task& t, const content& c)
{
    std::string all;
    for (const auto& f : c.files) all += torrent_tools::read_file(t.data.path_of(f.path));
    return all;
}

TEST(Swarm, SeedAndFourLeechersWithALateJoinerAndADeath)
{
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
    seed.data.config->m_nMaxUploadRate = 16384;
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
