// A swarm of engine processes over the real transport, each on its own
// loopback address: one seed (slowed, so the leechers must trade with each
// other) and four leechers, one of them killed mid-transfer and started
// again, one joining late. Everyone finishes with the seed's bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "engine/peer/peer_wire.h"
#include "support/engine_host.h"
#include "support/task_fixture.h"
#include "transport/fenwrit.h"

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

// A folder below `base` whose path is `length` bytes or longer, made one
// name at a time (a whole path that long is refused by every call).
std::string deep_folder(const std::string& base, size_t length) {
    std::string path = base;
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string part(200, 'd');
    while (fd >= 0 && path.size() < length) {
        ::mkdirat(fd, part.c_str(), 0700);
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        path += part + "/";
    }
    if (fd >= 0) ::close(fd);
    return path;
}

// A leecher whose data file's path is longer than the system takes (its
// folder is deep, the name fine for the seed) stops its task with the
// store-failed status and says why once, instead of fetching the same
// blocks again for ever.
TEST(ProcessSwarm, ALeecherThatCannotNameItsFileStops) {
    torrent_case c{1 << 20, 41, 65536, std::string(240, 'n') + ".bin"};
    host seed{c.dir, "seed", "127.0.0.2", "-KV0001-long-seed000"};
    host leech{c.dir, "leech", "127.0.0.3", "-KV0001-long-leech00"};
    c.fill("seed-data");
    const pid_t s = seed.Run({"--torrent", c.torrent, "--dir", c.folder("seed-data"), "--seconds", "120", "--stay"},
                             seed.root + "out.txt");
    ASSERT_TRUE(wait_until([&] { return read_file(seed.root + "out.txt").find("status 6") != std::string::npos; },
                           "the seed to check its data", 60));
    const std::string deep = deep_folder(c.dir.dir(), PATH_MAX - 100);
    const pid_t l = leech.Run({"--torrent", c.torrent, "--dir", deep, "--log", leech.root + "task.log", "--seconds",
                               "60", "--peer", seed.ip + ":" + std::to_string(seed.port)},
                              leech.root + "out.txt");
    const bool stopped = wait_until(
        [&] {
            return read_file(leech.root + "out.txt").find("status " + std::to_string(BT_STATUS_STORE_FAILED)) !=
                   std::string::npos;
        },
        "the leecher's task to stop", 60);
    stop(l);
    stop(s);
    ASSERT_TRUE(stopped) << read_file(leech.root + "out.txt");
    const std::string log = read_file(leech.root + "task.log");
    const size_t said = log.find("cannot store the data, the task stops");
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find("cannot store the data", said + 1), std::string::npos) << "said more than once";
}

// What the transport reports to a peer the test plays by hand.
struct hand_peer {
    static inline std::mutex mutex;
    static inline nat_conn_t connected = nullptr;
    static inline int32_t event = 0;
    static void on_connect(nat_conn_t c, const char*, int32_t code, void*) {
        std::lock_guard lock(mutex);
        if (code == NAT_CONNECT_OK) connected = c;
    }
    static void on_event(nat_conn_t, int32_t e, void*) {
        std::lock_guard lock(mutex);
        event = e;
    }
};

std::string message(uint8_t id, const std::vector<uint32_t>& ints, const std::string& bytes = {}) {
    std::string body(1, char(id));
    for (uint32_t v : ints) {
        uint8_t b[4];
        put_u32_be(b, v);
        body.append(reinterpret_cast<const char*>(b), 4);
    }
    body += bytes;
    uint8_t len[4];
    put_u32_be(len, static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char*>(len), 4) + body;
}

// A peer that sends a bitfield with a spare bit set, or a request or cancel
// of 2^31 bytes or more, is closed by the engine, which logs why.
TEST(ProcessSwarm, ProtocolBreakersAreClosedByAnEngineProcess) {
    torrent_case c{16 * 65536 + 777, 43, 65536};  // 17 pieces: 7 spare bits
    host seed{c.dir, "seed", "127.0.0.2", "-KV0001-break-seed00"};
    c.fill("seed-data");
    const pid_t s = seed.Run({"--torrent", c.torrent, "--dir", c.folder("seed-data"), "--log", seed.root + "task.log",
                              "--seconds", "120", "--stay"},
                             seed.root + "out.txt");
    ASSERT_TRUE(wait_until([&] { return read_file(seed.root + "out.txt").find("status 6") != std::string::npos; },
                           "the seed to check its data", 60));
    uint8_t hash[20] = {};
    {
        BT_FILE_HANDLE f = BT_File_OpenA(c.torrent.c_str(), 0, nullptr);
        ASSERT_NE(f, nullptr);
        std::memcpy(hash, BT_File_GetInfoHash(f), 20);
        BT_File_Close(f);
    }
    struct row {
        const char* what;
        std::string bytes;
        const char* logged;
    } rows[] = {
        {"a bitfield with a spare bit", message(5, {}, std::string("\0\0\x01", 3)),
         "CConnectMgr::Bitfield_To_Booleans error Close"},
        {"a request of 2^31 bytes", message(2, {}) + message(6, {0, 0, 0x80000000u}),
         "CConnectMgr::REQUEST len error Close"},
        {"a cancel of 2^32 - 1 bytes", message(2, {}) + message(8, {0, 0, 0xFFFFFFFFu}), "CANCEL pCon->Close()"},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        {
            std::lock_guard lock(hand_peer::mutex);
            hand_peer::connected = nullptr;
            hand_peer::event = 0;
        }
        // Each from its own address, so that nothing one row did weighs on the next.
        const std::string id = "-KV0001-hand-peer" + std::to_string(n) + "00";
        ASSERT_EQ(nat_init("127.0.0.1", 9, ("127.0.1." + std::to_string(10 + n++)).c_str(), 0, id.c_str()), 0);
        nat_set_cb(hand_peer::on_connect, nullptr, nullptr, nullptr, hand_peer::on_event);
        ASSERT_EQ(nat_run(), 0);
        // The transport's own task is there once its thread has bound.
        ASSERT_TRUE(
            wait_until([&] { return nat_connect("-KV0001-break-seed00", seed.ip.c_str(), seed.port, nullptr, 8888); },
                       "the transport to start", 10));
        nat_conn_t conn = nullptr;
        const bool linked = wait_until(
            [&] {
                std::lock_guard lock(hand_peer::mutex);
                conn = hand_peer::connected;
                return conn != nullptr;
            },
            "the link to the seed", 30);
        bool closed = false;
        if (linked) {
            const auto h = build_handshake(hash, reinterpret_cast<const uint8_t*>(id.data()));
            const std::string out = std::string(reinterpret_cast<const char*>(h.data()), h.size()) + r.bytes;
            EXPECT_EQ(nat_send(conn, out.data(), static_cast<int32_t>(out.size()), 0),
                      static_cast<int32_t>(out.size()));
            closed = wait_until(
                [&] {
                    std::lock_guard lock(hand_peer::mutex);
                    return hand_peer::event == NAT_EVENT_REMOTE_CLOSE;
                },
                "the seed to close the link", 30);
        }
        nat_uninit();
        EXPECT_TRUE(linked);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(wait_until([&] { return read_file(seed.root + "task.log").find(r.logged) != std::string::npos; },
                               "the reason", 10));
    }
    stop(s);
}

}  // namespace
