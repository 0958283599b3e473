// The window layer on the test suite's X server: handles are X window ids,
// and the keyboard focus follows the display: moving it between our own
// windows (a menu brought to the foreground) is no loss, another program
// taking it is.
#include <gtest/gtest.h>
// X's headers after gtest's: they define None.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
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

// Proves that every X event the server sent us before now has been handled
// and its messages dispatched: a close request sent from `other` to a hidden
// window of ours comes in behind them all, on the same connection and queue.
// An absence is asserted only after this, not after a guessed sleep.
int g_round_trips = 0;

LRESULT round_trip_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_CLOSE) {
        ++g_round_trips;
        return 0;  // a marker, not a request to close
    }
    return DefWindowProcW(h, m, w, l);
}

[[nodiscard]] bool round_trip(Display* other) {
    static HWND marker = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = round_trip_proc;
        wc.lpszClassName = L"RoundTrip";
        RegisterClassW(&wc);
        HWND w = CreateWindowExW(0, L"RoundTrip", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        // The X window must exist on the server before `other` sends to it:
        // an event sent to a window not yet made is dropped (BadWindow).
        kavo::ui::FlushDisplay();
        return w;
    }();
    if (marker == nullptr) return false;
    const int before = g_round_trips;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = HandleToId(marker);
    e.xclient.message_type = XInternAtom(other, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(other, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    if (XSendEvent(other, HandleToId(marker), False, NoEventMask, &e) == 0) return false;
    XSync(other, False);
    const bool back = kavo_test::wait_until("the round trip through the display", [&] {
        pump();
        return g_round_trips > before;
    });
    pump();  // what the handled events posted in turn
    return back;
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
    // Whatever the display reported about main losing the keyboard has come in.
    ASSERT_TRUE(round_trip(other));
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

// --- a child placed in another program's window ----------------------------------------------

struct hosted_log {
    std::vector<std::pair<HWND, UINT>> msgs;  // destroy and click messages, in order
    LPARAM click = 0;
    int paints = 0;
};
hosted_log g_hosted;
constexpr uint32_t kHostedColour = 0xFF2040C0u;

LRESULT hosted_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DESTROY || m == WM_NCDESTROY || m == WM_LBUTTONDOWN) g_hosted.msgs.push_back({h, m});
    if (m == WM_LBUTTONDOWN) g_hosted.click = l;
    if (m == WM_PAINT) {
        PAINTSTRUCT ps;
        BeginPaint(h, &ps);
        kavo::ui::surface s = kavo::ui::GetWindowSurface(h);
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) s.pixels[y * (s.stride / 4) + x] = kHostedColour;
        kavo::ui::PresentWindow(h, RECT{0, 0, s.width, s.height});
        EndPaint(h, &ps);
        ++g_hosted.paints;
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

bool saw(HWND h, UINT m) {
    for (auto& e : g_hosted.msgs)
        if (e.first == h && e.second == m) return true;
    return false;
}

struct host_window {
    Display* other;
    Window id;
    int x = 120, y = 90, w = 400, h = 300;
    explicit host_window(Display* d) : other(d) {
        // Override-redirect: a window manager on the display would otherwise
        // place it where it likes, and the host's place is what is checked.
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0x808080;
        id = XCreateWindow(other, DefaultRootWindow(other), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(other, id);
        XSync(other, False);
    }
    HWND handle() const { return IdToHandle(static_cast<uint32_t>(id)); }
};

class HostedChildOnX : public ::testing::Test {
protected:
    void SetUp() override {
        const char* name = std::getenv("KAVO_TEST_DISPLAY");
        if (name == nullptr || *name == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        ASSERT_TRUE(kavo::ui::SelectDisplay(name));
        other = XOpenDisplay(name);  // stands for the program whose window hosts ours
        ASSERT_NE(other, nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = hosted_proc;
        wc.lpszClassName = L"HostedTest";
        RegisterClassW(&wc);
        g_hosted = {};
    }
    void TearDown() override {
        if (other != nullptr) XCloseDisplay(other);
    }
    HWND child_in(HWND parent, int x, int y, int w, int h) {
        return CreateWindowExW(0, L"HostedTest", L"", WS_CHILD | WS_VISIBLE, x, y, w, h, parent, nullptr, nullptr,
                               nullptr);
    }
    Display* other = nullptr;
};

TEST_F(HostedChildOnX, GeometryFromTheLayerAndTheServerAgree) {
    host_window host(other);
    RECT r{};
    ASSERT_TRUE(IsWindow(host.handle()));
    ASSERT_TRUE(GetWindowRect(host.handle(), &r));
    EXPECT_EQ(r.left, host.x);
    EXPECT_EQ(r.top, host.y);
    EXPECT_EQ(r.right, host.x + host.w);
    EXPECT_EQ(r.bottom, host.y + host.h);
    ASSERT_TRUE(GetClientRect(host.handle(), &r));
    EXPECT_EQ(r.right, host.w);
    EXPECT_EQ(r.bottom, host.h);
    POINT p{host.x + 7, host.y + 9};
    ASSERT_TRUE(ScreenToClient(host.handle(), &p));
    EXPECT_EQ(p.x, 7);
    EXPECT_EQ(p.y, 9);
    ASSERT_TRUE(ClientToScreen(host.handle(), &p));
    EXPECT_EQ(p.x, host.x + 7);

    struct placement {
        const char* what;
        int x, y, w, h;
    } cases[] = {
        {"inside", 10, 20, 100, 50},
        {"filling the host", 0, 0, 400, 300},
        {"hanging over its edge", 350, 250, 80, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HWND child = child_in(host.handle(), c.x, c.y, c.w, c.h);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(GetParent(child), host.handle());
        ASSERT_TRUE(GetWindowRect(child, &r));
        EXPECT_EQ(r.left, host.x + c.x);
        EXPECT_EQ(r.top, host.y + c.y);
        EXPECT_EQ(r.right - r.left, c.w);
        EXPECT_EQ(r.bottom - r.top, c.h);
        POINT q{0, 0};
        ASSERT_TRUE(ClientToScreen(child, &q));
        EXPECT_EQ(q.x, host.x + c.x);
        EXPECT_EQ(q.y, host.y + c.y);
        // The server holds it where the layer says: in the host, at the place asked.
        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(other, HandleToId(child), &a));
        EXPECT_EQ(a.x, c.x);
        EXPECT_EQ(a.y, c.y);
        EXPECT_EQ(a.width, c.w);
        EXPECT_EQ(a.height, c.h);
        EXPECT_EQ(a.map_state, IsViewable);
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        ASSERT_TRUE(XQueryTree(other, HandleToId(child), &root, &parent, &kids, &n));
        if (kids) XFree(kids);
        EXPECT_EQ(parent, host.id);
        DestroyWindow(child);
    }

    // Moved, resized and hidden inside the host, as any child of ours.
    HWND child = child_in(host.handle(), 10, 10, 50, 50);
    ASSERT_NE(child, nullptr);
    SetWindowPos(child, nullptr, 30, 40, 200, 100, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(child, SW_HIDE);
    kavo::ui::FlushDisplay();
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(other, HandleToId(child), &a));
    EXPECT_EQ(a.x, 30);
    EXPECT_EQ(a.y, 40);
    EXPECT_EQ(a.width, 200);
    EXPECT_EQ(a.height, 100);
    EXPECT_EQ(a.map_state, IsUnmapped);
    ShowWindow(child, SW_SHOW);
    kavo::ui::FlushDisplay();
    ASSERT_TRUE(XGetWindowAttributes(other, HandleToId(child), &a));
    EXPECT_EQ(a.map_state, IsViewable);
    DestroyWindow(child);
    XDestroyWindow(other, host.id);
    XSync(other, False);
}

TEST_F(HostedChildOnX, OnlyAChildOfALiveWindowIsMade) {
    host_window host(other);
    // A popup cannot sit inside another program's window; a dead id is no parent.
    EXPECT_EQ(CreateWindowExW(0, L"HostedTest", L"", WS_POPUP, 0, 0, 10, 10, host.handle(), nullptr, nullptr, nullptr),
              nullptr);
    XDestroyWindow(other, host.id);
    XSync(other, False);
    EXPECT_FALSE(IsWindow(host.handle()));
    RECT r{};
    EXPECT_FALSE(GetWindowRect(host.handle(), &r));
    EXPECT_EQ(child_in(host.handle(), 0, 0, 10, 10), nullptr);
}

TEST_F(HostedChildOnX, ClickPaintAndTheHostGoingAway) {
    host_window host(other);
    HWND child = child_in(host.handle(), 40, 30, 160, 120);
    ASSERT_NE(child, nullptr);
    HWND inner = child_in(child, 5, 5, 20, 20);
    ASSERT_NE(inner, nullptr);

    // It paints as any window of ours: its pixels reach the host's screen area.
    ASSERT_TRUE(kavo_test::wait_until("the hosted child's paint to reach the server", [&] {
        pump();
        XImage* img = XGetImage(other, host.id, 40 + 100, 30 + 100, 1, 1, AllPlanes, ZPixmap);
        if (img == nullptr) return false;
        unsigned long px = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return g_hosted.paints > 0 && (px & 0xFFFFFF) == (kHostedColour & 0xFFFFFF);
    }));

    // A user's click lands on the child, in its client coordinates.
    XTestFakeMotionEvent(other, DefaultScreen(other), host.x + 40 + 60, host.y + 30 + 50, CurrentTime);
    XTestFakeButtonEvent(other, 1, True, CurrentTime);
    XTestFakeButtonEvent(other, 1, False, CurrentTime);
    XSync(other, False);
    ASSERT_TRUE(kavo_test::wait_until("WM_LBUTTONDOWN on the hosted child", [&] {
        pump();
        return saw(child, WM_LBUTTONDOWN);
    }));
    EXPECT_EQ(g_hosted.click, MAKELPARAM(60, 50));

    // The host program destroys its window: ours inside went with it, and their objects are told.
    XDestroyWindow(other, host.id);
    XSync(other, False);
    ASSERT_TRUE(kavo_test::wait_until("WM_NCDESTROY to the hosted child after its host went", [&] {
        pump();
        return saw(child, WM_NCDESTROY);
    }));
    EXPECT_TRUE(saw(child, WM_DESTROY));
    EXPECT_TRUE(saw(inner, WM_DESTROY));
    EXPECT_TRUE(saw(inner, WM_NCDESTROY));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(IsWindow(inner));
    RECT r{};
    EXPECT_FALSE(GetWindowRect(child, &r));
    // Late news of the dead windows (the inner one's own report) passes quietly.
    ASSERT_TRUE(round_trip(other));
    int destroys = 0;
    for (auto& e : g_hosted.msgs) destroys += e.second == WM_DESTROY;
    EXPECT_EQ(destroys, 2);
}

}  // namespace
