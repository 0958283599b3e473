// The player windows on the test X server, driven through XTest like a
// user's mouse and read back from the screen: the panel's icons and their
// hover state, clicks on the buttons and sliders, the caption bar, full
// screen covering the monitor, the idle rule hiding the real cursor, and
// the right-click menu. The media client is the scripted one.
#include <gtest/gtest.h>
// X's headers after gtest's: they define None.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/time/clock.h"
#include "platform/ui/duilib/UIlib.h"
#include "plugin/top_float_panel.h"
#include "support/fake_media.h"
#include "support/panel_env.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "ui_toolkit/menu_wnd.h"

using namespace DuiLib;
using panel_test::player_env;

namespace {

const std::wstring kAddr = L"qvtp://7|0123456789abcdef0123456789abcdef01234567|Film A";

// One screen pixel as 8-bit red, green and blue values. pixel() returns -1 in every channel when
// the screen read fails.
struct rgb {
    int r, g, b;
};

// Each test opens its own X connection to the display the environment names, and needs XTest to
// fake the mouse and keys and XFixes to read the cursor image. The scripted media log is reset
// before a fresh player_env is built. Input goes through the X server and is checked on the
// screen, in window attributes, in panel state and in the media log.
class OnX : public ::testing::Test {
protected:
    void SetUp() override {
        // With no display name the test cannot reach a server, so setup stops here through the
        // skip-or-fail helper.
        const char* name = std::getenv("KAVO_TEST_DISPLAY");
        if (name == nullptr || *name == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        x_ = XOpenDisplay(name);
        ASSERT_NE(x_, nullptr);
        int ev = 0, err = 0, major = 0, minor = 0;
        ASSERT_TRUE(XTestQueryExtension(x_, &ev, &err, &major, &minor));
        ASSERT_TRUE(XFixesQueryExtension(x_, &ev, &err));
        // Reset before the windows exist, so fake_media::count sees only this test's calls.
        fake_media::reset();
        env_ = std::make_unique<player_env>(name);
        ASSERT_TRUE(kavo::ui::HasDisplay());
        ASSERT_NE(panel(), nullptr);
        // Lets the new windows map and paint before any test reads the screen.
        settle(300);
    }
    void TearDown() override {
        // Posts WM_CLOSE to any menus the right-click test left open, before env_ tears down the
        // windows they belong to.
        for (auto* r : context_menu_observer().Receivers())
            if (auto* m = dynamic_cast<CMenuWnd*>(r)) PostMessageW(m->GetHWND(), WM_CLOSE, 0, 0);
        env_.reset();
        // Unhooks the manual clock one test installs, so nothing keeps a pointer to this fixture's
        // clock_.
        kavo::ui::SetClock(nullptr);
        if (x_ != nullptr) {
            // Parks the pointer at one fixed place, so every test starts with the pointer in the
            // same spot.
            move_to(1270, 710);
            XCloseDisplay(x_);
        }
    }
    CPlayCtrlPanel* panel() const { return env_->panel(); }
    CDuiMainWnd* video() const { return env_->video(); }

    // Runs the windows' messages for a while (real time).
    void settle(int ms) {
        // Only real time passes here, never clock_. Each round pumps once and sleeps 5 ms, so
        // settle(300) runs about 60 rounds.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            player_env::pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Pumps the windows' messages on every poll, so the predicate sees what those messages caused.
    // The result is wait_until's, and tests assert on it.
    template <class Pred>
    bool pumped_until(const std::string& what, Pred&& done) {
        return kavo_test::wait_until(what, [&] {
            player_env::pump();
            return done();
        });
    }
    // Takes the centre of a client-space rectangle and moves it to screen space. For example, a
    // rect of 100,10 to 140,30 gives 120,20 in the client, which is then offset by the window's
    // place on the screen.
    POINT centre_on_screen(HWND wnd, const RECT& r) {
        POINT pt{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        ClientToScreen(wnd, &pt);
        return pt;
    }
    // Pumps first so layout positions are current. A missing control is recorded as a failure and
    // gives 0,0.
    POINT control_on_screen(const wchar_t* name) {
        player_env::pump();
        CControlUI* c = panel()->FindControl(name);
        EXPECT_NE(c, nullptr);
        return c != nullptr ? centre_on_screen(panel()->GetHWND(), c->GetPos()) : POINT{};
    }
    void move_to(int x, int y) {
        // Screen -1 is the pointer's current screen. XSync waits until the server has handled the
        // motion, so the next step sees the pointer moved.
        XTestFakeMotionEvent(x_, -1, x, y, 0);
        XSync(x_, False);
    }
    // The 60 ms pause lets the hover register before the press. Press and release go out with no
    // delay as one click. Button 3 is the right button, and the 150 ms afterwards is for the panel
    // to act.
    void click_at(POINT pt, unsigned button = 1) {
        move_to(pt.x, pt.y);
        settle(60);
        XTestFakeButtonEvent(x_, button, True, 0);
        XTestFakeButtonEvent(x_, button, False, 0);
        XSync(x_, False);
        settle(150);
    }
    // The first 600 ms keep an earlier click from pairing with these. The two press and release
    // pairs sent back to back make the double click.
    void double_click_at(POINT pt) {
        settle(600);  // apart from any click before
        move_to(pt.x, pt.y);
        settle(60);
        for (int i = 0; i < 2; ++i) {
            XTestFakeButtonEvent(x_, 1, True, 0);
            XTestFakeButtonEvent(x_, 1, False, 0);
        }
        XSync(x_, False);
        settle(200);
    }
    void click(const wchar_t* control) { click_at(control_on_screen(control)); }
    // Reads one pixel of the root window, with red in bits 16 to 23 and blue in bits 0 to 7. For
    // example, 0x3366CC gives 51,102,204.
    rgb pixel(int x, int y) {
        XImage* img = XGetImage(x_, DefaultRootWindow(x_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (img == nullptr) return {-1, -1, -1};
        const unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
    }
    // Bright (glyph) and dark (panel) pixels in a square around a point.
    std::pair<int, int> bright_and_dark(POINT c, int half) {
        // The image is 2*half pixels on each side, starting half above and left of c, so c sits at
        // its centre. With half = 14 that is 28x28, or 784 pixels.
        XImage* img =
            XGetImage(x_, DefaultRootWindow(x_), c.x - half, c.y - half, 2 * half, 2 * half, AllPlanes, ZPixmap);
        if (img == nullptr) return {0, 0};
        int bright = 0, dark = 0;
        for (int y = 0; y < 2 * half; ++y)
            for (int x = 0; x < 2 * half; ++x) {
                const unsigned long p = XGetPixel(img, x, y);
                // A channel sum above 500 counts as bright and one below 120 as dark. For example,
                // 200,200,200 sums to 600 and is bright. Sums between 120 and 500 count as
                // neither.
                const int sum = static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF));
                if (sum > 500) ++bright;
                if (sum < 120) ++dark;
            }
        XDestroyImage(img);
        return {bright, dark};
    }
    // Whether the cursor the display shows now has any visible pixel.
    bool cursor_visible() {
        // A failed query counts as visible, so it can never pass as a hidden cursor.
        XFixesCursorImage* cur = XFixesGetCursorImage(x_);
        if (cur == nullptr) return true;
        bool any = false;
        // The top byte of each cursor pixel is its alpha. The loop stops at the first pixel that
        // is not fully transparent.
        for (int i = 0; i < cur->width * cur->height && !any; ++i) any = (cur->pixels[i] >> 24) != 0;
        XFree(cur);
        return any;
    }
    XWindowAttributes attributes(HWND h) {
        XWindowAttributes a{};
        XGetWindowAttributes(x_, HandleToId(h), &a);
        return a;
    }
    // The window's place on the screen as the X server has it.
    RECT x_rect(HWND h) {
        Window child;
        int x = 0, y = 0;
        // Gives the window's top-left corner in root coordinates. The width and height come from
        // the window's attributes, so the rect is the window's own area.
        XTranslateCoordinates(x_, HandleToId(h), DefaultRootWindow(x_), 0, 0, &x, &y, &child);
        const XWindowAttributes a = attributes(h);
        return {x, y, x + a.width, y + a.height};
    }

    // Null until SetUp opens it. TearDown checks it before moving the pointer and closing.
    Display* x_ = nullptr;
    // Declared before env_, so it is destroyed after the windows. Only
    // RestHidesTheRealCursorAndThePanel installs it, through SetClock.
    kavo::manual_clock clock_{std::chrono::milliseconds(1'000'000)};  // outlives the windows that may use it
    std::unique_ptr<player_env> env_;
};

TEST_F(OnX, PanelShowsItsIconsAndHoverStates) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    settle(300);
    const struct {
        const wchar_t* name;
    } buttons[] = {{L"btnPrevious"},    {L"btnPause"},    {L"btnStop"},   {L"btnNext"},      {L"btnFastBackward"},
                   {L"btnFastForward"}, {L"btnOpenMini"}, {L"btnVolume"}, {L"btnScreenFull"}};
    // Each button's 28x28 square must hold more than 20 bright pixels (the glyph) and more than
    // 100 dark ones (the panel).
    for (const auto& b : buttons) {
        const POINT c = control_on_screen(b.name);
        const auto [bright, dark] = bright_and_dark(c, 14);
        EXPECT_GT(bright, 20) << "no glyph drawn for " << std::string(b.name, b.name + wcslen(b.name));
        EXPECT_GT(dark, 100) << "no panel around " << std::string(b.name, b.name + wcslen(b.name));
    }
    // Hovering lights a disc behind the glyph.
    const POINT stop = control_on_screen(L"btnStop");
    // Sampled 12 px right of the stop button's centre before hovering. The wait passes once red
    // there rises by more than 15.
    const rgb before = pixel(stop.x + 12, stop.y);
    move_to(stop.x, stop.y);
    ASSERT_TRUE(pumped_until("the hover state", [&] { return pixel(stop.x + 12, stop.y).r > before.r + 15; }));
    // The time label is readable: light text on the dark panel.
    panel()->FindControl(L"labelPlayTime")->SetText(L"[00:00:10/00:01:40]");
    settle(200);
    const RECT label = panel()->FindControl(L"labelPlayTime")->GetPos();
    POINT lc{label.left + 60, (label.top + label.bottom) / 2};
    ClientToScreen(panel()->GetHWND(), &lc);
    EXPECT_GT(bright_and_dark(lc, 8).first, 3);
}

TEST_F(OnX, ClicksOnButtonsAndSliders) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    settle(200);
    // Each wait asks for a count of exactly 1, so a click that reached the media client twice
    // fails.
    click(L"btnPause");
    ASSERT_TRUE(pumped_until("the pause", [] { return fake_media::count("pause 1") == 1; }));
    EXPECT_EQ(panel()->IsPause(), 1);
    click(L"btnPlay");
    ASSERT_TRUE(pumped_until("the resume", [] { return fake_media::count("pause 0") == 1; }));
    click(L"btnFastForward");
    ASSERT_TRUE(pumped_until("the step", [] { return fake_media::count("step 5 1") == 1; }));
    click(L"btnFastBackward");
    ASSERT_TRUE(pumped_until("the step back", [] { return fake_media::count("step 5 0") == 1; }));
    click(L"btnVolume");
    ASSERT_TRUE(pumped_until("the mute", [] { return fake_media::count("mute 1") == 1; }));
    click(L"btnVolumeZero");
    ASSERT_TRUE(pumped_until("sound on", [] { return fake_media::count("mute 0") == 1; }));

    // Sliders land where they are clicked.
    CControlUI* vol = panel()->FindControl(L"sliderVol");
    // Clicks the middle of the volume slider and expects the volume to land at 50, give or take 8.
    const RECT v = vol->GetPos();
    POINT at{v.left + (v.right - v.left) / 2, (v.top + v.bottom) / 2};
    ClientToScreen(panel()->GetHWND(), &at);
    // The open and the unmute set the saved volume already.
    const int volumes = fake_media::count("volume");
    click_at(at);
    ASSERT_TRUE(pumped_until("the volume", [&] { return fake_media::count("volume") == volumes + 1; }));
    EXPECT_NEAR(fake_media::state().volume, 50, 8);
    auto* play = static_cast<CProgressUI*>(panel()->FindControl(L"sliderPlay")->GetInterface(L"Progress"));
    // With a maximum of 200, a click a quarter of the way along should seek to about 200/4 = 50,
    // give or take 6.
    play->SetMaxValue(200);
    const RECT p = play->GetPos();
    POINT pat{p.left + (p.right - p.left) / 4, (p.top + p.bottom) / 2};
    ClientToScreen(panel()->GetHWND(), &pat);
    click_at(pat);
    ASSERT_TRUE(pumped_until("the seek", [] { return fake_media::count("seek") == 1; }));
    EXPECT_NEAR(fake_media::state().position, 50, 6);

    click(L"btnStop");
    // Stop must clear playing both in the panel and in the media client's state.
    ASSERT_TRUE(pumped_until("the stop", [&] { return !panel()->IsPlaying(); }));
    EXPECT_EQ(fake_media::state().playing, 0);
}

// Space and the arrows act on the player whatever was clicked last: one
// press is one pause or one step of 5 s, never also a press of the button
// or a step of the slider the click landed on.
TEST_F(OnX, HotKeysActOnThePlayerWhateverControlWasClickedLast) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    // Gives the media client a duration and position, so the poll can set the play slider's range
    // within the 1200 ms wait.
    fake_media::state().duration = 200;
    fake_media::state().position = 100;
    settle(1200);  // the poll has given the play slider its range
    // Presses and releases one key, then waits until the server has taken both events.
    auto press = [&](KeySym key) {
        const KeyCode code = XKeysymToKeycode(x_, key);
        XTestFakeKeyEvent(x_, code, True, 0);
        XTestFakeKeyEvent(x_, code, False, 0);
        XSync(x_, False);
    };
    // For each control the sequence is: click it, wait, then clear the log, so only the keys'
    // effects are counted.
    for (const wchar_t* control : {L"btnFastForward", L"btnFastBackward", L"sliderPlay", L"sliderVol", L"btnVolume"}) {
        SCOPED_TRACE(std::string(control, control + wcslen(control)));
        click(control);
        settle(200);
        fake_media::state().calls.clear();

        press(XK_space);
        ASSERT_TRUE(pumped_until("the pause", [] { return fake_media::count("pause 1") >= 1; }));
        // The extra 300 ms gives a late duplicate pause, step, seek, volume or mute time to show
        // up before the counts are checked.
        settle(300);
        EXPECT_EQ(fake_media::count("pause"), 1);
        EXPECT_EQ(fake_media::count("step"), 0) << "the clicked button was pressed too";
        EXPECT_EQ(fake_media::count("seek") + fake_media::count("volume") + fake_media::count("mute"), 0);
        press(XK_space);
        ASSERT_TRUE(pumped_until("the resume", [] { return fake_media::count("pause 0") == 1; }));

        // Right must make exactly one step forward, with no seek or volume change from a slider
        // the click focused.
        press(XK_Right);
        ASSERT_TRUE(pumped_until("the step", [] { return fake_media::count("step 5 1") >= 1; }));
        settle(300);
        EXPECT_EQ(fake_media::count("step"), 1);
        EXPECT_EQ(fake_media::count("seek"), 0) << "the clicked slider stepped too";
        EXPECT_EQ(fake_media::count("volume"), 0) << "the clicked slider stepped too";
        EXPECT_EQ(panel()->GetPaintManager().GetFocus(), nullptr) << "a click left a control focused";
    }
}

TEST_F(OnX, CaptionBarOnHoverAtTheTop) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    HWND bar = video()->GetCaptionBar()->GetHWND();
    const RECT vr = x_rect(video()->GetHWND());
    // The pointer starts 150 px down in the video, so the next move reaches the top strip from
    // inside the window.
    move_to(vr.left + 200, vr.top + 150);
    settle(100);
    move_to(vr.left + 200, vr.top + 12);
    ASSERT_TRUE(pumped_until("the caption bar", [&] { return attributes(bar).map_state == IsViewable; }));
    const RECT br = x_rect(bar);
    // The bar sits at the video window's top edge and spans its full width.
    EXPECT_EQ(br.top, vr.top);
    EXPECT_EQ(br.right - br.left, vr.right - vr.left);
    EXPECT_EQ(video()->GetCaptionBar()->GetPaintManager().FindControl(L"labelCaption")->GetText().str(), L"Film A");
    // Moving 200 px down must unmap the bar again.
    move_to(vr.left + 200, vr.top + 200);
    ASSERT_TRUE(pumped_until("the caption bar to go", [&] { return attributes(bar).map_state != IsViewable; }));
}

