// Windows that draw their own caption and borders (the skins' windows)
// under a real window manager, on an X server and openbox of the test's
// own: the manager adds no frame of its own, and a press on the skin's
// caption or size box moves or sizes the window as one on its frame would;
// a press on a caption button stays a click, the skin's smallest size holds
// and a double click on the caption maximises and restores. A popup the
// manager does not manage takes what is typed once it is clicked.
#include <gtest/gtest.h>
// After gtest: X11 defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/duilib/UIlib.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "tests/support/wm_session.h"

namespace {

using namespace DuiLib;

void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// Pumps for a while: what the window manager does takes a few round trips.
void pump_for(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

const wchar_t* kSkin =
    LR"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,300" caption="0,0,0,32" sizebox="6,6,6,6" mininfo="300,200">
  <VerticalLayout bkcolor="#FF202830">
    <HorizontalLayout height="32" bkcolor="#FF303A48">
      <Label name="title" text="own frame" />
      <Button name="closebtn" width="32" text="x" />
    </HorizontalLayout>
    <Control />
  </VerticalLayout>
</Window>)";

class framed : public WindowImplBase {
public:
    LPCTSTR GetWindowClassName() const override { return L"OwnFrameTest"; }
    CDuiString GetSkinFolder() override { return L""; }
    CDuiString GetSkinFile() override { return kSkin; }
    void Notify(TNotifyUI& msg) override {
        if (msg.sType == L"click" && msg.pSender != nullptr) clicks.push_back(msg.pSender->GetName().GetData());
    }
    std::vector<std::wstring> clicks;
};

class OwnFrameOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kavo_test::on_path("Xvfb") || !kavo_test::on_path("openbox"))
            KAVO_SKIP_OR_FAIL("Xvfb and openbox are needed");
        const kavo_test::wm_session& x = kavo_test::wm_session::get();
        ASSERT_TRUE(x.ready()) << "no X server of our own, or openbox never took a window in";
        d_ = XOpenDisplay(x.display.c_str());
        ASSERT_NE(d_, nullptr);
        XSetErrorHandler(kavo_test::ignore_x_errors);
        int ev = 0, err = 0, major = 0, minor = 0;
        ASSERT_TRUE(XTestQueryExtension(d_, &ev, &err, &major, &minor)) << "no XTest on the test server";
        ASSERT_TRUE(kavo::ui::SelectDisplay(x.display.c_str()));
    }
    void TearDown() override {
        for (HWND h : windows_)
            if (IsWindow(h)) DestroyWindow(h);
        pump();
        frames_.clear();
        if (d_ != nullptr) XCloseDisplay(d_);
    }

    // The X window titled `title`, once the window manager has taken it in.
    Window managed(const std::string& title) {
        Window xw = 0;
        EXPECT_TRUE(kavo_test::wait_until(("the window manager to take in " + title).c_str(), [&] {
            pump();
            xw = kavo_test::find_titled(d_, DefaultRootWindow(d_), title);
            return xw != 0 && kavo_test::has_wm_state(d_, xw);
        }));
        return xw;
    }
    // _NET_FRAME_EXTENTS: the frame's left, right, top and bottom widths.
    std::vector<long> frame_extents(Window xw) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(d_, xw, XInternAtom(d_, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type,
                               &format, &count, &left, &data) == Success &&
            data != nullptr && format == 32 && count == 4)
            out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + 4);
        if (data) XFree(data);
        return out;
    }
    POINT on_root(Window xw, int x = 0, int y = 0) {
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(d_, xw, DefaultRootWindow(d_), x, y, &rx, &ry, &child);
        return {rx, ry};
    }
    SIZE client_size(HWND h) {
        RECT r{};
        GetClientRect(h, &r);
        return {r.right, r.bottom};
    }
    // Whether the window's client area comes to cx x cy (and says what it is when not).
    ::testing::AssertionResult comes_to_size(HWND h, int cx, int cy, const char* what) {
        const bool ok = kavo_test::wait_until(what, [&] {
            pump();
            const SIZE s = client_size(h);
            return s.cx == cx && s.cy == cy;
        });
        if (ok) return ::testing::AssertionSuccess();
        const SIZE s = client_size(h);
        return ::testing::AssertionFailure() << "the client area is " << s.cx << "x" << s.cy;
    }
    void move_to(int x, int y) {
        XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime);
        XSync(d_, False);
    }
    void button(bool down) {
        XTestFakeButtonEvent(d_, 1, down ? True : False, CurrentTime);
        XSync(d_, False);
    }
    // A press and release at `at` (root coordinates), then the wait for
    // the window to report the click on `name`.
    ::testing::AssertionResult clicks_on(framed* w, POINT at, const wchar_t* name) {
        move_to(at.x, at.y);
        pump_for(100);
        button(true);
        pump_for(100);
        button(false);
        if (kavo_test::wait_until("the button's click", [&] {
                pump();
                return w->clicks == std::vector<std::wstring>{name};
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << w->clicks.size() << " clicks reported";
    }
    // Presses at `from` (root coordinates), moves by (dx, dy) in steps,
    // releases: a user's drag.
    void drag(POINT from, int dx, int dy) {
        move_to(from.x, from.y);
        pump_for(100);
        button(true);
        pump_for(200);  // the press reaches the window, which hands it on
        for (int i = 1; i <= 10; ++i) {
            move_to(from.x + dx * i / 10, from.y + dy * i / 10);
            pump_for(20);
        }
        pump_for(100);
        button(false);
        pump_for(200);
    }
    framed* open(const wchar_t* title) {
        frames_.push_back(std::make_unique<framed>());
        framed* w = frames_.back().get();
        w->Create(nullptr, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0);
        windows_.push_back(w->GetHWND());
        return w;
    }

    Display* d_ = nullptr;
    std::vector<HWND> windows_;
    std::vector<std::unique_ptr<framed>> frames_;  // outlive their windows
};

TEST_F(OwnFrameOnX, TheWindowManagerAddsAFrameOnlyToWindowsWithACaption) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"OwnFrameDecorated";
    RegisterClassW(&wc);
    HWND plain = CreateWindowExW(0, L"OwnFrameDecorated", L"kavo decorated", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20,
                                 300, 200, nullptr, nullptr, nullptr, nullptr);
    windows_.push_back(plain);
    open(L"kavo own frame");
    const Window decorated = managed("kavo decorated"), own = managed("kavo own frame");
    ASSERT_NE(decorated, 0u);
    ASSERT_NE(own, 0u);
    std::vector<long> with, without;
    ASSERT_TRUE(kavo_test::wait_until("frame extents of both windows", [&] {
        pump();
        with = frame_extents(decorated);
        without = frame_extents(own);
        return with.size() == 4 && without.size() == 4;
    }));
    EXPECT_GT(with[2], 0) << "a window with a caption has the manager's title bar";
    EXPECT_EQ(without, (std::vector<long>{0, 0, 0, 0})) << "the skin draws the whole frame";
}

TEST_F(OwnFrameOnX, TheSkinsCaptionMovesAndItsSizeBoxSizes) {
    framed* w = open(L"kavo moved");
    const HWND h = w->GetHWND();
    const Window xw = managed("kavo moved");
    ASSERT_NE(xw, 0u);
    pump_for(200);
    const SIZE size = client_size(h);
    ASSERT_EQ(size.cx, 400);
    ASSERT_EQ(size.cy, 300);

    // The caption: the window follows the pointer.
    const POINT before = on_root(xw);
    drag(on_root(xw, 120, 12), 90, 60);
    EXPECT_TRUE(kavo_test::wait_until("the window to move by the drag",
                                      [&] {
                                          pump();
                                          const POINT now = on_root(xw);
                                          return now.x == before.x + 90 && now.y == before.y + 60;
                                      }))
        << "at " << on_root(xw).x << "," << on_root(xw).y << ", was " << before.x << "," << before.y;
    RECT r{};
    ASSERT_TRUE(kavo_test::wait_until("the layer to know the new place", [&] {
        pump();
        GetWindowRect(h, &r);
        return r.left == before.x + 90 && r.top == before.y + 60;
    }));
    EXPECT_TRUE(w->clicks.empty());

    // A button in the caption is still a button.
    EXPECT_TRUE(clicks_on(w, on_root(xw, 400 - 16, 16), L"closebtn"));
    const POINT still = on_root(xw);
    EXPECT_EQ(still.x, before.x + 90);
    EXPECT_EQ(still.y, before.y + 60);

    // The bottom-right corner of the size box: both sides follow.
    drag(on_root(xw, 400 - 2, 300 - 2), 80, 50);
    EXPECT_TRUE(comes_to_size(h, 480, 350, "the window to grow by the drag"));

    // The left edge: sized from there, never below the skin's smallest size.
    drag(on_root(xw, 2, 150), 400, 0);
    EXPECT_TRUE(comes_to_size(h, 300, 350, "the window to stop at its smallest width"));
}

TEST_F(OwnFrameOnX, AButtonUnderTheSizeBoxKeepsItsPressesAndTheEdgeBesideItSizes) {
    framed* w = open(L"kavo corner");
    const HWND h = w->GetHWND();
    const Window xw = managed("kavo corner");
    ASSERT_NE(xw, 0u);
    pump_for(200);
    ASSERT_EQ(client_size(h).cx, 400);

    // The close button's outermost pixel, in the size box's top-right corner.
    EXPECT_TRUE(clicks_on(w, on_root(xw, 400 - 1, 1), L"closebtn"));
    pump_for(200);
    EXPECT_TRUE(comes_to_size(h, 400, 300, "the window to keep its size"));

    // The top edge beside it, over the title, still sizes the window.
    drag(on_root(xw, 120, 1), 0, 40);
    EXPECT_TRUE(comes_to_size(h, 400, 260, "the window to shrink from its top edge"));
    EXPECT_EQ(w->clicks.size(), 1u);
}

TEST_F(OwnFrameOnX, ADoubleClickOnTheCaptionMaximisesAndRestores) {
    framed* w = open(L"kavo maximised");
    const HWND h = w->GetHWND();
    const Window xw = managed("kavo maximised");
    ASSERT_NE(xw, 0u);
    pump_for(200);
    const auto double_click = [&] {
        const POINT at = on_root(xw, 150, 14);
        move_to(at.x, at.y);
        pump_for(100);
        for (int i = 0; i < 2; ++i) {
            button(true);
            pump_for(30);
            button(false);
            pump_for(30);
        }
        pump_for(200);
    };
    double_click();
    EXPECT_TRUE(kavo_test::wait_until("the window to be maximised", [&] {
        pump();
        return IsZoomed(h) && client_size(h).cx > 400;
    }));
    double_click();
    EXPECT_TRUE(comes_to_size(h, 400, 300, "the window to be restored"));
    EXPECT_FALSE(IsZoomed(h));
    EXPECT_TRUE(w->clicks.empty());
}

std::vector<wchar_t>& typed() {
    static std::vector<wchar_t> chars;
    return chars;
}

LRESULT typing_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_CHAR) typed().push_back(static_cast<wchar_t>(w));
    return DefWindowProcW(h, m, w, l);
}

