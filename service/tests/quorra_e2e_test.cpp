// The installed quorra program, each test in a network namespace of its
// own so that port 9000 and the named events belong to it alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/ipc/named_object.h"
#include "service/listen_thread.h"
#include "service/res_db.h"
#include "support/local_servers.h"
#include "support/play_client.h"
#include "support/stub_server.h"
#include "tests/support/other_user.h"
#include "tests/support/ports.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace {

using play_test::client;
using play_test::quorra_process;
using play_test::request;
using play_test::text_payload;

const std::string kId = "89abcdef0123456789abcdef0123456789abcdef";

class QuorraTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (quorra_process::install_dir().empty()) KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR is not set");
        if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
        box_ = std::make_unique<kavo_test::sandbox>("quorra");
        dir_ = box_->dir();
        ASSERT_TRUE(quorra_process::prepare(dir_));
    }
    void TearDown() override {
        service_.Kill();
        box_.reset();
    }
    void StartService() {
        ASSERT_TRUE(service_.Launch(dir_));
        ASSERT_TRUE(service_.WaitReady()) << "the play server never became ready";
    }
    std::vector<std::string> Log() const { return play_test::log_messages(dir_ + "log/quorra.log"); }
    void Connect(client& c) { ASSERT_TRUE(c.Connect()); }
    // The task state the player reads, asked until it is one of `finals`
    // (or the time is up); -1 when the connection broke.
    int32_t FinalState(client& c, const std::string& id, std::initializer_list<int32_t> finals) {
        int32_t state = -1;
        (void)kavo_test::wait_until(
            "a play state the task stays in",
            [&] {
                if (!c.Send(request(0x2014, id))) return true;
                auto h = c.RecvHead();
                state = h ? h->value : -1;
                if (state < 0) return true;
                for (int32_t f : finals)
                    if (state == f) return true;
                return false;
            },
            std::chrono::milliseconds(120000), std::chrono::milliseconds(100));
        return state;
    }
    // True once the engine task of `id` reports itself initialised; false
    // (a failure naming `what`) when the time is up or the connection broke.
    bool Initialised(client& c, const std::string& id, const char* what) {
        bool broke = false;
        const bool done = kavo_test::wait_until(
            what,
            [&] {
                auto i = c.Send(request(0x2007, id)) ? c.RecvHead() : std::nullopt;
                broke = !i;
                return broke || i->value == 1;
            },
            std::chrono::milliseconds(120000), std::chrono::milliseconds(100));
        EXPECT_FALSE(broke) << "the connection broke while waiting for " << what;
        return done && !broke;
    }

    std::unique_ptr<kavo_test::sandbox> box_;
    std::string dir_;
    quorra_process service_;
};