TEST_F(OnX, DoubleClickFullScreenCoversTheScreenAndComesBack) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    const RECT before = x_rect(video()->GetHWND());
    double_click_at(POINT{before.left + 200, before.top + 150});
    ASSERT_TRUE(pumped_until("full screen", [&] { return panel()->IsFullScreen(); }));
    // Full screen must put the video window at 0,0 at exactly the screen's width and height.
    const int sw = DisplayWidth(x_, DefaultScreen(x_)), sh = DisplayHeight(x_, DefaultScreen(x_));
    ASSERT_TRUE(pumped_until("the video window over the screen", [&] {
        const RECT r = x_rect(video()->GetHWND());
        return r.left == 0 && r.top == 0 && r.right == sw && r.bottom == sh;
    }));
    // What the screen shows at its corners is the video window (black), not the desktop.
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    // The video window's parent, from the tree query, must be the root while in full screen. The
    // child list is freed at once because it is not used.
    XQueryTree(x_, HandleToId(video()->GetHWND()), &root, &parent, &children, &n);
    if (children) XFree(children);
    EXPECT_EQ(parent, DefaultRootWindow(x_));
    EXPECT_TRUE(attributes(video()->GetHWND()).override_redirect) << "a window manager would frame it";
    EXPECT_EQ(panel()->FindControl(L"btnScreenNormal")->IsVisible(), true);

    // The screen point at half the width and a third of the height lies on the full-screen video.
    double_click_at(POINT{sw / 2, sh / 3});
    ASSERT_TRUE(pumped_until("back in the host", [&] { return !panel()->IsFullScreen(); }));
    // Back out, the window must return to exactly its earlier rect and be a child of the host
    // window again.
    ASSERT_TRUE(pumped_until("the old place", [&] {
        const RECT r = x_rect(video()->GetHWND());
        return r.left == before.left && r.top == before.top && r.right == before.right && r.bottom == before.bottom;
    }));
    XQueryTree(x_, HandleToId(video()->GetHWND()), &root, &parent, &children, &n);
    if (children) XFree(children);
    EXPECT_EQ(parent, HandleToId(env_->host()));
}

