// Bringing the player's window to the front under a real window manager:
// an X server and openbox of the test's own (the suite's shared display
// has no window manager, and one there would move other tests' windows),
// both ended and reaped by the test. A window manager decides who is
// active; the root window's _NET_ACTIVE_WINDOW says what it decided.
#include <gtest/gtest.h>
// After gtest: X11 defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "player/windows.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "tests/support/wm_session.h"

namespace {

using kavo_test::find_titled;
using kavo_test::root_windows_property;

void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

TEST(ActivationOnX, AWindowManagerBringsThePlayerWindowToTheFront) {
    if (!kavo_test::on_path("Xvfb") || !kavo_test::on_path("openbox")) KAVO_SKIP_OR_FAIL("Xvfb and openbox are needed");
    const kavo_test::wm_session& x = kavo_test::wm_session::get();
    ASSERT_TRUE(x.ready()) << "no X server of our own, or openbox never took a window in";
    const std::string display = x.display;
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(kavo_test::ignore_x_errors);

    ASSERT_TRUE(kavo::ui::SelectDisplay(display.c_str()));
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"ActivationTest";
    RegisterClassW(&wc);
    HWND player = CreateWindowExW(0, L"ActivationTest", L"kavo player window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                  400, 300, nullptr, nullptr, nullptr, nullptr);
    HWND other = CreateWindowExW(0, L"ActivationTest", L"kavo other window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 200, 200,
                                 400, 300, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(player, nullptr);
    ASSERT_NE(other, nullptr);
    kavo::ui::FlushDisplay();
    Window player_x = 0, other_x = 0;
    ASSERT_TRUE(kavo_test::wait_until("both windows on the X server", [&] {
        pump();
        player_x = find_titled(d, DefaultRootWindow(d), "kavo player window");
        other_x = find_titled(d, DefaultRootWindow(d), "kavo other window");
        return player_x != 0 && other_x != 0;
    }));
    // Active, and on top of the other.
    auto active_is = [&](Window w, const char* what) {
        return kavo_test::wait_until(what, [&] {
            pump();
            const auto active = root_windows_property(d, "_NET_ACTIVE_WINDOW");
            const auto stacking = root_windows_property(d, "_NET_CLIENT_LIST_STACKING");
            return active == std::vector<Window>{w} && !stacking.empty() && stacking.back() == w;
        });
    };

    // Asked directly, the window manager activates each in turn.
    SetForegroundWindow(other);
    EXPECT_TRUE(active_is(other_x, "the other window to be active"));
    SetForegroundWindow(player);
    EXPECT_TRUE(active_is(player_x, "the player window to be active"));

    // The player's own road: hidden to the tray, then a double click on
    // the tray icon shows it and brings it to the front again.
    SetForegroundWindow(other);
    EXPECT_TRUE(active_is(other_x, "the other window to be active again"));
    ShowWindow(player, SW_HIDE);
    pump();
    {
        morvid::tray_icon tray(player, L"");
        tray.OnTrayMessage(WM_LBUTTONDBLCLK);
        EXPECT_TRUE(IsWindowVisible(player));
        EXPECT_TRUE(active_is(player_x, "the player window to come back to the front"));
    }

    DestroyWindow(other);
    DestroyWindow(player);
    pump();
    XCloseDisplay(d);
}

}  // namespace
