// The player's tray icon in a real system tray (trayer) under a window
// manager (openbox), on an X server of the test's own: a right click on the
// icon through XTest opens the tray menu, and what the screen shows of the
// menu, read back, lies whole inside the work area, whichever edge the
// tray sits on; an icon no tray took, or whose tray ended, says so; and a
// tray that starts later takes the icon.
#include <gtest/gtest.h>
// X's headers after gtest's: they define None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "player/windows.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "tests/support/wm_session.h"
#include "tests/support/x_screen.h"
#include "ui_toolkit/menu_logic.h"
#include "ui_toolkit/menu_wnd.h"

namespace {

namespace fs = std::filesystem;

morvid::tray_icon* g_tray = nullptr;

LRESULT owner_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == morvid::kTrayMessage && g_tray != nullptr) {
        g_tray->OnTrayMessage(l);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// The tray menu's background (web/trayicon.xml).
constexpr uint32_t kMenuBackground = 0x1C1F26;

// The desktop's work area as the window manager publishes it.
menu_rect work_area(Display* x) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    menu_rect out;
    if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &count, &left, &data) == Success &&
        data != nullptr && count >= 4 && format == 32) {
        const long* v = reinterpret_cast<long*>(data);
        out = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[0] + v[2]),
               static_cast<int32_t>(v[1] + v[3])};
    }
    if (data) XFree(data);
    return out;
}

// Where a window of ours is on the screen, as the X server has it.
menu_rect on_screen(Display* x, HWND hwnd) {
    const Window w = HandleToId(hwnd);
    XWindowAttributes a{};
    int sx = 0, sy = 0;
    Window child = 0;
    if (w == 0 || !XGetWindowAttributes(x, w, &a) ||
        !XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &sx, &sy, &child))
        return {};
    return {sx, sy, sx + a.width, sy + a.height};
}

std::vector<DuiLib::CMenuWnd*> open_menus() {
    std::vector<DuiLib::CMenuWnd*> out;
    for (auto* r : context_menu_observer().Receivers())
        if (auto* m = dynamic_cast<DuiLib::CMenuWnd*>(r)) out.push_back(m);
    return out;
}

class TrayMenuOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kavo_test::on_path("trayer")) KAVO_SKIP_OR_FAIL("trayer is not installed");
        const kavo_test::wm_session& session = kavo_test::wm_session::get();
        if (!session.ready()) KAVO_SKIP_OR_FAIL("no X server with openbox for this test");
        display_ = session.display;
        ASSERT_TRUE(kavo::ui::SelectDisplay(display_.c_str()));
        x_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(x_, nullptr);
        XSetErrorHandler(kavo_test::ignore_x_errors);
        fs::copy(MORVID_BUILD_DIR "language", box_ / "language", fs::copy_options::recursive);
        DuiLib::CPaintManagerUI::SetResourcePath(utf8_to_wide(MORVID_BUILD_DIR "skin/default/").c_str());
        WNDCLASSW wc{};
        wc.lpfnWndProc = owner_proc;
        wc.lpszClassName = L"TrayMenuOwner";
        RegisterClassW(&wc);
        owner_ = CreateWindowExW(0, L"TrayMenuOwner", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(owner_, nullptr);
    }
    void TearDown() override {
        for (DuiLib::CMenuWnd* m : open_menus()) DestroyWindow(m->GetHWND());
        pump();
        g_tray = nullptr;
        tray_.reset();
        if (owner_ != nullptr) DestroyWindow(owner_);
        pump();
        trayer_.end();
        if (x_ != nullptr) XCloseDisplay(x_);
    }

    void MakeIcon() {
        tray_ = std::make_unique<morvid::tray_icon>(
            owner_, utf8_to_wide(MORVID_BUILD_DIR "skin/default/web/icons/morvid_tray.png"),
            &morvid::PlayerLanguage(box_.wide()));
        g_tray = tray_.get();
    }

    // trayer along `edge`, reserving its strip of the screen; true once the
    // window manager has left that strip out of the work area.
    bool StartTray(const char* edge) {
        trayer_ =
            kavo_test::child({"trayer", "--edge", edge, "--align", "right", "--widthtype", "request", "--heighttype",
                              "pixel", "--height", "28", "--SetDockType", "true", "--SetPartialStrut", "true"},
                             {"DISPLAY=" + display_});
        if (trayer_.pid <= 0) return false;
        const Atom sel = XInternAtom(x_, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_))).c_str(), False);
        const int height = DisplayHeight(x_, DefaultScreen(x_));
        return kavo_test::wait_until("trayer to own the system tray and hold its strip", [&] {
            const menu_rect work = work_area(x_);
            const bool strip = std::string(edge) == "top" ? work.top >= 28 : work.bottom <= height - 28;
            return XGetSelectionOwner(x_, sel) != None && strip;
        });
    }

    // Ends trayer (reaped); true once nothing owns the system tray.
    bool EndTray() {
        trayer_.end();
        const Atom sel = XInternAtom(x_, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_))).c_str(), False);
        return kavo_test::wait_until("the tray gone", [&] { return XGetSelectionOwner(x_, sel) == None; });
    }

    // The icon's window once the tray shows it, else 0.
    HWND DockedIconWindow() {
        HWND icon = kavo::ui::TrayIconWindow(owner_, 1);
        const bool shown = kavo_test::wait_until("the tray to embed and map the icon", [&] {
            pump();
            XWindowAttributes a{};
            return icon != nullptr && XGetWindowAttributes(x_, HandleToId(icon), &a) && a.map_state == IsViewable &&
                   a.width >= 16;
        });
        return shown ? icon : nullptr;
    }

    // Right-clicks the middle of `icon` through XTest; the menu it opens.
    DuiLib::CMenuWnd* RightClick(HWND icon) {
        const menu_rect r = on_screen(x_, icon);
        XTestFakeMotionEvent(x_, DefaultScreen(x_), (r.left + r.right) / 2, (r.top + r.bottom) / 2, CurrentTime);
        XSync(x_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        XTestFakeButtonEvent(x_, 3, True, CurrentTime);
        XTestFakeButtonEvent(x_, 3, False, CurrentTime);
        XSync(x_, False);
        DuiLib::CMenuWnd* menu = nullptr;
        const bool opened = kavo_test::wait_until("the tray menu", [&] {
            pump();
            const auto menus = open_menus();
            menu = menus.empty() ? nullptr : menus.front();
            return menu != nullptr && menu->GetHWND() != nullptr && IsWindowVisible(menu->GetHWND());
        });
        return opened ? menu : nullptr;
    }

    // The menu lies whole in the work area, and the screen shows it to its
    // last item ("Quit"), read back from the screen.
    void ExpectWholeInTheWorkArea(DuiLib::CMenuWnd* menu) {
        const menu_rect work = work_area(x_);
        menu_rect shown;
        ASSERT_TRUE(kavo_test::wait_until("the menu placed on the X server", [&] {
            pump();
            shown = on_screen(x_, menu->GetHWND());
            return shown.width() > 0;
        }));
        EXPECT_GE(shown.top, work.top) << "menu " << shown.left << "," << shown.top << " work top " << work.top;
        EXPECT_LE(shown.bottom, work.bottom);
        EXPECT_GE(shown.left, work.left);
        EXPECT_LE(shown.right, work.right);
        DuiLib::CControlUI* quit = menu->GetManager()->FindControl(L"exit_play");
        ASSERT_NE(quit, nullptr);
        const RECT item = quit->GetPos();
        // Inside the item, left of its text: the menu's own background.
        const int sx = shown.left + item.left + 6, top = shown.top + item.top + 2, bottom = shown.top + item.bottom - 3;
        uint32_t at_top = 0, at_bottom = 0;
        EXPECT_TRUE(kavo_test::wait_until("the whole Quit item on screen",
                                          [&] {
                                              pump();
                                              XSync(x_, False);
                                              const Window root = DefaultRootWindow(x_);
                                              at_top = kavo_test::screen_rgb(x_, root, sx, top);
                                              at_bottom = kavo_test::screen_rgb(x_, root, sx, bottom);
                                              return kavo_test::rgb_near(at_top, kMenuBackground, 8) &&
                                                     kavo_test::rgb_near(at_bottom, kMenuBackground, 8);
                                          }))
            << std::hex << "top " << at_top << ", bottom " << at_bottom;
    }

    std::string display_;
    Display* x_ = nullptr;
    kavo_test::sandbox box_;
    kavo_test::child trayer_;
    HWND owner_ = nullptr;
    std::unique_ptr<morvid::tray_icon> tray_;
};

