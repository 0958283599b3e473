// The player thread with a recording decoder and a scripted play server:
// which decoder calls each command leads to, in which order, and what a
// lost service connection does.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media_client/net_player.h"
#include "support/fake_orrisk.h"
#include "support/fake_play_server.h"
#include "support/test_env.h"
#include "tests/support/wait.h"

using namespace kavo::media;
using namespace std::chrono_literals;
using fake_server::request;

namespace {

TEST(ResourceIdTest, IsTheHexDigestOfTheAnsiAddress) {
    ::unsetenv("KAVO_ACP");
    struct row {
        const wchar_t* address;
        const char* id;
    };
    for (row r :
         {row{L"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}, row{L"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
          row{L"\u00e9", "bf15be717ac1b080b4f1c456692825891ff5073d"}}) {
        EXPECT_EQ(resource_id_of(r.address), r.id);
    }
    EXPECT_EQ(resource_id_of(L"same"), resource_id_of(L"same"));
}

TEST(CommandQueueTest, KeepsOpensAndTheLastPositioning) {
    using k = command_kind;
    struct row {
        const char* name;
        std::vector<player_command> pushed;
        std::vector<std::pair<k, int32_t>> taken;
    };
    auto cmd = [](k kind, int32_t a = 0) {
        player_command c;
        c.kind = kind;
        c.a = a;
        return c;
    };
    const std::vector<row> rows = {
        {"open then seek", {cmd(k::open), cmd(k::seek, 30)}, {{k::open, 0}, {k::seek, 30}}},
        {"seek replaces seek", {cmd(k::open), cmd(k::seek, 1), cmd(k::seek, 2)}, {{k::open, 0}, {k::seek, 2}}},
        {"seek replaces step", {cmd(k::step, 5), cmd(k::seek, 9)}, {{k::seek, 9}}},
        {"step after seek", {cmd(k::seek, 9), cmd(k::step, 5)}, {{k::seek, 9}, {k::step, 5}}},
        {"open drops the old resource's commands", {cmd(k::open, 1), cmd(k::seek, 3), cmd(k::open, 2)}, {{k::open, 2}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        command_queue q;
        for (const auto& c : r.pushed) q.Push(c);
        for (const auto& [kind, a] : r.taken) {
            auto got = q.WaitTake(0ms);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->kind, kind);
            EXPECT_EQ(got->a, a);
        }
        EXPECT_FALSE(q.WaitTake(0ms));
    }
}

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_orrisk::reset();
        server = std::make_unique<fake_server::server>([this](const request& r) { return respond(r); });
        options.conn = test_env::config_for(server->port(), dir);
        options.host = &host;
        options.settle = 0ms;
        options.poll = 50ms;
    }
    void TearDown() override { player.reset(); }

    struct close_outcome {
        bool ended = false;  // the read had ended when the close returned
        int32_t got = -7;    // what it answered
    };
    // Opens a resource whose reads the service never answers (the reply
    // time-out is a minute), starts a read as the decoder's stream thread
    // would, and closes while it waits. The decoder's close returns once
    // its reader has, at most 30 s here, calling `while_closing` at each look.
    close_outcome CloseDuringAnUnansweredRead(std::function<void()> while_closing = [] {}) {
        respond = [](const request& r) {
            if (r.head.fun == static_cast<int32_t>(play_cmd::read)) return fake_server::silence();
            return fake_server::answer(PLAY_HEAD{});
        };
        options.conn.reply_timeout = std::chrono::minutes(1);
        player = std::make_unique<net_player>(options);
        EXPECT_TRUE(player->Start());  // the thread sends the play request
        player->Open(L"z", nullptr, 0, 0, 0, 0);
        const auto cb = fake_orrisk::registered();
        std::atomic<bool> read_done{false};
        std::atomic<int32_t> got{-7};
        std::thread reader([&] {
            uint8_t buf[8];
            got = cb.read(cb.owner, buf, sizeof buf);
            read_done = true;
        });
        fake_orrisk::set_close_hook([&] {
            const auto limit = std::chrono::steady_clock::now() + 30s;
            while (!read_done && std::chrono::steady_clock::now() < limit) {
                while_closing();
                std::this_thread::sleep_for(10ms);
            }
        });
        EXPECT_TRUE(
            kavo_test::wait_until("the read request at the service", [&] { return server->requests().size() >= 2; }));
        player->Close();
        close_outcome out;
        out.ended = read_done;
        if (!out.ended) player->Connection().Disconnect();
        reader.join();
        fake_orrisk::set_close_hook({});
        out.got = got;
        return out;
    }

    std::vector<int32_t> codes() {
        std::vector<int32_t> out;
        for (const auto& r : server->requests()) out.push_back(r.head.fun);
        return out;
    }

    kavo_test::sandbox dir;
    test_env::host host;
    fake_server::script respond{[](const request& r) {
        PLAY_HEAD h;
        if (r.head.fun == static_cast<int32_t>(play_cmd::play)) h.value = 2;
        return fake_server::answer(h);
    }};
    std::unique_ptr<fake_server::server> server;
    player_options options;
    std::unique_ptr<net_player> player;
};

TEST_F(PlayerTest, CreatesTheDecoderWithItselfAsOwnerAndFreesItLast) {
    player = std::make_unique<net_player>(options);
    EXPECT_EQ(fake_orrisk::names(), (std::vector<std::string>{"create", "cb"}));
    EXPECT_EQ(fake_orrisk::registered().owner, player.get());
    ASSERT_TRUE(player->Start());
    player.reset();
    auto names = fake_orrisk::names();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[names.size() - 2], "close");
    EXPECT_EQ(names.back(), "free");
}