TEST_F(QuorraTest, PlaysALocalFileWholeAndThroughSeeks) {
    StartService();
    const std::string bytes = play_test::random_bytes(5 * 1024 * 1024 + 321, 11);
    const std::string path = dir_ + "movie.mkv";
    ASSERT_TRUE(play_test::write_file(path, bytes));
    const int64_t size = static_cast<int64_t>(bytes.size());

    client c;
    Connect(c);
    ASSERT_TRUE(c.Send(request(0x2002, kId, text_payload(path))));
    auto h = c.RecvHead();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->value, 0);

    struct row {
        int32_t fun;
        int32_t want_value;
        int64_t want_pos;
    };
    for (const row& r : {row{0x2006, 0, size}, row{0x2007, 1, 0}, row{0x2008, 0, size}, row{0x2009, 0, 0},
                         row{0x2014, 0, 0}, row{0x2011, 0, 0}}) {
        SCOPED_TRACE(r.fun);
        ASSERT_TRUE(c.Send(request(r.fun, kId)));
        h = c.RecvHead();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->value, r.want_value);
        EXPECT_EQ(h->pos, r.want_pos);
        EXPECT_EQ(h->rate, 0.0);
    }
    ASSERT_TRUE(c.Send(request(0x2010, kId)));
    EXPECT_EQ(c.RecvExact(12 + kPlayHeadSize), std::string(81, '\0'));

    // The whole file in reads of the largest size.
    std::string got;
    for (;;) {
        ASSERT_TRUE(c.Send(request(0x2005, kId, {}, kPlayReadMax)));
        h = c.RecvHead();
        ASSERT_TRUE(h);
        ASSERT_EQ(h->datalen, std::max(h->value, 0));
        if (h->value <= 0) break;
        auto data = c.RecvExact(static_cast<size_t>(h->value));
        ASSERT_TRUE(data);
        got += *data;
    }
    EXPECT_TRUE(got == bytes) << "read " << got.size() << " of " << bytes.size() << " bytes";

    // Seeks, each followed by a read that must match the file there.
    struct seek_row {
        int64_t to;
        int64_t answer;
    };
    for (const seek_row& s : {seek_row{0, 0}, seek_row{12345, 12345}, seek_row{size - 100, size - 100},
                              seek_row{size, size}, seek_row{size + 1, size}, seek_row{size * 4, size}}) {
        SCOPED_TRACE(s.to);
        ASSERT_TRUE(c.Send(request(0x2004, kId, {}, 0, s.to)));
        h = c.RecvHead();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->pos, s.answer);
        ASSERT_TRUE(c.Send(request(0x2005, kId, {}, 70000)));
        h = c.RecvHead();
        ASSERT_TRUE(h);
        const std::string want = bytes.substr(static_cast<size_t>(s.answer), 70000);
        ASSERT_EQ(h->value, static_cast<int32_t>(want.size()));
        if (!want.empty()) {
            EXPECT_TRUE(c.RecvExact(want.size()) == want);
        }
    }

    ASSERT_TRUE(c.Send(request(0x2003, kId) + request(0x2003, kId)));
    EXPECT_EQ(c.RecvHead()->value, 0);
    EXPECT_EQ(c.RecvHead()->value, -1);
    auto log = Log();
    EXPECT_TRUE(play_test::has_line(log, "play hash: " + kId));
    EXPECT_TRUE(
        play_test::has_line(log, "nPos = " + std::to_string(size + 1) + ", m_file.size() = " + std::to_string(size)));
}

TEST_F(QuorraTest, AResourceNoGateKnowsEndsInAFailureState) {
    StartService();
    client c;
    Connect(c);
    // The gates of an unconfigured service never resolve (or, built without
    // the engine, the task fails at once): the play state must end on a
    // failure the player can show instead of staying "started".
    ASSERT_TRUE(c.Send(request(0x2002, kId, text_payload("qvtp://1|" + kId + "|film"))));
    EXPECT_EQ(c.RecvHead()->value, 2);  // the torrent task's type
    int32_t state = -1;
    ASSERT_TRUE(kavo_test::wait_until(
        "a failure play state",
        [&] {
            if (!c.Send(request(0x2014, kId))) return true;
            auto h = c.RecvHead();
            state = h ? h->value : -1;
            return state == 2 || state == 16;
        },
        std::chrono::milliseconds(120000), std::chrono::milliseconds(200)));
    EXPECT_TRUE(state == 2 || state == 16) << state;
    ASSERT_TRUE(c.Send(request(0x2005, kId, {}, 4096)));
    auto h = c.RecvHead();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->value, -1);
    EXPECT_EQ(h->datalen, 0);
}

TEST_F(QuorraTest, AnswersEveryCommandWithoutATask) {
    StartService();
    client c;
    Connect(c);

    struct row {
        int32_t fun;
        int32_t want_value;
        int64_t want_pos;
    };
    for (const row& r : {row{0x2003, -1, 0}, row{0x2004, 0, -1}, row{0x2005, -1, 0}, row{0x2006, 0, -1},
                         row{0x2007, 0, 0}, row{0x2008, 0, 0}, row{0x2009, 0, 0}, row{0x2011, 0, 0}, row{0x2014, 0, 0},
                         row{0x2015, 0, 0}, row{0x2016, 0, 0}, row{0x2017, 0, 0}}) {
        SCOPED_TRACE(r.fun);
        ASSERT_TRUE(c.Send(request(r.fun, r.fun == 0x2017 ? "" : kId, {}, r.fun == 0x2005 ? 4096 : 0, 7)));
        auto h = c.RecvHead();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->value, r.want_value);
        EXPECT_EQ(h->pos, r.want_pos);
        EXPECT_EQ(h->datalen, 0);  // no data after a failed read, empty ad text and list
    }
    ASSERT_TRUE(c.Send(request(0x2010, kId)));
    auto info = c.RecvExact(81);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[77], 1);
    ASSERT_TRUE(c.Send(request(0x2013, {}, text_payload(dir_ + "cache/"))));
    EXPECT_EQ(c.RecvExact(69), std::string(69, '\0'));
    // Nothing more is pending: the next answer is the next request's.
    ASSERT_TRUE(c.Send(request(0x2001) + request(0x2007, kId)));
    auto h = c.RecvHead();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->value, 0);
}

