// The service connection against a scripted play server on loopback:
// what each request carries, what each reply gives, and every way a reply
// can fail.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "foundation/bencode.h"
#include "media_client/service_conn.h"
#include "platform/process/process.h"
#include "service/tests/support/stranger_port.h"
#include "support/fake_play_server.h"
#include "support/test_env.h"
#include "tests/support/netns.h"
#include "tests/support/ports.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

extern char** environ;

using namespace kavo::media;
using fake_server::reply;
using fake_server::request;

namespace {

PLAY_HEAD head_with(int32_t value, int64_t pos = 0, double rate = 0.0) {
    PLAY_HEAD h;
    h.value = value;
    h.pos = pos;
    h.rate = rate;
    return h;
}

class ConnTest : public ::testing::Test {
protected:
    void SetUp() override { Start(); }

    void Start() {
        conn.reset();
        server = std::make_unique<fake_server::server>([this](const request& r) { return respond(r); });
        log = std::make_unique<mini_log>(dir.wide() + L"log/palvane.log", true);
        conn = std::make_unique<service_conn>(owner, *log, test_env::config_for(server->port(), dir), host);
        ASSERT_EQ(conn->ConnectService(), 0);
        ASSERT_TRUE(conn->IsConnected());
    }

    std::vector<request> requests() { return server->requests(); }

