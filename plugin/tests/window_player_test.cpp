// The player windows on headless windows with a test clock: fitting the
// host, the caption bar, full screen and its idle rule, the right-click
// menu and its commands, and closing in the middle of things.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "foundation/text.h"
#include "platform/time/clock.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "plugin/play_object.h"
#include "plugin/plugin_paths.h"
#include "plugin/top_float_panel.h"
#include "plugin/video_menu.h"
#include "support/fake_media.h"
#include "support/panel_env.h"
#include "tests/support/contrast.h"
#include "tests/support/wait.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"
#include "ui_toolkit/menu_wnd.h"

using namespace DuiLib;
using panel_test::player_env;

namespace {

// CaptionBarNearTheTop expects the caption label to read "Film A" after this address is opened.
const std::wstring kAddr = L"qvtp://7|0123456789abcdef0123456789abcdef01234567|Film A";

// A zero rectangle when GetWindowRect fails.
RECT window_rect(HWND h) {
    RECT r{};
    GetWindowRect(h, &r);
    return r;
}

bool same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Menus are picked out of the context-menu observer's receivers by dynamic_cast. The tests take
// the last one as the most recently opened, both for a right-click menu and for a submenu.
std::vector<CMenuWnd*> open_menus() {
    std::vector<CMenuWnd*> out;
    for (auto* r : context_menu_observer().Receivers())
        if (auto* m = dynamic_cast<CMenuWnd*>(r)) out.push_back(m);
    return out;
}

class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        fake_media::reset();
        // One headless monitor. The full-screen tests expect the video to cover the first
        // rectangle, 0,0 to 1280 x 720.
        kavo::ui::SetHeadlessMonitors({{{0, 0, 1280, 720}, {0, 0, 1280, 690}}});
        // The clock is installed before the windows are made, so their timers run on test time.
        // clock_ is declared before env_, so it is destroyed after the windows.
        kavo::ui::SetClock(&clock_);
        kavo::ui::SetHeadlessCursorPos(200, 200);
        env_ = std::make_unique<player_env>();
        ASSERT_NE(panel(), nullptr);
    }
    void TearDown() override {
        // Menus left open by a failing test are destroyed before the environment. The dialog hook
        // and the clock are then cleared, so the next test starts without them.
        for (CMenuWnd* m : open_menus()) DestroyWindow(m->GetHWND());
        env_.reset();
        kavo::ui::SetDialogHook(nullptr);
        kavo::ui::SetClock(nullptr);
    }
    CPlayCtrlPanel* panel() const { return env_->panel(); }
    CDuiMainWnd* video() const { return env_->video(); }
    // Moves the clock in 100 ms steps and pumps after each one, so timers see every step. A count
    // that is not a multiple of 100 rounds up: 250 runs three steps, 300 ms.
    void run_for(uint64_t ms) {
        for (uint64_t done = 0; done < ms; done += 100) {
            clock_.Advance(std::chrono::milliseconds(100));
            player_env::pump();
        }
    }
    void mouse(UINT msg, int x, int y) {
        kavo::ui::PostMouseInput(video()->GetHWND(), msg, x, y, t_ += 10);
        player_env::pump();
    }
    // The 2000 ms gap keeps the first press from pairing with an earlier click. The four messages
    // then go out at +10, +20, +30 and +40, so the second press follows the first release by 20
    // ms, a double click.
    void double_click(int x, int y) {
        t_ += 2000;
        for (UINT m : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}) mouse(m, x, y);
    }
    // Right-clicks at 100,100 in the video window and returns the newest menu, or nullptr when
    // none opened.
    CMenuWnd* right_click_menu() {
        t_ += 2000;
        mouse(WM_RBUTTONDOWN, 100, 100);
        mouse(WM_RBUTTONUP, 100, 100);
        auto menus = open_menus();
        return menus.empty() ? nullptr : menus.back();
    }
    // A missing item fails the test and counts as not shown.
    bool item_shown(CMenuWnd* m, const wchar_t* name) {
        CControlUI* c = m->GetManager()->FindControl(name);
        EXPECT_NE(c, nullptr) << std::string(name, name + wcslen(name));
        return c != nullptr && c->IsVisible();
    }
    // -1 when the key is absent, so a missing value is never mistaken for 0 or 1.
    int setting(const wchar_t* key) const { return CIniFile(env_->settings_path()).GetInt(L"system", key, -1); }
    // Sent, not posted, so the command has run when this returns. Only messages the command itself
    // posts still need a pump.
    LRESULT command(const wchar_t* name) {
        return SendMessageW(video()->GetHWND(), kMenuCommand, reinterpret_cast<WPARAM>(name),
                            reinterpret_cast<LPARAM>(L"text"));
    }

    kavo::manual_clock clock_{std::chrono::milliseconds(1'000'000)};
    std::unique_ptr<player_env> env_;
    // The timestamps of this fixture's own mouse input.
    DWORD t_ = 500000;
};

