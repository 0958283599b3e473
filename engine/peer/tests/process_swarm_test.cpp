// A swarm of engine processes over the real transport, each on its own
// loopback address: one seed (slowed, so the leechers must trade with each
// other) and four leechers, one of them killed mid-transfer and started
// again, one joining late. Everyone finishes with the seed's bytes.
#include <gtest/gtest.h>

#include "support/engine_host.h"
#include "support/task_fixture.h"

using namespace task_test;

namespace {

TEST(ProcessSwarm, SeedAndFourLeechersFinishByteIdentical) {
    torrent_case c{8 * 1024 * 1024 + 777, 31, 65536};
    host seed{c.dir, "seed", "127.0.0.2", "-KV0001-swarm-seed00", "MaxUploadRate=600000\n"};
    std::vector<std::unique_ptr<host>> l;
    for (int i = 0; i < 4; ++i)
        l.push_back(std::make_unique<host>(c.dir, "leech" + std::to_string(i), "127.0.0." + std::to_string(3 + i),
                                           "-KV0001-swarm-leech" + std::to_string(i)));
    c.fill("seed-data");
    const pid_t s =
        seed.Run({"--torrent", c.torrent, "--dir", c.folder("seed-data"), "--state", c.dir.dir() + "seed.state",
                  "--log", seed.root + "task.log", "--seconds", "600", "--stay"},
                 seed.root + "out.txt");
    ASSERT_TRUE(wait_until([&] { return read_file(seed.root + "out.txt").find("status 6") != std::string::npos; },
                           "the seed to check its data", 120));
    const auto peer = [](const host& h) { return h.ip + ":" + std::to_string(h.port); };
    // Each leecher knows the seed and the leechers before it; they stay to
    // serve the others once complete.
    const auto run = [&](size_t i, std::vector<const host*> known) {
        std::vector<std::string> args = {"--torrent", c.torrent,
                                         "--dir",     c.folder("leech-data" + std::to_string(i)),
                                         "--state",   c.dir.dir() + "leech" + std::to_string(i) + ".state",
                                         "--log",     l[i]->root + "task.log",
                                         "--seconds", "600",
                                         "--stay"};
        for (const host* k : known) args.insert(args.end(), {"--peer", peer(*k)});
        return l[i]->Run(args, l[i]->root + "out.txt");
    };
    std::vector<pid_t> pids(4, -1);
    pids[0] = run(0, {&seed});
    pids[1] = run(1, {&seed, l[0].get()});
    pids[2] = run(2, {&seed, l[0].get(), l[1].get()});
    // Killed without a word in the middle of its transfer, then started
    // again: it resumes from its state file.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stop(pids[1]);
    // A late joiner, knowing only the seed and the first leecher.
    pids[3] = run(3, {&seed, l[0].get()});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    pids[1] = run(1, {&seed, l[0].get(), l[2].get()});
    const auto complete = [&](size_t i) {
        return read_file(l[i]->root + "out.txt").find("status 6") != std::string::npos;
    };
    const bool all = wait_until([&] { return complete(0) && complete(1) && complete(2) && complete(3); },
                                "every leecher to complete", 300);
    for (pid_t p : pids) stop(p);
    stop(s);
    std::string logs;
    for (size_t i = 0; i < 4; ++i) logs += "\nleecher " + std::to_string(i) + ":\n" + read_file(l[i]->root + "out.txt");
    ASSERT_TRUE(all) << logs;
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(read_file(c.folder("leech-data" + std::to_string(i)) + c.name) == c.content)
            << "leecher " << i << " bytes differ";
}

}  // namespace
