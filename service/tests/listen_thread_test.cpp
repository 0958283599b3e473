// The play server inside this process (its own network namespace): ended
// connections are released while it runs, and Stop ends it with clients
// still connected.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/mini_log.h"
#include "platform/ipc/named_object.h"
#include "platform/ipc/window_post.h"
#include "service/listen_thread.h"
#include "support/play_client.h"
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
        service_ = std::make_unique<listen_thread>(W(dir_), nullptr);
        ASSERT_TRUE(service_->Start());
        ASSERT_TRUE(kavo_test::wait_until("the play server's port", [&] { return service_->port() != 0; }));
    }
    void TearDown() override {
        if (service_) service_->Stop();
        service_.reset();
        box_.reset();
    }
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

TEST_F(ListenThreadTest, RefusesClientsBeyondItsCapAndServesAgainOnceOneLeaves) {
    std::vector<std::unique_ptr<client>> held;
    for (size_t i = 0; i < kMaxConnections; ++i) {
        held.push_back(std::make_unique<client>());
        ASSERT_TRUE(held.back()->Connect(service_->port()));
        // One at a time: a burst would overflow the short listen backlog
        // and wait out the kernel's connect retries.
        ASSERT_TRUE(
            kavo_test::wait_until("one more client held", [&] { return service_->connection_count() == i + 1; }));
    }

    // One more is closed at once, unanswered, and costs no thread.
    client extra;
    ASSERT_TRUE(extra.Connect(service_->port()));
    ASSERT_TRUE(extra.Send(request(0x2007, "id")));
    EXPECT_TRUE(extra.ClosedWithoutReply());
    EXPECT_EQ(service_->connection_count(), kMaxConnections);
    EXPECT_TRUE(play_test::has_line(play_test::log_messages(dir_ + "log/quorra.log"),
                                    "too many connections: " + std::to_string(kMaxConnections) + ", refused<<"));

    // The ones held are still served.
    ASSERT_TRUE(held.front()->Send(request(0x2007, "id")));
    auto h = held.front()->RecvHead();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->value, 0);

    // Once one leaves and is released, a new client gets in.
    held.back()->Close();
    ASSERT_TRUE(
        kavo_test::wait_until("a client slot freed", [&] { return service_->connection_count() < kMaxConnections; }));
    client next;
    ASSERT_TRUE(next.Connect(service_->port()));
    ASSERT_TRUE(next.Send(request(0x2007, "id")));
    h = next.RecvHead();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->value, 0);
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