TEST_F(OwnFrameOnX, AClickedPopupTakesTheKeysFromAnotherProgramsWindow) {
    // Another program's window, which the manager gives the focus.
    Window other = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 20, 20, 300, 200, 0, 0, 0);
    XStoreName(d_, other, "kavo other program");
    XSelectInput(d_, other, KeyPressMask);
    XMapWindow(d_, other);
    XSync(d_, False);
    ASSERT_TRUE(kavo_test::wait_until("the manager to focus the other window", [&] {
        Window f = 0;
        int revert = 0;
        XGetInputFocus(d_, &f, &revert);
        return f == other;
    }));
    WNDCLASSW wc{};
    wc.lpfnWndProc = typing_proc;
    wc.lpszClassName = L"OwnFrameTyping";
    RegisterClassW(&wc);
    typed().clear();
    // A caption-less popup is placed by us alone, outside the manager.
    HWND popup = CreateWindowExW(0, L"OwnFrameTyping", L"kavo popup", WS_POPUP | WS_VISIBLE, 500, 300, 200, 150,
                                 nullptr, nullptr, nullptr, nullptr);
    windows_.push_back(popup);
    pump_for(200);
    move_to(600, 375);
    pump_for(100);
    button(true);
    button(false);
    pump_for(200);
    const KeyCode a = XKeysymToKeycode(d_, XK_a);
    XTestFakeKeyEvent(d_, a, True, CurrentTime);
    XTestFakeKeyEvent(d_, a, False, CurrentTime);
    XSync(d_, False);
    EXPECT_TRUE(kavo_test::wait_until("the popup to receive the typed key", [&] {
        pump();
        return typed() == std::vector<wchar_t>{L'a'};
    }));
    XDestroyWindow(d_, other);
    XSync(d_, False);
}

}  // namespace