TEST_F(QuorraTest, ListsAndDeletesStoredResources) {
    const std::string address = "qvtp://1|" + kId + "|film";
    std::string want;
    {
        // A row as an earlier run would have left it in the program folder.
        res_store store(std::wstring(dir_.begin(), dir_.end()) + L"morvid.dll");
        ASSERT_EQ(store.Save(std::wstring(kId.begin(), kId.end()), std::wstring(address.begin(), address.end()),
                             L"/cache/", 4096, L"/cache/film.mkv"),
                  0);
        want = store.GetResList();
    }
    ASSERT_FALSE(want.empty());
    StartService();
    client c;
    Connect(c);
    ASSERT_TRUE(c.Send(request(0x2016)));
    auto h = c.RecvHead();
    ASSERT_TRUE(h);
    ASSERT_EQ(h->datalen, static_cast<int32_t>(want.size()));
    EXPECT_EQ(c.RecvExact(want.size()), want);

    ASSERT_TRUE(c.Send(request(0x2017, kId) + request(0x2016)));
    EXPECT_EQ(c.RecvExact(69), std::string(69, '\0'));
    EXPECT_EQ(c.RecvExact(69), std::string(69, '\0'));  // the list is empty now
}

TEST_F(QuorraTest, FramesRequestsAcrossSegments) {
    StartService();
    const std::string path = dir_ + "f.bin";
    play_test::write_file(path, std::string(777, 'x'));
    client c;
    Connect(c);
    // Two requests in one segment.
    ASSERT_TRUE(c.Send(request(0x2002, kId, text_payload(path)) + request(0x2006, kId)));
    EXPECT_EQ(c.RecvHead()->value, 0);
    EXPECT_EQ(c.RecvHead()->pos, 777);
    // A head split over segments is answered once the rest arrives.
    std::string r = request(0x2008, kId);
    ASSERT_TRUE(c.Send(r.substr(0, 30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(c.Send(r.substr(30)));
    EXPECT_EQ(c.RecvHead()->pos, 777);
}

TEST_F(QuorraTest, ClosesOnCodesOutsideTheTableAndImpossibleLengths) {
    StartService();
    struct row {
        int32_t fun;
        int32_t datalen;
    };
    for (const row& r : {row{0x2000, 0}, row{0x200A, 0}, row{0x200F, 0}, row{0x2012, 0}, row{0x2018, 0},
                         row{0x2002, -5}, row{0x2013, 0x7fffffff}}) {
        SCOPED_TRACE(r.fun);
        client c;
        Connect(c);
        PLAY_HEAD h;
        h.fun = r.fun;
        h.datalen = r.datalen;
        ASSERT_TRUE(c.Send(h.Bytes()));
        EXPECT_TRUE(c.ClosedWithoutReply());
    }
    auto log = Log();
    EXPECT_TRUE(play_test::has_line(log, "default fun: 8210, clear: 69, PLAY_HEAD size: 69"));
    EXPECT_TRUE(play_test::has_line(log, "clear: 0"));

    // A read asked beyond the buffer is refused; the connection stays.
    client c;
    Connect(c);
    ASSERT_TRUE(c.Send(request(0x2005, kId, {}, kPlayReadMax + 1) + request(0x2005, kId, {}, -1)));
    EXPECT_EQ(c.RecvHead()->value, -1);
    EXPECT_EQ(c.RecvHead()->value, -1);
}

TEST_F(QuorraTest, ListensOnLoopbackAddressOnly) {
    StartService();
    EXPECT_TRUE(play_test::has_line(Log(), "start quorra...<<"));
    EXPECT_TRUE(play_test::has_line(Log(), "listen port: 9000 ok<<"));
    client c;
    EXPECT_TRUE(c.Connect(9000, "127.0.0.1"));
    // Another address of this host (all of 127/8 is local) is not served.
    client other;
    EXPECT_FALSE(other.Connect(9000, "127.0.0.2"));
}

TEST_F(QuorraTest, TakesTheNextPortWhenNineThousandIsTaken) {
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    StartService();
    EXPECT_TRUE(play_test::has_line(Log(), "listen port: 9001 ok<<"));
    client c;
    EXPECT_TRUE(c.Connect(9001));
    ::close(blocker);
}

// Ports of UDP sockets of `uid` on 127.0.0.1 in this thread's network
// namespace, from the kernel's table.
std::vector<uint16_t> udp_ports_of(uid_t uid) {
    std::vector<uint16_t> out;
    std::istringstream table(play_test::read_file("/proc/thread-self/net/udp"));
    std::string line;
    std::getline(table, line);  // the head
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr;
        unsigned owner = 0;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> owner;
        const size_t colon = local.find(':');
        if (!f || colon == std::string::npos || owner != uid) continue;
        if (local.substr(0, colon) != "0100007F") continue;
        out.push_back(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    return out;
}

// Another user holds the engine's peer (UDP) ports before the service
// starts. The service still starts and plays a local file; its transport
// moves on to the next free port, or, with every port of its sequence
// taken, the service says at once that peers cannot connect.
TEST_F(QuorraTest, PlaysWhenAnotherUserHoldsThePeerPorts) {
    constexpr uint16_t kPeerPort = 8875;  // the configured transport port
    constexpr int kSequence = 20;         // ports the transport tries
    struct held_case {
        const char* name;
        int held;
        std::vector<uint16_t> ours;  // the service's UDP ports afterwards
        bool said_no_peers;
    };
    const held_case cases[] = {
        {"the first port held", 1, {kPeerPort + 1}, false},
        {"every port of the sequence held", kSequence, {}, true},
    };
    int n = 0;
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        kavo_test::stranger other(
            [&] {
                for (int i = 0; i < c.held; ++i) {
                    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(static_cast<uint16_t>(kPeerPort + i));
                    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(90);
                }
            },
            [] { return 0; }, kavo_test::unused_uid(), kavo_test::stranger::home::homeless);
        ASSERT_TRUE(other.ready());
        const std::string dir = dir_ + "case" + std::to_string(n++) + "/";
        ASSERT_TRUE(std::filesystem::create_directories(dir));
        ASSERT_TRUE(quorra_process::prepare(dir));
        quorra_process service;
        ASSERT_TRUE(service.Launch(dir));
        ASSERT_TRUE(service.WaitReady()) << "the play server never became ready";
        const auto log = [&] { return play_test::log_messages(dir + "log/quorra.log"); };
        ASSERT_TRUE(kavo_test::wait_until("the engine's start to end",
                                          [&] { return play_test::has_line(log(), "end init nat"); }));
        EXPECT_EQ(play_test::has_line(log(), "nat start failed, peers cannot connect<<"), c.said_no_peers);
        EXPECT_EQ(udp_ports_of(::geteuid()), c.ours);

        const std::string bytes = play_test::random_bytes(64 * 1024 + 7, 5);
        ASSERT_TRUE(play_test::write_file(dir + "movie.mkv", bytes));
        client player;
        Connect(player);
        ASSERT_TRUE(player.Send(request(0x2002, kId, text_payload(dir + "movie.mkv"))));
        auto h = player.RecvHead();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->value, 0);
        ASSERT_TRUE(player.Send(request(0x2006, kId)));
        h = player.RecvHead();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->pos, static_cast<int64_t>(bytes.size()));
        service.Kill();
        EXPECT_EQ(other.finish(), 0);
    }
}

// Another user can neither end the service with a datagram to its stop
// name nor play through it (it read any file the service's user could).
TEST_F(QuorraTest, AnotherUserCanNeitherStopNorUseTheService) {
    if (!play_test::can_run_as_other_user()) KAVO_SKIP_OR_FAIL("needs root, setpriv and python3 to run a second user");
    // It takes the service's names first: the abstract addresses they once
    // were, which anyone may bind, and its own objects of the same names.
    std::vector<int> taken;
    std::unique_ptr<kavo::platform::named_event> its_stop, its_ready;
    kavo_test::stranger other(
        [&] {
            for (const char* name : {"F95CBA8A-CB20-433c-B293-1FAC18E0CDE9", kReadyEventName})
                taken.push_back(kavo_test::bind_abstract("kavo/" + std::to_string(::geteuid()) + "/" + name));
            its_stop = kavo::platform::named_event::Create(kStopEventName, false);
            its_ready = kavo::platform::named_event::Create(kReadyEventName, true);
        },
        [&] {
            int reached = its_stop && its_ready ? 0 : 1;
            for (int fd : taken)
                if (fd < 0 || kavo_test::has_datagram(fd)) reached |= 2;
            if (its_stop && its_stop->Wait(std::chrono::milliseconds(0))) reached |= 4;
            its_stop.reset();  // its own names go with it
            its_ready.reset();
            return reached;
        });
    ASSERT_TRUE(other.ready());
    StartService();
    // A datagram to our stop name's path is refused; it ends nothing.
    const std::string program =
        "import socket\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
        "try:\n"
        "    s.sendto(b'\\x01', b'" +
        kavo::platform::object_address(kStopEventName) +
        "')\n"
        "except OSError:\n"
        "    pass\n";
    EXPECT_EQ(play_test::run_as_other_user({"/usr/bin/python3", "-c", program}), 0);
    EXPECT_FALSE(service_.WaitExit(3000).has_value()) << "a stranger's datagram ended the service";
    EXPECT_EQ(play_test::run_as_other_user(play_test::refused_client_program(9000, 1)), 0)
        << "another user's request was answered";

    ASSERT_TRUE(kavo::platform::named_event::Set(kStopEventName));
    EXPECT_EQ(service_.WaitExit(20000), 0);
    EXPECT_EQ(other.finish(), 0) << "what reached the other user, bit by bit";
}

TEST_F(QuorraTest, RunsOnceAndEndsOnItsStopEvent) {
    StartService();
    client idle;
    Connect(idle);  // a client still connected when the stop comes

    quorra_process second;
    ASSERT_TRUE(second.Launch(dir_));
    EXPECT_EQ(second.WaitExit(20000), 0);
    // The running instance's log was not started afresh.
    auto log = Log();
    EXPECT_TRUE(play_test::has_line(log, "listen port: 9000 ok<<"));

    ASSERT_TRUE(kavo::platform::named_event::Set(kStopEventName));
    EXPECT_EQ(service_.WaitExit(20000), 0);
    EXPECT_EQ(Log().back(), "end quorra...<<");
    EXPECT_FALSE(kavo::platform::named_object_exists(kStopEventName));
    EXPECT_TRUE(idle.ClosedWithoutReply());
}

TEST_F(QuorraTest, SurvivesClientsThatVanishMidReply) {
    StartService();
    const std::string path = dir_ + "big.bin";
    play_test::write_file(path, play_test::random_bytes(8 * 1024 * 1024, 3));
    for (int i = 0; i < 20; ++i) {
        client c;
        Connect(c);
        ASSERT_TRUE(c.Send(request(0x2002, kId, text_payload(path)) + request(0x2005, kId, {}, kPlayReadMax) +
                           request(0x2005, kId, {}, kPlayReadMax)));
        c.Abort();  // gone before the reply
    }
    // (A client gone before its connection was taken cannot be told apart
    // from another user's and is not served; the service itself goes on.)
    client c;
    Connect(c);
    ASSERT_TRUE(c.Send(request(0x2002, kId, text_payload(path)) + request(0x2006, kId)));
    ASSERT_TRUE(c.RecvHead());
    auto h = c.RecvHead();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pos, 8 * 1024 * 1024);
}

