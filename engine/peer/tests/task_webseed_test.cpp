// A task through the exports that has no peer but a web seed: the seed is
// the project's web-seed server on loopback serving the torrent's file, and
// the task's download completes byte-identical.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/task_fixture.h"

using namespace task_test;

namespace {

class TaskWebSeed : public context_suite {};

TEST_F(TaskWebSeed, AnEmptyTaskCompletesFromTheWebSeedServer) {
    // Several pieces and a short last one, so ranges end inside a piece.
    torrent_case c(24 * 32768 + 1234, 31);
    peer_test::child_process server(
        {KAVO_WEBSEED_SERVER, "--root", c.dir.dir() + "seed", "--bind", "127.0.0.1", "--max-seconds", "300"});
    const std::string line = server.FirstLine();
    ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
    const std::string url =
        "http://127.0.0.1:" + line.substr(13, line.find_first_not_of("0123456789", 13) - 13) + "/" + c.name;

    task t(c, "dl");
    ASSERT_TRUE(t.WaitInit());
    EXPECT_EQ(BT_Task_GetTotalHaveFileSize(t.h), 0);
    BT_Task_AddHttpSeedW(t.h, W(url).c_str());
    ASSERT_TRUE(wait_until([&] { return BT_Task_GetStatus(t.h) == BT_STATUS_COMPLETE; },
                           "the task to complete from its web seed", 180));
    // Completion stops the web seeds.
    EXPECT_TRUE(wait_until([&] { return !BT_Task_GetHttpState(t.h); }, "the web seeds to stop"));
    EXPECT_GE(BT_Task_GetTotalWebDownSize(t.h), static_cast<int64_t>(c.content.size()));
    // The statistics catch up once a second.
    EXPECT_TRUE(wait_until([&] { return BT_Task_GetTotalHaveFileSize(t.h) == static_cast<int64_t>(c.content.size()); },
                           "the statistics to count every byte"));
    t.Close();
    EXPECT_TRUE(read_file(c.folder("dl") + c.name) == c.content) << "downloaded bytes differ";
}

}  // namespace
