// The advertisement windows on the test suite's X server with the web
// engine, pages served by a small web server of the test's own on loopback:
// what shows where is read back from the screen. The panel runs against a
// scripted media client with a test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/duilib/UIlib.h"
#include "plugin/ad_web_wnd.h"
#include "support/fake_media.h"
#include "support/panel_env.h"
#include "tests/support/page_server.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
// X's headers after ours: they define None.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "platform/time/clock.h"
#include "tests/support/x_screen.h"

using namespace DuiLib;
using panel_test::player_env;

namespace {

const std::wstring kAddr = L"qvtp://7|0123456789abcdef0123456789abcdef01234567|Film A";

std::string coloured(const char* colour, const std::string& body = "") {
    return std::string("<html><body style='margin:0;background:") + colour + "'>" + body + "</body></html>";
}

constexpr uint32_t kGreen = 0x00FF00, kRed = 0xFF0000;

class AdWindows : public ::testing::Test {
protected:
    void SetUp() override {
        const char* name = std::getenv("KAVO_TEST_DISPLAY");
        if (name == nullptr || *name == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        fake_media::reset();
        env_ = std::make_unique<player_env>(name, 640, 400);
        ASSERT_NE(env_->panel(), nullptr);
        kavo_test::write_file(env_->box() / "red.html", coloured("#FF0000"));
        other_ = XOpenDisplay(name);
        ASSERT_NE(other_, nullptr);
        focus_ = std::make_unique<kavo_test::focus_keeper>(other_);
        CAdWebWnd::Install();
        // The same windows, with the last one made in sight of the test.
        CPlayCtrlPanel::SetAdWindowFactory([this](HWND v, const std::wstring& url, ad_mode mode) {
            auto ad = CAdWebWnd::MakeAd(v, url, mode);
            last_ = ad.get();
            ++made_;
            return std::unique_ptr<IAdWindow>(std::move(ad));
        });
        server_ = std::make_unique<kavo_test::page_server>(std::map<std::string, std::string>{
            {"/green.html", coloured("#00FF00")},
            {"/red.html", coloured("#FF0000")},
            {"/bare.html", "<html><body></body></html>"},
            {"/blank_link.html", coloured("#00FF00",
                                          "<a id=l target=_blank href='/red.html'>x</a>"
                                          "<script>document.getElementById('l').click()</script>")},
            {"/open.html", coloured("#00FF00", "<script>window.open('/red.html')</script>")},
            {"/open_loop.html",
             coloured("#00FF00", "<script>for (let i = 0; i < 20; ++i) window.open('/open_loop.html?' + i)</script>")},
            {"/bridge.html",
             "<html><body style='margin:0'><script>let ok = false; try { const x = new XMLHttpRequest();"
             " x.open('GET', 'kavo-bridge://call/IsPlaying', false); x.send(); ok = true; } catch (e) {}"
             " document.body.style.background = ok ? '#FF0000' : '#00FF00';</script></body></html>"},
            {"/to_file.html", coloured("#00FF00", "<script>location.href = '" + local_red() + "'</script>")},
        });
        ASSERT_TRUE(server_->ok());
    }
    void TearDown() override {
        env_.reset();
        CPlayCtrlPanel::SetAdWindowFactory(nullptr);
        kavo::ui::SetClock(nullptr);
        server_.reset();
        focus_.reset();
        if (other_ != nullptr) XCloseDisplay(other_);
    }
    HWND video() const { return env_->video()->GetHWND(); }
    std::string local_red() const { return "file://" + (env_->box() / "red.html"); }
    // Opens the film with a buffer advertisement of `seconds`.
    void open_with_ad(const std::wstring& ad, int seconds) {
        fake_media::state().ad_info = "d6:ad_bufd8:showtimei" + std::to_string(seconds) + "eee";
        env_->panel()->Play_Open(kAddr, ad, L"", seconds, 0, 0);
    }
    // Ticks the countdown until the advertisement closes: the ticks it took.
    int ticks_to_close() {
        int ticks = 0;
        for (; ticks < 30 && env_->panel()->HasAdWindow(); ++ticks) {
            clock_.Advance(std::chrono::milliseconds(1000));
            player_env::pump();
        }
        return ticks;
    }
    // The screen's colour (0xRRGGBB) at client point x,y of the video window.
    uint32_t pixel(int x, int y) { return kavo_test::screen_rgb(other_, HandleToId(video()), x, y); }
    bool wait(const char* what, const std::function<bool()>& cond) {
        return kavo_test::wait_until(what, [&] {
            player_env::pump();
            return cond();
        });
    }
    bool shows(const char* what, int x, int y, uint32_t colour) {
        return wait(what, [&] { return pixel(x, y) == colour; });
    }
    // Runs the messages for a while (the page's chance to do what it should not).
    void settle(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            player_env::pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    size_t mapped_toplevels() { return kavo_test::mapped_toplevels(other_); }
    RECT client(HWND h) {
        RECT r{};
        GetClientRect(h, &r);
        return r;
    }

    std::unique_ptr<player_env> env_;
    std::unique_ptr<kavo_test::page_server> server_;
    Display* other_ = nullptr;
    std::unique_ptr<kavo_test::focus_keeper> focus_;
    kavo::manual_clock clock_{std::chrono::milliseconds(1'000'000)};  // outlives the windows
    CAdWebWnd* last_ = nullptr;
    int made_ = 0;
};

TEST_F(AdWindows, BufferAdvertisementCoversTheVideoCountsDownAndCloses) {
    kavo::ui::SetClock(&clock_);
    CPlayCtrlPanel* panel = env_->panel();
    // The service's description gives the time; without one it is 15 s.
    fake_media::state().ad_info = "d6:ad_bufd8:showtimei5eee";
    panel->Play_Open(kAddr, server_->url("/green.html"), L"", 5, 0, 0);
    ASSERT_TRUE(panel->HasAdWindow());
    const RECT v = client(video());
    // The page over the whole video, the count at its top right.
    ASSERT_TRUE(shows("the advertisement over the video", 5, v.bottom - 5, kGreen));
    EXPECT_EQ(pixel(v.right - 5, v.bottom - 5), kGreen);
    EXPECT_EQ(pixel(v.right / 2, v.bottom / 2), kGreen);
    EXPECT_NE(pixel(v.right - 5, 5), kGreen) << "no countdown over the page's top right";

    std::vector<std::wstring> labels;
    for (int tick = 0; tick < 10 && panel->HasAdWindow(); ++tick) {
        ASSERT_NE(last_->GetStatus(), nullptr);
        labels.push_back(last_->GetStatus()->GetLabelText());
        clock_.Advance(std::chrono::milliseconds(1000));
        player_env::pump();
    }
    EXPECT_EQ(labels, (std::vector<std::wstring>{L"05", L"04", L"03", L"02", L"01", L"00"}));
    EXPECT_FALSE(panel->HasAdWindow());
    ASSERT_TRUE(wait("the video back", [&] { return pixel(v.right / 2, v.bottom / 2) != kGreen; }));
    EXPECT_EQ(fake_media::calls_starting("pause").back(), "pause 0");
}

TEST_F(AdWindows, PauseAdvertisementIsCentredAndFollowsTheVideo) {
    kavo::ui::SetClock(&clock_);
    const std::wstring wide = server_->url("/red.html");
    const std::string red(wide.begin(), wide.end());
    fake_media::state().ad_info = "d8:ad_paused3:url" + std::to_string(red.size()) + ":" + red + "ee";
    env_->panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    env_->click(L"btnPause");
    ASSERT_TRUE(env_->panel()->HasAdWindow());
    // Centred, 418 x 317, a little below the middle.
    auto expect_centred = [&](const char* when) {
        SCOPED_TRACE(when);
        const RECT v = client(video());
        const int x = (v.right - 418) / 2, y = (v.bottom - 317 + 18) / 2;
        ASSERT_TRUE(shows("the pause advertisement", x + 3, y + 3, kRed));
        EXPECT_EQ(pixel(x + 414, y + 313), kRed);
        EXPECT_NE(pixel(x - 3, y + 100), kRed);
        EXPECT_NE(pixel(x + 421, y + 100), kRed);
        EXPECT_NE(pixel(x + 100, y + 320), kRed);
    };
    expect_centred("at first");
    // The video grows; within half a second the advertisement is in the middle again.
    SetWindowPos(env_->host(), nullptr, 0, 0, 900, 560, SWP_NOMOVE | SWP_NOZORDER);
    env_->video()->FitToHost();
    clock_.Advance(std::chrono::milliseconds(500));
    player_env::pump();
    expect_centred("after the video grew");
    env_->click(L"btnPlay");
    EXPECT_FALSE(env_->panel()->HasAdWindow());
    const RECT v = client(video());
    ASSERT_TRUE(wait("the advertisement gone", [&] { return pixel(v.right / 2, v.bottom / 2) != kRed; }));
}

// The player's keys pressed with the pointer resting on the pause
// advertisement are the player's, whichever window of it had the focus.
TEST_F(AdWindows, KeysOverThePauseAdvertisementReachThePlayer) {
    const std::wstring wide = server_->url("/red.html");
    const std::string red(wide.begin(), wide.end());
    fake_media::state().ad_info = "d8:ad_paused3:url" + std::to_string(red.size()) + ":" + red + "ee";
    env_->panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    env_->click(L"btnPause");
    const RECT v = client(video());
    ASSERT_TRUE(shows("the pause advertisement", v.right / 2, v.bottom / 2, kRed));
    // The page's window has the keyboard, as a browser's window would.
    XSetInputFocus(other_, HandleToId(env_->host()), RevertToParent, CurrentTime);
    POINT middle{v.right / 2, v.bottom / 2};
    ClientToScreen(video(), &middle);
    XTestFakeMotionEvent(other_, -1, middle.x, middle.y, 0);
    XSync(other_, False);
    settle(300);
    const KeyCode space = XKeysymToKeycode(other_, XK_space);
    for (const bool focused : {true, false}) {
        SCOPED_TRACE(focused ? "the panel focused" : "no window focused");
        if (!focused) SetFocus(nullptr);
        const int resumed = fake_media::count("pause 0"), paused = fake_media::count("pause 1");
        XTestFakeKeyEvent(other_, space, True, 0);
        XTestFakeKeyEvent(other_, space, False, 0);
        XSync(other_, False);
        ASSERT_TRUE(wait("Space to resume", [&] { return fake_media::count("pause 0") == resumed + 1; }));
        EXPECT_FALSE(env_->panel()->HasAdWindow());
        env_->click(L"btnPause");
        ASSERT_TRUE(wait("the pause", [&] { return fake_media::count("pause 1") == paused + 1; }));
        ASSERT_TRUE(shows("the pause advertisement again", v.right / 2, v.bottom / 2, kRed));
        XTestFakeMotionEvent(other_, -1, middle.x, middle.y, 0);
        XSync(other_, False);
        settle(200);
    }
}

// The same over the buffer advertisement, after a click on its countdown:
// the keys are the player's (Right steps, Enter fills the screen, Space
// resumes the item and ends the advertisement).
TEST_F(AdWindows, KeysOverTheBufferAdvertisementReachThePlayer) {
    kavo::ui::SetClock(&clock_);
    const KeySym keys[] = {XK_Right, XK_Return, XK_space};
    open_with_ad(server_->url("/green.html"), 5);
    const RECT v = client(video());
    ASSERT_TRUE(shows("the buffer advertisement", v.right / 2, v.bottom / 2, kGreen));
    // A click on the countdown gives it the keyboard.
    POINT count{v.right - 5, 5};
    ClientToScreen(video(), &count);
    XTestFakeMotionEvent(other_, -1, count.x, count.y, 0);
    XTestFakeButtonEvent(other_, 1, True, 0);
    XTestFakeButtonEvent(other_, 1, False, 0);
    XSync(other_, False);
    settle(300);
    for (const KeySym key : keys) {
        SCOPED_TRACE(XKeysymToString(key));
        const int steps = fake_media::count("step 5 1"), resumed = fake_media::count("pause 0");
        const bool full = env_->panel()->IsFullScreen();
        const KeyCode code = XKeysymToKeycode(other_, key);
        XTestFakeKeyEvent(other_, code, True, 0);
        XTestFakeKeyEvent(other_, code, False, 0);
        XSync(other_, False);
        if (key == XK_Right) {
            EXPECT_TRUE(wait("Right to step", [&] { return fake_media::count("step 5 1") == steps + 1; }));
        } else if (key == XK_Return) {
            EXPECT_TRUE(wait("Enter to fill the screen", [&] { return env_->panel()->IsFullScreen() != full; }));
            env_->panel()->LeaveFullScreen();
            player_env::pump();
        } else {
            EXPECT_TRUE(wait("Space to resume", [&] { return fake_media::count("pause 0") == resumed + 1; }));
            EXPECT_FALSE(env_->panel()->HasAdWindow());
        }
        settle(200);
    }
}

// An advertisement never shows the engine's white: where its page paints
// nothing (a page without a background, or one not painted yet) the
// advertisement is dark.
TEST_F(AdWindows, WhereThePagePaintsNothingTheAdvertisementIsDark) {
    const std::wstring wide = server_->url("/bare.html");
    const std::string bare(wide.begin(), wide.end());
    fake_media::state().ad_info = "d8:ad_paused3:url" + std::to_string(bare.size()) + ":" + bare + "ee";
    env_->panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    const RECT v = client(video());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        env_->click(L"btnPause");
        ASSERT_TRUE(env_->panel()->HasAdWindow());
        // From the moment it comes over the video until it has settled.
        int white = 0;
        ASSERT_TRUE(wait("the page loaded", [&] {
            if (pixel(v.right / 2, v.bottom / 2) == 0xFFFFFFu) ++white;
            return last_ != nullptr && last_->IsLoaded();
        }));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        while (std::chrono::steady_clock::now() < until) {
            player_env::pump();
            if (pixel(v.right / 2, v.bottom / 2) == 0xFFFFFFu) ++white;
        }
        EXPECT_EQ(white, 0) << "white over the video";
        const uint32_t shown = pixel(v.right / 2, v.bottom / 2);
        EXPECT_TRUE(kavo_test::rgb_near(shown, 0x000000, 40)) << std::hex << shown;
        env_->click(L"btnPlay");
        EXPECT_FALSE(env_->panel()->HasAdWindow());
    }
}

TEST_F(AdWindows, NewWindowsReplaceTheAdvertisementInPlace) {
    for (const char* page : {"/blank_link.html", "/open.html"}) {
        SCOPED_TRACE(page);
        kavo::ui::SetClock(&clock_);
        const size_t toplevels = mapped_toplevels();
        open_with_ad(server_->url(page), 30);
        const RECT v = client(video());
        ASSERT_TRUE(shows("the new page in the advertisement", v.right / 2, v.bottom / 2, kRed));
        EXPECT_EQ(mapped_toplevels(), toplevels) << "another window appeared";
        env_->panel()->StopPlay();
        EXPECT_FALSE(env_->panel()->HasAdWindow());
    }
}

// Advertisement addresses come from pages and from the service: only the web
// is shown, and whatever else is asked leaves the window empty and the film
// going.
TEST_F(AdWindows, OnlyWebAddressesAreShown) {
    const std::string local = local_red();
    const std::wstring red_file(local.begin(), local.end());
    const struct {
        std::wstring url;
        bool page;  // an http page is shown (it then tries to lead elsewhere)
    } rows[] = {
        {red_file, false},
        {L"javascript:document.body.style.background='#FF0000'", false},
        {L"kavo-ad:red", false},
        {L"FILE://" + red_file.substr(7), false},
        {server_->url("/to_file.html"), true},
    };
    kavo::ui::SetClock(&clock_);
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.url.begin(), r.url.end()));
        fake_media::state().calls.clear();
        open_with_ad(r.url, 2);
        ASSERT_TRUE(env_->panel()->HasAdWindow());
        const RECT v = client(video());
        if (r.page) {
            ASSERT_TRUE(shows("the web page", v.right / 2, v.bottom / 2, kGreen));
        }
        settle(700);
        EXPECT_NE(pixel(v.right / 2, v.bottom / 2), kRed) << "a refused address was shown";
        EXPECT_EQ(ticks_to_close(), 3);
        EXPECT_EQ(fake_media::calls_starting("pause").back(), "pause 0");
        env_->panel()->StopPlay();
    }
}

