// The tray icon on the test suite's X server, docked into a real system
// tray (trayer) by the freedesktop protocol; a right click on it through
// XTest reaches the owner as the callback message. Runs alone: it moves
// the pointer.
#include <gtest/gtest.h>
// X's headers after gtest's: they define None.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/ui/shell/shell.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

extern char** environ;

namespace {

LRESULT owner_proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

TEST(TrayOnX, IconDocksInTheSystemTrayAndReportsClicks) {
    const char* name = std::getenv("KAVO_TEST_DISPLAY");
    if (name == nullptr || *name == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    if (access("/usr/bin/trayer", X_OK) != 0) KAVO_SKIP_OR_FAIL("trayer is not installed");
    ASSERT_TRUE(kavo::ui::SelectDisplay(name));
    Display* x = XOpenDisplay(name);
    ASSERT_NE(x, nullptr);

    std::string display_env = std::string("DISPLAY=") + name;
    char* envp[] = {display_env.data(), nullptr};
    const char* argv[] = {"trayer",       "--edge", "top",      "--align", "right",         "--widthtype", "request",
                          "--heighttype", "pixel",  "--height", "28",      "--SetDockType", "false",       nullptr};
    pid_t tray = -1;
    ASSERT_EQ(posix_spawn(&tray, "/usr/bin/trayer", nullptr, nullptr, const_cast<char**>(argv), envp), 0);
    struct stop_tray {
        pid_t pid;
        ~stop_tray() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{tray};

    Atom sel = XInternAtom(x, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x))).c_str(), False);
    ASSERT_TRUE(kavo_test::wait_until("trayer to own the system-tray selection",
                                      [&] { return XGetSelectionOwner(x, sel) != None; }));

    WNDCLASSW wc{};
    wc.lpfnWndProc = owner_proc;
    wc.lpszClassName = L"TrayOwner";
    RegisterClassW(&wc);
    HWND owner = CreateWindowExW(0, L"TrayOwner", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = 2027;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
    EXPECT_TRUE(kavo::ui::TrayIconDocked(owner, 1));
    Window icon = HandleToId(kavo::ui::TrayIconWindow(owner, 1));

    // Embedded: the tray has taken the window in and shows it.
    auto embedded = [&] {
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(x, icon, &root, &parent, &kids, &n)) return false;
        if (kids) XFree(kids);
        XWindowAttributes a;
        // The tray sizes it from its hints: an icon, not a one-pixel sliver.
        return parent != root && XGetWindowAttributes(x, icon, &a) && a.map_state == IsViewable && a.width >= 16 &&
               a.height >= 16;
    };
    ASSERT_TRUE(kavo_test::wait_until("the tray to embed and map the icon", [&] {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        return embedded();
    }));

    int sx = 0, sy = 0;
    Window child;
    XWindowAttributes a;
    XGetWindowAttributes(x, icon, &a);
    XTranslateCoordinates(x, icon, DefaultRootWindow(x), a.width / 2, a.height / 2, &sx, &sy, &child);
    XTestFakeMotionEvent(x, DefaultScreen(x), sx, sy, CurrentTime);
    XSync(x, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(x, 3, True, CurrentTime);
    XTestFakeButtonEvent(x, 3, False, CurrentTime);
    XSync(x, False);
    bool got = false;
    ASSERT_TRUE(kavo_test::wait_until("message 2027 with 517 from a right click on the icon", [&] {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == 2027 && m.hwnd == owner && m.wParam == 1 && m.lParam == WM_RBUTTONUP) got = true;
            DispatchMessageW(&m);
        }
        return got;
    }));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
    DestroyWindow(owner);
    XCloseDisplay(x);
}

}  // namespace