TEST_F(Windows, VideoAbovePanelInTheHost) {
    const RECT host = window_rect(env_->host());
    const RECT v = window_rect(video()->GetHWND());
    const RECT p = window_rect(panel()->GetHWND());
    // The video fills the host except for the panel's 48 px strip at the bottom, where the panel
    // lies.
    EXPECT_TRUE(same(v, RECT{host.left, host.top, host.right, host.bottom - panel()->GetHeight()}));
    EXPECT_TRUE(same(p, RECT{host.left, host.bottom - panel()->GetHeight(), host.right, host.bottom}));
    EXPECT_EQ(panel()->GetHeight(), 48);
    EXPECT_TRUE(video()->IsCreated());
    EXPECT_EQ(video()->GetHostWnd(), env_->host());
    // A host resized: both follow; one too narrow is refused.
    MoveWindow(env_->host(), 20, 20, 800, 500, TRUE);
    // FitToHost only sizes the video window. PlacePanel then moves the panel to the new host
    // bottom, 20 + 500 - 48 = 472.
    EXPECT_EQ(video()->FitToHost(), 0);
    video()->PlacePanel();
    EXPECT_EQ(window_rect(video()->GetHWND()).right - window_rect(video()->GetHWND()).left, 800);
    EXPECT_EQ(window_rect(panel()->GetHWND()).top, 20 + 500 - 48);
    MoveWindow(env_->host(), 20, 20, 9, 500, TRUE);
    // A 9 px host is refused with -1.
    EXPECT_EQ(video()->FitToHost(), -1);
    // No host window, no video window.
    CDuiMainWnd orphan(nullptr, nullptr);
    EXPECT_EQ(orphan.CreateVideoWindow(), -1);
    EXPECT_EQ(orphan.GetCtrlPanel(), nullptr);
}

// However narrow the host, the playback buttons and full screen stay in the
// panel; what gives way is the maker's link and then the volume slider.
TEST_F(Windows, NarrowHostsKeepThePlaybackButtons) {
    // The link and the volume slider are expected at 640 and hidden at 520 and 400. The listed
    // buttons must keep a positive width that ends within the host.
    for (int width : {640, 520, 400}) {
        MoveWindow(env_->host(), 20, 20, width, 300, TRUE);
        video()->FitToHost();
        video()->PlacePanel();
        player_env::pump();
        for (const wchar_t* name : {L"btnPlay", L"btnStop", L"btnFastForward", L"btnOpenMini", L"btnScreenFull"}) {
            const RECT r = panel()->FindControl(name)->GetPos();
            EXPECT_GT(r.right, r.left) << width;
            EXPECT_LE(r.right, width) << width << " " << std::string(name, name + wcslen(name));
        }
        EXPECT_EQ(panel()->FindControl(L"web_url")->IsVisible(), width >= 640) << width;
        EXPECT_EQ(panel()->FindControl(L"sliderVol")->IsVisible(), width >= 640) << width;
    }
}