// Esc from the keyboard leaves full screen, however it was entered (the
// panel's button leaves the keyboard's focus wherever it was).
TEST_F(OnX, EscFromTheKeyboardLeavesFullScreen) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    const KeyCode esc = XKeysymToKeycode(x_, XK_Escape);
    // Runs twice, entering by the button and then by a double click, with Esc pressed the same way
    // each time.
    for (const bool by_button : {true, false}) {
        SCOPED_TRACE(by_button ? "entered by the button" : "entered by a double click");
        if (by_button) {
            click(L"btnScreenFull");
        } else {
            const RECT r = x_rect(video()->GetHWND());
            double_click_at(POINT{r.left + 200, r.top + 100});
        }
        ASSERT_TRUE(pumped_until("full screen", [&] { return panel()->IsFullScreen(); }));
        settle(200);
        XTestFakeKeyEvent(x_, esc, True, 0);
        XTestFakeKeyEvent(x_, esc, False, 0);
        XSync(x_, False);
        EXPECT_TRUE(pumped_until("out of full screen", [&] { return !panel()->IsFullScreen(); }));
        // Leaves full screen by hand if Esc failed, so the second round starts from the normal
        // view.
        if (panel()->IsFullScreen()) panel()->LeaveFullScreen();
        settle(200);
    }
}