    kavo_test::sandbox dir;
    test_env::host host;
    test_env::owner owner;
    fake_server::script respond{[](const request&) { return fake_server::answer(PLAY_HEAD{}); }};
    std::unique_ptr<fake_server::server> server;
    std::unique_ptr<mini_log> log;
    std::unique_ptr<service_conn> conn;
};

// One row per request: how to call it, what it must put on the wire, the
// reply it gets on success and what that gives, and its results when the
// connection is down, the send fails or no whole reply comes.
struct op_case {
    const char* name;
    std::function<double(service_conn&)> call;
    play_cmd code;
    bool carries_id;
    std::function<reply()> good_reply;
    double success;
    double down;
    double send_failed;
    double recv_failed;
};

std::vector<op_case> op_cases() {
    static uint8_t read_buf[16];
    auto plain = [](PLAY_HEAD h) { return [h] { return fake_server::answer(h); }; };
    return {
        {"play", [](service_conn& c) { return c.Play("file:///a.mp4"); }, play_cmd::play, true, plain(head_with(2)), 2,
         -1, -1, -1},
        {"stop", [](service_conn& c) { return c.Stop(); }, play_cmd::stop, true, plain(head_with(-1)), -1, -1, -1, -1},
        {"seek", [](service_conn& c) { return static_cast<double>(c.Seek(1234)); }, play_cmd::seek, true,
         plain(head_with(0, 1200)), 1200, -1, -1, -1},
        {"read", [](service_conn& c) { return c.Read(read_buf, 16); }, play_cmd::read, true, plain(head_with(-1)), -1,
         0, 0, 0},
        {"size",
         [](service_conn& c) {
             int64_t s = 0;
             return c.Size(&s) == 0 ? static_cast<double>(s) : -9;
         },
         play_cmd::size, true, plain(head_with(0, 5000)), 5000, -9, -9, -9},
        {"is_init", [](service_conn& c) { return c.IsInit() ? 1.0 : 0.0; }, play_cmd::is_init, true,
         plain(head_with(1)), 1, 0, 0, 0},
        {"download_size", [](service_conn& c) { return static_cast<double>(c.DownloadSize()); },
         play_cmd::download_size, true, plain(head_with(0, 777)), 777, 0, 0, -1},
        {"download_rate", [](service_conn& c) { return c.DownloadRate(); }, play_cmd::download_rate, true,
         plain(head_with(0, 0, 1.5)), 1.5, 0, 0, -1},
        {"get_buffer_info",
         [](service_conn& c) {
             int32_t a = 0, b = 0;
             return c.GetBufferInfo(&a, &b) ? a * 1000.0 + b : -(a * 1000.0 + b);
         },
         play_cmd::get_buffer_info, true,
         [] {
             PLAY_BUFFER_INFO info;
             info.buffer_size = 7;
             info.buffered = 3;
             info.buffering = 1;
             return reply{{info.Bytes()}, {}, false};
         },
         7003, 0, 0, 0},
        {"close_buffer_info",
         [](service_conn& c) {
             c.CloseBufferInfo();
             return 0.0;
         },
         play_cmd::close_buffer_info, true, plain(PLAY_HEAD{}), 0, 0, 0, 0},
        {"set_cache_path", [](service_conn& c) { return c.SetCachePath("/tmp/cache"); }, play_cmd::set_cache_path,
         false, plain(PLAY_HEAD{}), 0, -1, -1, -1},
        {"get_play_state", [](service_conn& c) { return c.GetPlayState(); }, play_cmd::get_play_state, true,
         plain(head_with(5)), 5, 0, -1, -1},
        {"get_ad_info",
         [](service_conn& c) {
             char b[64] = {};
             return c.GetAdInfo(b, sizeof b);
         },
         play_cmd::get_ad_info, true, [] { return fake_server::answer(PLAY_HEAD{}, "d1:ai1ee"); }, 8, 0, -1, -1},
        {"get_gonggao", [](service_conn& c) { return c.GetGonggao(nullptr, nullptr, nullptr, nullptr); },
         play_cmd::delete_res, false, plain(PLAY_HEAD{}), 0, 0, -1, -1},
    };
}

TEST_F(ConnTest, EachRequestCarriesItsFieldsAndReadsItsReply) {
    for (const auto& c : op_cases()) {
        SCOPED_TRACE(c.name);
        respond = [&](const request&) { return c.good_reply(); };
        const size_t before = requests().size();
        EXPECT_EQ(c.call(*conn), c.success);
        auto seen = requests();
        ASSERT_EQ(seen.size(), before + 1);
        const request& r = seen.back();
        EXPECT_EQ(r.head.fun, static_cast<int32_t>(c.code));
        EXPECT_EQ(r.head.Id(), c.carries_id ? owner.id : "");
        EXPECT_EQ(r.head.datalen, static_cast<int32_t>(r.payload.size()));
        EXPECT_TRUE(conn->IsConnected());
    }
    auto seen = requests();
    EXPECT_EQ(seen[0].payload, std::string("file:///a.mp4") + '\0');
    EXPECT_EQ(seen[2].head.pos, 1234);
    EXPECT_EQ(seen[3].head.value, 16);
    EXPECT_EQ(seen[10].payload, std::string("/tmp/cache") + '\0');
}

TEST_F(ConnTest, EachRequestAnswersItsFailureResults) {
    for (const auto& c : op_cases()) {
        SCOPED_TRACE(c.name);
        // Down: nothing is sent.
        conn->Disconnect();
        const size_t before = requests().size();
        if (c.code != play_cmd::play) {
            EXPECT_EQ(c.call(*conn), c.down);
        }
        EXPECT_EQ(requests().size(), before);

        // Receive failed: the service hangs up without a reply.
        ASSERT_EQ(conn->ConnectService(), 0);
        respond = [](const request&) { return fake_server::hang_up(); };
        EXPECT_EQ(c.call(*conn), c.recv_failed);
        EXPECT_FALSE(conn->IsConnected());

        // Send failed: a socket that can no longer send.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ::shutdown(pair[0], SHUT_WR);
        conn->AdoptSocket(pair[0]);
        owner.error = 0;
        EXPECT_EQ(c.call(*conn), c.send_failed);
        EXPECT_FALSE(conn->IsConnected());
        EXPECT_EQ(owner.error, kSendFailed);
        ::close(pair[1]);
        ASSERT_EQ(conn->ConnectService(), 0);
    }
}

TEST_F(ConnTest, PlayOnAServiceThatCannotBeReachedSetsServiceDown) {
    server.reset();  // nothing listens on the port any more
    conn->Disconnect();
    EXPECT_EQ(conn->Play("x"), -1);
    EXPECT_EQ(owner.error, kServiceDown);
}

TEST_F(ConnTest, ReplyHeadInFragmentsIsReadWhole) {
    for (size_t piece : {1u, 10u, 68u}) {
        SCOPED_TRACE(piece);
        respond = [&](const request&) {
            return fake_server::in_pieces(fake_server::head_bytes(head_with(0, 4242)), piece,
                                          std::chrono::milliseconds(piece == 68 ? 100 : 1));
        };
        EXPECT_EQ(conn->Seek(1), 4242);
        EXPECT_TRUE(conn->IsConnected());
        EXPECT_EQ(conn->Seek(1), 4242);  // the stream stays in step
    }
}

TEST_F(ConnTest, SilenceTimesOutWithItsErrorCode) {
    respond = [](const request&) { return fake_server::silence(); };
    EXPECT_EQ(conn->GetPlayState(), -1);
    EXPECT_FALSE(conn->IsConnected());
    EXPECT_EQ(owner.error, kReplyTimeout);
}

TEST_F(ConnTest, ReadFillsTheBufferFromPiecesAndRefusesMoreThanAsked) {
    std::string data(0x10000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    respond = [&](const request& r) {
        PLAY_HEAD h = head_with(r.head.value);
        h.datalen = r.head.value;
        return fake_server::in_pieces(fake_server::head_bytes(h, data.substr(0, r.head.value)), 5000,
                                      std::chrono::milliseconds(1));
    };
    std::vector<uint8_t> buf(0x10000 + 16, 0xEE);
    EXPECT_EQ(conn->Read(buf.data(), 0x10000), 0x10000);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), data.size()), 0);
    EXPECT_EQ(buf[0x10000], 0xEE);

    // A reply that announces more than was asked never lands past the
    // buffer: the connection is dropped instead.
    respond = [&](const request&) {
        PLAY_HEAD h = head_with(100);
        h.datalen = 100;
        return fake_server::answer(h, std::string(100, 'x'));
    };
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(conn->Read(buf.data(), 10), 0);
    EXPECT_FALSE(conn->IsConnected());
    EXPECT_EQ(buf[10], 0xEE);
}

