// Menus on the window layer without a display: opening, submenus beside
// their items, hovering between items, a leaf click, focus loss, ESC.
#include "ui_toolkit/menu_wnd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/menus.h"
#include "tests/support/wait.h"

using namespace DuiLib;
using namespace menu_test;

namespace {

const wchar_t* kSkin =
    LR"(<?xml version="1.0" encoding="utf-8"?>
<Window size="160,100">
  <Menu name="menu">
    <MenuElement name="list_play" text="Play" />
    <MenuElement name="more" text="More">
      <MenuElement name="sub_a" text="Sub A" />
      <MenuElement name="sub_b" text="Sub B">
        <MenuElement name="deep" text="Deep" />
      </MenuElement>
    </MenuElement>
    <MenuElement name="exit_play" text="Exit" />
    <Label name="not_an_item" text="dropped" />
  </Menu>
</Window>)";

struct command {
    std::wstring name, text;
};
std::vector<command> g_commands;
std::function<void()> g_on_command;

LRESULT owner_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == kMenuCommand) {
        g_commands.push_back({reinterpret_cast<const wchar_t*>(w), reinterpret_cast<const wchar_t*>(l)});
        if (g_on_command) g_on_command();
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

RECT window_rect(HWND h) {
    RECT r{};
    GetWindowRect(h, &r);
    return r;
}

class Menus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kavo::ui::SelectDisplay(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = owner_proc;
        wc.lpszClassName = L"MenuTestOwner";
        RegisterClassW(&wc);
    }
    void SetUp() override {
        kavo::ui::SetHeadlessMonitors({{{0, 0, 1280, 720}, {0, 0, 1280, 680}}});
        g_commands.clear();
        g_on_command = nullptr;
        app_ = CreateWindowExW(0, L"MenuTestOwner", L"app", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600, nullptr, nullptr,
                               nullptr, nullptr);
        ASSERT_NE(app_, nullptr);
        SetActiveWindow(app_);
    }
    void TearDown() override {
        destroy_menus();
        EXPECT_TRUE(open_menus().empty());
        DestroyWindow(app_);
        pump();
    }
    CMenuWnd* open(POINT pt, bool upward = false) {
        auto* m = new CMenuWnd(app_);
        m->Init(nullptr, kSkin, L"xml", pt, upward);
        pump();
        auto menus = open_menus();
        return menus.empty() ? nullptr : menus.back();
    }
    // Moves the pointer onto a control of a menu (and clicks it).
    void hover(CMenuWnd* m, const wchar_t* name, bool click = false) {
        CControlUI* c = m->GetManager()->FindControl(name);
        ASSERT_NE(c, nullptr) << "no control " << name;
        RECT r = c->GetPos();
        int x = (r.left + r.right) / 2;
        int y = (r.top + r.bottom) / 2;
        kavo::ui::PostMouseInput(m->GetHWND(), WM_MOUSEMOVE, x, y, t_ += 10);
        if (click) kavo::ui::PostMouseInput(m->GetHWND(), WM_LBUTTONDOWN, x, y, t_ += 10);
        t_ += 1000;
        pump();
    }
    // Posted closes arrive on a later turn of the loop.
    void settle(size_t menus) {
        EXPECT_TRUE(kavo_test::wait_until("the open menus to be " + std::to_string(menus), [&] {
            pump();
            return open_menus().size() == menus;
        }));
    }
    HWND app_ = nullptr;
    DWORD t_ = 50000;
};

}  // namespace

TEST_F(Menus, OpensAtThePointWithItsItems) {
    CMenuWnd* m = open({100, 120});
    ASSERT_NE(m, nullptr);
    RECT r = window_rect(m->GetHWND());
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 120);
    EXPECT_EQ(r.bottom - r.top, 3 * CMenuElementUI::kItemHeight);  // the label is no item
    EXPECT_GT(r.right - r.left, 40);
    EXPECT_EQ(m->GetManager()->FindControl(L"not_an_item"), nullptr);
    // The submenu items are hidden inside their item.
    EXPECT_FALSE(m->GetManager()->FindControl(L"sub_a")->IsVisible());
    EXPECT_TRUE(IsWindowVisible(m->GetHWND()));
    EXPECT_EQ(GetFocus(), m->GetHWND());
}

