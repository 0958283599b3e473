// The play server inside this process (its own network namespace): ended
// connections are released while it runs, clients of one service each
// read at their own position, and Stop ends it with clients still
// connected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mini_log.h"
#include "platform/ipc/named_object.h"
#include "platform/ipc/window_post.h"
#include "service/listen_thread.h"
#include "support/play_client.h"
#include "tests/support/other_user.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace {

using play_test::client;
using play_test::request;
using play_test::text_payload;

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class ListenThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
        box_ = std::make_unique<kavo_test::sandbox>("listen");
        dir_ = box_->dir();
        // No reporter and no database: only the play server is under test.
        service_ = std::make_unique<listen_thread>(W(dir_), nullptr, listen_thread::kLogMaxBytes, clock_);
        ASSERT_TRUE(service_->Start());
        ASSERT_TRUE(kavo_test::wait_until("the play server's port", [&] { return service_->port() != 0; }));
    }
    void TearDown() override {
        if (service_) service_->Stop();
        service_.reset();
        box_.reset();
    }
    kavo::manual_clock clock_;  // outlives the service
    std::unique_ptr<kavo_test::sandbox> box_;
    std::string dir_;
    std::unique_ptr<listen_thread> service_;
};

TEST_F(ListenThreadTest, ReleasesConnectionsThatEnded) {
    const std::string path = dir_ + "clip";
    play_test::write_file(path, std::string(100000, 'c'));
    EXPECT_TRUE(kavo::platform::named_object_exists(kReadyEventName));
    for (int i = 0; i < 12; ++i) {
        client c;
        ASSERT_TRUE(c.Connect(service_->port()));
        ASSERT_TRUE(c.Send(request(0x2002, "id", text_payload(path)) + request(0x2005, "id", {}, 4096)));
        ASSERT_TRUE(c.RecvHead());
        ASSERT_TRUE(c.RecvHead());
        ASSERT_TRUE(c.RecvExact(4096));
    }
    // Each ended client's object (and its read buffer) goes while the
    // server keeps running.
    EXPECT_TRUE(kavo_test::wait_until("every client released", [&] { return service_->connection_count() == 0; }))
        << service_->connection_count() << " connections kept";
    client still;
    ASSERT_TRUE(still.Connect(service_->port()));
    ASSERT_TRUE(still.Send(request(0x2007, "id")));
    EXPECT_EQ(still.RecvHead()->value, 1);
}

TEST_F(ListenThreadTest, ClientsVanishingMidReplyDoNotEndTheHost) {
    // No SIGPIPE handler here: whatever hosts the play server must survive
    // replies sent into connections that are gone.
    const std::string path = dir_ + "big";
    play_test::write_file(path, std::string(8 * 1024 * 1024, 'b'));
    for (int i = 0; i < 20; ++i) {
        client c;
        ASSERT_TRUE(c.Connect(service_->port()));
        ASSERT_TRUE(c.Send(request(0x2002, "id", text_payload(path)) + request(0x2005, "id", {}, kPlayReadMax) +
                           request(0x2005, "id", {}, kPlayReadMax)));
        ASSERT_TRUE(c.RecvHead());
        c.Abort();
    }
    client c;
    ASSERT_TRUE(c.Connect(service_->port()));
    ASSERT_TRUE(c.Send(request(0x2006, "id")));
    auto h = c.RecvHead();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pos, 8 * 1024 * 1024);
}