TEST_F(ConnTest, ReadAsksWithinTheServiceLimits) {
    uint8_t small[4];
    EXPECT_EQ(conn->Read(small, 0), 0);
    EXPECT_EQ(conn->Read(small, -5), 0);
    EXPECT_TRUE(requests().empty());
    respond = [](const request&) { return fake_server::answer(head_with(0)); };
    std::vector<uint8_t> big(kPlayReadMax + 100);
    conn->Read(big.data(), kPlayReadMax + 100);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].head.value, kPlayReadMax);
}

TEST_F(ConnTest, BufferInfoWritesBothCountsAndAnswersByTheFlag) {
    for (int flag : {0, 1, 2}) {
        respond = [flag](const request&) {
            PLAY_BUFFER_INFO info;
            info.buffer_size = 100;
            info.buffered = 40;
            info.buffering = flag;
            return reply{{info.Bytes()}, {}, false};
        };
        int32_t size = 0, buffered = 0;
        EXPECT_EQ(conn->GetBufferInfo(&size, &buffered), flag == 1);
        EXPECT_EQ(size, 100);
        EXPECT_EQ(buffered, 40);
    }
}

TEST_F(ConnTest, AdInfoIsBoundedByTheCallersBuffer) {
    const std::string text = "d4:textl5:helloee";
    respond = [&](const request&) { return fake_server::answer(PLAY_HEAD{}, text); };
    struct row {
        int32_t size;
        int32_t result;
        bool copied;
    };
    for (row r :
         {row{static_cast<int32_t>(text.size()), 0, false},
          row{static_cast<int32_t>(text.size()) + 1, static_cast<int32_t>(text.size()), true}, row{4, 0, false}}) {
        SCOPED_TRACE(r.size);
        std::vector<char> buf(64, '#');
        EXPECT_EQ(conn->GetAdInfo(buf.data(), r.size), r.result);
        EXPECT_EQ(std::string(buf.data(), text.size()) == text, r.copied);
        EXPECT_EQ(buf[text.size()], '#');
        EXPECT_TRUE(conn->IsConnected());
    }
}