// A page that never finishes, redirects for ever or opens windows in a loop
// runs on the engine's thread: the countdown goes on, the film starts, no
// window appears.
TEST_F(AdWindows, MisbehavingPagesLeavePlaybackAlone) {
    kavo::ui::SetClock(&clock_);
    const struct {
        const char* page;
        bool again;  // asked for again and again
    } rows[] = {{"/never", false}, {"/redirect", true}, {"/open_loop.html", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.page);
        fake_media::state().calls.clear();
        const size_t toplevels = mapped_toplevels();
        const int before = server_->requests(r.page);
        open_with_ad(server_->url(r.page), 2);
        ASSERT_TRUE(wait("the page asked for", [&] { return server_->requests(r.page) > before + (r.again ? 1 : 0); }));
        settle(500);
        EXPECT_EQ(mapped_toplevels(), toplevels) << "another window appeared";
        EXPECT_EQ(ticks_to_close(), 3);
        EXPECT_EQ(fake_media::calls_starting("pause").back(), "pause 0");
        env_->panel()->StopPlay();
    }
}

// The player's page bridge is not the advertisement's to reach.
TEST_F(AdWindows, AdvertisementHasNoPageBridge) {
    kavo::ui::SetClock(&clock_);
    open_with_ad(server_->url("/bridge.html"), 30);
    const RECT v = client(video());
    ASSERT_TRUE(shows("the page's verdict", v.right / 2, v.bottom / 2, kGreen));
}