// One process of the same user held every slot with connections it had
// asked one thing on and then left idle: every other client was locked
// out. A slot is kept free: a new client closes the connection idle
// longest (a client that keeps asking keeps its own), and is served.
TEST_F(ListenThreadTest, IdleConnectionsGiveWayToANewClient) {
    service_->SetFirstRequestTimeout(std::chrono::minutes(5));
    std::vector<std::unique_ptr<client>> held;
    auto served_once = [&](client& c) {
        // Each request a little after the one before, so idle times differ
        // (and all stay far below the idle time-out).
        clock_.Advance(std::chrono::milliseconds(10));
        if (!c.Send(request(0x2007, "id"))) return false;
        auto h = c.RecvHead();
        return h && h->value == 0;
    };
    for (size_t i = 0; i + 1 < kMaxConnections; ++i) {
        held.push_back(std::make_unique<client>());
        ASSERT_TRUE(held.back()->Connect(service_->port()));
        ASSERT_TRUE(served_once(*held.back()));
    }
    ASSERT_TRUE(kavo_test::wait_until("every client held",
                                      [&] { return service_->connection_count() == kMaxConnections - 1; }));
    // The first keeps asking: the second is now the one idle longest.
    ASSERT_TRUE(served_once(*held[0]));

    client newcomer;
    ASSERT_TRUE(newcomer.Connect(service_->port()));
    EXPECT_TRUE(served_once(newcomer)) << "a new client was locked out";
    EXPECT_TRUE(held[1]->ClosedWithoutReply()) << "the connection idle longest was kept";
    EXPECT_TRUE(served_once(*held[0])) << "a client that kept asking lost its connection";
    EXPECT_TRUE(served_once(*held[2]));
    const auto lines = play_test::log_messages(dir_ + "log/quorra.log");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("closed the connection idle longest (") && l.ends_with(", served) to keep a slot free<<");
    }));

    // However many come, each is served and the slots stay bounded.
    std::vector<std::unique_ptr<client>> more;
    for (int i = 0; i < 20; ++i) {
        more.push_back(std::make_unique<client>());
        ASSERT_TRUE(more.back()->Connect(service_->port()));
        EXPECT_TRUE(served_once(*more.back())) << "client " << i << " was locked out";
    }
    EXPECT_TRUE(kavo_test::wait_until("the closed ones released",
                                      [&] { return service_->connection_count() <= kMaxConnections - 1; }))
        << service_->connection_count() << " connections kept";
    EXPECT_FALSE(play_test::has_line(play_test::log_messages(dir_ + "log/quorra.log"),
                                     "too many connections: " + std::to_string(kMaxConnections) + ", refused<<"));
}

// Once slots run short, every connection idle past the idle time-out goes
// at once, not one per newcomer; while slots are plentiful idle ones stay
// (the desktop player keeps one open for its whole run).
TEST_F(ListenThreadTest, ConnectionsIdlePastTheTimeOutGoWhenSlotsRunShort) {
    service_->SetIdleTimeout(std::chrono::milliseconds(300));
    std::vector<std::unique_ptr<client>> idle;
    for (size_t i = 0; i + 2 < kMaxConnections; ++i) {
        idle.push_back(std::make_unique<client>());
        ASSERT_TRUE(idle.back()->Connect(service_->port()));
        ASSERT_TRUE(idle.back()->Send(request(0x2007, "id")));
        ASSERT_TRUE(idle.back()->RecvHead());
    }
    clock_.Advance(std::chrono::milliseconds(600));
    // Plenty of slots yet: nothing is closed.
    client one;
    ASSERT_TRUE(one.Connect(service_->port()));
    ASSERT_TRUE(one.Send(request(0x2007, "id")));
    ASSERT_TRUE(one.RecvHead());
    ASSERT_TRUE(idle.front()->Send(request(0x2007, "id")));
    ASSERT_TRUE(idle.front()->RecvHead()) << "an idle connection was closed while slots were free";
    clock_.Advance(std::chrono::milliseconds(600));

    // The last free slot is wanted: all idle past the time-out go.
    client last;
    ASSERT_TRUE(last.Connect(service_->port()));
    ASSERT_TRUE(last.Send(request(0x2007, "id")));
    EXPECT_TRUE(last.RecvHead());
    for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->ClosedWithoutReply()) << "idle client " << i;
    EXPECT_TRUE(kavo_test::wait_until("the idle ones released", [&] { return service_->connection_count() <= 3; }))
        << service_->connection_count() << " connections kept";
}