TEST_F(ConnTest, TextRepliesWithImpossibleLengthsDropTheConnection) {
    // INT32_MAX: the length is logged, and must not overflow on the way.
    for (int32_t datalen : {-1, kPlayReadMax + 1, INT32_MAX}) {
        SCOPED_TRACE(datalen);
        respond = [datalen](const request&) {
            PLAY_HEAD h;
            h.datalen = datalen;
            return reply{{fake_server::head_bytes(h)}, {}, false};
        };
        char buf[16] = {};
        EXPECT_EQ(conn->GetAdInfo(buf, sizeof buf), -1);
        EXPECT_FALSE(conn->IsConnected());
        ASSERT_EQ(conn->ConnectService(), 0);
    }
    // A payload that ends early.
    respond = [](const request&) {
        PLAY_HEAD h;
        h.datalen = 50;
        return reply{{fake_server::head_bytes(h, "short")}, {}, true};
    };
    char buf[64] = {};
    EXPECT_EQ(conn->GetAdInfo(buf, sizeof buf), -1);
    EXPECT_FALSE(conn->IsConnected());
}

TEST_F(ConnTest, GonggaoCopiesTheNamedTextsAndNothingPastItsLimit) {
    auto dict = std::make_unique<CAtomDicti>();
    dict->Put("name1", std::make_unique<CAtomString>("first"));
    dict->Put("url2", std::make_unique<CAtomString>("http://example.invalid/2"));
    dict->Put("name2", std::make_unique<CAtomInt>(5));
    const std::string payload = bencode_encode(*dict);
    respond = [&](const request&) { return fake_server::answer(PLAY_HEAD{}, payload); };
    char n1[kMaxPayload], u1[kMaxPayload], n2[kMaxPayload], u2[kMaxPayload];
    std::memset(n1, '#', sizeof n1);
    std::memset(u1, '#', sizeof u1);
    std::memset(n2, '#', sizeof n2);
    std::memset(u2, '#', sizeof u2);
    EXPECT_EQ(conn->GetGonggao(n1, u1, n2, u2), 0);
    EXPECT_STREQ(n1, "first");
    EXPECT_STREQ(u2, "http://example.invalid/2");
    EXPECT_EQ(u1[0], '#');
    EXPECT_EQ(n2[0], '#');
    EXPECT_EQ(requests().back().head.Id(), "");

    // A payload larger than any buffer may hold is refused whole.
    const std::string big = "d5:name1" + std::to_string(kMaxPayload) + ":" + std::string(kMaxPayload, 'z') + "e";
    respond = [&](const request&) { return fake_server::answer(PLAY_HEAD{}, big); };
    std::memset(n1, '#', sizeof n1);
    EXPECT_EQ(conn->GetGonggao(n1, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(n1[0], '#');
}

TEST_F(ConnTest, TaskInfoNeverSendsACodeTheServiceRejects) {
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(conn->GetTaskInfo(buf, 16), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[15], '\0');
    EXPECT_EQ(buf[16], '#');
    EXPECT_TRUE(requests().empty());
    respond = [](const request&) { return fake_server::answer(head_with(3)); };
    EXPECT_EQ(conn->GetPlayState(), 3);
    EXPECT_TRUE(conn->IsConnected());
}

TEST_F(ConnTest, TextsTooLongForTheRequestBufferAreRefused) {
    respond = [](const request&) { return fake_server::answer(head_with(0)); };
    const std::string fits(kMaxTextBytes, 'a');
    const std::string too_long(kMaxTextBytes + 1, 'a');
    EXPECT_EQ(conn->Play(fits), 0);
    EXPECT_EQ(conn->SetCachePath(fits), 0);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[0].head.datalen, static_cast<int32_t>(kMaxPayload));
    EXPECT_EQ(conn->Play(too_long), -1);
    EXPECT_EQ(conn->SetCachePath(too_long), -1);
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_TRUE(conn->IsConnected());
}

TEST_F(ConnTest, CachePathSendsAllItsBytes) {
    const std::string dir = "/home/\xe7\x94\xa8\xe6\x88\xb7/cache";  // UTF-8 text
    EXPECT_EQ(conn->SetCachePath(dir), 0);
    EXPECT_EQ(requests().back().payload, dir + '\0');
    EXPECT_EQ(requests().back().head.datalen, static_cast<int32_t>(dir.size() + 1));
}

TEST_F(ConnTest, SizeLeavesOrZeroesItsOutputByOutcome) {
    int64_t out = 99;
    conn->Disconnect();
    EXPECT_EQ(conn->Size(&out), -1);
    EXPECT_EQ(out, 99);
    ASSERT_EQ(conn->ConnectService(), 0);
    respond = [](const request&) { return fake_server::hang_up(); };
    EXPECT_EQ(conn->Size(&out), -1);
    EXPECT_EQ(out, 0);
}

// Starting what is missing, and giving up on a port nobody serves.
TEST(ConnStartTest, StartsTheServiceAndWaitsForItsReadyEvent) {
    struct row {
        int ready_at;
        int checks;
    };
    for (row r : {row{3, 3}, row{0, 11}, row{1, 1}}) {
        SCOPED_TRACE(r.ready_at);
        kavo_test::sandbox dir;
        test_env::host host;
        test_env::owner owner;
        host.service_running = false;
        host.ready_at_check = r.ready_at;
        mini_log log(dir.wide() + L"log/palvane.log", true);
        fake_server::server server([](const request&) { return fake_server::answer(PLAY_HEAD{}); });
        auto config = test_env::config_for(server.port(), dir);
        config.ready_checks = 11;
        service_conn conn(owner, log, config, host);
        EXPECT_EQ(conn.ConnectService(), 0);
        EXPECT_EQ(host.ready_checks, r.checks);
        auto starts = host.starts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].path, dir.wide() + L"quorra");
        // Started on this client's behalf: it ends once its last client has gone.
        EXPECT_EQ(starts[0].args, std::vector<std::string>{"--end-with-clients"});
    }
}