// The maker's link reads whole in either language: the button is as wide
// as its text, not a fixed width that shows the middle of a long one.
TEST_F(Windows, TheMakersLinkShowsItsWholeText) {
    // The width grows by one per language, to 961 and then 962, so each pass really resizes the
    // host.
    int width = 960;
    for (const wchar_t* language : {L"English", L"ChineseSimplified"}) {
        SCOPED_TRACE(std::string(language, language + wcslen(language)));
        CIniFile(env_->settings_path()).WriteString(L"system", L"language", language);
        // Re-applies the texts of the language just written to the panel's controls.
        CLanguage(kavo::plugin::LanguagePath()).ApplyToWindow(panel()->GetPaintManager(), L"PlayCtrlPanel");
        MoveWindow(env_->host(), 20, 20, ++width, 300, TRUE);
        video()->FitToHost();
        video()->PlacePanel();
        player_env::pump();
        auto* link = dynamic_cast<CLabelUI*>(panel()->FindControl(L"web_url"));
        ASSERT_NE(link, nullptr);
        ASSERT_TRUE(link->IsVisible());
        const std::wstring text = link->GetText().str();
        ASSERT_FALSE(text.empty());
        // The last caret offset is the pixel width of the whole text in the link's font.
        const int needs = CRenderEngine::GetCaretOffsets(link->GetManager(), text.c_str(), link->GetFont()).back();
        const RECT r = link->GetPos();
        const RECT pad = link->GetTextPadding();
        EXPECT_GE(r.right - r.left - pad.left - pad.right, needs)
            << "the link shows part of \"" << wide_to_utf8(text) << "\"";
    }
}

// The whole time stays readable at any width the panel gets; previous and
// next give way for it after the link and the volume slider.
TEST_F(Windows, TheWholeTimeFitsAtEveryWidth) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    auto* label = dynamic_cast<CLabelUI*>(panel()->FindControl(L"labelPlayTime"));
    ASSERT_NE(label, nullptr);
    // Both times at 35999 s, 9:59:59, the longest time this test sets.
    const std::wstring longest = CPlayObject::TimeText(35999, 35999);
    for (int width : {400, 440, 520, 560, 640, 800}) {
        SCOPED_TRACE(width);
        MoveWindow(env_->host(), 20, 20, width, 300, TRUE);
        video()->FitToHost();
        video()->PlacePanel();
        // The text is set after each new layout, and the pump lays it out before it is measured.
        label->SetText(longest.c_str());
        player_env::pump();
        const RECT r = label->GetPos();
        const int text = CRenderEngine::GetCaretOffsets(label->GetManager(), longest.c_str(), label->GetFont()).back();
        const RECT inner = label->GetTextPadding();
        EXPECT_GE(r.right - r.left - inner.left - inner.right, text) << "the time is cut";
        EXPECT_LE(r.right, width);
        for (const wchar_t* name : {L"btnPause", L"btnStop", L"btnFastForward", L"btnFastBackward", L"btnScreenFull"})
            EXPECT_TRUE(panel()->FindControl(name)->IsVisible()) << std::string(name, name + wcslen(name));
        // What gives way goes in order: each shows only when the one before it does.
        const wchar_t* order[] = {L"btnNext", L"btnPrevious", L"sliderVol", L"web_url"};
        // Checks the order of giving way pairwise: with sliderVol shown, btnPrevious must be too;
        // with btnPrevious shown, btnNext must be.
        for (size_t i = 1; i < std::size(order); ++i) {
            if (panel()->FindControl(order[i])->IsVisible()) {
                EXPECT_TRUE(panel()->FindControl(order[i - 1])->IsVisible())
                    << std::string(order[i], order[i] + wcslen(order[i]));
            }
        }
    }
}

TEST_F(Windows, CaptionBarNearTheTop) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    CTopFloatPanel* bar = video()->GetCaptionBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(IsWindowVisible(bar->GetHWND()));
    // At y = 20 the bar shows, as wide as the 640 px host. At y = 40 it hides again.
    mouse(WM_MOUSEMOVE, 300, 20);
    EXPECT_TRUE(video()->IsCaptionBarShown());
    EXPECT_TRUE(IsWindowVisible(bar->GetHWND()));
    EXPECT_EQ(window_rect(bar->GetHWND()).right - window_rect(bar->GetHWND()).left, 640);
    EXPECT_EQ(bar->GetPaintManager().FindControl(L"labelCaption")->GetText().str(), L"Film A");
    // The timer label holds eight characters.
    EXPECT_EQ(bar->GetPaintManager().FindControl(L"labelTimer")->GetText().GetLength(), 8);
    for (const wchar_t* b : {L"btn1", L"btn6"}) EXPECT_FALSE(bar->GetPaintManager().FindControl(b)->IsVisible());
    mouse(WM_MOUSEMOVE, 300, 40);
    EXPECT_FALSE(video()->IsCaptionBarShown());
    EXPECT_FALSE(IsWindowVisible(bar->GetHWND()));
}