// The attack as it was found: connections that never send anything held
// every slot for as long as they stayed open. Each is closed when it has
// sent no whole request in time; a client that did send one may then stay
// idle past that time and is still served.
TEST_F(ListenThreadTest, SilentConnectionsAreClosedAndFreeTheirSlots) {
    service_->SetFirstRequestTimeout(std::chrono::seconds(3));
    client talker;
    ASSERT_TRUE(talker.Connect(service_->port()));
    ASSERT_TRUE(talker.Send(request(0x2007, "id")));
    ASSERT_TRUE(talker.RecvHead());
    std::vector<std::unique_ptr<client>> silent;
    for (size_t i = 1; i < kMaxConnections; ++i) {
        silent.push_back(std::make_unique<client>());
        ASSERT_TRUE(silent.back()->Connect(service_->port()));
    }
    // Time runs on while they wait: each is closed 3 s after it was taken,
    // whenever the service took it.
    std::atomic<bool> all_closed{false};
    std::thread time_runs([&] {
        for (int i = 0; i < 3000 && !all_closed; ++i) {
            clock_.Advance(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (auto& c : silent) EXPECT_TRUE(c->ClosedWithoutReply(30000)) << "a silent connection was kept";
    all_closed = true;
    time_runs.join();
    EXPECT_TRUE(
        kavo_test::wait_until("the silent connections released", [&] { return service_->connection_count() == 1; }))
        << service_->connection_count() << " connections kept";
    EXPECT_TRUE(
        play_test::has_line(play_test::log_messages(dir_ + "log/quorra.log"), "no request within 3 s, closed<<"));
    ASSERT_TRUE(talker.Send(request(0x2007, "id")));
    EXPECT_TRUE(talker.RecvHead()) << "a client that had asked was closed while idle";
    client next;
    ASSERT_TRUE(next.Connect(service_->port()));
    ASSERT_TRUE(next.Send(request(0x2007, "id")));
    EXPECT_TRUE(next.RecvHead());
}

// A closed connection gives its slot back at once: quick connect, ask and
// close cycles are never refused however many there are.
TEST_F(ListenThreadTest, QuickConnectCloseCyclesAreNeverRefused) {
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        client c;
        ASSERT_TRUE(c.Connect(service_->port()));
        ASSERT_TRUE(c.Send(request(0x2007, "id")));
        if (!c.RecvHead()) ++refused;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_FALSE(play_test::has_line(play_test::log_messages(dir_ + "log/quorra.log"),
                                     "too many connections: " + std::to_string(kMaxConnections) + ", refused<<"));
}

// Play connections read any file the service's user may read: another
// user's are closed unanswered, logged, and never take a slot (70 at once
// would otherwise meet the cap).
TEST_F(ListenThreadTest, AnotherUsersConnectionsAreRefused) {
    if (!play_test::can_run_as_other_user()) KAVO_SKIP_OR_FAIL("needs root, setpriv and python3 to run a second user");
    EXPECT_EQ(play_test::run_as_other_user(play_test::refused_client_program(service_->port(), 70)), 0)
        << "another user's request was answered";
    const auto log = play_test::log_messages(dir_ + "log/quorra.log");
    int refusals = 0;
    for (const auto& line : log)
        if (line.starts_with("refused connection of user 65534 from port ")) ++refusals;
    EXPECT_EQ(refusals, 70);
    EXPECT_FALSE(play_test::has_line(log, "too many connections: " + std::to_string(kMaxConnections) + ", refused<<"));
    EXPECT_EQ(service_->connection_count(), 0u);
    client own;
    ASSERT_TRUE(own.Connect(service_->port()));
    ASSERT_TRUE(own.Send(request(0x2007, "id")));
    EXPECT_TRUE(own.RecvHead());
}

// The attack as it was found: another user, with 3,000 listening sockets of
// its own, queues idle connections ahead of each try (so the service looks
// at the try later), then connects, sends
// set_cache_path (its own folder) and play, and closes at once. Its end was
// then listed under uid 0 by the time the service looked, and a service run
// by root took it for its own. No try is served.
TEST_F(ListenThreadTest, AClientThatClosesBeforeItsCheckIsNeverServed) {
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root to run a second user");
    const uid_t theirs = kavo_test::unused_uid();
    ASSERT_NE(theirs, 0u);
    const std::string movie = dir_ + "movie";
    play_test::write_file(movie, std::string(4096, 'm'));
    // Each try's end is in time-wait by the time the service looks.
    ASSERT_TRUE(play_test::loopback_acks_at_once());
    constexpr int kTries = 40, kIdle = 3, kDecoys = 3000;
    const uint16_t port = service_->port();
    std::vector<int> decoys;
    kavo_test::stranger attacker([&] { decoys = play_test::listening_decoys(kDecoys); },
                                 [&] {
                                     const char* home = std::getenv("HOME");
                                     for (int i = 0; i < kTries; ++i) {
                                         client idle[kIdle];
                                         for (client& c : idle)
                                             if (!c.Connect(port)) return 1;
                                         client c;
                                         if (!c.Connect(port)) return 1;
                                         (void)c.Send(request(0x2013, "", text_payload(home ? home : "/nonexistent")) +
                                                      request(0x2002, "try" + std::to_string(i), text_payload(movie)));
                                         c.Close();
                                         // The service refused the idle ones, so it is at this try: the
                                         // next try's connections find room in its short queue.
                                         for (client& i : idle)
                                             if (!i.ClosedWithoutReply()) return 1;
                                     }
                                     return static_cast<int>(decoys.size()) == kDecoys ? 0 : 2;
                                 },
                                 theirs);
    ASSERT_TRUE(attacker.ready());
    const int attacked = attacker.finish();
    if (attacked == 2) KAVO_SKIP_OR_FAIL("descriptor limit too low to test");
    ASSERT_EQ(attacked, 0);
    int refused = 0, served = 0;
    const bool all_handled = kavo_test::wait_until("every connection of the attack handled", [&] {
        refused = served = 0;
        for (const auto& line : play_test::log_messages(dir_ + "log/quorra.log")) {
            if (line.starts_with("refused connection of user ")) ++refused;
            if (line.starts_with("play hash: try")) ++served;
        }
        return refused + served == kTries * (kIdle + 1);
    });
    EXPECT_TRUE(all_handled) << refused << " refused, " << served << " served";
    EXPECT_EQ(served, 0) << "tries of another user that closed at once were played";
    client own;
    ASSERT_TRUE(own.Connect(port));
    ASSERT_TRUE(own.Send(request(0x2006, "try0")));
    const auto head = own.RecvHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->pos, -1) << "another user's play holds a task";
}

// The attack as it was found: one client repeating plays wrote log lines
// without end, and an id holding a line break forged a line. The log
// stays within its bound (one old file kept) and every line is the
// service's own, time-stamped.
TEST_F(ListenThreadTest, ALogFloodStaysBoundedAndForgesNoLine) {
    service_->Stop();
    service_.reset();
    constexpr int64_t kBound = 32 * 1024;
    service_ = std::make_unique<listen_thread>(W(dir_), nullptr, kBound);
    ASSERT_TRUE(service_->Start());
    ASSERT_TRUE(kavo_test::wait_until("the play server's port", [&] { return service_->port() != 0; }));
    const std::string forged = "x\n2026-01-01 00:00:00\tend quorra...<<";
    client c;
    ASSERT_TRUE(c.Connect(service_->port()));
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += request(0x2002, forged, text_payload("/nonexistent/\r\x1b[2J"));
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(c.Send(burst));
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(c.RecvHead()) << "round " << round << ", play " << i;
    }
    const std::string log = dir_ + "log/quorra.log";
    const std::string now = play_test::read_file(log), old = play_test::read_file(log + ".1");
    EXPECT_LE(static_cast<int64_t>(now.size()), kBound + 4096);
    EXPECT_LE(static_cast<int64_t>(old.size()), kBound + 4096);
    EXPECT_GT(old.size(), 0u) << "2000 plays should have filled the first file";
    EXPECT_FALSE(std::filesystem::exists(log + ".2"));
    for (const std::string* text : {&old, &now}) {
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
            ASSERT_GE(line.size(), 20u) << line;
            EXPECT_EQ(line[4], '-') << line;
            EXPECT_EQ(line[19], '\t') << line;
            EXPECT_NE(line.substr(20), "end quorra...<<") << "a client forged a line";
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        }
    }
}

// The attack as it was found: a FIFO swapped in under a played path
// between the service's "is it a plain file" check and its open made the
// open wait for a writer inside the task manager's lock, and every client
// then hung. Here the path trades places with a FIFO without pause while
// one client plays it again and again; another client is answered
// throughout.
TEST_F(ListenThreadTest, AFifoSwappedUnderAPlayedPathHoldsNoClient) {
    const std::string target = dir_ + "movie", other = dir_ + "pipe";
    play_test::write_file(target, std::string(4096, 'm'));
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    client player, bystander;
    ASSERT_TRUE(player.Connect(service_->port()));
    ASSERT_TRUE(bystander.Connect(service_->port()));
    bool answered = true;
    for (int i = 0; i < 3000 && answered; ++i) {
        // A new id each time: every play opens the path afresh.
        const std::string id = "id" + std::to_string(i);
        answered = player.Send(request(0x2002, id, text_payload(target))) && player.RecvHead(20000) &&
                   bystander.Send(request(0x2007, id)) && bystander.RecvHead(20000);
    }
    stop = true;
    swapper.join();
    if (!answered) {
        // Release an open that waits for a writer, so the service can end.
        for (const std::string& p : {target, other}) ::close(::open(p.c_str(), O_RDWR | O_NONBLOCK));
    }
    EXPECT_TRUE(answered) << "a client waited more than 20 s while the path was swapped";
}

TEST_F(ListenThreadTest, StopEndsConnectedClientsAndTheReadyEvent) {
    client a, b;
    ASSERT_TRUE(a.Connect(service_->port()));
    ASSERT_TRUE(b.Connect(service_->port()));
    ASSERT_TRUE(b.Send(request(0x2007, "x").substr(0, 20)));  // half a request
    ASSERT_TRUE(kavo_test::wait_until("both clients held", [&] { return service_->connection_count() == 2; }));
    service_->Stop();
    EXPECT_TRUE(a.ClosedWithoutReply());
    EXPECT_TRUE(b.ClosedWithoutReply());
    EXPECT_EQ(service_->connection_count(), 0u);
    EXPECT_FALSE(kavo::platform::named_object_exists(kReadyEventName));
    service_.reset();
    auto log = play_test::log_messages(dir_ + "log/quorra.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "start quorra...<<");
    EXPECT_TRUE(play_test::has_line(log, "end<<"));
    EXPECT_EQ(log.back(), "end quorra...<<");
}

// Two play clients of one service (a page's plug-in beside the desktop
// player): each reads the true bytes of its resource at its own position,
// and a play of another resource tells the first client plainly instead
// of starving it or handing it another client's bytes.

constexpr int32_t kRead = 0x2005;
constexpr int32_t kChunk = 2 * 1024 * 1024;

std::string MakeFile(const std::string& path, size_t size, uint32_t seed) {
    play_test::write_file(path, play_test::random_bytes(size, seed));
    return path;
}
// One read of `count` bytes; the data, or nothing when the reply is not
// a read of that many bytes.
std::optional<std::string> Read(client& c, const std::string& id, int32_t count) {
    if (!c.Send(request(kRead, id, {}, count))) return std::nullopt;
    const auto head = c.RecvHead();
    if (!head || head->value != count || head->datalen != count) return std::nullopt;
    return c.RecvExact(static_cast<size_t>(count));
}
std::optional<PLAY_HEAD> Ask(client& c, int32_t fun, const std::string& id, std::string_view payload = {},
                             int64_t pos = 0) {
    if (!c.Send(request(fun, id, payload, 0, pos))) return std::nullopt;
    return c.RecvHead();
}

// Both clients play one file and take turns reading it whole in 2 MiB
// reads; one of them seeks back half-way and reads on. Every byte either
// receives is checked against the file at that client's own position.
TEST_F(ListenThreadTest, TwoClientsOfOneResourceEachReadTrueBytes) {
    const size_t size = 4 * static_cast<size_t>(kChunk);
    const std::string path = MakeFile(dir_ + "film", size, 7);
    const std::string film = play_test::read_file(path);
    client a, b;
    ASSERT_TRUE(a.Connect(service_->port()));
    ASSERT_TRUE(b.Connect(service_->port()));
    for (client* c : {&a, &b}) {
        const auto played = Ask(*c, 0x2002, "film", text_payload(path));
        ASSERT_TRUE(played);
        EXPECT_EQ(played->value, 0);  // a local file
    }
    struct reader {
        client* c;
        const char* name;
        size_t at = 0;
    };
    reader readers[] = {{&a, "first"}, {&b, "second"}};
    size_t checked = 0;
    for (int round = 0; round < 4; ++round) {
        for (reader& r : readers) {
            const auto data = Read(*r.c, "film", kChunk);
            ASSERT_TRUE(data) << r.name << " client, round " << round;
            ASSERT_TRUE(*data == film.substr(r.at, kChunk))
                << r.name << " client read wrong bytes at " << r.at << " (round " << round << ")";
            r.at += kChunk;
            checked += data->size();
        }
        if (round == 1) {
            // The second goes back half-way; the first reads on from where it is.
            const auto moved = Ask(b, 0x2004, "film", {}, kChunk / 2);
            ASSERT_TRUE(moved);
            ASSERT_EQ(moved->pos, kChunk / 2);
            readers[1].at = kChunk / 2;
        }
    }
    // Both at their ends (the second short of it): the first reads nothing more.
    const auto end = Ask(a, kRead, "film");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->value, 0);
    std::printf("bytes checked: %zu\n", checked);
}

// One player's stop of a film that another plays too leaves it playing
// for the other.
TEST_F(ListenThreadTest, OneClientsStopLeavesTheOthersPlay) {
    const std::string path = MakeFile(dir_ + "film", 3 * 65536, 11);
    const std::string film = play_test::read_file(path);
    client a, b;
    ASSERT_TRUE(a.Connect(service_->port()));
    ASSERT_TRUE(b.Connect(service_->port()));
    ASSERT_TRUE(Ask(a, 0x2002, "film", text_payload(path)));
    ASSERT_TRUE(Ask(b, 0x2002, "film", text_payload(path)));
    const auto first = Read(b, "film", 65536);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first == film.substr(0, 65536));
    const auto stopped = Ask(a, 0x2003, "film");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->value, 0);
    const auto next = Read(b, "film", 65536);
    ASSERT_TRUE(next) << "the other client's stop ended this play";
    EXPECT_TRUE(*next == film.substr(65536, 65536));
    // Its last player's stop ends the task.
    EXPECT_EQ(Ask(b, 0x2003, "film")->value, 0);
    EXPECT_EQ(Ask(b, 0x2007, "film")->value, 0);
}

