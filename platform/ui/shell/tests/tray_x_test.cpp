// The tray icon in a real system tray (trayer) under a window manager
// (openbox), on an X server of the test's own, docked by the freedesktop
// protocol: a right click on it through XTest reaches the owner as the
// callback message, and what the screen shows of it, read back, is the
// icon over the tray's own background, also after a menu covered it; and
// a tray that starts after the icon was added, or starts again, takes it.
#include <gtest/gtest.h>
// X's headers after gtest's: they define None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include "platform/ui/shell/shell.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "tests/support/wm_session.h"

namespace {

LRESULT owner_proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

struct rgb {
    int r, g, b;
};
std::ostream& operator<<(std::ostream& o, const rgb& c) { return o << c.r << "," << c.g << "," << c.b; }
bool near(const rgb& a, const rgb& b) {
    return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

// The screen as the user sees it, at a point of the root window.
rgb screen_at(Display* x, int sx, int sy) {
    XImage* img = XGetImage(x, DefaultRootWindow(x), sx, sy, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return {-1, -1, -1};
    const unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

constexpr rgb kIconColour{220, 30, 40};
constexpr rgb kMenuColour{20, 200, 60};

// A 22x22 icon: an opaque square of kIconColour in the middle, fully
// transparent around it.
HICON make_icon() {
    char dir[] = "/tmp/kavo-tray-XXXXXX";
    if (mkdtemp(dir) == nullptr) return nullptr;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 22, 22);
    cairo_t* cr = cairo_create(s);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgb(cr, kIconColour.r / 255.0, kIconColour.g / 255.0, kIconColour.b / 255.0);
    cairo_rectangle(cr, 6, 6, 10, 10);
    cairo_fill(cr);
    cairo_destroy(cr);
    const std::string path = std::string(dir) + "/icon.png";
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
    HICON icon = LoadIconFromPng(path.c_str());
    unlink(path.c_str());
    rmdir(dir);
    return icon;
}

// trayer on an X server with openbox, and an owner window whose icon 1 the
// test docks into it.
class TrayOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kavo_test::on_path("trayer")) KAVO_SKIP_OR_FAIL("trayer is not installed");
        const kavo_test::wm_session& session = kavo_test::wm_session::get();
        if (!session.ready()) KAVO_SKIP_OR_FAIL("no X server with openbox for this test");
        ASSERT_TRUE(kavo::ui::SelectDisplay(session.display.c_str()));
        x_ = XOpenDisplay(session.display.c_str());
        ASSERT_NE(x_, nullptr);
        display_ = session.display;
        selection_ = XInternAtom(x_, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_))).c_str(), False);
        if (tray_at_start()) {
            ASSERT_TRUE(start_tray());
        }
        WNDCLASSW wc{};
        wc.lpfnWndProc = owner_proc;
        wc.lpszClassName = L"TrayOwner";
        RegisterClassW(&wc);
        owner_ = CreateWindowExW(0, L"TrayOwner", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        nid_.cbSize = sizeof nid_;
        nid_.hWnd = owner_;
        nid_.uID = 1;
        nid_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid_.uCallbackMessage = 2027;
    }
    void TearDown() override {
        if (added_) {
            EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid_));
        }
        if (owner_ != nullptr) DestroyWindow(owner_);
        if (icon_ != nullptr) DestroyIcon(icon_);
        if (x_ != nullptr) XCloseDisplay(x_);
    }

    // Whether SetUp starts the tray, before any icon is added.
    virtual bool tray_at_start() const { return true; }

    // trayer along the top edge, once it owns the system-tray selection.
    bool start_tray() {
        tray_ = kavo_test::child({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                  "--heighttype", "pixel", "--height", "28", "--SetDockType", "false"},
                                 {"DISPLAY=" + display_});
        return tray_.pid > 0 && kavo_test::wait_until("trayer to own the system-tray selection",
                                                      [&] { return XGetSelectionOwner(x_, selection_) != None; });
    }

    // Ends trayer (reaped), and waits until nothing owns the selection.
    bool end_tray() {
        tray_.end();
        return kavo_test::wait_until("the tray gone", [&] { return XGetSelectionOwner(x_, selection_) == None; });
    }

    // Adds the icon (with no failure of its own).
    bool add(HICON icon) {
        icon_ = icon;
        nid_.hIcon = icon;
        if (!Shell_NotifyIconW(NIM_ADD, &nid_)) return false;
        added_ = true;
        icon_window_ = HandleToId(kavo::ui::TrayIconWindow(owner_, 1));
        return icon_window_ != 0;
    }

    // Whether `w` lies inside a window of the trayer running now.
    bool inside_running_tray(Window w) {
        const Atom pid_atom = XInternAtom(x_, "_NET_WM_PID", False);
        for (int depth = 0; depth < 32 && w != 0 && w != DefaultRootWindow(x_); ++depth) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* data = nullptr;
            const bool ours = XGetWindowProperty(x_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                                 &left, &data) == Success &&
                              data != nullptr && count == 1 && format == 32 &&
                              static_cast<pid_t>(*reinterpret_cast<long*>(data)) == tray_.pid;
            if (data) XFree(data);
            if (ours) return true;
            Window root = 0, parent = 0, *kids = nullptr;
            unsigned n = 0;
            if (!XQueryTree(x_, w, &root, &parent, &kids, &n)) return false;
            if (kids) XFree(kids);
            w = parent;
        }
        return false;
    }

    // Waits until the running tray has taken the icon's window in and
    // shows it; false (with a failure) when it does not.
    bool embedded() {
        return kavo_test::wait_until("the tray to embed and map the icon",
                                     [&] {
                                         pump();
                                         Window root = 0, *kids = nullptr;
                                         unsigned n = 0;
                                         if (!XQueryTree(x_, icon_window_, &root, &parent_, &kids, &n)) return false;
                                         if (kids) XFree(kids);
                                         // The tray sizes it from its hints: an icon, not a one-pixel sliver.
                                         return parent_ != root && inside_running_tray(parent_) &&
                                                XGetWindowAttributes(x_, icon_window_, &attrs_) &&
                                                attrs_.map_state == IsViewable && attrs_.width >= 16 &&
                                                attrs_.height >= 16;
                                     }) &&
               settled();
    }

    // Adds the icon and waits until the tray has taken its window in and
    // shows it; false (with a failure) when it does not.
    bool dock(HICON icon) {
        if (!add(icon)) return false;
        EXPECT_TRUE(kavo::ui::TrayIconDocked(owner_, 1));
        return embedded();
    }

    // Whether the screen shows the icon's colour in the middle of its
    // window and the tray's own background (what lies just outside the
    // slot it gave the icon) at its transparent corner. Read again at every
    // look: the tray may still be growing to fit the icon and moving along
    // its edge.
    bool icon_shown() {
        pump();
        XSync(x_, False);
        Window child = 0;
        XTranslateCoordinates(x_, icon_window_, DefaultRootWindow(x_), 0, 0, &ix_, &iy_, &child);
        cx_ = ix_ + attrs_.width / 2;
        cy_ = iy_ + attrs_.height / 2;
        background_ = screen_at(x_, ix_ - 1, iy_ - 1);
        centre_ = screen_at(x_, cx_, cy_);
        corner_ = screen_at(x_, ix_ + 1, iy_ + 1);
        return near(centre_, kIconColour) && near(corner_, background_);
    }

    // Waits until the icon stays put: the tray grows to fit it and moves
    // along its edge after it maps the icon, and a point read before that
    // may be off the icon, or off the screen.
    bool settled() {
        int last_x = -1, last_y = -1;
        return kavo_test::wait_until("the tray to stop moving the icon", [&] {
            pump();
            XSync(x_, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(x_, icon_window_, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
            const bool still = x == last_x && y == last_y;
            last_x = x;
            last_y = y;
            return still;
        });
    }

    std::string display_;
    Atom selection_ = None;
    Display* x_ = nullptr;
    kavo_test::child tray_;
    HWND owner_ = nullptr;
    NOTIFYICONDATAW nid_{};
    HICON icon_ = nullptr;
    bool added_ = false;
    Window icon_window_ = 0, parent_ = 0;
    XWindowAttributes attrs_{};
    // What icon_shown() last read: the icon's corner and middle on the
    // screen, and the colours there.
    int ix_ = 0, iy_ = 0, cx_ = 0, cy_ = 0;
    rgb centre_{}, corner_{}, background_{};
};

TEST_F(TrayOnX, IconDocksInTheSystemTrayAndReportsClicks) {
    ASSERT_TRUE(dock(nullptr));
    int sx = 0, sy = 0;
    Window child;
    XTranslateCoordinates(x_, icon_window_, DefaultRootWindow(x_), attrs_.width / 2, attrs_.height / 2, &sx, &sy,
                          &child);
    XTestFakeMotionEvent(x_, DefaultScreen(x_), sx, sy, CurrentTime);
    XSync(x_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(x_, 3, True, CurrentTime);
    XTestFakeButtonEvent(x_, 3, False, CurrentTime);
    XSync(x_, False);
    bool got = false;
    ASSERT_TRUE(kavo_test::wait_until("message 2027 with 517 from a right click on the icon", [&] {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == 2027 && m.hwnd == owner_ && m.wParam == 1 && m.lParam == WM_RBUTTONUP) got = true;
            DispatchMessageW(&m);
        }
        return got;
    }));
}

