// The service link against a scripted play server on loopback.
#include "player/service_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/bencode.h"
#include "platform/fs/fs.h"
#include "service/play_head.h"
#include "service/tests/support/stranger_port.h"
#include "support/scripted_server.h"
#include "tests/support/netns.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace {

using morvid::res_rows;

using morvid_test::scripted_server;

std::string row(const std::string& id, const std::string& file, const std::string& size, int64_t play_pos) {
    return "d4:file" + std::to_string(file.size()) + ":" + file + "8:filepath5:/dl/a9:down_size1:58:play_posi" +
           std::to_string(play_pos) + "e6:refurl0:8:res_addr6:qvtp:/9:res_stylei2e4:size" +
           std::to_string(size.size()) + ":" + size + "7:task_id" + std::to_string(id.size()) + ":" + id +
           "8:viewname0:e";
}

std::string reply(const std::string& payload) {
    PLAY_HEAD h;
    h.fun = static_cast<int32_t>(play_cmd::get_res_list);
    h.datalen = static_cast<int32_t>(payload.size());
    return h.Bytes() + payload;
}

morvid::service_client::settings quick(uint16_t port) {
    morvid::service_client::settings s;
    s.port = port;
    s.port_steps = 1;  // the scripted server's port alone
    s.check_reply = false;
    s.start_service = false;
    s.connect_tries = 3;
    s.reconnect_tries = 2;
    s.connect_delay = std::chrono::milliseconds(20);
    s.reply_timeout = std::chrono::milliseconds(500);
    return s;
}

TEST(ServiceClient, AReplyInPiecesYieldsEveryRowInOrderAfterTheOnesThere) {
    const std::string payload =
        "l" + row("aa", "one.mp4", "1234xyz", 7) + row("bb", "two.mp4", "", 0x100000005LL) + "e";
    const std::string bytes = reply(payload);
    scripted_server server([&](const PLAY_HEAD&) {
        return std::vector<std::string>{bytes.substr(0, 80), bytes.substr(80, 40), bytes.substr(120)};
    });
    mini_log* no_log = nullptr;
    morvid::service_client client(no_log, quick(server.port()));
    ASSERT_EQ(client.ConnectService(), 0);
    res_rows rows;
    rows.push_back(std::make_unique<morvid::res_record>());
    ASSERT_EQ(client.GetResList(rows), 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]->task_id, L"aa");
    EXPECT_EQ(rows[1]->file, L"one.mp4");
    EXPECT_EQ(rows[1]->filepath, L"/dl/a");
    EXPECT_EQ(rows[1]->size, 1234);  // digits up to the first letter
    EXPECT_EQ(rows[1]->play_pos, 7);
    EXPECT_EQ(rows[1]->res_style, 2);
    EXPECT_EQ(rows[2]->task_id, L"bb");
    EXPECT_EQ(rows[2]->size, 0);
    EXPECT_EQ(rows[2]->play_pos, 5);  // low 32 bits
}

TEST(ServiceClient, AnEmptyPayloadAddsNothing) {
    scripted_server server([&](const PLAY_HEAD&) { return std::vector<std::string>{reply("")}; });
    morvid::service_client client(nullptr, quick(server.port()));
    client.ConnectService();
    res_rows rows;
    EXPECT_EQ(client.GetResList(rows), 0);
    EXPECT_TRUE(rows.empty());
}

TEST(ServiceClient, ASilentServiceIsNoReplyAndNoConfirmation) {
    scripted_server server([&](const PLAY_HEAD&) { return std::vector<std::string>{}; });
    morvid::service_client client(nullptr, quick(server.port()));
    client.ConnectService();
    res_rows rows;
    EXPECT_EQ(client.GetResList(rows), -1);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(client.DeleteRes(L"aa"), -1);
}

TEST(ServiceClient, DeleteIsConfirmedOnlyByTheServicesReply) {
    std::mutex mu;
    std::string asked;
    scripted_server server([&](const PLAY_HEAD& h) {
        std::lock_guard<std::mutex> hold(mu);
        asked = std::string(h.Id());
        return std::vector<std::string>{std::string(kPlayHeadSize, '\0')};
    });
    morvid::service_client client(nullptr, quick(server.port()));
    client.ConnectService();
    EXPECT_EQ(client.DeleteRes(L"0123456789abcdef0123456789abcdef01234567"), 0);
    std::lock_guard<std::mutex> hold(mu);
    EXPECT_EQ(asked, "0123456789abcdef0123456789abcdef01234567");
}