TEST_F(Windows, DoubleClickTogglesFullScreenOverTheMonitor) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    const RECT before = window_rect(video()->GetHWND());
    double_click(100, 100);
    EXPECT_TRUE(panel()->IsFullScreen());
    EXPECT_TRUE(video()->IsFullScreen());
    // Full screen detaches the video from the host (no parent), makes it topmost over the whole
    // 1280 x 720 monitor and hides the panel.
    EXPECT_TRUE(same(window_rect(video()->GetHWND()), RECT{0, 0, 1280, 720}));
    EXPECT_EQ(GetParent(video()->GetHWND()), nullptr);
    EXPECT_NE(GetWindowLongPtrW(video()->GetHWND(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_FALSE(IsWindowVisible(panel()->GetHWND()));
    EXPECT_TRUE(panel()->FindControl(L"btnScreenNormal")->IsVisible());
    EXPECT_FALSE(panel()->FindControl(L"btnScreenFull")->IsVisible());
    // Near the bottom the panel comes over the screen's bottom.
    mouse(WM_MOUSEMOVE, 600, 700);
    EXPECT_TRUE(IsWindowVisible(panel()->GetHWND()));
    // The panel then spans the monitor's bottom, from 720 - 48 = 672 to 720.
    EXPECT_TRUE(same(window_rect(panel()->GetHWND()), RECT{0, 720 - 48, 1280, 720}));

    double_click(100, 100);
    // The second double click restores the parent, the earlier rectangle and the panel.
    EXPECT_FALSE(panel()->IsFullScreen());
    EXPECT_EQ(GetParent(video()->GetHWND()), env_->host());
    EXPECT_TRUE(same(window_rect(video()->GetHWND()), before));
    EXPECT_EQ(GetParent(panel()->GetHWND()), env_->host());
    EXPECT_TRUE(IsWindowVisible(panel()->GetHWND()));
    EXPECT_TRUE(panel()->FindControl(L"btnScreenFull")->IsVisible());
    // Stopping leaves full screen too.
    panel()->EnterFullScreen();
    panel()->StopPlay();
    EXPECT_FALSE(video()->IsFullScreen());
}

// Esc leaves full screen, whichever of the player's windows has the keys.
TEST_F(Windows, EscLeavesFullScreen) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    for (bool to_panel : {false, true}) {
        SCOPED_TRACE(to_panel ? "the panel" : "the video window");
        panel()->EnterFullScreen();
        ASSERT_TRUE(video()->IsFullScreen());
        // Sent straight to the window, so no focus is involved.
        SendMessageW(to_panel ? panel()->GetHWND() : video()->GetHWND(), WM_KEYDOWN, VK_ESCAPE, 0);
        EXPECT_FALSE(panel()->IsFullScreen());
        EXPECT_FALSE(video()->IsFullScreen());
        EXPECT_EQ(GetParent(video()->GetHWND()), env_->host());
    }
    // Outside full screen Esc changes nothing.
    SendMessageW(video()->GetHWND(), WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_FALSE(video()->IsFullScreen());
    EXPECT_TRUE(panel()->IsPlaying());
}

// In full screen a cursor resting 3 s hides with the panel; a move of more
// than 15 px brings both back, except the first after entering.
TEST_F(Windows, IdleRuleHidesCursorAndPanel) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    panel()->EnterFullScreen();
    // The first move after entering full screen is only noted; it shows nothing.
    mouse(WM_MOUSEMOVE, 600, 300);  // away from the bottom
    kavo::ui::SetHeadlessCursorPos(600, 300);
    run_for(500);  // the first movement: only noted
    EXPECT_FALSE(IsWindowVisible(panel()->GetHWND()));
    EXPECT_FALSE(panel()->IsCursorHidden());
    // 2.5 s of test time so far, so nothing is hidden yet.
    run_for(2000);
    EXPECT_FALSE(panel()->IsCursorHidden());
    kavo::ui::SetHeadlessCursorPos(610, 310);  // within the square: still resting
    run_for(1500);
    // A 10 px move keeps the rest going, and by 4 s in total the cursor is hidden.
    EXPECT_TRUE(panel()->IsCursorHidden());
    // ShowCursor(TRUE) returning 0 means the count stood at -1, a single hide. ShowCursor(FALSE)
    // puts it back.
    EXPECT_EQ(ShowCursor(TRUE), 0) << "hidden once";
    ShowCursor(FALSE);
    EXPECT_FALSE(IsWindowVisible(video()->GetCaptionBar()->GetHWND()));

    // A 100 px move, well past 15 px, brings back the cursor, the panel and the caption bar.
    kavo::ui::SetHeadlessCursorPos(700, 400);
    run_for(500);
    EXPECT_FALSE(panel()->IsCursorHidden());
    EXPECT_TRUE(IsWindowVisible(panel()->GetHWND()));
    EXPECT_TRUE(IsWindowVisible(video()->GetCaptionBar()->GetHWND()));
    // Rest again, then leave full screen while hidden: the cursor comes back.
    run_for(3500);
    EXPECT_TRUE(panel()->IsCursorHidden());
    panel()->LeaveFullScreen();
    EXPECT_FALSE(panel()->IsCursorHidden());
    // A result of at least 1 means the count was 0 or more before this call, so leaving full
    // screen showed the cursor again.
    EXPECT_GE(ShowCursor(TRUE), 1);
    ShowCursor(FALSE);
}

// A pointer that came to rest on the shown panel keeps it there however
// long it rests; moved away and resting, the panel hides again.
TEST_F(Windows, ThePanelStaysUnderARestingPointer) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    panel()->EnterFullScreen();
    mouse(WM_MOUSEMOVE, 600, 300);
    kavo::ui::SetHeadlessCursorPos(600, 300);
    run_for(500);  // the first movement: only noted
    // A move shows the panel over the screen's bottom; the pointer then
    // goes onto it, where the video window sees no more of it.
    kavo::ui::SetHeadlessCursorPos(640, 360);
    run_for(500);
    ASSERT_TRUE(IsWindowVisible(panel()->GetHWND()));
    kavo::ui::SetHeadlessCursorPos(640, 700);
    run_for(5000);
    EXPECT_TRUE(IsWindowVisible(panel()->GetHWND())) << "the panel went from under the pointer";
    EXPECT_FALSE(panel()->IsCursorHidden());
    // Back over the video, 4 s of rest hides the panel again.
    kavo::ui::SetHeadlessCursorPos(640, 300);
    run_for(4000);
    EXPECT_FALSE(IsWindowVisible(panel()->GetHWND()));
    panel()->LeaveFullScreen();
}