// Players of one install that run at once (one per process, or more) each
// write a log of their own, the first "palvane.log": in one file they would
// truncate and overwrite each other. A name comes free with its player.
TEST_F(PlayerTest, PlayersRunningAtOnceWriteLogsOfTheirOwn) {
    const auto starts_in = [&](const char* name) {
        std::ifstream in(dir / (std::string("log/") + name), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int starts = 0;
        for (size_t at = text.find("start...<<"); at != std::string::npos; at = text.find("start...<<", at + 1))
            ++starts;
        return starts;
    };
    player = std::make_unique<net_player>(options);
    auto second = std::make_unique<net_player>(options);
    auto third = std::make_unique<net_player>(options);
    EXPECT_EQ(starts_in("palvane.log"), 1);
    EXPECT_EQ(starts_in("palvane-2.log"), 1);
    EXPECT_EQ(starts_in("palvane-3.log"), 1);
    second.reset();
    second = std::make_unique<net_player>(options);
    EXPECT_EQ(starts_in("palvane-2.log"), 1) << "the freed name is not taken again";
    EXPECT_EQ(starts_in("palvane-4.log"), 0);
    EXPECT_EQ(starts_in("palvane.log"), 1);
}

TEST_F(PlayerTest, OpenAskTheServiceThenOpensTheDecoderOnTheThread) {
    player = std::make_unique<net_player>(options);
    int marker = 0;
    // Given before the thread runs: it must survive until the thread takes it.
    player->Open(L"file:///clip.mp4", &marker, 1, 0, 1, 7);
    EXPECT_EQ(player->IsPlaying(), 1);
    EXPECT_EQ(player->ResourceId(), resource_id_of(L"file:///clip.mp4"));
    player->Seek(42);  // at once after the open
    ASSERT_TRUE(player->Start());
    ASSERT_TRUE(fake_orrisk::wait_for("seek", 1, 5s));
    EXPECT_EQ(player->ResStyle(), 2);
    std::vector<fake_orrisk::call> decoder;
    for (const auto& c : fake_orrisk::calls())
        if (c.name == "open" || c.name == "seek") decoder.push_back(c);
    ASSERT_EQ(decoder.size(), 2u);
    EXPECT_EQ(decoder[0].name, "open");
    EXPECT_EQ(decoder[0].text, L"file:///clip.mp4");
    EXPECT_EQ(decoder[0].args, (std::vector<int64_t>{reinterpret_cast<intptr_t>(&marker), 1, 0, 1, 7}));
    EXPECT_EQ(decoder[1].args, std::vector<int64_t>{42});
    auto reqs = server->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].head.fun, static_cast<int32_t>(play_cmd::play));
    EXPECT_EQ(reqs[0].head.Id(), resource_id_of(L"file:///clip.mp4"));
    EXPECT_EQ(reqs[0].payload, std::string("file:///clip.mp4") + '\0');

    player->Step(5, 1);
    ASSERT_TRUE(fake_orrisk::wait_for("step", 1, 5s));
    EXPECT_EQ(fake_orrisk::calls().back().args, (std::vector<int64_t>{5, 1}));
}