TEST_F(TrayMenuOnX, TheMenuOpensInsideTheWorkAreaWithTheTrayAtTheTop) {
    ASSERT_TRUE(StartTray("top"));
    MakeIcon();
    EXPECT_TRUE(tray_->Docked());
    HWND icon = DockedIconWindow();
    ASSERT_NE(icon, nullptr);
    DuiLib::CMenuWnd* menu = RightClick(icon);
    ASSERT_NE(menu, nullptr);
    ExpectWholeInTheWorkArea(menu);
}

TEST_F(TrayMenuOnX, TheMenuOpensUpwardInsideTheWorkAreaWithTheTrayAtTheBottom) {
    ASSERT_TRUE(StartTray("bottom"));
    MakeIcon();
    HWND icon = DockedIconWindow();
    ASSERT_NE(icon, nullptr);
    DuiLib::CMenuWnd* menu = RightClick(icon);
    ASSERT_NE(menu, nullptr);
    ExpectWholeInTheWorkArea(menu);
    // Upward: above the tray, beside it.
    EXPECT_EQ(on_screen(x_, menu->GetHWND()).bottom, work_area(x_).bottom);
}

// A window hidden "to the tray" comes back only through an icon a tray
// shows: one added while no tray ran, or whose tray has ended, is not.
TEST_F(TrayMenuOnX, AnIconNoRunningTrayShowsIsNotDocked) {
    MakeIcon();
    EXPECT_FALSE(tray_->Docked()) << "no tray runs";
    tray_.reset();
    g_tray = nullptr;
    ASSERT_TRUE(StartTray("top"));
    MakeIcon();
    ASSERT_NE(DockedIconWindow(), nullptr);
    EXPECT_TRUE(tray_->Docked());
    ASSERT_TRUE(EndTray());
    EXPECT_FALSE(tray_->Docked()) << "the tray ended";
}

// The player's icon, added while no tray ran, is in the tray that starts
// later, and again in the one that starts after that tray ended: the close
// rule and "hide" offer the tray from then on.
TEST_F(TrayMenuOnX, AnIconAddedBeforeTheTrayIsDockedOnceATrayStarts) {
    MakeIcon();
    EXPECT_FALSE(tray_->Docked()) << "no tray runs";
    for (const char* tray : {"a tray started after the icon", "the tray started again"}) {
        SCOPED_TRACE(tray);
        ASSERT_TRUE(StartTray("top"));
        ASSERT_NE(DockedIconWindow(), nullptr);
        EXPECT_TRUE(tray_->Docked());
        ASSERT_TRUE(EndTray());
        EXPECT_FALSE(tray_->Docked()) << "the tray ended";
    }
}

}  // namespace