// The caption bar full screen showed goes with it: back in the page the
// top of the picture is the picture, wherever the pointer rests.
TEST_F(OnX, LeavingFullScreenTakesTheCaptionBarAlong) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    HWND bar = video()->GetCaptionBar()->GetHWND();
    click(L"btnScreenFull");
    ASSERT_TRUE(pumped_until("full screen", [&] { return panel()->IsFullScreen(); }));
    // The first movement is only noted; the next shows the bar and the panel.
    move_to(1100, 500);
    // The 700 ms gap keeps the two moves from counting as the single noted first movement.
    settle(700);
    move_to(1200, 620);
    ASSERT_TRUE(
        pumped_until("the caption bar in full screen", [&] { return attributes(bar).map_state == IsViewable; }));
    const KeyCode esc = XKeysymToKeycode(x_, XK_Escape);
    XTestFakeKeyEvent(x_, esc, True, 0);
    XTestFakeKeyEvent(x_, esc, False, 0);
    XSync(x_, False);
    ASSERT_TRUE(pumped_until("out of full screen", [&] { return !panel()->IsFullScreen(); }));
    // After 700 ms the bar must be unmapped. Pixels 17 and 120 px below the video's top must then
    // match, which they would not if the bar were still drawn over the top.
    settle(700);
    EXPECT_NE(attributes(bar).map_state, IsViewable) << "the caption bar stayed over the picture";
    const RECT vr = x_rect(video()->GetHWND());
    const rgb top = pixel(vr.left + (vr.right - vr.left) / 2, vr.top + 17);
    const rgb lower = pixel(vr.left + (vr.right - vr.left) / 2, vr.top + 120);
    EXPECT_TRUE(top.r == lower.r && top.g == lower.g && top.b == lower.b)
        << "top " << top.r << "," << top.g << "," << top.b << " below " << lower.r << "," << lower.g << "," << lower.b;
}