// A player that notes which threads name its resource: the connection does
// for each request it sends.
class thread_noting_player : public net_player {
public:
    using net_player::net_player;
    std::string ResourceId() const override {
        {
            std::lock_guard hold(m_mutex);
            m_askers.push_back(std::this_thread::get_id());
        }
        return net_player::ResourceId();
    }
    std::vector<std::thread::id> Askers() const {
        std::lock_guard hold(m_mutex);
        return m_askers;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::thread::id> m_askers;
};

// Every play request goes out on the player thread, connected or not,
// never on the caller's; a caller of a running player still finds the
// service's answer when Open returns.
TEST_F(PlayerTest, ThePlayRequestGoesOutOnThePlayerThreadAndOpenHasItsAnswer) {
    auto* noting = new thread_noting_player(options);
    player.reset(noting);
    ASSERT_TRUE(player->Start());
    ASSERT_TRUE(player->Connection().IsConnected());
    for (const wchar_t* address : {L"first.mp4", L"second.mp4"}) {
        player->Open(address, nullptr, 0, 0, 0, 0);
        EXPECT_EQ(player->ResStyle(), 2) << address;
    }
    ASSERT_TRUE(fake_orrisk::wait_for("open", 2, 5s));
    int plays = 0;
    for (const auto& r : server->requests()) plays += r.head.fun == static_cast<int32_t>(play_cmd::play);
    EXPECT_EQ(plays, 2);
    const std::vector<std::thread::id> askers = noting->Askers();
    ASSERT_FALSE(askers.empty());
    for (const std::thread::id& id : askers) {
        EXPECT_NE(id, std::this_thread::get_id()) << "a request went out on the caller's thread";
        EXPECT_EQ(id, askers.front()) << "requests went out on more than one thread";
    }
}

TEST_F(PlayerTest, OpenWithoutAServiceStillOpensTheDecoder) {
    server.reset();
    // The thread notices the lost link (and clears the code) only after a poll.
    options.poll = 1min;
    player = std::make_unique<net_player>(options);
    ASSERT_TRUE(player->Start());
    player->Open(L"x", nullptr, 0, 0, 0, 0);
    EXPECT_EQ(player->ResStyle(), -1);
    // Once the thread's tries failed, the play request says the service is down.
    ASSERT_TRUE(fake_orrisk::wait_for("open", 1, 5s));
    EXPECT_EQ(player->LocalError(), kServiceDown);
    EXPECT_EQ(player->ResStyle(), -1);
}

TEST_F(PlayerTest, ALostConnectionStopsPlaybackAndReconnects) {
    player = std::make_unique<net_player>(options);
    ASSERT_TRUE(player->Start());
    player->Open(L"y", nullptr, 0, 0, 0, 0);
    ASSERT_TRUE(fake_orrisk::wait_for("open", 1, 5s));
    const int before = server->connections();
    respond = [](const request&) { return fake_server::hang_up(); };
    EXPECT_EQ(player->Connection().GetPlayState(), -1);
    ASSERT_TRUE(fake_orrisk::wait_for("close", 1, 5s));
    EXPECT_EQ(player->IsPlaying(), 0);
    EXPECT_EQ(player->LocalError(), kNoError);
    EXPECT_TRUE(kavo_test::wait_until("the player to connect again", [&] {
        return player->Connection().IsConnected() && server->connections() > before;
    }));
}

// The service gone in the middle of a play (killed, or crashed): the play
// ends with a code the player shows its user, the play flag stays for the
// player to see it, and no other service is started behind the user's back
// until the next open. Whether a request found the link broken first or
// the thread's own look did.
TEST_F(PlayerTest, AServiceThatEndsDuringAPlayEndsThePlayWithoutANewService) {
    for (const bool request_first : {true, false}) {
        SCOPED_TRACE(request_first ? "a request saw it" : "the thread saw it");
        SetUp();
        host.service_running = true;
        player = std::make_unique<net_player>(options);
        ASSERT_TRUE(player->Start());
        player->Open(L"y", nullptr, 0, 0, 0, 0);
        ASSERT_TRUE(fake_orrisk::wait_for("open", 1, 5s));
        const size_t starts_before = host.starts().size();
        server.reset();
        host.service_running = false;
        if (request_first) {
            EXPECT_EQ(player->Connection().GetPlayState(), -1);
        }
        ASSERT_TRUE(kavo_test::wait_until("the play to end with the service",
                                          [&] { return player->LocalError() == kServiceEnded; }));
        EXPECT_EQ(player->IsPlaying(), 1) << "the player must see the play ended by the error, not quietly";
        EXPECT_TRUE(fake_orrisk::wait_for("close", 1, 5s));
        // Several polls later: still no service of the client's own starting.
        std::this_thread::sleep_for(options.poll * 6);
        EXPECT_EQ(player->LocalError(), kServiceEnded);
        EXPECT_EQ(host.starts().size(), starts_before);
        EXPECT_FALSE(player->Connection().IsConnected());

        // The next open is the user's: it may start the service again.
        player->Open(L"z", nullptr, 0, 0, 0, 0);
        EXPECT_NE(player->LocalError(), kServiceEnded);
        EXPECT_TRUE(kavo_test::wait_until("a service to be started", [&] {
            for (const auto& st : host.starts())
                if (st.path.ends_with(kavo::local_service::kServiceName)) return true;
            return false;
        }));
        player.reset();
    }
}

// A service that cannot start (it ends before it is ready, as when every
// play port is held) is said at once, with the start's report; the thread
// makes no connect tries for it and starts it again only for an open.
TEST_F(PlayerTest, AServiceThatCannotStartEndsTheOpenWithItsReport) {
    server.reset();
    host.service_running = false;
    host.started_service_runs = false;
    host.ready_at_check = 0;
    options.conn.connect_tries = 20;
    player = std::make_unique<net_player>(options);
    ASSERT_TRUE(player->Start());
    // The thread's own start at its beginning fails first.
    ASSERT_TRUE(
        kavo_test::wait_until("the first start to fail", [&] { return player->LocalError() == kServiceNotStarted; }));
    ASSERT_EQ(host.starts().size(), 1u);
    std::this_thread::sleep_for(options.poll * 6);
    EXPECT_EQ(host.starts().size(), 1u) << "the service is started again without an open";
    // An open tries once more, and says so again.
    player->Open(L"x", nullptr, 0, 0, 0, 0);
    ASSERT_TRUE(kavo_test::wait_until("the open's start to fail", [&] {
        return host.starts().size() == 2 && player->LocalError() == kServiceNotStarted;
    }));
    EXPECT_EQ(player->IsPlaying(), 1);
    EXPECT_NE(player->ServiceReport().find("ended before its play server was ready"), std::string::npos)
        << player->ServiceReport();
    std::this_thread::sleep_for(options.poll * 6);
    EXPECT_EQ(host.starts().size(), 2u) << "the service is started again without an open";
    EXPECT_EQ(player->LocalError(), kServiceNotStarted);
    EXPECT_FALSE(fake_orrisk::wait_for("open", 1, 0ms)) << "nothing to play from";
}

TEST_F(PlayerTest, StreamCallbacksGoToTheService) {
    respond = [](const request& r) {
        PLAY_HEAD h;
        switch (static_cast<play_cmd>(r.head.fun)) {
            case play_cmd::size:
                h.pos = 1000;
                break;
            case play_cmd::seek:
                h.pos = r.head.pos;
                break;
            case play_cmd::stop:
                h.value = 0;
                break;
            case play_cmd::read:
                h.value = 3;
                return fake_server::answer(h, "abc");
            default:
                break;
        }
        return fake_server::answer(h);
    };
    player = std::make_unique<net_player>(options);
    ASSERT_TRUE(player->Start());  // the thread sends the play request
    player->Open(L"z", nullptr, 0, 0, 0, 0);
    auto cb = fake_orrisk::registered();
    int64_t size = 0;
    EXPECT_EQ(cb.open(cb.owner, 0), 0);
    EXPECT_EQ(cb.size(cb.owner, &size), 0);
    EXPECT_EQ(size, 1000);
    uint8_t buf[8] = {};
    EXPECT_EQ(cb.read(cb.owner, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    EXPECT_EQ(cb.seek(cb.owner, 500, 0), 500);
    EXPECT_EQ(cb.close(cb.owner), 0);
    const std::vector<int32_t> want = {0x2002, 0x2006, 0x2005, 0x2004, 0x2003};
    EXPECT_EQ(codes(), want);
    for (const auto& r : server->requests()) EXPECT_EQ(r.head.Id(), resource_id_of(L"z"));
}

// media_close while the decoder's stream thread waits in a read that the
// service never answers (the reply time-out here is a minute): the decoder's
// close waits for that thread, and the read is cut short so the close ends.
TEST_F(PlayerTest, CloseCutsShortAReadTheServiceNeverAnswers) {
    const close_outcome out = CloseDuringAnUnansweredRead();
    EXPECT_TRUE(out.ended) << "close returned with the read still waiting";
    EXPECT_EQ(out.got, 0);
}

// The grace a read in progress gets before a close cuts it short runs on
// the host's clock: an hour of it passes when that clock has moved an hour.
TEST_F(PlayerTest, TheCloseGraceRunsOnTheHostsClock) {
    kavo::manual_clock clock;
    host.clock = &clock;
    options.close_grace = 1h;
    options.poll = 1h;
    // A move that comes before the grace began leaves it whole; the next
    // one ends it.
    const close_outcome out = CloseDuringAnUnansweredRead([&] { clock.Advance(1h); });
    EXPECT_TRUE(out.ended) << "the grace did not end on the host's clock";
    EXPECT_EQ(out.got, 0);
    player.reset();  // its thread waits on the clock, which goes first
}

}  // namespace