// A play of another file replaces the first; the first client's next
// requests say so (state, no bytes), and the log names both.
TEST_F(ListenThreadTest, APlayOfAnotherResourceTellsTheFirstClient) {
    const std::string first = MakeFile(dir_ + "first", 200000, 1), second = MakeFile(dir_ + "second", 200000, 2);
    const std::string second_bytes = play_test::read_file(second);
    client a, b;
    ASSERT_TRUE(a.Connect(service_->port()));
    ASSERT_TRUE(b.Connect(service_->port()));
    ASSERT_TRUE(Ask(a, 0x2002, "one", text_payload(first)));
    ASSERT_TRUE(Read(a, "one", 1000));
    EXPECT_EQ(Ask(a, 0x2014, "one")->value, 0);  // a local file's state

    ASSERT_TRUE(Ask(b, 0x2002, "two", text_payload(second)));
    const auto state = Ask(a, 0x2014, "one");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->value, kPlayStateReplaced);
    const auto read = Ask(a, kRead, "one", {});
    ASSERT_TRUE(read) << "the replaced client waits in silence";
    EXPECT_EQ(read->value, -1);
    EXPECT_EQ(read->datalen, 0);
    EXPECT_EQ(Ask(a, 0x2007, "one")->value, 0);
    // A client that never played the first resource is told nothing of it.
    client c;
    ASSERT_TRUE(c.Connect(service_->port()));
    EXPECT_EQ(Ask(c, 0x2014, "one")->value, 0);
    // The new play is whole.
    const auto data = Read(b, "two", 200000);
    ASSERT_TRUE(data);
    EXPECT_TRUE(*data == second_bytes);
    EXPECT_TRUE(play_test::has_line(play_test::log_messages(dir_ + "log/quorra.log"), "play two replaces one"));
    // Playing it again makes it the one that plays.
    ASSERT_TRUE(Ask(a, 0x2002, "one", text_payload(first)));
    EXPECT_EQ(Ask(a, 0x2014, "one")->value, 0);
    EXPECT_EQ(Ask(b, 0x2014, "two")->value, kPlayStateReplaced);
}

TEST(WindowPostTest, DatagramReachesTheWindowsSocket) {
    const uint32_t window = 0x40000000u + static_cast<uint32_t>(::getpid());
    EXPECT_FALSE(kavo::platform::post_window_message(window, 2028, 11, 0));  // nobody listens yet

    // A receiver as the window layer will bind it.
    auto receiver = kavo::platform::named_event::Create(kavo::platform::window_post_name(window), false);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(kavo::platform::post_window_message(window, 2028, 11, -3));
    uint8_t buf[64];
    ssize_t n = ::recv(receiver->fd(), buf, sizeof buf, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(kavo::platform::kWindowPostSize));
    auto post = kavo::platform::decode_window_post({buf, static_cast<size_t>(n)});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->message, 2028u);
    EXPECT_EQ(post->wparam, 11u);
    EXPECT_EQ(post->lparam, -3);
    EXPECT_FALSE(kavo::platform::decode_window_post({buf, 19}));
}

}  // namespace