TEST_F(OnX, RestHidesTheRealCursorAndThePanel) {
    kavo::manual_clock& clock = clock_;
    // The idle timing runs on the manual clock, so time moves only through run_for.
    kavo::ui::SetClock(&clock);
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    panel()->EnterFullScreen();
    settle(200);
    auto run_for = [&](int ms) {
        // Each step advances the clock 100 ms and pumps about 10 ms of real time. For example,
        // run_for(3500) makes 35 steps, 3500 ms in all.
        for (int i = 0; i < ms; i += 100) {
            clock.Advance(std::chrono::milliseconds(100));
            settle(10);
        }
    };
    move_to(500, 300);
    run_for(600);  // the first movement after entering: noted only
    ASSERT_TRUE(cursor_visible());
    // After 3.5 s of clock time with no movement, the cursor image must be fully transparent and
    // the panel unmapped.
    run_for(3500);
    ASSERT_TRUE(pumped_until("the cursor to hide", [&] { return !cursor_visible(); }));
    EXPECT_NE(attributes(panel()->GetHWND()).map_state, IsViewable);
    // A new movement must bring back both the cursor and the panel, with the panel's bottom at the
    // bottom of the screen.
    move_to(700, 420);
    run_for(600);
    ASSERT_TRUE(pumped_until("the cursor back", [&] { return cursor_visible(); }));
    EXPECT_EQ(attributes(panel()->GetHWND()).map_state, IsViewable);
    const RECT pr = x_rect(panel()->GetHWND());
    EXPECT_EQ(pr.bottom, DisplayHeight(x_, DefaultScreen(x_)));
    run_for(3500);
    ASSERT_TRUE(pumped_until("the cursor to hide again", [&] { return !cursor_visible(); }));
    // Leaving full screen must show the cursor again even while it is hidden.
    panel()->LeaveFullScreen();
    ASSERT_TRUE(pumped_until("the cursor back on leaving", [&] { return cursor_visible(); }));
}