// The engine's empty white never covers the video: a page still loading
// keeps its window out of sight, a loaded one comes over the video.
TEST_F(AdWindows, APageComesIntoSightOnlyOnceLoaded) {
    kavo::ui::SetClock(&clock_);
    for (const bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "pause" : "buffer");
        const int before = server_->requests("/never");
        const std::wstring never = server_->url("/never");
        if (pause) {
            const std::string url(never.begin(), never.end());
            fake_media::state().ad_info = "d8:ad_paused3:url" + std::to_string(url.size()) + ":" + url + "ee";
            env_->panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
            env_->click(L"btnPause");
        } else {
            open_with_ad(never, 30);
        }
        ASSERT_TRUE(env_->panel()->HasAdWindow());
        ASSERT_TRUE(wait("the page asked for", [&] { return server_->requests("/never") > before; }));
        player_env::pump();
        RECT ad{}, v{}, overlap{};
        GetWindowRect(last_->GetHWND(), &ad);
        GetWindowRect(video(), &v);
        EXPECT_FALSE(last_->IsLoaded());
        EXPECT_FALSE(DuiLib::IntersectRect(&overlap, ad, v)) << "a page still loading lies over the video";
        const RECT c = client(video());
        EXPECT_NE(pixel(c.right / 2, c.bottom / 2), 0xFFFFFFu) << "white over the video";
        env_->panel()->StopPlay();
    }
}

}  // namespace
