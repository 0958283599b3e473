// Two processes, each one task of the same torrent over the real transport
// on its own loopback address: the empty one fetches everything from the
// full one, reads in playback order while it downloads, and survives being
// killed again and again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>

#include "engine/data/decode_file.h"
#include "engine/data/piece_state_file.h"
#include "foundation/sha1.h"
#include "platform/fs/fs.h"
#include "support/engine_host.h"
#include "support/task_fixture.h"
#include "tests/support/skip.h"

extern char** environ;

using namespace task_test;

namespace {

class Transfer : public ::testing::Test {
protected:
    torrent_case c{6 * 1024 * 1024 + 4321, 21, 65536};
    host seeder{c.dir, "seeder", "127.0.0.2", "-KV0001-seeder-00001"};
    std::optional<host> leecher{std::in_place, c.dir, "leecher", "127.0.0.3", "-KV0001-leecher-0001"};

    pid_t RunSeeder() {
        c.fill("seed-data");
        const pid_t pid =
            seeder.Run({"--torrent", c.torrent, "--dir", c.folder("seed-data"), "--state", c.dir.dir() + "seeder.state",
                        "--log", seeder.root + "task.log", "--seconds", "600", "--stay"},
                       seeder.root + "out.txt");
        wait_until([&] { return read_file(seeder.root + "out.txt").find("status 6") != std::string::npos; },
                   "the seeder to check its data", 120);
        return pid;
    }
    std::vector<std::string> LeechArgs(double seconds) {
        return {"--torrent", c.torrent,
                "--dir",     c.folder("leech-data"),
                "--state",   c.dir.dir() + "leecher.state",
                "--log",     leecher->root + "task.log",
                "--peer",    seeder.ip + ":" + std::to_string(seeder.port),
                "--seconds", std::to_string(seconds)};
    }
    std::string Logs() {
        return "\nseeder:\n" + read_file(seeder.root + "out.txt") + read_file(seeder.root + "task.log") +
               "\nleecher:\n" + read_file(leecher->root + "out.txt") + read_file(leecher->root + "task.log");
    }
};

TEST_F(Transfer, TheEmptyTaskFetchesEverythingAndReadsInPlaybackOrder) {
    const pid_t s = RunSeeder();
    const int64_t from = 2 * 1024 * 1024 + 100;
    auto args = LeechArgs(240);
    args.insert(args.end(), {"--seq-pos", std::to_string(from), "--read-out", c.dir.dir() + "played.bin"});
    const pid_t l = leecher->Run(args, leecher->root + "out.txt");
    EXPECT_EQ(wait_exit(l, 300, "the leecher to complete"), 0) << Logs();
    stop(s);
    EXPECT_TRUE(read_file(c.folder("leech-data") + c.name) == c.content) << "downloaded bytes differ" << Logs();
    EXPECT_TRUE(read_file(c.dir.dir() + "played.bin") == c.content.substr(static_cast<size_t>(from)))
        << "played bytes differ";
}

TEST_F(Transfer, BufferingCountsTheBytesThatArriveAtThePlaybackPosition) {
    leecher.emplace(c.dir, "buffering-leecher", "127.0.0.3", "-KV0001-leecher-0001", "MaxDownloadRate=400000\n");
    const pid_t s = RunSeeder();
    auto args = LeechArgs(240);
    args.insert(args.end(), {"--seq-pos", std::to_string(3 * 1024 * 1024), "--read-out", c.dir.dir() + "played.bin"});
    const pid_t l = leecher->Run(args, leecher->root + "out.txt");
    EXPECT_EQ(wait_exit(l, 300, "the leecher to complete"), 0) << Logs();
    stop(s);
    // While the read waits, the buffer is on, 1 MiB big, and its count rises
    // as the awaited blocks come in (seen when the wait ends: a sample while
    // waiting may fall between two bursts of blocks).
    std::istringstream out(read_file(leecher->root + "out.txt"));
    int waits = 0, rising = 0;
    for (std::string line; std::getline(out, line);) {
        int on = 0, size = 0, buffered = 0, first = 0, last = 0;
        if (std::sscanf(line.c_str(), "waited %d %d", &first, &last) == 2) {
            ++waits;
            if (last > first) ++rising;
        }
        if (std::sscanf(line.c_str(), "buffer %d %d %d", &on, &size, &buffered) != 3) continue;
        EXPECT_EQ(on, 1) << line;
        EXPECT_EQ(size, 1 << 20) << line;
        EXPECT_LE(buffered, 1 << 20) << line;
    }
    EXPECT_GT(waits, 0) << "the read never waited" << Logs();
    EXPECT_GT(rising, 0) << "the buffered count never rose during a wait" << Logs();
    EXPECT_TRUE(read_file(c.dir.dir() + "played.bin") == c.content.substr(3 * 1024 * 1024)) << "played bytes differ";
    // The seeder's log names the peer it accepted, and its diagnostics
    // (written once a peer is in) count it.
    const std::string log = read_file(seeder.root + "task.log");
    EXPECT_NE(log.find("accept handshake ok, 127.0.0.3:"), std::string::npos) << Logs();
    EXPECT_NE(log.find("CConnectMgr: m_connections.size() = 1"), std::string::npos) << Logs();
}

TEST_F(Transfer, KilledAgainAndAgainItResumesAndNeverClaimsAPieceItLacks) {
    // Slowed down, so that twenty kills come long before the end (each
    // restart is let in again at once, so every round downloads).
    leecher.emplace(c.dir, "slow-leecher", "127.0.0.3", "-KV0001-leecher-0001", "MaxDownloadRate=100000\n");
    const pid_t s = RunSeeder();
    std::mt19937 rng(20261212);
    CDecodeFile t;
    ASSERT_TRUE(t.Open(W(c.torrent)));
    const piece_state_header header{t.GetFileSize(), t.GetPieceSize(), t.GetPieceCount()};
    // Every piece the state file claims must hash right on disk.
    const auto check_claims = [&](int round) {
        std::string image;
        if (!kavo::platform::read_file(c.dir.dir() + "leecher.state", image)) return;
        auto pieces = parse_piece_state({reinterpret_cast<const uint8_t*>(image.data()), image.size()}, header);
        ASSERT_TRUE(pieces) << "round " << round << ": the state file does not parse";
        const std::string data = read_file(c.folder("leech-data") + c.name);
        for (int32_t i = 0; i < t.GetPieceCount(); ++i) {
            if ((*pieces)[static_cast<size_t>(i)] != 1) continue;
            const size_t at = static_cast<size_t>(i) * static_cast<size_t>(t.GetPieceSize());
            ASSERT_GE(data.size(), at + static_cast<size_t>(t.GetPieceLength(i))) << "round " << round;
            const auto h =
                sha1_of({reinterpret_cast<const uint8_t*>(data.data()) + at, static_cast<size_t>(t.GetPieceLength(i))});
            ASSERT_EQ(std::memcmp(h.data(), t.GetPieceHash(i), 20), 0) << "round " << round << ": piece " << i;
        }
    };
    int kills = 0;
    for (int round = 0; round < 20; ++round) {
        const pid_t l = leecher->Run(LeechArgs(60), leecher->root + "out.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1500)(rng)));
        int st = 0;
        if (waitpid(l, &st, WNOHANG) == l) break;  // finished before the kill
        kill(l, SIGKILL);
        waitpid(l, nullptr, 0);
        ++kills;
        check_claims(round);
    }
    const pid_t l = leecher->Run(LeechArgs(240), leecher->root + "out.txt");
    EXPECT_EQ(wait_exit(l, 300, "the resumed leecher to complete"), 0) << Logs();
    stop(s);
    check_claims(99);
    EXPECT_TRUE(read_file(c.folder("leech-data") + c.name) == c.content) << "downloaded bytes differ" << Logs();
    EXPECT_GE(kills, 20);
}

TEST_F(Transfer, AFullDiskLosesNoVerifiedPieceAndTheTaskGoesOnOnceSpaceIsBack) {
    // The full disk is a small tmpfs in a mount namespace of the leecher's.
    std::filesystem::create_directories(c.folder("probe"));
    if (run("/usr/bin/unshare -m /bin/sh -c " + quote("mount -t tmpfs -o size=1m kavo-probe " + c.folder("probe")))
            .status != 0)
        KAVO_SKIP_OR_FAIL("no mount namespace with a tmpfs here");
    const pid_t s = RunSeeder();
    // The leecher's data folder is a 2 MiB file system of its own: the
    // 6 MiB download fills it.
    const std::string data = c.folder("leech-data");
    std::filesystem::create_directories(data);
    auto args = LeechArgs(300);
    args.push_back("--stay");  // its file system ends with it
    const pid_t l = leecher->Run(args, leecher->root + "out.txt",
                                 "mount -t tmpfs -o size=2m kavo-full " + quote(data) + " && exec \"$@\"");
    const auto log = [&] { return read_file(leecher->root + "task.log"); };
    const std::string state = c.dir.dir() + "leecher.state";
    const auto state_written = [&] {
        std::error_code ec;
        const auto at = std::filesystem::last_write_time(state, ec);
        return ec ? std::filesystem::file_time_type::min() : at;
    };
    ASSERT_TRUE(wait_until([&] { return log().find("No space left on device") != std::string::npos; },
                           "the disk to fill up", 120))
        << Logs();
    // Pieces it claims while full hold the right bytes (the state file is
    // written every 15 s; wait for one written since).
    const auto full_at = state_written();
    ASSERT_TRUE(wait_until([&] { return state_written() != full_at; }, "a state file written while full", 120))
        << Logs();
    const std::string seen = "/proc/" + std::to_string(l) + "/root" + data + c.name;
    CDecodeFile t;
    ASSERT_TRUE(t.Open(W(c.torrent)));
    std::string image;
    ASSERT_TRUE(kavo::platform::read_file(state, image)) << "no state file while full";
    auto pieces = parse_piece_state({reinterpret_cast<const uint8_t*>(image.data()), image.size()},
                                    {t.GetFileSize(), t.GetPieceSize(), t.GetPieceCount()});
    ASSERT_TRUE(pieces);
    const std::string partial = read_file(seen);
    int claimed = 0;
    for (int32_t i = 0; i < t.GetPieceCount(); ++i) {
        if ((*pieces)[static_cast<size_t>(i)] != 1) continue;
        ++claimed;
        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(t.GetPieceSize());
        EXPECT_TRUE(partial.compare(at, static_cast<size_t>(t.GetPieceLength(i)), c.content, at,
                                    static_cast<size_t>(t.GetPieceLength(i))) == 0)
            << "piece " << i << " claimed but wrong";
    }
    EXPECT_GT(claimed, 0);
    EXPECT_LT(claimed, t.GetPieceCount());

    // Space comes back: the task goes on to the end.
    must_run("nsenter --mount=/proc/" + std::to_string(l) + "/ns/mnt mount -o remount,size=64m " + quote(data));
    EXPECT_TRUE(wait_until([&] { return read_file(leecher->root + "out.txt").find("status 6") != std::string::npos; },
                           "the leecher to complete once space is back", 240))
        << Logs();
    EXPECT_TRUE(read_file(seen) == c.content) << "downloaded bytes differ";
    stop(l);
    stop(s);
}

}  // namespace