// The service with its outside servers for real: kavo_gate on the gate
// ports and nginx as the seed server, in the test's own namespace.
class QuorraNetTest : public QuorraTest {
protected:
    void SetUp() override {
        QuorraTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        gate_program_ = quorra_process::install_dir() + "/kavo_gate";
        if (::access(gate_program_.c_str(), X_OK) != 0) KAVO_SKIP_OR_FAIL("the install folder has no kavo_gate");
        if (local_servers::seed_server::program().empty()) KAVO_SKIP_OR_FAIL("nginx is not installed");
        ASSERT_TRUE(play_test::write_file(dir_ + "config/quorra.ini", local_servers::service_config()));
        ASSERT_TRUE(play_test::write_file(dir_ + "config/Harnfold.ini", local_servers::engine_config()));
        // The seed cache lives in the temporary folder: this test's own, so
        // no torrent cached by another run is found there.
        const char* tmp = std::getenv("TMPDIR");
        if (tmp) old_tmpdir_ = tmp;
        std::filesystem::create_directories(dir_ + "tmp");
        ::setenv("TMPDIR", (dir_ + "tmp").c_str(), 1);
        seeds_ = std::make_unique<local_servers::seed_server>(dir_ + "nginx");
        ASSERT_TRUE(seeds_->Start()) << seeds_->error();
    }
    void TearDown() override {
        gate_.Stop();
        if (seeds_) seeds_->Stop();
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        QuorraTest::TearDown();
    }
    void StartGate(const local_servers::gate_server::options& o) {
        ASSERT_TRUE(gate_.Start(gate_program_, o, dir_ + "gate.out")) << gate_.error();
    }

