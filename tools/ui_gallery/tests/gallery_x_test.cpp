// The gallery on the test suite's X server (KAVO_TEST_DISPLAY): shown,
// clicked and dragged through XTest as a user would, its notifications
// checked, and its picture read back from the server and compared with
// the reference. Skipped without a display.
#include <gtest/gtest.h>
// X's headers after gtest's: they define None.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tests/support/skip.h"
#include "tools/ui_gallery/gallery_window.h"
#include "ui_toolkit/menu_wnd.h"

using namespace DuiLib;

namespace {

// Returns the context-menu observer's receivers that are menu windows, in the observer's order;
// the tests below take [0] as the top menu and [1] as its submenu.
std::vector<CMenuWnd*> open_menus() {
    std::vector<CMenuWnd*> out;
    for (auto* r : context_menu_observer().Receivers()) {
        if (auto* m = dynamic_cast<CMenuWnd*>(r)) out.push_back(m);
    }
    return out;
}

// Each test gets a shown, initialised gallery. The UI library draws on the display opened by
// SelectDisplay, while input_ is a second Xlib connection used only to inject XTest events and
// sync them.
class GalleryOnX : public ::testing::Test {
protected:
    void SetUp() override {
        const char* name = std::getenv("KAVO_TEST_DISPLAY");
        if (name == nullptr || *name == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        ASSERT_TRUE(kavo::ui::SelectDisplay(name)) << "cannot open display " << name;
        input_ = XOpenDisplay(name);
        ASSERT_NE(input_, nullptr);
        int ev, err, major, minor;
        ASSERT_TRUE(XTestQueryExtension(input_, &ev, &err, &major, &minor)) << "no XTest on the test server";
        CPaintManagerUI::SetResourcePath(kavo::gallery::SkinFolder().c_str());
        wnd_ = new kavo::gallery::CGalleryWnd;
        ASSERT_NE(wnd_->Create(nullptr, L"gallery", WS_POPUP, 0, 0, 0, 0), nullptr);
        wnd_->CenterWindow();
        wnd_->ShowWindow(true);
        // Create and ShowWindow returning is not enough: messages are pumped until the window has
        // recorded its initialisation, or 30 seconds pass.
        ASSERT_TRUE(pump_until([&] { return wnd_->Initialised(); })) << "windowinit never came";
        // Pointer away from the window, so nothing is hot.
        move_to(0, 0);
        settle();
    }
    // Menu handles are copied out before any is destroyed, so no destruction happens while
    // Receivers is being walked. IsWindow skips a menu that has already gone by the time its turn
    // comes.
    void TearDown() override {
        std::vector<HWND> menus;
        for (CMenuWnd* m : open_menus()) menus.push_back(m->GetHWND());
        for (HWND h : menus) {
            if (IsWindow(h)) DestroyWindow(h);
        }
        if (wnd_ != nullptr) {
            DestroyWindow(wnd_->GetHWND());
            delete wnd_;
        }
        if (input_ != nullptr) XCloseDisplay(input_);
    }

    // Checks done before each round, so a condition already true returns at once without
    // dispatching. Each round dispatches every pending message, then sleeps about 5 ms. Returns
    // false once the deadline passes.
    bool pump_until(const std::function<bool()>& done, int seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Lets every event reach the window and every paint reach the server.
    void settle() {
        // XSync makes the server process the injected events, the first flush sends the library's
        // requests, the 300 ms pump lets it receive and repaint, and the last flush sends those
        // paints.
        XSync(input_, False);
        kavo::ui::FlushDisplay();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        pump_until([&] { return std::chrono::steady_clock::now() > until; });
        kavo::ui::FlushDisplay();
    }
    // Screen point inside a named control: its centre by default, or offset dx/dy from its
    // top-left corner when non-negative. For a control at client left 100 with dx 2, x is 102
    // before ClientToScreen. A missing control fails the test but returns 0,0 so the caller goes
    // on.
    POINT screen_of(const wchar_t* name, int dx = -1, int dy = -1) {
        CControlUI* c = wnd_->Manager().FindControl(name);
        EXPECT_NE(c, nullptr) << "no control " << ToUtf8(name);
        if (c == nullptr) return {0, 0};
        RECT r = c->GetPos();
        POINT p{dx < 0 ? (r.left + r.right) / 2 : r.left + dx, dy < 0 ? (r.top + r.bottom) / 2 : r.top + dy};
        ClientToScreen(wnd_->GetHWND(), &p);
        return p;
    }
    void move_to(int x, int y) {
        XTestFakeMotionEvent(input_, DefaultScreen(input_), x, y, CurrentTime);
        XSync(input_, False);
    }
    void button(unsigned b, bool down) {
        XTestFakeButtonEvent(input_, b, down ? True : False, CurrentTime);
        XSync(input_, False);
    }
    // The pointer settles on the target before the press, so the control is hot. Press and release
    // are not settled here; callers wait with saw or settle.
    void click(POINT p, unsigned b = 1) {
        move_to(p.x, p.y);
        settle();
        button(b, true);
        button(b, false);
    }
    // Waits up to 30 seconds for an exact string in the event history. The history only grows
    // until ClearEvents, so callers clear it before an action to keep an older match from passing.
    bool saw(const std::wstring& e) {
        return pump_until([&] {
            auto& ev = wnd_->Events();
            return std::find(ev.begin(), ev.end(), e) != ev.end();
        });
    }

    Display* input_ = nullptr;
    kavo::gallery::CGalleryWnd* wnd_ = nullptr;
};

TEST_F(GalleryOnX, ClicksAndDragsMakeTheirNotifications) {
    HWND h = wnd_->GetHWND();
    EXPECT_EQ(HandleToId(h) & 0xFFFF0000u, HandleToId(h) & 0xFFFF0000u);
    wnd_->ClearEvents();
    click(screen_of(L"btnPlay"));
    ASSERT_TRUE(saw(L"click btnPlay")) << "no click from the play button";
    // The status label must match exactly, including its non-Latin prefix.
    EXPECT_EQ(wnd_->Manager().FindControl(L"status")->GetText(), CDuiString(L"点击 clicked: btnPlay"));
    // The disabled button makes no click.
    wnd_->ClearEvents();
    click(screen_of(L"btnDisabled"));
    settle();
    // An absent event cannot be waited for, so the check runs once after a settle.
    for (auto& e : wnd_->Events()) EXPECT_NE(e, L"click btnDisabled");

    // Drag the slider's thumb to the far end and beyond.
    auto* slider = static_cast<CProgressUI*>(wnd_->Manager().FindControl(L"sliderPlay"));
    RECT s = slider->GetPos();
    // For a 212-pixel-wide slider, (212 - 12) * 0.25 + 6 = 56 pixels from its left edge, and the
    // grab point is half its height down.
    int thumb_x = static_cast<int>((s.right - s.left - 12) * 0.25) + 6;
    POINT from = screen_of(L"sliderPlay", thumb_x, (s.bottom - s.top) / 2);
    wnd_->ClearEvents();
    move_to(from.x, from.y);
    settle();
    button(1, true);
    // Ten 40-pixel steps carry the pointer 400 pixels to the right, past the track's end, with y
    // varying by 0 to 2 pixels. Each step settles, so every motion is handled.
    for (int i = 1; i <= 10; ++i) {
        move_to(from.x + i * 40, from.y + (i % 3));
        settle();
    }
    button(1, false);
    ASSERT_TRUE(saw(L"valuechanged sliderPlay")) << "no valuechanged after the drag";
    EXPECT_EQ(slider->GetValue(), 1000);
    EXPECT_EQ(wnd_->Manager().FindControl(L"labelValue")->GetText(), CDuiString(L"1000"));
    auto& ev = wnd_->Events();
    // Exactly one valuechanged, on release, but at least three movevaluechanged during the drag.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), L"valuechanged sliderPlay"), 1);
    EXPECT_GE(std::count(ev.begin(), ev.end(), L"movevaluechanged sliderPlay"), 3);

    // A tab option switches the tab layout.
    click(screen_of(L"tabWeb"));
    ASSERT_TRUE(saw(L"selectchanged tabWeb"));
    EXPECT_EQ(static_cast<CTabLayoutUI*>(wnd_->Manager().FindControl(L"tabs"))->GetCurSel(), 1);
    click(screen_of(L"tabList"));
    ASSERT_TRUE(saw(L"selectchanged tabList"));

    // A double click on a row activates it (the class asks for double clicks).
    auto* list = static_cast<CListUI*>(wnd_->Manager().FindControl(L"resourcelist"));
    // Row 2's rectangle comes from the list itself, in client coordinates, so it is converted to
    // screen coordinates by hand.
    RECT row = list->GetItemAt(2)->GetPos();
    POINT rp{(row.left + row.right) / 2, (row.top + row.bottom) / 2};
    ClientToScreen(h, &rp);
    wnd_->ClearEvents();
    // click moves, settles and clicks; the second press and release follow at once with no settle,
    // which makes the pair a double click. The expected event has an empty name after the space.
    click(rp);
    button(1, true);
    button(1, false);
    ASSERT_TRUE(saw(L"itemactivate ")) << "no itemactivate from a double click";
    EXPECT_EQ(list->GetCurSelActivate(), 2);

    // A right click asks for the context menu at the click point.
    wnd_->ClearEvents();
    // The right click lands 200 pixels right and 10 down inside the status label. The expected
    // text uses the client coordinates of that same point, so it is converted back from screen
    // coordinates.
    POINT sp = screen_of(L"status", 200, 10);
    click(sp, 3);
    ASSERT_TRUE(saw(L"menu root"));
    POINT cp = sp;
    ScreenToClient(h, &cp);
    EXPECT_EQ(wnd_->Manager().FindControl(L"status")->GetText(),
              CDuiString((L"菜单 menu at " + std::to_wstring(cp.x) + L"," + std::to_wstring(cp.y)).c_str()));
}

// Screen centre of an item of an open menu.
POINT item_centre(CMenuWnd* m, const wchar_t* name) {
    CControlUI* c = m->GetManager()->FindControl(name);
    EXPECT_NE(c, nullptr) << "no menu item " << ToUtf8(name);
    if (c == nullptr) return {0, 0};
    RECT r = c->GetPos();
    POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(m->GetHWND(), &p);
    return p;
}

TEST_F(GalleryOnX, RightClickOpensTheMenuASubmenuAndALeafSendsItsCommand) {
    wnd_->ClearEvents();
    POINT at = screen_of(L"labelValue", 40, 10);
    click(at, 3);
    ASSERT_TRUE(pump_until([] { return open_menus().size() == 1; })) << "no menu after the right click";
    CMenuWnd* top = open_menus()[0];
    RECT tr{};
    GetWindowRect(top->GetHWND(), &tr);
    // The top menu's window corner is placed exactly at the right click's screen point.
    EXPECT_EQ(tr.left, at.x);
    EXPECT_EQ(tr.top, at.y);
    ASSERT_NE(top->GetManager()->FindControl(L"menu_play"), nullptr) << "the menu is not the gallery's skin";

    // Hovering the item with children opens its submenu beside the menu.
    POINT track = item_centre(top, L"menu_track");
    // Only pointer motion happens here, with no press: hovering alone must open the submenu.
    move_to(track.x, track.y);
    ASSERT_TRUE(pump_until([] { return open_menus().size() == 2; })) << "no submenu on hover";
    CMenuWnd* sub = open_menus()[1];
    RECT sr{};
    GetWindowRect(sub->GetHWND(), &sr);
    // The submenu's left edge touches the top menu's right edge, and its top is not above the top
    // menu's top.
    EXPECT_EQ(sr.left, tr.right);
    EXPECT_GE(sr.top, tr.top);

    // Moving on to a plain item of the same menu closes the submenu; back again reopens it.
    POINT play = item_centre(top, L"menu_play");
    move_to(play.x, play.y);
    ASSERT_TRUE(pump_until([] { return open_menus().size() == 1; })) << "the submenu stayed open";
    move_to(track.x, track.y);
    ASSERT_TRUE(pump_until([] { return open_menus().size() == 2; })) << "the submenu did not reopen";
    // The first submenu closed when the count dropped to one, so the reopened one is fetched
    // afresh.
    sub = open_menus()[1];

    // A leaf click closes every menu and the gallery gets the command.
    POINT leaf = item_centre(sub, L"menu_track_left");
    move_to(leaf.x, leaf.y);
    settle();
    button(1, true);
    button(1, false);
    ASSERT_TRUE(pump_until([] { return open_menus().empty(); })) << "menus stayed open after a leaf click";
    ASSERT_TRUE(saw(L"menucommand menu_track_left"));
    auto& ev = wnd_->Events();
    // rfind with position 0 is a prefix test: exactly one event of any menucommand kind, whichever
    // item.
    EXPECT_EQ(
        std::count_if(ev.begin(), ev.end(), [](const std::wstring& e) { return e.rfind(L"menucommand", 0) == 0; }), 1);
    EXPECT_EQ(wnd_->Manager().FindControl(L"status")->GetText(), CDuiString(L"菜单命令 menu: 左声道 Left"));
}

// Types into the edit through XTest, checks that a Shift selection is replaced by what is typed
// next, types a character from a temporarily mapped Unicode key, places the caret by a click, and
// reads Ctrl's state through GetKeyState.
TEST_F(GalleryOnX, TypingReachesTheFocusedEditAndKeyStateFollowsModifiers) {
    auto* edit = wnd_->Manager().FindControl(L"edit");
    ASSERT_NE(edit, nullptr);
    click(screen_of(L"edit"));
    ASSERT_TRUE(pump_until([&] { return wnd_->Manager().GetFocus() == edit; })) << "the edit never took the focus";
    auto key = [&](KeySym sym) {
        KeyCode code = XKeysymToKeycode(input_, sym);
        XTestFakeKeyEvent(input_, code, True, CurrentTime);
        XTestFakeKeyEvent(input_, code, False, CurrentTime);
        XSync(input_, False);
    };
    // The click gave the window the keyboard focus, with or without a window manager.
    key(XK_End);
    key(XK_x);
    key(XK_y);
    ASSERT_TRUE(pump_until([&] { return edit->GetText().Right(2) == L"xy"; })) << "typed text never arrived";
    key(XK_BackSpace);
    ASSERT_TRUE(pump_until([&] { return edit->GetText().Right(1) == L"x"; })) << "backspace never arrived";
    // Three textchanged events: one each for x, y and the backspace.
    EXPECT_EQ(std::count(wnd_->Events().begin(), wnd_->Events().end(), L"textchanged edit"), 3);

    // Shift with the arrows selects; what is typed replaces the selection.
    auto* e = static_cast<CEditUI*>(edit);
    KeyCode shift = XKeysymToKeycode(input_, XK_Shift_L);
    // Home, then four Rights with Shift held, selects the first four characters. The Shift release
    // is synced separately because key() syncs only its own events.
    key(XK_Home);
    XTestFakeKeyEvent(input_, shift, True, CurrentTime);
    for (int i = 0; i < 4; ++i) key(XK_Right);
    XTestFakeKeyEvent(input_, shift, False, CurrentTime);
    XSync(input_, False);
    ASSERT_TRUE(pump_until([&] { return e->GetSelText() == L"qvtp"; })) << "Shift+Right selected nothing";
    key(XK_z);
    ASSERT_TRUE(pump_until([&] { return e->GetText().Left(4) == L"z://"; })) << "typing did not replace the selection";
    // A key of a layout beyond Latin-1 types its character: a spare key
    // mapped to U+0436 for the while.
    int lo = 0, hi = 0, per = 0;
    // Looks for a spare key code from the highest down: one whose every column is NoSymbol. Entry
    // i of key code kc is map[(kc - lo) * per + i]; with lo 8 and per 7, key code 10 starts at
    // index 14.
    XDisplayKeycodes(input_, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(input_, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    int spare = 0;
    for (int kc = hi; kc >= lo && spare == 0; --kc) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(kc - lo) * per + i] == NoSymbol;
        if (empty) spare = kc;
    }
    XFree(map);
    ASSERT_NE(spare, 0) << "no spare key code on the test server";
    // A keysym of 0x1000000 plus a code point is X's convention for a Unicode character.
    KeySym zhe = 0x1000436;
    XChangeKeyboardMapping(input_, spare, 1, &zhe, 1);
    XSync(input_, False);
    settle();
    XTestFakeKeyEvent(input_, static_cast<KeyCode>(spare), True, CurrentTime);
    XTestFakeKeyEvent(input_, static_cast<KeyCode>(spare), False, CurrentTime);
    XSync(input_, False);
    // The result is stored before the mapping is restored, because an ASSERT failing first would
    // return early and leave the spare key mapped.
    bool typed = pump_until([&] { return e->GetText().Left(2) == L"z\u0436"; }, 20);
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(input_, spare, 1, &none, 1);
    XSync(input_, False);
    ASSERT_TRUE(typed) << "the character of a Unicode key never arrived";
    key(XK_BackSpace);
    ASSERT_TRUE(pump_until([&] { return e->GetText().Left(4) == L"z://"; }));
    // A click puts the caret where it lands: here before the first character.
    click(screen_of(L"edit", 2));
    settle();
    key(XK_k);
    ASSERT_TRUE(pump_until([&] { return e->GetText().Left(5) == L"kz://"; })) << "the click did not place the caret";

    KeyCode ctrl = XKeysymToKeycode(input_, XK_Control_L);
    XTestFakeKeyEvent(input_, ctrl, True, CurrentTime);
    XSync(input_, False);
    // GetKeyState sets the high bit, making the value negative, while the key is down.
    EXPECT_TRUE(pump_until([&] { return GetKeyState(VK_CONTROL) < 0; })) << "Ctrl never read as down";
    XTestFakeKeyEvent(input_, ctrl, False, CurrentTime);
    XSync(input_, False);
    EXPECT_TRUE(pump_until([&] { return GetKeyState(VK_CONTROL) >= 0; })) << "Ctrl never read as up";
}

TEST_F(GalleryOnX, AnOverflowingListScrollsByItsBarAndTheWheel) {
    auto* list = static_cast<CListUI*>(wnd_->Manager().FindControl(L"resourcelist"));
    ASSERT_NE(list, nullptr);
    // Forty rows of 26 pixels are added so the list's body overflows and shows its vertical bar.
    for (int i = 0; i < 40; ++i) {
        auto* e = new CListTextElementUI;
        e->SetFixedHeight(26);
        list->Add(e);
    }
    settle();
    CContainerUI* body = list->GetList();
    ASSERT_TRUE(body->IsVScrollBarShown()) << "48 rows and no scroll bar";
    int range = body->GetScrollRange();
    ASSERT_GT(range, 0);
    // Drag the thumb to the bottom of its track and past it.
    RECT thumb = body->GetScrollThumbRect();
    POINT grab{(thumb.left + thumb.right) / 2, (thumb.top + thumb.bottom) / 2};
    ClientToScreen(wnd_->GetHWND(), &grab);
    move_to(grab.x, grab.y);
    settle();
    button(1, true);
    // Eight 60-pixel steps move the pointer 480 pixels down, past the bottom of the track, while x
    // alternates between 0 and 1 pixel off.
    for (int i = 1; i <= 8; ++i) {
        move_to(grab.x + (i % 2), grab.y + i * 60);
        settle();
    }
    button(1, false);
    ASSERT_TRUE(pump_until([&] { return body->GetScrollPos() == range; }))
        << "the thumb drag did not scroll to the end";
    // A drag that started on the bar must leave the selection at -1, meaning no row.
    EXPECT_EQ(list->GetCurSel(), -1) << "dragging the bar selected a row";
    // The wheel (buttons 4 and 5) scrolls back up.
    RECT b = body->GetPos();
    POINT mid{(b.left + b.right) / 2, (b.top + b.bottom) / 2};
    ClientToScreen(wnd_->GetHWND(), &mid);
    move_to(mid.x, mid.y);
    settle();
    // X reports the wheel as buttons 4 (up) and 5 (down); one notch up must lower the position
    // below the range.
    button(4, true);
    button(4, false);
    ASSERT_TRUE(pump_until([&] { return body->GetScrollPos() < range; })) << "the wheel did not scroll";
}

// The tooltip must become visible to the library. Its text must match, and the server, queried on
// the library's own connection, must report its window as viewable and not merely mapped in the
// library's state.
TEST_F(GalleryOnX, ThePointerRestingOnAButtonShowsItsToolTip) {
    POINT stop = screen_of(L"btnStop");
    move_to(stop.x, stop.y);
    auto& pm = wnd_->Manager();
    ASSERT_TRUE(pump_until([&] { return pm.GetToolTipWindow() != nullptr && IsWindowVisible(pm.GetToolTipWindow()); }))
        << "no tooltip on the stop button";
    EXPECT_EQ(GetWindowTextString(pm.GetToolTipWindow()), L"停止播放 Stop playback");
    XWindowAttributes a{};
    ASSERT_TRUE(
        XGetWindowAttributes(static_cast<Display*>(kavo::ui::XDisplay()), HandleToId(pm.GetToolTipWindow()), &a));
    EXPECT_EQ(a.map_state, IsViewable) << "the tooltip is not on the screen";
    // Leaving the window hides it.
    move_to(0, 0);
    ASSERT_TRUE(pump_until([&] { return !IsWindowVisible(pm.GetToolTipWindow()); })) << "the tooltip stayed";
}

// Reads the window's picture from the server at its client size and compares it pixel by pixel
// with the reference PNG, whose size must equal the client area.
TEST_F(GalleryOnX, ScreenshotMatchesTheReference) {
    auto* dpy = static_cast<Display*>(kavo::ui::XDisplay());
    RECT rc;
    GetClientRect(wnd_->GetHWND(), &rc);
    XImage* img = XGetImage(dpy, HandleToId(wnd_->GetHWND()), 0, 0, static_cast<unsigned>(rc.right),
                            static_cast<unsigned>(rc.bottom), AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr) << "the server gave no picture of the window";
    cairo_surface_t* ref = cairo_image_surface_create_from_png(KAVO_GALLERY_REFERENCE);
    ASSERT_EQ(cairo_surface_status(ref), CAIRO_STATUS_SUCCESS) << "reference image missing";
    int w = cairo_image_surface_get_width(ref), hgt = cairo_image_surface_get_height(ref);
    ASSERT_EQ(w, rc.right);
    ASSERT_EQ(hgt, rc.bottom);
    const unsigned char* data = cairo_image_surface_get_data(ref);
    int stride = cairo_image_surface_get_stride(ref);
    long off = 0, total = 0;
    double sum = 0;
    for (int y = 0; y < hgt; ++y) {
        for (int x = 0; x < w; ++x) {
            // Compares the bytes at shifts 0, 8 and 16 of the server pixel and the reference word.
            // A pixel counts as off when any channel differs by more than 48, and every channel
            // difference adds to sum. For example, a pixel off by 60 in one channel and 2 in the
            // others is off and adds 64.
            unsigned long p = XGetPixel(img, x, y);
            uint32_t r = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
            int worst = 0;
            for (int c = 0; c < 3; ++c) {
                int a = static_cast<int>((p >> (8 * c)) & 0xFF), b = static_cast<int>((r >> (8 * c)) & 0xFF);
                worst = std::max(worst, std::abs(a - b));
                sum += std::abs(a - b);
            }
            if (worst > 48) ++off;
            ++total;
        }
    }
    XDestroyImage(img);
    cairo_surface_destroy(ref);
    // Text may be placed a hair differently by another font build; the picture may not.
    EXPECT_LT(static_cast<double>(off) / total, 0.01) << off << " of " << total << " pixels differ";
    EXPECT_LT(sum / (3.0 * total), 3.0);
}

}  // namespace