TEST(ServiceClient, ReconnectsAtTheNextRequestOnceTheServiceIsBack) {
    uint16_t port = 0;
    {
        scripted_server first([&](const PLAY_HEAD&) { return std::vector<std::string>{}; });
        port = first.port();
    }
    // Nobody listens: the request fails, having tried a bounded number of times.
    morvid::service_client client(nullptr, quick(port));
    client.ConnectService();
    res_rows rows;
    EXPECT_EQ(client.GetResList(rows), -1);
    EXPECT_FALSE(client.IsConnected());
    // The service comes back on its port: the next request reaches it.
    scripted_server again(
        [&](const PLAY_HEAD&) { return std::vector<std::string>{reply("l" + row("cc", "c", "1", 0) + "e")}; }, port);
    EXPECT_EQ(client.GetResList(rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->task_id, L"cc");
}

// The window's thread makes the requests: with no service to reach, none
// of them waits for the connect tries (20, 500 ms apart), which go on on
// the client's own thread; once the service answers, that thread connects
// and says so, and the next request uses its connection.
TEST(ServiceClient, RequestsNeverWaitForTheConnectTries) {
    uint16_t port = 0;
    {
        scripted_server gone([&](const PLAY_HEAD&) { return std::vector<std::string>{}; });
        port = gone.port();
    }
    auto s = quick(port);
    s.connect_tries = 20;
    s.reconnect_tries = 20;
    s.connect_delay = std::chrono::milliseconds(500);
    std::atomic<int> connected{0};
    {
        morvid::service_client client(nullptr, s);
        client.SetOnConnected([&] { ++connected; });
        client.ConnectInBackground();
        res_rows rows;
        EXPECT_EQ(client.GetResList(rows), -1);
        EXPECT_EQ(client.DeleteRes(L"aa"), -1);
        EXPECT_TRUE(client.Connecting()) << "a request waited for every try";
        scripted_server again(
            [&](const PLAY_HEAD&) { return std::vector<std::string>{reply("l" + row("cc", "c", "1", 0) + "e")}; },
            port);
        ASSERT_TRUE(kavo_test::wait_until("the client's thread to connect", [&] { return connected.load() == 1; }));
        EXPECT_FALSE(client.Connecting());
        EXPECT_EQ(client.GetResList(rows), 0);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->task_id, L"cc");
    }
    // Ended while trying: the destructor cuts the tries short.
    morvid::service_client client(nullptr, s);
    client.ConnectInBackground();
    EXPECT_TRUE(client.Connecting());
}

// Port 9000 taken by another user before the service, which moved on to
// 9001: the player's list comes from the service, and the other user's
// program is sent nothing.
TEST(ServiceClient, SendsNothingToAPortOfAnotherUser) {
    if (!play_test::can_squat_as_other_user()) KAVO_SKIP_OR_FAIL("needs root and a private network namespace");
    std::thread([] {
        ASSERT_TRUE(play_test::enter_private_netns());
        play_test::stranger_port other(9000);
        ASSERT_TRUE(other.ready());
        scripted_server service(
            [](const PLAY_HEAD& h) {
                if (h.fun == static_cast<int32_t>(play_cmd::size)) {
                    PLAY_HEAD none;
                    none.pos = -1;  // the service's answer for no resource
                    return std::vector<std::string>{none.Bytes()};
                }
                return std::vector<std::string>{reply("l" + row("aa", "one.mp4", "1", 0) + "e")};
            },
            9001);
        auto s = quick(9000);
        s.port_steps = kavo::local_service::kPlayPortSteps;
        s.check_reply = true;
        morvid::service_client client(nullptr, s);
        ASSERT_EQ(client.ConnectService(), 0);
        res_rows rows;
        ASSERT_EQ(client.GetResList(rows), 0);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->task_id, L"aa");
        EXPECT_EQ(other.finish(), play_test::stranger_port::connected_no_byte);
    }).join();
}

// Every port of the sequence held by a listener that accepts nothing and
// whose queue is full: each connect of the walk waits out its bound (about
// 25 s for the sequence). A player that ends meanwhile (a signal, the
// user) cuts its thread's walk short instead of waiting for it.
TEST(ServiceClient, EndingCutsAWalkOverHeldPortsShort) {
    if (!play_test::can_squat_as_other_user()) KAVO_SKIP_OR_FAIL("needs root and a private network namespace");
    std::thread([] {
        ASSERT_TRUE(play_test::enter_private_netns());
        std::vector<kavo::platform::unique_fd> held;
        for (int step = 0; step < kavo::local_service::kPlayPortSteps; ++step) {
            const uint16_t port = kavo::local_service::PlayPortAt(9000, step);
            kavo::platform::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(listener.get(), 0), 0);
            // The one connection its queue takes.
            kavo::platform::unique_fd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            held.push_back(std::move(listener));
            held.push_back(std::move(queued));
        }
        auto s = quick(9000);
        s.port_steps = kavo::local_service::kPlayPortSteps;
        s.check_reply = true;
        s.connect_tries = 1;
        auto client = std::make_unique<morvid::service_client>(nullptr, s);
        client->ConnectInBackground();
        ASSERT_TRUE(client->Connecting());
        std::atomic<bool> ended{false};
        std::thread end([&] {
            client.reset();
            ended = true;
        });
        // Well within the walk's 25 s.
        const bool in_time = kavo_test::wait_until(
            "the client to end", [&] { return ended.load(); }, std::chrono::seconds(5));
        end.join();
        EXPECT_TRUE(in_time) << "the player's end waited for the walk over the held ports";
    }).join();
}

TEST(ParseSize, ReadsLeadingDigits) {
    const std::pair<const wchar_t*, int64_t> cases[] = {
        {L"", 0},
        {L"12", 12},
        {L"  -7", -7},
        {L"+8", 8},
        {L"12ab3", 12},
        {L"ab", 0},
        {L"9007199254740993", 9007199254740993LL},
        // Beyond 64 bits the figure stays at the end of the range.
        {L"9223372036854775807", INT64_MAX},
        {L"9223372036854775808", INT64_MAX},
        {L"123456789012345678901234567890", INT64_MAX},
        {L"-9223372036854775808", INT64_MIN},
        {L"-99999999999999999999", INT64_MIN},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(morvid::ParseSize(text), want) << std::string(text, text + wcslen(text));
}

}  // namespace