    std::string gate_program_;
    std::optional<std::string> old_tmpdir_;
    std::unique_ptr<local_servers::seed_server> seeds_;
    local_servers::gate_server gate_;
};

// Every way a resource can fail before it plays ends in the state the
// player shows for it, within a deadline, and the task then answers as
// one that never started. The last row, where everything answers, shows
// that the servers of the others were reachable.
TEST_F(QuorraNetTest, EachFailureOfAResourceEndsInItsPlayState) {
    enum class gate { down, unknown, garbage, ok };
    enum class seed { none, missing, garbage, ok };
    struct row {
        const char* name;
        gate g;
        seed s;
        bool bad_download_folder;
        int32_t want;
        const char* line;  // the log line that says why
    };
    const row rows[] = {
        {"gate down", gate::down, seed::none, false, 2, "login gate server false<<"},
        {"resource not on the gate", gate::unknown, seed::none, false, 3, "res not exists<<"},
        {"gate reply unreadable", gate::garbage, seed::none, false, 4, "parse data error from gate server<<"},
        {"no seed file on the seed server", gate::ok, seed::missing, false, 7, "get info false<<"},
        {"seed file does not parse", gate::ok, seed::garbage, false, 16, "open torrent error<<"},
        {"download folder cannot be made", gate::ok, seed::ok, true, 16, "init task error<<"},
        {"everything answers", gate::ok, seed::ok, false, 9, nullptr},
    };
    StartService();
    ASSERT_TRUE(play_test::write_file(dir_ + "afile", "x"));
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const stub::torrent_fixture t = stub::make_torrent("film" + std::to_string(++n));
        if (r.s == seed::ok || r.s == seed::garbage) {
            ASSERT_TRUE(seeds_->Put(t.hex_hash, r.s == seed::ok ? t.bytes : "this is no torrent\n"));
        }
        local_servers::gate_server::options o;
        o.resources = {r.g == gate::unknown ? std::string(40, 'e') : t.hex_hash};
        o.seed_servers = {seeds_->url()};
        o.garbage = r.g == gate::garbage;
        if (r.g != gate::down) StartGate(o);
        if (HasFatalFailure()) return;

        client c;
        Connect(c);
        const std::string cache = r.bad_download_folder ? dir_ + "afile/cache/" : dir_ + "cache/";
        ASSERT_TRUE(c.Send(request(0x2013, {}, text_payload(cache))));
        ASSERT_TRUE(c.RecvHead());
        const std::string id = t.hex_hash;
        const size_t log_from = Log().size();
        ASSERT_TRUE(c.Send(request(0x2002, id, text_payload("qvtp://1|" + t.hex_hash + "|film"))));
        auto h = c.RecvHead();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->value, 2);
        EXPECT_EQ(FinalState(c, id, {2, 3, 4, 7, 9, 16}), r.want);
        const auto log = Log();
        const std::vector<std::string> lines(log.begin() + static_cast<std::ptrdiff_t>(std::min(log_from, log.size())),
                                             log.end());
        if (r.want == 9) {
            ASSERT_TRUE(Initialised(c, id, "the engine task to initialise"));
            ASSERT_TRUE(c.Send(request(0x2006, id)));
            h = c.RecvHead();
            ASSERT_TRUE(h);
            EXPECT_EQ(h->pos, 1000);
            // Recorded with what the engine reported of the torrent.
            ASSERT_TRUE(c.Send(request(0x2016)));
            h = c.RecvHead();
            ASSERT_TRUE(h);
            auto list = c.RecvExact(static_cast<size_t>(std::max(h->datalen, 0)));
            ASSERT_TRUE(list);
            const std::string name = "film" + std::to_string(n);
            EXPECT_NE(list->find("4:file" + std::to_string(name.size()) + ":" + name), std::string::npos) << *list;
            EXPECT_NE(list->find("4:size4:1000"), std::string::npos) << *list;
            EXPECT_NE(list->find("7:task_id40:" + id), std::string::npos) << *list;
            // The failed plays before it left no row.
            EXPECT_EQ(list->find("7:task_id"), list->rfind("7:task_id")) << *list;
        } else {
            EXPECT_TRUE(play_test::has_line(lines, r.line)) << "no \"" << r.line << "\" in the service's log";
            if (r.want == 16) {
                EXPECT_TRUE(play_test::has_line(lines, "start task error<<"));
            }
            // A task that never started answers as one.
            struct answer {
                int32_t fun, value;
                int64_t pos;
            };
            for (const answer& a : {answer{0x2007, 0, 0}, answer{0x2005, -1, 0}, answer{0x2006, 0, -1},
                                    answer{0x2004, 0, -1}, answer{0x2008, 0, 0}}) {
                SCOPED_TRACE(a.fun);
                ASSERT_TRUE(c.Send(request(a.fun, id, {}, a.fun == 0x2005 ? 4096 : 0, 0)));
                h = c.RecvHead();
                ASSERT_TRUE(h);
                EXPECT_EQ(h->value, a.value);
                EXPECT_EQ(h->pos, a.pos);
                EXPECT_EQ(h->datalen, 0);
            }
        }
        gate_.Stop();
    }
}

