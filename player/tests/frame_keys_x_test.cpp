// The main window's keys under a real window manager (an X server and
// openbox of the test's own), with XTest input: whatever button of the
// window was clicked last, the player's keys go to the player control,
// never to that button. The control is the in-process stand-in that takes
// Space and the arrows as the player does.
#include <gtest/gtest.h>
// After gtest: X11 defines None.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "foundation/text.h"
#include "platform/ui/duilib/UIlib.h"
#include "player/windows.h"
#include "service/tests/support/netns.h"
#include "support/pump.h"
#include "support/scripted_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "tests/support/wm_session.h"
#include "ui_toolkit/ini_file.h"

namespace {

namespace fs = std::filesystem;
using morvid_test::player_log;

using morvid_test::pump;
using morvid_test::pump_until;

void settle(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(FrameKeysOnX, SpaceAfterACancelledCloseGoesToThePlayerNotToTheCloseButton) {
    if (!kavo_test::on_path("Xvfb") || !kavo_test::on_path("openbox")) KAVO_SKIP_OR_FAIL("Xvfb and openbox are needed");
    if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("no private network namespace");
    const kavo_test::wm_session& x = kavo_test::wm_session::get();
    ASSERT_TRUE(x.ready()) << "no X server of our own, or openbox never took a window in";
    Display* d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(kavo_test::ignore_x_errors);
    ASSERT_TRUE(kavo::ui::SelectDisplay(x.display.c_str()));

    kavo_test::sandbox box("frame-keys");
    fs::copy(MORVID_BUILD_DIR "language", box / "language", fs::copy_options::recursive);
    DuiLib::CPaintManagerUI::SetResourcePath(utf8_to_wide(MORVID_BUILD_DIR "skin/default/").c_str());
    fs::create_directories(box / "config");
    CSystemIniFile ini(box.wide("config/system.ini"));
    ini.SetShowClose(1);  // the close button asks first
    ini.SetCloseStyle(1);
    ini.SetUpdateStyle(3);
    morvid_test::RegisterFakePlayer(true);
    player_log() = {};

    morvid::CMainFrameWnd::options o;
    o.app_dir = box.wide();
    o.service.app_dir = o.app_dir;
    o.service.port = 1;  // nothing answers there in this namespace
    o.service.start_service = false;
    o.service.connect_tries = 1;
    o.service.reconnect_tries = 1;
    o.service.connect_delay = std::chrono::milliseconds(10);
    o.service.reply_timeout = std::chrono::milliseconds(200);
    o.check_updates = false;
    auto frame = std::make_unique<morvid::CMainFrameWnd>(L"", o);
    ASSERT_NE(frame->Create(nullptr, morvid::kAppTitle, WS_VISIBLE | WS_OVERLAPPEDWINDOW, WS_EX_WINDOWEDGE), nullptr);
    HWND hwnd = frame->GetHWND();
    // Each close dialog is cancelled with Esc as soon as it is up.
    int dialogs = 0;
    frame->SetDialogHook([&](DuiLib::WindowImplBase& dialog) {
        ++dialogs;
        PostMessageW(dialog.GetHWND(), WM_KEYDOWN, VK_ESCAPE, 0);
    });
    ASSERT_TRUE(pump_until("the player control attached", [] { return player_log().set_mode_calls > 0; }));
    const Window frame_x = static_cast<Window>(HandleToId(hwnd));
    ASSERT_TRUE(pump_until("the window shown and focused by the window manager", [&] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        return focus == frame_x;
    }));

    DuiLib::CControlUI* close = frame->Manager().FindControl(L"closebtn");
    ASSERT_NE(close, nullptr);
    const RECT r = close->GetPos();
    POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(hwnd, &at);
    XTestFakeMotionEvent(d, -1, at.x, at.y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
    ASSERT_TRUE(pump_until("the close dialog, cancelled", [&] { return dialogs == 1; }));
    ASSERT_TRUE(IsWindowVisible(hwnd));
    // The window manager gives the keyboard back to the main window.
    ASSERT_TRUE(pump_until("the main window focused again", [&] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        return focus == frame_x;
    }));
    settle(200);

    for (const KeySym key : {XK_space, XK_Right, XK_space}) {
        const size_t before = player_log().keys.size();
        const KeyCode code = XKeysymToKeycode(d, key);
        XTestFakeKeyEvent(d, code, True, 0);
        XTestFakeKeyEvent(d, code, False, 0);
        XSync(d, False);
        EXPECT_TRUE(pump_until("the key at the player", [&] { return player_log().keys.size() > before; }));
    }
    settle(400);
    EXPECT_EQ(dialogs, 1) << "Space pressed the close button again";
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_EQ(frame->Manager().GetFocus(), nullptr) << "the click left the close button focused";
    const std::vector<WPARAM> want{VK_SPACE, VK_RIGHT, VK_SPACE};
    EXPECT_EQ(player_log().keys, want);

    DestroyWindow(hwnd);
    pump();
    frame.reset();
    XCloseDisplay(d);
}

}  // namespace