TEST_F(Windows, MenuInAPageAndInTheDesktopPlayer) {
    // Track 1 should mark isleft in the track submenu.
    CSystemIniFile(env_->settings_path()).SetTrack(1);
    CMenuWnd* page = right_click_menu();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(static_cast<CVideoMenu*>(page)->IsDesktopMode());
    // No notify window is set, so this is the in-page menu: app_play is shown and the host items
    // are not.
    EXPECT_TRUE(item_shown(page, L"app_play"));
    for (const wchar_t* host_item : {L"openLocalFile", L"openUrl", L"setting", L"download", L"about", L"line_1"})
        EXPECT_FALSE(item_shown(page, host_item));
    for (const wchar_t* hidden : {L"language", L"isdouble", L"isright", L"ismute", L"isfullscreen"})
        EXPECT_FALSE(item_shown(page, hidden));
    // The stored track's mark, in the submenu.
    const RECT track = page->GetManager()->FindControl(L"track")->GetPos();
    // A click 20 px into the track item opens its submenu. The 2000 ms gap keeps it from being
    // read as a double click.
    kavo::ui::PostMouseInput(page->GetHWND(), WM_LBUTTONDOWN, track.left + 20, (track.top + track.bottom) / 2,
                             t_ += 2000);
    kavo::ui::PostMouseInput(page->GetHWND(), WM_LBUTTONUP, track.left + 20, (track.top + track.bottom) / 2, t_ += 10);
    player_env::pump();
    EXPECT_TRUE(item_shown(page, L"isleft"));
    EXPECT_FALSE(item_shown(page, L"isright"));
    // With the copied settings the text is the Chinese one.
    EXPECT_EQ(page->GetManager()->FindControl(L"app_play")->GetText().str(), L"用 kavo 播放器播放");
    DestroyWindow(page->GetHWND());
    player_env::pump();

    HWND desk = env_->make_notify_window();
    // Once a notify window is set, the menu opens in desktop mode: the host items are shown and
    // app_play is not.
    panel()->SetNotifyWindow(desk);
    CMenuWnd* inside = right_click_menu();
    ASSERT_NE(inside, nullptr);
    EXPECT_TRUE(static_cast<CVideoMenu*>(inside)->IsDesktopMode());
    EXPECT_FALSE(item_shown(inside, L"app_play"));
    for (const wchar_t* host_item : {L"openLocalFile", L"openUrl", L"setting", L"download", L"about"})
        EXPECT_TRUE(item_shown(inside, host_item));
    DestroyWindow(inside->GetHWND());
    DestroyWindow(desk);
}