// The stop event ends the service while a play is open and its engine
// task is in the middle of a download from a web seed: the process ends
// by itself with status 0, its last line is the end line, and a service
// started again finds the pieces it had on the disk.
TEST_F(QuorraNetTest, TheStopEventEndsTheServiceInTheMiddleOfADownload) {
    const std::string webseed = quorra_process::install_dir() + "/kavo_webseed";
    if (::access(webseed.c_str(), X_OK) != 0) KAVO_SKIP_OR_FAIL("the install folder has no kavo_webseed");
    const local_servers::torrent t =
        local_servers::make_torrent("film.bin", play_test::random_bytes(8 * 1024 * 1024, 7), 32768);
    ASSERT_TRUE(play_test::write_file(dir_ + "webseed/film.bin", t.data));
    ASSERT_TRUE(seeds_->Put(t.hex_hash, t.bytes));
    const uint16_t ws_port = kavo_test::free_port();
    local_servers::child_process ws;
    // Slow on purpose (the rate is per connection): the stop must find the
    // download under way.
    ASSERT_TRUE(ws.Start({webseed, "--root", dir_ + "webseed", "--port", std::to_string(ws_port), "--rate", "65536",
                          "--max-seconds", "600"},
                         dir_ + "webseed.out"));
    ASSERT_TRUE(local_servers::wait_for_listener(ws_port, &ws)) << "the web seed did not listen";
    local_servers::gate_server::options o;
    o.resources = {t.hex_hash};
    o.seed_servers = {seeds_->url()};
    o.res_servers = {"127.0.0.1:" + std::to_string(ws_port)};
    StartGate(o);
    StartService();

    client c;
    Connect(c);
    const std::string id = t.hex_hash;
    ASSERT_TRUE(c.Send(request(0x2002, id, text_payload("qvtp://1|" + t.hex_hash + "|film.bin"))));
    ASSERT_TRUE(c.RecvHead());
    ASSERT_EQ(FinalState(c, id, {2, 3, 4, 7, 9, 16}), 9);
    int64_t have = 0;
    EXPECT_TRUE(kavo_test::wait_until(
        "some bytes from the web seed",
        [&] {
            if (!c.Send(request(0x2008, id))) return true;
            auto h = c.RecvHead();
            have = h ? h->pos : -1;
            return have != 0;
        },
        std::chrono::milliseconds(120000), std::chrono::milliseconds(100)));
    ASSERT_GT(have, 0) << "engine task log:\n" << play_test::read_file(dir_ + "log/" + t.hex_hash + ".log");
    ASSERT_LT(have, static_cast<int64_t>(t.data.size())) << "the download ended before the stop";

    ASSERT_TRUE(kavo::platform::named_event::Set(kStopEventName));
    EXPECT_EQ(service_.WaitExit(30000), 0) << "the service did not end on its stop event";
    EXPECT_EQ(Log().back(), "end quorra...<<");
    EXPECT_TRUE(c.ClosedWithoutReply());
    EXPECT_FALSE(kavo::platform::named_object_exists(kStopEventName));

    // Started again with the web seed gone, the same play finds the pieces
    // it had on the disk.
    ws.Stop();
    quorra_process again;
    ASSERT_TRUE(again.Launch(dir_));
    ASSERT_TRUE(again.WaitReady()) << "the play server never became ready again";
    client c2;
    Connect(c2);
    ASSERT_TRUE(c2.Send(request(0x2002, id, text_payload("qvtp://1|" + t.hex_hash + "|film.bin"))));
    ASSERT_TRUE(c2.RecvHead());
    ASSERT_EQ(FinalState(c2, id, {2, 3, 4, 7, 9, 16}), 9);
    ASSERT_TRUE(Initialised(c2, id, "the engine task to initialise again"));
    // (The count is the engine's statistics, brought up to date each second.)
    int64_t found = -1;
    EXPECT_TRUE(kavo_test::wait_until(
        "the pieces had before the stop",
        [&] {
            if (!c2.Send(request(0x2008, id))) return true;
            auto h = c2.RecvHead();
            found = h ? h->pos : -1;
            return found < 0 || found >= have;
        },
        std::chrono::milliseconds(30000), std::chrono::milliseconds(100)))
        << "had " << have << " before the stop, " << found << " after\n"
        << play_test::read_file(dir_ + "log/" + t.hex_hash + ".log");
    again.Kill();
}

// A play stopped while its engine task runs closes that task; the same
// resource then opens again in the same engine (its info hash is free).
TEST_F(QuorraNetTest, AStoppedPlayOpensAgain) {
    const stub::torrent_fixture t = stub::make_torrent("again");
    ASSERT_TRUE(seeds_->Put(t.hex_hash, t.bytes));
    local_servers::gate_server::options o;
    o.resources = {t.hex_hash};
    o.seed_servers = {seeds_->url()};
    StartGate(o);
    StartService();
    client c;
    Connect(c);
    const std::string id = t.hex_hash;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(c.Send(request(0x2002, id, text_payload("qvtp://1|" + t.hex_hash + "|again"))));
        ASSERT_TRUE(c.RecvHead());
        ASSERT_EQ(FinalState(c, id, {2, 3, 4, 7, 9, 16}), 9);
        ASSERT_TRUE(Initialised(c, id, "the engine task to initialise"));
        ASSERT_TRUE(c.Send(request(0x2003, id)));
        auto h = c.RecvHead();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->value, 0);
        ASSERT_TRUE(c.Send(request(0x2014, id)));
        h = c.RecvHead();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->value, 0);  // no task any more
    }
}

}  // namespace