TEST_F(Menus, UpwardMenuEndsAtTheClickPoint) {
    CMenuWnd* m = open({200, 680}, true);
    ASSERT_NE(m, nullptr);
    RECT r = window_rect(m->GetHWND());
    EXPECT_EQ(r.bottom, 680);
    EXPECT_EQ(r.left, 200);
}

TEST_F(Menus, SubmenusOpenBesideTheirItemAndCloseWhenLeft) {
    CMenuWnd* top = open({100, 100});
    ASSERT_NE(top, nullptr);
    hover(top, L"more");
    ASSERT_EQ(open_menus().size(), 2u);
    CMenuWnd* sub = open_menus()[1];
    RECT tr = window_rect(top->GetHWND());
    RECT sr = window_rect(sub->GetHWND());
    RECT item = top->GetManager()->FindControl(L"more")->GetPos();
    EXPECT_EQ(sr.left, tr.right);
    EXPECT_EQ(sr.top, tr.top + item.top);
    EXPECT_EQ(sr.bottom - sr.top, 2 * CMenuElementUI::kItemHeight + 4);
    EXPECT_EQ(sub->GetOwnerElement(), top->GetManager()->FindControl(L"more"));
    ASSERT_NE(sub->GetManager()->FindControl(L"sub_b"), nullptr);

    // A third level, then back to a plain item of the second: the third goes.
    hover(sub, L"sub_b");
    ASSERT_EQ(open_menus().size(), 3u);
    EXPECT_TRUE(open_menus()[2]->GetManager()->FindControl(L"deep")->IsVisible());
    hover(sub, L"sub_a");
    settle(2);
    // A plain item of the top menu closes the submenu; the top stays.
    hover(top, L"list_play");
    settle(1);
    EXPECT_FALSE(top->GetManager()->FindControl(L"sub_a")->IsVisible());
    EXPECT_EQ(GetFocus(), top->GetHWND());
    // And it opens again.
    hover(top, L"more");
    EXPECT_EQ(open_menus().size(), 2u);
}

TEST_F(Menus, LeafClickClosesAllMenusAndSendsItsCommand) {
    CMenuWnd* top = open({100, 100});
    ASSERT_NE(top, nullptr);
    hover(top, L"more");
    ASSERT_EQ(open_menus().size(), 2u);
    hover(open_menus()[1], L"sub_b");
    ASSERT_EQ(open_menus().size(), 3u);
    hover(open_menus()[2], L"deep", true);
    settle(0);
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0].name, L"deep");
    EXPECT_EQ(g_commands[0].text, L"Deep");

    // A right click is no choice.
    top = open({100, 100});
    CControlUI* play = top->GetManager()->FindControl(L"list_play");
    RECT r = play->GetPos();
    kavo::ui::PostMouseInput(top->GetHWND(), WM_RBUTTONDOWN, r.left + 5, r.top + 5, t_ += 10);
    kavo::ui::PostMouseInput(top->GetHWND(), WM_RBUTTONUP, r.left + 5, r.top + 5, t_ += 10);
    pump();
    EXPECT_EQ(open_menus().size(), 1u);
    EXPECT_EQ(g_commands.size(), 1u);
}

TEST_F(Menus, CommandHandlerThatRunsALoopWhileTheMenusGo) {
    // The owner handles the command with a loop of its own (a dialog), in
    // which the menus close and are deleted under the click that sent it.
    g_on_command = [] {
        EXPECT_TRUE(kavo_test::wait_until("the menus to close inside the command", [] {
            pump();
            return open_menus().empty();
        }));
    };
    CMenuWnd* top = open({100, 100});
    ASSERT_NE(top, nullptr);
    hover(top, L"more");
    hover(open_menus()[1], L"sub_a", true);
    settle(0);
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0].name, L"sub_a");
}

