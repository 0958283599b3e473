// The command line, the shared block and the single-instance road.
#include "player/start_up.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace {

using morvid::command_line;

// Each row gives ParseCommandLine one argument list. Switch names match whatever their case, and
// the text after "-url:" is kept exactly as given, even when it is empty. "-hide" counts only in
// lower case with nothing after it. A list with more or fewer than one argument, or a lone
// argument that is no switch, yields action none.
TEST(CommandLine, OneArgumentIsOneTokenAndSwitchesIgnoreCase) {
    struct row {
        std::vector<std::wstring> args;
        command_line::action what;
        std::wstring address;
        bool hide;
    };
    const row rows[] = {
        {{L"-install"}, command_line::action::install, L"", false},
        {{L"-INSTALL"}, command_line::action::install, L"", false},
        {{L"-UnInstall"}, command_line::action::uninstall, L"", false},
        // The address keeps its spaces and capitals; the switch does not care.
        {{L"-url:/home/Ann/My Films/Clip One.mp4"},
         command_line::action::url,
         L"/home/Ann/My Films/Clip One.mp4",
         false},
        {{L"-URL:qvtp://Host|0123456789ABCDEF0123456789abcdef01234567|Name"},
         command_line::action::url,
         L"qvtp://Host|0123456789ABCDEF0123456789abcdef01234567|Name",
         false},
        {{L"-url:"}, command_line::action::url, L"", false},
        {{L"-hide"}, command_line::action::none, L"", true},
        {{L"-HIDE"}, command_line::action::none, L"", false},
        {{L"-hide "}, command_line::action::none, L"", false},
        // Two arguments: neither is acted on.
        {{L"-install", L"-hide"}, command_line::action::none, L"", false},
        {{}, command_line::action::none, L"", false},
        {{L"file.mp4"}, command_line::action::none, L"", false},
    };
    for (const auto& r : rows) {
        const command_line c = morvid::ParseCommandLine(r.args);
        // Failures are labelled with the first argument. Each wide character is narrowed one by
        // one, which reads correctly for these ASCII rows.
        SCOPED_TRACE(r.args.empty() ? std::string("(none)") : std::string(r.args[0].begin(), r.args[0].end()));
        EXPECT_EQ(c.what, r.what);
        EXPECT_EQ(c.address, r.address);
        EXPECT_EQ(c.hide, r.hide);
    }
}

// Filling with 0xAB marks the bytes the writer leaves alone. 1200 characters are cut to 1000
// UTF-16 units of two bytes each, so bytes 0 to 1999 are written and byte 2000 keeps 0xAB.
TEST(ShareAddress, KeepsTheFirstThousandCharactersAsUtf16) {
    std::vector<uint8_t> block(morvid::kInstanceShareSize, 0xAB);
    std::wstring long_one(1200, L'x');
    long_one[0] = L'中';
    morvid::WriteShareAddress(block.data(), long_one);
    EXPECT_EQ(morvid::ReadShareAddress(block.data()), long_one.substr(0, 1000));
    EXPECT_EQ(block[0], 0x2D);  // U+4E2D little-endian
    EXPECT_EQ(block[1], 0x4E);
    EXPECT_EQ(block[2000], 0xAB);  // characters 1000 on are never written
    // A shorter address after a longer one leaves nothing of the old behind.
    morvid::WriteShareAddress(block.data(), L"short");
    EXPECT_EQ(morvid::ReadShareAddress(block.data()), L"short");
}

// Each test runs in its own network namespace so its instance names meet no other run's. SetUp
// makes the first instance, publishes a plain window through it, and lets other processes post
// kFrameMessage to that window.
class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("no private network namespace");
        kavo::ui::SelectDisplay(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = L"FirstPlayer";
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, L"FirstPlayer", L"first", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        // A first start returns false, since no other instance runs, and hands back the object
        // that holds the shared names.
        ASSERT_FALSE(morvid::single_instance::CheckSingleInstance(L"", &first_));
        ASSERT_TRUE(first_);
        // This records the window in the shared block; later starts post to the window named
        // there.
        first_->Publish(window_);
        ASSERT_TRUE(kavo::ui::AcceptProcessPosts(window_, {morvid::kFrameMessage}));
    }
    void TearDown() override {
        // The instance object is dropped before its window is destroyed.
        first_.reset();
        if (window_) DestroyWindow(window_);
    }
    // The code-10 posts waiting in the queue.
    int forwarded_posts() {
        // Every kFrameMessage queued for the window is removed, so each call counts only the posts
        // made since the previous call.
        int n = 0;
        MSG m;
        while (PeekMessageW(&m, window_, morvid::kFrameMessage, morvid::kFrameMessage, PM_REMOVE))
            if (m.wParam == morvid::kCodeForwarded) ++n;
        return n;
    }
    HWND window_ = nullptr;
    std::unique_ptr<morvid::single_instance> first_;
};

// Twenty characters are not forwarded: the second start still reports another instance, gets no
// object, posts nothing and writes no address. "/tmp/" plus 16 characters makes 21, which is
// forwarded as one post with the address in the block.
TEST_F(SingleInstance, ForwardsAddressesLongerThanTwentyCharacters) {
    const std::wstring twenty(20, L'a'), twenty_one = L"/tmp/" + std::wstring(16, L'b');
    std::unique_ptr<morvid::single_instance> second;
    EXPECT_TRUE(morvid::single_instance::CheckSingleInstance(twenty, &second));
    EXPECT_FALSE(second);
    EXPECT_EQ(forwarded_posts(), 0);
    EXPECT_EQ(morvid::ReadShareAddress(first_->Block()), L"");

    EXPECT_TRUE(morvid::single_instance::CheckSingleInstance(twenty_one, &second));
    EXPECT_EQ(forwarded_posts(), 1);
    EXPECT_EQ(morvid::ReadShareAddress(first_->Block()), twenty_one);

    // The first instance's process id is stored as four bytes at kSharePidOffset.
    uint32_t pid = 0;
    std::memcpy(&pid, static_cast<uint8_t*>(first_->Block()) + morvid::kSharePidOffset, 4);
    EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
}

// The block still holds the destroyed window's handle. The second start still reports another
// instance, but no address reaches the block. A null out pointer is accepted.
TEST_F(SingleInstance, AStoredHandleThatNamesNoWindowForwardsNothing) {
    DestroyWindow(window_);
    window_ = nullptr;
    EXPECT_TRUE(morvid::single_instance::CheckSingleInstance(std::wstring(40, L'c'), nullptr));
    EXPECT_EQ(morvid::ReadShareAddress(first_->Block()), L"");
}

TEST_F(SingleInstance, AFirstStartWithAnAddressPostsItToItself) {
    // Posting to itself ignores the length rule: this six-character path is posted and stored.
    first_->ForwardToSelf(window_, L"/a.mp4");  // short local paths too
    EXPECT_EQ(forwarded_posts(), 1);
    EXPECT_EQ(morvid::ReadShareAddress(first_->Block()), L"/a.mp4");
}

}  // namespace