TEST(ConnStartTest, StartsTheDesktopPlayerHiddenOnlyWhenAbsentAndWanted) {
    struct row {
        bool running;
        const char* no_player;  // KAVO_NO_DESKTOP_PLAYER, or null for unset
        bool starts;
    };
    for (const row& r :
         {row{true, nullptr, false}, row{false, nullptr, true}, row{false, "1", false}, row{false, "0", true}}) {
        SCOPED_TRACE(std::string(r.running ? "running" : "absent") + ", " + (r.no_player ? r.no_player : "unset"));
        kavo_test::sandbox dir;
        test_env::host host;
        test_env::owner owner;
        host.player_running = r.running;
        if (r.no_player) setenv("KAVO_NO_DESKTOP_PLAYER", r.no_player, 1);
        mini_log log(dir.wide() + L"log/palvane.log", true);
        service_conn conn(owner, log, test_env::config_for(1, dir), host);
        unsetenv("KAVO_NO_DESKTOP_PLAYER");
        auto starts = host.starts();
        ASSERT_EQ(starts.size(), r.starts ? 1u : 0u);
        if (r.starts) {
            EXPECT_EQ(starts[0].path, dir.wide() + L"morvid");
            EXPECT_EQ(starts[0].args, std::vector<std::string>{"-hide"});
        }
    }
}