// A checked item shows its tick and, beside it, its whole text; the sound
// track's submenu looks like the menu it opens from.
TEST_F(Windows, CheckedMenuItemsShowTheTickBesideTheirText) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    struct row {
        const char* what;
        const wchar_t* item;
        const wchar_t* tick;
        bool in_track;
        std::function<void()> set;
    };
    const row rows[] = {
        {"full screen", L"fullscreen", L"isfullscreen", false, [&] { panel()->EnterFullScreen(); }},
        {"mute", L"mute", L"ismute", false, [&] { CIniFile(env_->settings_path()).WriteInt(L"system", L"mute", 1); }},
        {"stereo", L"double_track", L"isdouble", true, [&] { CSystemIniFile(env_->settings_path()).SetTrack(0); }},
        {"left", L"left_track", L"isleft", true, [&] { CSystemIniFile(env_->settings_path()).SetTrack(1); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row's state is set before its menu opens, so the menu is built from it.
        r.set();
        CMenuWnd* top = right_click_menu();
        ASSERT_NE(top, nullptr);
        CMenuWnd* holder = top;
        if (r.in_track) {
            const RECT track = top->GetManager()->FindControl(L"track")->GetPos();
            const int y = (track.top + track.bottom) / 2;
            kavo::ui::PostMouseInput(top->GetHWND(), WM_LBUTTONDOWN, track.left + 20, y, t_ += 2000);
            kavo::ui::PostMouseInput(top->GetHWND(), WM_LBUTTONUP, track.left + 20, y, t_ += 10);
            player_env::pump();
            // The submenu opened by the click is the newest menu and must be a different one.
            holder = open_menus().back();
            ASSERT_NE(holder, top);
        }
        auto pixels = [](CMenuWnd* m) {
            // Paints all controls first, so the copy holds the current state. The returned
            // accessor keeps its own copy of the pixels, indexes them by y * w + x and drops the
            // top byte.
            m->GetManager()->PaintAll();
            int w = 0, h = 0;
            auto px = kavo::ui::CopyWindowPixels(m->GetHWND(), &w, &h);
            return std::function<uint32_t(int, int)>([px, w](int x, int y) {
                return px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] & 0xFFFFFFu;
            });
        };
        auto at = pixels(holder);
        const RECT item = holder->GetManager()->FindControl(r.item)->GetPos();
        const RECT tick = holder->GetManager()->FindControl(r.tick)->GetPos();
        ASSERT_TRUE(holder->GetManager()->FindControl(r.tick)->IsVisible());
        // Sampled 3 px in from the item's right edge and 2 px below its top, as the item's
        // background.
        const uint32_t ground = at(item.right - 3, item.top + 2);
        auto strongest = [&](int x0, int x1) {
            // Starts at a ratio of 1, no contrast, and keeps the largest ratio against the
            // background inside the item's rows.
            double best = 1;
            for (int y = item.top; y < item.bottom; ++y)
                for (int x = x0; x < x1; ++x) best = std::max(best, kavo_test::contrast(at(x, y), ground));
            return best;
        };
        EXPECT_GE(strongest(tick.left, tick.right), 3.0) << "no tick";
        // The text is searched from one pixel past the tick to one pixel short of the item's end,
        // and must reach 4.5; the tick alone must reach 3.
        EXPECT_GE(strongest(tick.right + 1, item.right - 1), 4.5) << "no text beside the tick";
        if (r.in_track) {
            const uint32_t top_ground = pixels(top)(2, 2);
            // Below 1.5, the submenu's background matches the top menu's, sampled at 2,2.
            EXPECT_LT(kavo_test::contrast(ground, top_ground), 1.5) << "the submenu's colour is not its menu's";
        }
        DestroyWindow(top->GetHWND());
        player_env::pump();
        // Each row starts out of full screen, whichever row set it.
        if (panel()->IsFullScreen()) panel()->LeaveFullScreen();
    }
    // Puts the stored mute back to 0 after the mute row set it.
    CIniFile(env_->settings_path()).WriteInt(L"system", L"mute", 0);
}