TEST_F(TrayOnX, IconIsDrawnOverTheTraysBackgroundAndRepaintedAfterAMenu) {
    HICON icon = make_icon();
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(dock(icon));
    // The icon's visual is the one of the window it sits in: the tray
    // asked for no other.
    XWindowAttributes pa{};
    ASSERT_TRUE(XGetWindowAttributes(x_, parent_, &pa));
    EXPECT_EQ(XVisualIDFromVisual(attrs_.visual), XVisualIDFromVisual(pa.visual));
    EXPECT_EQ(attrs_.depth, pa.depth);

    EXPECT_TRUE(kavo_test::wait_until("the icon over the tray's background", [&] { return icon_shown(); }))
        << "centre " << centre_ << ", corner " << corner_ << ", tray " << background_;
    const int ix = ix_, iy = iy_, cx = cx_, cy = cy_;

    // A menu opened over the icon, then closed: the icon and the tray show
    // again, nothing of the menu.
    XSetWindowAttributes menu_attrs{};
    menu_attrs.override_redirect = True;
    menu_attrs.background_pixel = (static_cast<unsigned long>(kMenuColour.r) << 16) |
                                  (static_cast<unsigned long>(kMenuColour.g) << 8) |
                                  static_cast<unsigned long>(kMenuColour.b);
    const Window menu = XCreateWindow(x_, DefaultRootWindow(x_), ix - 10, iy, static_cast<unsigned>(attrs_.width + 20),
                                      static_cast<unsigned>(attrs_.height + 10), 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &menu_attrs);
    XMapRaised(x_, menu);
    XSync(x_, False);
    EXPECT_TRUE(kavo_test::wait_until("the menu over the icon", [&] {
        pump();
        return near(screen_at(x_, cx, cy), kMenuColour) && near(screen_at(x_, ix + 1, iy + 1), kMenuColour);
    }));
    XDestroyWindow(x_, menu);
    XSync(x_, False);
    EXPECT_TRUE(
        kavo_test::wait_until("the icon over the tray's background after the menu", [&] { return icon_shown(); }))
        << "centre " << centre_ << ", corner " << corner_ << ", tray " << background_;
}