TEST(ConnStartTest, NobodyListeningLeavesTheConnectionDownAfterEveryTry) {
    kavo_test::sandbox dir;
    test_env::host host;
    test_env::owner owner;
    mini_log log(dir.wide() + L"log/palvane.log", true);
    uint16_t port;
    {
        fake_server::server gone([](const request&) { return fake_server::silence(); });
        port = gone.port();
    }
    auto config = test_env::config_for(port, dir);
    config.connect_tries = 4;
    service_conn conn(owner, log, config, host);
    EXPECT_EQ(conn.ConnectService(), 0);
    EXPECT_FALSE(conn.IsConnected());
    EXPECT_EQ(host.sleeps(), 3);  // the first try goes at once
    EXPECT_EQ(conn.Stop(), -1);
}

// Waiting for the thread's connect ends at the time-out on the host's
// clock, not before, and at once when the connect succeeds or is aborted.
TEST(ConnStartTest, WaitingForTheConnectionEndsOnTheHostsClock) {
    kavo_test::sandbox dir;
    test_env::host host;
    kavo::manual_clock clock;
    host.clock = &clock;
    test_env::owner owner;
    mini_log log(dir.wide() + L"log/palvane.log", true);
    fake_server::server server([](const request&) { return fake_server::answer(PLAY_HEAD{}); });
    service_conn conn(owner, log, test_env::config_for(server.port(), dir), host);

    std::atomic<int> result{-1};
    std::thread waiter([&] { result = conn.WaitConnected(std::chrono::hours(1)) ? 1 : 0; });
    const bool asleep = clock.WaitUntilAsleep();
    if (!asleep) conn.Abort();  // a wait on real time would last the hour
    if (asleep) {
        clock.Advance(std::chrono::minutes(59));
        EXPECT_TRUE(clock.WaitUntilAsleep());
        EXPECT_EQ(result.load(), -1) << "the wait ended before its time-out";
        clock.Advance(std::chrono::minutes(1));
    }
    if (!kavo_test::wait_until("the wait to end", [&] { return result.load() != -1; })) conn.Abort();
    waiter.join();
    ASSERT_TRUE(asleep) << "the wait does not run on the host's clock";
    EXPECT_EQ(result.load(), 0);

    // A connect made meanwhile ends the wait with the clock standing still.
    result = -1;
    std::thread second([&] { result = conn.WaitConnected(std::chrono::hours(1)) ? 1 : 0; });
    EXPECT_TRUE(clock.WaitUntilAsleep());
    EXPECT_EQ(conn.ConnectService(), 0);
    EXPECT_TRUE(kavo_test::wait_until("the wait to end", [&] { return result.load() != -1; }));
    if (result.load() == -1) conn.Abort();
    second.join();
    EXPECT_EQ(result.load(), 1);
}

// A service that trickles a reply (one byte at a time, each well within
// the reply time-out) cannot hold a request: the whole reply, head and
// data, is bounded by one time-out.
TEST_F(ConnTest, ATricklingReplyFailsWithinOneTimeOut) {
    for (const bool in_head : {true, false}) {
        SCOPED_TRACE(in_head ? "head trickled" : "data trickled");
        PLAY_HEAD h = head_with(16);
        h.datalen = 16;
        const std::string bytes = fake_server::head_bytes(h, std::string(16, 'd'));
        respond = [&](const request&) {
            // Every piece comes 60 ms after the last (the time-out is 300
            // ms): the head alone takes 4 s, the data 1 s after it.
            if (in_head) return fake_server::in_pieces(bytes, 1, std::chrono::milliseconds(60));
            reply r = fake_server::in_pieces(bytes.substr(kPlayHeadSize), 1, std::chrono::milliseconds(60));
            r.fragments.insert(r.fragments.begin(), bytes.substr(0, kPlayHeadSize));
            return r;
        };
        Start();
        uint8_t buf[16];
        EXPECT_EQ(conn->Read(buf, 16), 0);
        EXPECT_FALSE(conn->IsConnected());
    }
}