TEST_F(Menus, FocusLossEscAndKeyboard) {
    CMenuWnd* top = open({100, 100});
    hover(top, L"more");
    ASSERT_EQ(open_menus().size(), 2u);
    // ESC closes the menu it is pressed in only.
    SendMessageW(open_menus()[1]->GetHWND(), WM_KEYDOWN, VK_ESCAPE, 0);
    settle(1);
    EXPECT_EQ(GetFocus(), top->GetHWND());
    // Another window taking the focus closes every menu.
    hover(top, L"list_play");
    hover(top, L"more");
    ASSERT_EQ(open_menus().size(), 2u);
    SetFocus(app_);
    settle(0);
    EXPECT_TRUE(g_commands.empty());

    // Enter on a leaf closes the menus without a command.
    top = open({100, 100});
    top->GetManager()->FindControl(L"exit_play")->SetFocus();
    SendMessageW(top->GetHWND(), WM_KEYDOWN, VK_RETURN, 0);
    settle(0);
    EXPECT_TRUE(g_commands.empty());
}

TEST_F(Menus, NoSkinNoMenu) {
    auto* m = new CMenuWnd(app_);
    m->Init(nullptr, L"web/no_such_menu.xml", L"xml", {10, 10}, false);  // deleted inside
    pump();
    EXPECT_TRUE(open_menus().empty());
}

// The highlight of any item reaches across its menu, and an item that
// opens a submenu shows an arrow at its right, read from the menu's pixels.
TEST_F(Menus, EveryItemSpansItsMenuAndOneWithASubmenuShowsAnArrow) {
    static const wchar_t* kColoured =
        LR"(<?xml version="1.0" encoding="utf-8"?>
<Window size="100,60">
  <Menu bkcolor="#FF000000" itemtextcolor="#FFFFFFFF" itemselectedtextcolor="#FFFFFFFF" itemselectedbkcolor="#FF0000FF" inset="2,2,2,2">
    <MenuElement name="more" text="M"><MenuElement name="sub" text="Sub" /></MenuElement>
    <MenuElement name="leaf" text="L" />
    <MenuElement name="long" text="A much longer item than the others" />
  </Menu>
</Window>)";
    auto* m = new CMenuWnd(app_);
    m->Init(nullptr, kColoured, L"xml", {100, 100}, false);
    pump();
    ASSERT_EQ(open_menus().size(), 1u);
    CMenuWnd* top = open_menus().back();
    const RECT width_of = top->GetManager()->FindControl(L"long")->GetPos();
    for (const wchar_t* name : {L"more", L"leaf"})
        EXPECT_EQ(top->GetManager()->FindControl(name)->GetPos().right, width_of.right);
    // The colour at a point of the menu once `name` is hovered.
    auto pixel = [&](const wchar_t* name, int x, int y) {
        hover(top, name);
        top->GetManager()->PaintAll();
        int w = 0, h = 0;
        const std::vector<uint32_t> px = kavo::ui::CopyWindowPixels(top->GetHWND(), &w, &h);
        return x < w && y < h ? px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] & 0xFFFFFF
                              : 0xFFFFFFFFu;
    };
    const RECT more = top->GetManager()->FindControl(L"more")->GetPos();
    const RECT leaf = top->GetManager()->FindControl(L"leaf")->GetPos();
    const int mid_more = (more.top + more.bottom) / 2, mid_leaf = (leaf.top + leaf.bottom) / 2;
    // Right at the end of the hovered short item: its highlight.
    EXPECT_EQ(pixel(L"more", more.right - 2, mid_more), 0x0000FFu);
    // In the middle of its right margin: the arrow, in the text's colour;
    // a leaf there shows its highlight only.
    EXPECT_EQ(pixel(L"more", more.right - 11, mid_more), 0xFFFFFFu);
    EXPECT_EQ(pixel(L"leaf", leaf.right - 11, mid_leaf), 0x0000FFu);
    EXPECT_EQ(pixel(L"leaf", leaf.right - 2, mid_leaf), 0x0000FFu);
}