// The language of the settings names the file the texts come from; a name
// that is not a plain file name falls back to the Chinese texts.
TEST_F(Windows, MenuTextsFollowTheLanguageSetting) {
    const struct {
        const wchar_t* language;
        const wchar_t* app_play;
    } rows[] = {{L"English", L"Play in kavo player"},
                {L"ChineseSimplified", L"用 kavo 播放器播放"},
                {L"../language/English", L"用 kavo 播放器播放"}};
    for (const auto& r : rows) {
        CIniFile(env_->settings_path()).WriteString(L"system", L"language", r.language);
        CMenuWnd* menu = right_click_menu();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->GetManager()->FindControl(L"app_play")->GetText().str(), r.app_play);
        DestroyWindow(menu->GetHWND());
        player_env::pump();
    }
}

// The panel's file dialog speaks the language of the settings alone.
TEST_F(Windows, TheFileDialogFollowsTheLanguageSetting) {
    const struct {
        const wchar_t* language;
        const wchar_t* open;
        const wchar_t* cancel;
    } rows[] = {{L"English", L"Open", L"Cancel"}, {L"ChineseSimplified", L"打开", L"取消"}};
    for (const auto& r : rows) {
        CIniFile(env_->settings_path()).WriteString(L"system", L"language", r.language);
        std::wstring open, cancel;
        // Reads the two button texts and closes the dialog. The dialog comes up inside the click
        // below, so that click returns only after the WM_CLOSE posted here.
        kavo::ui::SetDialogHook([&](HWND dialog, CPaintManagerUI& pm) {
            open = pm.FindControl(L"fd_ok")->GetText().str();
            cancel = pm.FindControl(L"fd_cancel")->GetText().str();
            PostMessageW(dialog, WM_CLOSE, 0, 0);
        });
        env_->click(L"btnOpenMini");
        kavo::ui::SetDialogHook(nullptr);
        EXPECT_EQ(open, r.open);
        EXPECT_EQ(cancel, r.cancel);
    }
}

