// The window layer on the test suite's X server: handles are X window ids,
// and the keyboard focus follows the display: moving it between our own
// windows (a menu brought to the foreground) is no loss, another program
// taking it is.
#include <gtest/gtest.h>
// X's headers after gtest's: they define None.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/ui/window.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace {

std::vector<std::pair<HWND, WPARAM>> g_killed;

LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_KILLFOCUS) g_killed.push_back({h, w});
    return DefWindowProcW(h, m, w, l);
}

void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

TEST(WindowLayerOnX, FocusFollowsTheDisplay) {
    const char* name = std::getenv("KAVO_TEST_DISPLAY");
    if (name == nullptr || *name == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    ASSERT_TRUE(kavo::ui::SelectDisplay(name));
    Display* other = XOpenDisplay(name);  // stands for another program
    ASSERT_NE(other, nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = L"FocusTest";
    RegisterClassW(&wc);
    HWND main = CreateWindowExW(0, L"FocusTest", L"main", WS_POPUP | WS_VISIBLE, 10, 10, 200, 100, nullptr, nullptr,
                                nullptr, nullptr);
    HWND menu = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"FocusTest", L"", WS_POPUP, 50, 50, 80, 60, main,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(main, nullptr);
    // A window on the display is an X window: its handle names it there.
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(other, HandleToId(main), &a));
    EXPECT_EQ(a.width, 200);

    SetForegroundWindow(main);
    kavo::ui::FlushDisplay();
    ShowWindow(menu, SW_SHOW);
    kavo::ui::FlushDisplay();
    SetForegroundWindow(menu);
    kavo::ui::FlushDisplay();
    ASSERT_TRUE(kavo_test::wait_until("the display to give the menu the keyboard", [&] {
        pump();
        Window f;
        int revert;
        XGetInputFocus(other, &f, &revert);
        return f == HandleToId(menu);
    }));
    // Settle: whatever the display reported about main losing the keyboard has come in.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(GetFocus(), menu);
    for (auto& k : g_killed) EXPECT_FALSE(k.first == menu) << "the menu lost the focus to a window of ours";

    // Another program takes the keyboard: the menu hears of it.
    g_killed.clear();
    Window mine = XCreateSimpleWindow(other, DefaultRootWindow(other), 400, 300, 50, 50, 0, 0, 0);
    XMapWindow(other, mine);
    XSync(other, False);
    XSetInputFocus(other, mine, RevertToParent, CurrentTime);
    XSync(other, False);
    ASSERT_TRUE(kavo_test::wait_until("WM_KILLFOCUS to the menu after another program took the keyboard", [&] {
        pump();
        for (auto& k : g_killed)
            if (k.first == menu && k.second == 0) return true;
        return false;
    }));
    EXPECT_EQ(GetFocus(), nullptr);
    XDestroyWindow(other, mine);
    XCloseDisplay(other);
    DestroyWindow(main);
}

}  // namespace
