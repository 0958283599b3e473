// Menus on the test X server (KAVO_TEST_DISPLAY), driven through XTest as a
// user's pointer would: a right click opens the menu, the submenu opens
// beside its item, a leaf click closes all menus and sends its command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "support/menus.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "ui_toolkit/menu_wnd.h"

// Last: the X headers' macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace DuiLib;
using namespace menu_test;

namespace {

// The skin each right click opens: two plain items around one whose two children form a submenu,
// so a leaf sits one level down.
const wchar_t* kSkin =
    LR"(<Window size="160,100">
  <Menu>
    <MenuElement name="list_play" text="Play" />
    <MenuElement name="more" text="More">
      <MenuElement name="sub_a" text="Sub A" />
      <MenuElement name="sub_b" text="Sub B" />
    </MenuElement>
    <MenuElement name="exit_play" text="Exit" />
  </Menu>
</Window>)";

// Item names from the wParam of each kMenuCommand the application window receives, copied into
// strings in arrival order.
std::vector<std::wstring> g_commands;
// Menus opened by right clicks; the test expects one, so the leaf click must not open another.
int g_menus_opened = 0;

// The application window: a right click opens the menu at the pointer.
LRESULT app_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_RBUTTONUP) {
        POINT pt{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
        // The lParam point is in client coordinates; Init takes a screen point, and the test
        // expects the menu's top-left corner where the pointer was.
        ClientToScreen(h, &pt);
        auto* menu = new CMenuWnd(h);
        menu->Init(nullptr, kSkin, L"xml", pt, false);
        ++g_menus_opened;
        return 0;
    }
    if (msg == kMenuCommand) {
        g_commands.push_back(reinterpret_cast<const wchar_t*>(w));
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

class MenusOnX : public ::testing::Test {
protected:
    // Opens a connection only to inject XTest events, then points the toolkit at the same display
    // so those events reach its windows; the 300 ms pump gives the shown window time to be mapped
    // before the first fake event.
    void SetUp() override {
        const char* name = std::getenv("KAVO_TEST_DISPLAY");
        if (name == nullptr || *name == '\0') KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        input_ = XOpenDisplay(name);
        ASSERT_NE(input_, nullptr) << "cannot open " << name;
        int ev, err, major, minor;
        ASSERT_TRUE(XTestQueryExtension(input_, &ev, &err, &major, &minor)) << "no XTest on " << name;
        ASSERT_TRUE(kavo::ui::SelectDisplay(name));
        WNDCLASSW wc{};
        wc.lpfnWndProc = app_proc;
        wc.lpszClassName = L"MenuXTestApp";
        RegisterClassW(&wc);
        app_ =
            CreateWindowExW(0, L"MenuXTestApp", L"app", WS_POPUP, 40, 40, 600, 400, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(app_, nullptr);
        ShowWindow(app_, SW_SHOWNORMAL);
        kavo::ui::FlushDisplay();
        pump_for(300);
    }
    // Ends menus a failed test left open before the application window, and closes the XTest
    // connection last.
    void TearDown() override {
        destroy_menus();
        if (app_ != nullptr) DestroyWindow(app_);
        pump();
        if (input_ != nullptr) XCloseDisplay(input_);
    }
    void pump_for(int ms) {
        // Runs ms / 5 turns of pumping with 5 ms sleeps, e.g. 60 turns for 300 ms, so events
        // arriving meanwhile are dispatched.
        for (int i = 0; i < ms / 5; ++i) {
            pump();
            usleep(5000);
        }
    }
    bool pump_until(const std::string& what, const std::function<bool()>& done) {
        return kavo_test::wait_until(what, [&] {
            pump();
            return done();
        });
    }
    void move_to(int x, int y) {
        // Screen -1 means the current screen; the 60 ms pump lets the toolkit react to the motion,
        // e.g. open a submenu on hover.
        XTestFakeMotionEvent(input_, -1, x, y, 0);
        XFlush(input_);
        pump_for(60);
    }
    void press(unsigned button) {
        // Press and release go back to back because the menu opens on WM_RBUTTONUP; nothing is
        // pumped here, callers wait with pump_until.
        XTestFakeButtonEvent(input_, button, True, 0);
        XTestFakeButtonEvent(input_, button, False, 0);
        XFlush(input_);
    }
    // Screen centre of a control of a menu.
    POINT centre(CMenuWnd* m, const wchar_t* name) {
        CControlUI* c = m->GetManager()->FindControl(name);
        EXPECT_NE(c, nullptr) << "no control";
        if (c == nullptr) return {0, 0};
        RECT r = c->GetPos();
        POINT pt{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        // XTest moves the pointer in screen coordinates, so the client-relative centre is
        // converted.
        ClientToScreen(m->GetHWND(), &pt);
        return pt;
    }

    Display* input_ = nullptr;
    HWND app_ = nullptr;
};

}  // namespace

TEST_F(MenusOnX, RightClickSubmenuAndLeafClick) {
    move_to(200, 150);
    // Button 3 is the right button in X.
    press(3);
    ASSERT_TRUE(pump_until("the menu to open", [] { return open_menus().size() == 1; }));
    CMenuWnd* top = open_menus()[0];
    RECT tr{};
    GetWindowRect(top->GetHWND(), &tr);
    EXPECT_EQ(tr.left, 200);
    EXPECT_EQ(tr.top, 150);
    // Checks that the menu stays open once the click's later events have been handled.
    pump_for(200);
    ASSERT_EQ(open_menus().size(), 1u) << "the menu closed by itself";

    POINT more = centre(top, L"more");
    move_to(more.x, more.y);
    ASSERT_TRUE(pump_until("the submenu to open", [] { return open_menus().size() == 2; }));
    CMenuWnd* sub = open_menus()[1];
    RECT sr{};
    GetWindowRect(sub->GetHWND(), &sr);
    // The submenu opens beside its item: its left edge meets the top menu's right edge.
    EXPECT_EQ(sr.left, tr.right);

    POINT leaf = centre(sub, L"sub_b");
    move_to(leaf.x, leaf.y);
    press(1);
    ASSERT_TRUE(pump_until("the menus to close", [] { return open_menus().empty(); }));
    // The command is awaited separately, as the menus being gone says nothing of whether it has
    // arrived.
    ASSERT_TRUE(pump_until("the command", [] { return !g_commands.empty(); }));
    EXPECT_EQ(g_commands, std::vector<std::wstring>{L"sub_b"});
    EXPECT_EQ(g_menus_opened, 1);
}