// No tray runs when the icon is added.
class TrayStartedLater : public TrayOnX {
protected:
    bool tray_at_start() const override { return false; }
};

// A tray that starts after the icon was added, or starts again after it
// ended, announces itself; the icon goes into it and shows there, so a
// window hidden "to the tray" can be brought back.
TEST_F(TrayStartedLater, IconDocksInATrayStartedAfterItAndAgainWhenTheTrayStartsAgain) {
    HICON icon = make_icon();
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(add(icon));
    pump();
    EXPECT_FALSE(kavo::ui::TrayIconDocked(owner_, 1)) << "no tray runs";
    for (const char* tray : {"a tray started after the icon was added", "the tray started again"}) {
        SCOPED_TRACE(tray);
        ASSERT_TRUE(start_tray());
        ASSERT_TRUE(embedded());
        EXPECT_TRUE(kavo_test::wait_until("the icon over the tray's background", [&] { return icon_shown(); }))
            << "centre " << centre_ << ", corner " << corner_ << ", tray " << background_;
        EXPECT_TRUE(kavo::ui::TrayIconDocked(owner_, 1));
        ASSERT_TRUE(end_tray());
        pump();
        EXPECT_FALSE(kavo::ui::TrayIconDocked(owner_, 1)) << "the tray ended";
    }
}

}  // namespace