TEST_F(OnX, RightClickMenuInAPage) {
    const RECT vr = x_rect(video()->GetHWND());
    // Right-clicks in the video before anything is opened. The menu is then checked for app_play
    // shown and openLocalFile hidden.
    click_at(POINT{vr.left + 120, vr.top + 120}, 3);
    CMenuWnd* menu = nullptr;
    ASSERT_TRUE(pumped_until("the menu", [&] {
        // Keeps the last CMenuWnd among the observer's receivers, and waits until its window is
        // mapped.
        for (auto* r : context_menu_observer().Receivers())
            if (auto* m = dynamic_cast<CMenuWnd*>(r)) menu = m;
        return menu != nullptr && attributes(menu->GetHWND()).map_state == IsViewable;
    }));
    EXPECT_TRUE(menu->GetManager()->FindControl(L"app_play")->IsVisible());
    EXPECT_FALSE(menu->GetManager()->FindControl(L"openLocalFile")->IsVisible());
    // Stop, chosen with the mouse, reaches the panel.
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    settle(100);
    const RECT stop = menu->GetManager()->FindControl(L"stop")->GetPos();
    click_at(centre_on_screen(menu->GetHWND(), stop));
    ASSERT_TRUE(pumped_until("the stop", [&] { return !panel()->IsPlaying(); }));
}

}  // namespace