TEST_F(Windows, MenuCommands) {
    HWND desk = env_->make_notify_window();
    panel()->SetNotifyWindow(desk);
    const struct {
        const wchar_t* name;
        WPARAM code;
    } host_rows[] = {{L"openLocalFile", 3}, {L"openUrl", 4}, {L"setting", 5}, {L"download", 6}, {L"about", 7}};
    for (const auto& r : host_rows) {
        panel_test::inbox().clear();
        command(r.name);
        player_env::pump();
        ASSERT_EQ(panel_test::inbox().size(), 1u);
        EXPECT_EQ(panel_test::inbox()[0].w, r.code);
    }
    // Sound tracks are stored whether or not something plays.
    command(L"left_track");
    EXPECT_EQ(setting(L"track"), 1);
    // With nothing open only the setting changes; the media client gets no track call.
    EXPECT_EQ(fake_media::count("track"), 0);
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    command(L"right_track");
    EXPECT_EQ(setting(L"track"), 2);
    EXPECT_EQ(fake_media::calls_starting("track").back(), "track 2");
    // Playback commands go through the panel's buttons.
    command(L"play");
    // Play while playing pauses.
    EXPECT_EQ(fake_media::calls_starting("pause").back(), "pause 1");
    command(L"fast");
    EXPECT_EQ(fake_media::calls_starting("step").back(), "step 5 1");
    command(L"mute");
    // Each mute command flips the stored value, 1 and then back to 0.
    EXPECT_EQ(setting(L"mute"), 1);
    command(L"mute");
    EXPECT_EQ(setting(L"mute"), 0);
    command(L"fullscreen");
    EXPECT_TRUE(panel()->IsFullScreen());
    command(L"fullscreen");
    EXPECT_FALSE(panel()->IsFullScreen());
    // An unknown name is only sent; the test checks nothing for it.
    command(L"nothing such");
    command(L"stop");
    EXPECT_FALSE(panel()->IsPlaying());
    DestroyWindow(desk);
}

// The desktop player gets the address as one argument, spaces, quotes and
// capitals as they are; playback here stops first.
TEST_F(Windows, AppPlayHandsTheAddressOverAsOneArgument) {
    command(L"app_play");  // nothing open: nothing started
    player_env::pump();
    // A name with spaces, quotes and capitals, to check that the address arrives as a single
    // argument.
    const std::string file = env_->box() / "My \"Big\" Film.MP4";
    kavo_test::write_file(file, "x");
    const std::wstring wfile(file.begin(), file.end());
    panel()->Play_Open(wfile, L"", L"", 0, 0, 0);
    command(L"app_play");
    EXPECT_FALSE(panel()->IsPlaying());
    ASSERT_TRUE(kavo_test::wait_until("the desktop player's arguments",
                                      [&] { return std::ifstream(env_->player_args_file()).good(); }));
    // One line: "-url:" followed by the path exactly as given.
    EXPECT_EQ(kavo_test::read_file(env_->player_args_file()), "-url:" + file + "\n");
}

TEST_F(Windows, ClosingWithAMenuOpenTakesTheMenuAlong) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    ASSERT_NE(right_click_menu(), nullptr);
    env_->close();
    // Gives the player's timers half a second before the menus are counted.
    run_for(500);
    EXPECT_TRUE(open_menus().empty());
}

// The host closes the player while the open-file dialog of the panel is up,
// and the user then picks a file: the click that opened the dialog returns
// into a panel whose window and media client are gone.
TEST_F(Windows, ClosingUnderTheOpenFileDialog) {
    panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
    const std::string file = env_->box() / "b.mp4";
    kavo_test::write_file(file, "x");
    HWND video_wnd = video()->GetHWND();
    bool hooked = false;
    kavo::ui::SetDialogHook([&](HWND dialog, CPaintManagerUI& pm) {
        hooked = true;
        // The video window is destroyed while the dialog is up, and then OK is clicked with a file
        // name filled in.
        DestroyWindow(video_wnd);
        pm.FindControl(L"fd_name")->SetText(std::wstring(file.begin(), file.end()).c_str());
        const RECT r = pm.FindControl(L"fd_ok")->GetPos();
        kavo::ui::PostMouseInput(dialog, WM_LBUTTONDOWN, (r.left + r.right) / 2, (r.top + r.bottom) / 2, t_ += 2000);
        kavo::ui::PostMouseInput(dialog, WM_LBUTTONUP, (r.left + r.right) / 2, (r.top + r.bottom) / 2, t_ += 10);
    });
    env_->click(L"btnOpenMini");
    EXPECT_TRUE(hooked);
    EXPECT_EQ(video()->GetCtrlPanel(), nullptr);
    // The media client was deinitialised last, took no calls while dead and was opened just once,
    // by Play_Open above.
    EXPECT_EQ(fake_media::state().calls.back(), "deinit");
    EXPECT_EQ(fake_media::count("dead"), 0);
    EXPECT_EQ(fake_media::count("open"), 1);
    // The window is gone but the object is not; close deletes it and skips DestroyWindow when
    // GetHWND is null.
    env_->close();
}

}  // namespace