// Closing while the service never answers a read: Interrupt cuts the wait
// short (the reply time-out here is a minute).
TEST_F(ConnTest, InterruptEndsAReadThatWaitsForEver) {
    respond = [](const request&) { return fake_server::silence(); };
    conn.reset();
    auto config = test_env::config_for(server->port(), dir);
    config.reply_timeout = std::chrono::minutes(1);
    conn = std::make_unique<service_conn>(owner, *log, config, host);
    ASSERT_EQ(conn->ConnectService(), 0);
    std::atomic<int32_t> got{-7};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint8_t buf[16];
        got = conn->Read(buf, 16);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        conn->Interrupt();  // a no-op until the read waits
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) conn->Disconnect();
    reader.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(got.load(), 0);
    EXPECT_FALSE(conn->IsConnected());
    // The next connect is not cut short by what is left of the wake-up.
    ASSERT_EQ(conn->ConnectService(), 0);
    EXPECT_TRUE(conn->IsConnected());
}

// A listener whose queue is full never completes a connect (the kernel
// drops the SYN and retries for minutes): each try gives up after its own
// short time-out, so the whole connect ends.
TEST(ConnStartTest, AListenerThatNeverAcceptsDoesNotHoldTheConnect) {
    kavo_test::sandbox dir;
    test_env::host host;
    test_env::owner owner;
    mini_log log(dir.wide() + L"log/palvane.log", true);
    kavo_test::loopback_listener listener(0);
    ASSERT_TRUE(listener);
    sockaddr_in addr = kavo_test::loopback_address(listener.port());
    // Fill the accept queue: later SYNs are dropped.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto config = test_env::config_for(listener.port(), dir);
    config.connect_tries = 3;
    std::atomic<bool> done{false};
    std::thread connecting([&] {
        service_conn conn(owner, log, config, host);
        conn.ConnectService();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Let a stuck connect finish so that the test can end either way.
    const bool ended = done;
    for (int f : fillers) ::close(f);
    ::close(listener.release());
    connecting.join();
    EXPECT_TRUE(ended) << "the connect still waited after 60 s";
}

// A play server whose one resource is 500 bytes long: its size request
// for no resource is answered as the service's (position -1).
reply sized_500(const request& r) {
    PLAY_HEAD h;
    if (r.head.fun == static_cast<int32_t>(play_cmd::size)) h.pos = r.head.Id().empty() ? -1 : 500;
    return fake_server::answer(h);
}

// Port 9000 taken by another program: the service moved on along its port
// sequence, and the client follows it there, taking only a port whose
// answer is a well-formed play-protocol reply. In a network namespace of
// the test's own, where the fixed ports are free.
TEST(ConnStartTest, FindsTheServiceAlongItsPortSequencePastAForeignListener) {
    bool entered = false;
    std::thread([&] { entered = play_test::enter_private_netns(); }).join();  // probe only
    if (!entered) KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
    std::thread([] {
        ASSERT_TRUE(play_test::enter_private_netns());
        kavo_test::sandbox dir;
        test_env::host host;
        test_env::owner owner;
        mini_log log(dir.wide() + L"log/palvane.log", true);
        // 9000: a program that answers with something else; 9001: silent;
        // 9003: the play server.
        fake_server::server foreign(
            [](const request&) {
                return reply{{std::string("HTTP/1.0 400 Bad Request\r\n\r\n") + std::string(60, ' ')}, {}, true};
            },
            9000);
        fake_server::server silent([](const request&) { return fake_server::silence(); }, 9001);
        fake_server::server play(sized_500, 9003);
        auto config = test_env::config_for(9000, dir);
        config.port_steps = 100;
        config.check_reply = true;
        config.reply_timeout = std::chrono::seconds(5);
        service_conn conn(owner, log, config, host);
        ASSERT_EQ(conn.ConnectService(), 0);
        ASSERT_TRUE(conn.IsConnected());
        int64_t size = 0;
        EXPECT_EQ(conn.Size(&size), 0);
        EXPECT_EQ(size, 500);
        const auto lines = test_env::log_lines(dir);
        auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
        EXPECT_TRUE(has("port 9000 answers, but not as the play server<<"));
        EXPECT_TRUE(has("port 9001 answers, but not as the play server<<"));
        EXPECT_TRUE(has("play server found at port 9003, not 9000<<"));
    }).join();
}

// Port 9000 taken by another user before the service (which moved on to
// 9001): the client connects to the service alone and sends the other
// user's program nothing, neither a probe nor a request, whether or not it
// checks the reply. With no service of this user the connection stays down
// and the log says why.
TEST(ConnStartTest, SendsNothingToAPortOfAnotherUser) {
    if (!play_test::can_squat_as_other_user()) KAVO_SKIP_OR_FAIL("needs root and a private network namespace");
    struct trust_case {
        const char* what;
        bool service;  // ours listens on 9001
        bool check_reply;
        const char* line;
    } cases[] = {
        {"checking the reply", true, true, "port 9000 is held by user UID, not by this user's service: nothing sent<<"},
        {"not checking it", true, false, "port 9000 is held by user UID, not by this user's service: nothing sent<<"},
        {"no service of ours", false, false,
         "no play server of this user answered; ports of other users were skipped<<"},
    };
    for (const trust_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread([&c] {
            ASSERT_TRUE(play_test::enter_private_netns());
            play_test::stranger_port other(9000);
            ASSERT_TRUE(other.ready());
            kavo_test::sandbox dir;
            test_env::host host;
            test_env::owner owner;
            mini_log log(dir.wide() + L"log/palvane.log", true);
            std::optional<fake_server::server> play;
            if (c.service) play.emplace(sized_500, 9001);
            auto config = test_env::config_for(9000, dir);
            config.port_steps = 100;
            config.connect_tries = 1;
            config.check_reply = c.check_reply;
            service_conn conn(owner, log, config, host);
            ASSERT_EQ(conn.ConnectService(), 0);
            EXPECT_EQ(conn.IsConnected(), c.service);
            int64_t size = 0;
            EXPECT_EQ(conn.Size(&size), c.service ? 0 : -1);
            EXPECT_EQ(size, c.service ? 500 : 0);
            if (!c.service) {
                EXPECT_EQ(conn.Play("qvtp://a|0123456789012345678901234567890123456789|b"), -1);
                EXPECT_EQ(owner.error.load(), kServiceDown);
            }
            conn.Disconnect();
            EXPECT_EQ(other.finish(), play_test::stranger_port::connected_no_byte);
            const auto lines = test_env::log_lines(dir);
            // UID: the other user's, a uid no user of the machine has.
            std::string line = c.line;
            if (const size_t at = line.find("UID"); at != std::string::npos)
                line.replace(at, 3, std::to_string(other.uid()));
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
        }).join();
    }
}

TEST(ConnStartTest, PortComesFromTheEnvironment) {
    struct row {
        const char* value;
        uint16_t port;
    };
    for (row r : {row{"4321", 4321}, row{"", 9000}, row{"70000", 9000}, row{"12x", 9000}, row{nullptr, 9000}}) {
        if (r.value)
            ::setenv("KAVO_PLAY_PORT", r.value, 1);
        else
            ::unsetenv("KAVO_PLAY_PORT");
        EXPECT_EQ(conn_config::PortFromEnvironment(), r.port) << (r.value ? r.value : "unset");
    }
    ::unsetenv("KAVO_PLAY_PORT");
}

}  // namespace
