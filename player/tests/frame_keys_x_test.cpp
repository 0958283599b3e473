// The main window's keys under a real window manager (an X server and
// openbox of the test's own), with XTest input: whatever button of the
// window was clicked last, the player's keys go to the player control,
// never to that button; with the resource list focused, the keys a list
// uses (the arrows up and down, Home, End, Enter) act on the list and the
// rest still go to the player; the list's scroll bar, though it lies at
// the window's sizing edge, takes the pointer. The control is the
// in-process stand-in that takes the default hot keys as the player does.
// The question before a file is deleted reads whole however many rows
// share the file, and the wheel scrolls what does not fit the screen.
#include <gtest/gtest.h>
// After gtest: X11 defines None.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "player/windows.h"
#include "support/pump.h"
#include "support/scripted_server.h"
#include "tests/support/netns.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "tests/support/wm_session.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"
#include "ui_toolkit/menu_logic.h"

namespace {

namespace fs = std::filesystem;
using morvid_test::player_log;

using morvid_test::pump;
using morvid_test::pump_until;

void settle(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The main window on the test's own X server and window manager, its
// control the stand-in, its list served by a scripted play server.
class FrameKeysOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kavo_test::on_path("Xvfb") || !kavo_test::on_path("openbox"))
            KAVO_SKIP_OR_FAIL("Xvfb and openbox are needed");
        // Once for the process: the X server of the first test listens in it.
        static const bool in_netns = play_test::enter_private_netns();
        if (!in_netns) KAVO_SKIP_OR_FAIL("no private network namespace");
        const kavo_test::wm_session& x = kavo_test::wm_session::get();
        ASSERT_TRUE(x.ready()) << "no X server of our own, or openbox never took a window in";
        d_ = XOpenDisplay(x.display.c_str());
        ASSERT_NE(d_, nullptr);
        XSetErrorHandler(kavo_test::ignore_x_errors);
        ASSERT_TRUE(kavo::ui::SelectDisplay(x.display.c_str()));
        fs::copy(MORVID_BUILD_DIR "language", box_ / "language", fs::copy_options::recursive);
        DuiLib::CPaintManagerUI::SetResourcePath(utf8_to_wide(MORVID_BUILD_DIR "skin/default/").c_str());
        fs::create_directories(box_ / "config");
        CSystemIniFile ini(box_.wide("config/system.ini"));
        ini.SetShowClose(1);  // the close button asks first
        ini.SetCloseStyle(1);
        ini.SetUpdateStyle(3);
        morvid_test::RegisterFakePlayer(true);
        player_log() = {};
    }
    void TearDown() override {
        if (frame_ && IsWindow(frame_->GetHWND())) DestroyWindow(frame_->GetHWND());
        pump();
        frame_.reset();
        server_.reset();
        if (d_ != nullptr) XCloseDisplay(d_);
    }

    // A list of `rows` rows whose addresses are Address(i).
    void Serve(int rows) {
        std::string list = "l";
        for (int i = 0; i < rows; ++i)
            list += morvid_test::res_row("id" + std::to_string(i), "film" + std::to_string(i) + ".mp4", "/d",
                                         wide_to_utf8(Address(i)));
        list += "e";
        server_ = std::make_unique<morvid_test::scripted_server>(
            [list](const PLAY_HEAD&) { return std::vector<std::string>{morvid_test::list_reply(list)}; });
    }
    static std::wstring Address(int row) { return L"qvtp://x|" + std::to_wstring(row); }

    void Open() {
        morvid::CMainFrameWnd::options o;
        o.app_dir = box_.wide();
        o.service.app_dir = o.app_dir;
        o.service.port = server_ ? server_->port() : 1;  // nothing answers at 1 in this namespace
        o.service.port_steps = 1;
        o.service.check_reply = false;
        o.service.start_service = false;
        o.service.connect_tries = server_ ? 2 : 1;
        o.service.reconnect_tries = 1;
        o.service.connect_delay = std::chrono::milliseconds(10);
        o.service.reply_timeout = std::chrono::milliseconds(server_ ? 500 : 200);
        o.check_updates = false;
        frame_ = std::make_unique<morvid::CMainFrameWnd>(L"", o);
        ASSERT_NE(frame_->Create(nullptr, morvid::kAppTitle, WS_VISIBLE | WS_OVERLAPPEDWINDOW, WS_EX_WINDOWEDGE),
                  nullptr);
        ASSERT_TRUE(pump_until("the player control attached", [] { return player_log().set_mode_calls > 0; }));
        ASSERT_TRUE(pump_until("the window shown and focused by the window manager", [&] { return Focused(); }));
    }
    HWND hwnd() const { return frame_->GetHWND(); }
    DuiLib::CListUI* list() const {
        return dynamic_cast<DuiLib::CListUI*>(frame_->Manager().FindControl(L"resourcelist"));
    }
    bool Focused() const {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d_, &focus, &revert);
        return focus == static_cast<Window>(HandleToId(hwnd()));
    }

    // A left click at a point of the window's client area.
    void ClickAt(POINT at) {
        ClientToScreen(hwnd(), &at);
        XTestFakeMotionEvent(d_, -1, at.x, at.y, 0);
        XTestFakeButtonEvent(d_, 1, True, 0);
        XTestFakeButtonEvent(d_, 1, False, 0);
        XSync(d_, False);
    }
    static POINT Middle(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }
    // A press at a point of the client area, a move by (dx, dy) in steps
    // and a release: a user's drag.
    void DragFrom(POINT at, int dx, int dy) {
        ClientToScreen(hwnd(), &at);
        XTestFakeMotionEvent(d_, -1, at.x, at.y, 0);
        XSync(d_, False);
        settle(100);
        XTestFakeButtonEvent(d_, 1, True, 0);
        XSync(d_, False);
        settle(200);  // the press reaches the window, which may hand it on to the window manager
        for (int i = 1; i <= 10; ++i) {
            XTestFakeMotionEvent(d_, -1, at.x + dx * i / 10, at.y + dy * i / 10, 0);
            XSync(d_, False);
            settle(20);
        }
        settle(100);
        XTestFakeButtonEvent(d_, 1, False, 0);
        XSync(d_, False);
        settle(200);
    }
    SIZE ClientSize() const {
        RECT r{};
        GetClientRect(hwnd(), &r);
        return {r.right, r.bottom};
    }
    void Press(KeySym key, bool shift = false) {
        const KeyCode code = XKeysymToKeycode(d_, key);
        const KeyCode shift_code = XKeysymToKeycode(d_, XK_Shift_L);
        if (shift) XTestFakeKeyEvent(d_, shift_code, True, 0);
        XTestFakeKeyEvent(d_, code, True, 0);
        XTestFakeKeyEvent(d_, code, False, 0);
        if (shift) XTestFakeKeyEvent(d_, shift_code, False, 0);
        XSync(d_, False);
    }

    Display* d_ = nullptr;
    kavo_test::sandbox box_{"frame-keys"};
    std::unique_ptr<morvid_test::scripted_server> server_;
    std::unique_ptr<morvid::CMainFrameWnd> frame_;
};

TEST_F(FrameKeysOnX, SpaceAfterACancelledCloseGoesToThePlayerNotToTheCloseButton) {
    Open();
    // Each close dialog is cancelled with Esc as soon as it is up.
    int dialogs = 0;
    frame_->SetDialogHook([&](DuiLib::WindowImplBase& dialog) {
        ++dialogs;
        PostMessageW(dialog.GetHWND(), WM_KEYDOWN, VK_ESCAPE, 0);
    });

    DuiLib::CControlUI* close = frame_->Manager().FindControl(L"closebtn");
    ASSERT_NE(close, nullptr);
    ClickAt(Middle(close->GetPos()));
    ASSERT_TRUE(pump_until("the close dialog, cancelled", [&] { return dialogs == 1; }));
    ASSERT_TRUE(IsWindowVisible(hwnd()));
    // The window manager gives the keyboard back to the main window.
    ASSERT_TRUE(pump_until("the main window focused again", [&] { return Focused(); }));
    settle(200);

    for (const KeySym key : {XK_space, XK_Right, XK_space, XK_Down}) {
        const size_t before = player_log().keys.size();
        Press(key);
        EXPECT_TRUE(pump_until("the key at the player", [&] { return player_log().keys.size() > before; }));
    }
    settle(400);
    EXPECT_EQ(dialogs, 1) << "Space pressed the close button again";
    EXPECT_TRUE(IsWindowVisible(hwnd()));
    EXPECT_EQ(frame_->Manager().GetFocus(), nullptr) << "the click left the close button focused";
    const std::vector<WPARAM> want{VK_SPACE, VK_RIGHT, VK_SPACE, VK_DOWN};
    EXPECT_EQ(player_log().keys, want);
}

// Where the user clicked last before the key.
enum class clicked { row, header, scroll_bar };

struct list_key_case {
    clicked where;
    KeySym key;
    KeySym then;  // a second key after it, 0 none
    bool shift;
    int selected;                // the list's selection after the key (row 1 before it)
    int opened;                  // the row whose address the player was given, -1 none
    std::vector<WPARAM> player;  // the keys the player control was given
};

TEST_F(FrameKeysOnX, AFocusedListKeepsTheKeysOfAListAndThePlayerTheRest) {
    constexpr int kRows = 40;  // enough for a scroll bar
    Serve(kRows);
    Open();
    ASSERT_TRUE(pump_until("the list filled", [&] { return list() != nullptr && list()->GetCount() == kRows; }));
    settle(200);
    DuiLib::CListUI* l = list();
    ASSERT_TRUE(l->GetList()->IsVScrollBarShown());

    const list_key_case cases[] = {
        {clicked::row, XK_Down, 0, false, 2, -1, {}},
        {clicked::row, XK_Up, 0, false, 0, -1, {}},
        {clicked::row, XK_Home, 0, false, 0, -1, {}},
        {clicked::row, XK_End, 0, false, kRows - 1, -1, {}},
        {clicked::row, XK_Return, 0, false, 1, 1, {}},
        {clicked::row, XK_space, 0, false, 1, -1, {VK_SPACE}},
        {clicked::row, XK_Right, 0, false, 1, -1, {VK_RIGHT}},
        {clicked::row, XK_Left, 0, false, 1, -1, {VK_LEFT}},
        {clicked::row, XK_Next, 0, false, 1, -1, {VK_NEXT}},
        {clicked::row, XK_Return, 0, true, 1, -1, {VK_SHIFT, VK_RETURN}},  // compact mode is the player's
        {clicked::row, XK_Down, XK_Return, false, 2, 2, {}},               // the row moved to plays
        {clicked::header, XK_Down, 0, false, 2, -1, {}},
        {clicked::header, XK_Return, 0, false, 1, 1, {}},
        {clicked::header, XK_space, 0, false, 1, -1, {VK_SPACE}},
        {clicked::scroll_bar, XK_Up, 0, false, 0, -1, {}},
        {clicked::scroll_bar, XK_Return, 0, false, 1, 1, {}},
        {clicked::scroll_bar, XK_space, 0, false, 1, -1, {VK_SPACE}},
    };
    int n = 0;
    for (const list_key_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n << ": clicked " << static_cast<int>(c.where) << ", key "
                                        << XKeysymToString(c.key) << (c.then != 0 ? " then " : "")
                                        << (c.then != 0 ? XKeysymToString(c.then) : "")
                                        << (c.shift ? " with Shift" : ""));
        // Row 1 clicked, each time a little further right so that no two
        // clicks make a double click.
        l->GetList()->SetScrollPos(0);
        settle(50);
        const RECT row = l->GetItemAt(1)->GetPos();
        ClickAt({row.left + 10 + 10 * n, (row.top + row.bottom) / 2});
        ASSERT_TRUE(pump_until("row 1 selected", [&] { return l->GetCurSel() == 1; }));
        if (c.where == clicked::header) {
            ClickAt(Middle(frame_->Manager().FindControl(L"col_name")->GetPos()));
        } else if (c.where == clicked::scroll_bar) {
            // Below the thumb, away from the window's sizing border: the
            // list scrolls a page, the selection stays.
            const RECT bar = l->GetList()->GetScrollBarRect();
            ClickAt({bar.left + 2, bar.bottom - 3});
            ASSERT_TRUE(pump_until("the list scrolled", [&] { return l->GetList()->GetScrollPos() > 0; }));
        }
        settle(100);
        ASSERT_EQ(l->GetCurSel(), 1);
        player_log().keys.clear();
        player_log().opened.clear();

        Press(c.key, c.shift);
        if (c.then != 0) {
            EXPECT_TRUE(
                pump_until("the first key taken", [&] { return !player_log().keys.empty() || l->GetCurSel() != 1; }));
            Press(c.then, c.shift);
        }
        EXPECT_TRUE(pump_until("the key taken by the list or the player", [&] {
            const bool played = !player_log().opened.empty();
            return !player_log().keys.empty() || played || (l->GetCurSel() != 1 && (c.opened < 0 || played));
        }));
        settle(150);
        EXPECT_EQ(l->GetCurSel(), c.selected);
        const std::vector<std::wstring> opened =
            c.opened < 0 ? std::vector<std::wstring>{} : std::vector<std::wstring>{Address(c.opened)};
        EXPECT_EQ(player_log().opened, opened);
        EXPECT_EQ(player_log().keys, c.player);
        ++n;
    }
}

// The list's scroll bar lies along the window's right edge, inside the
// border that sizes the frameless window: presses there are the bar's,
// while the same edge beside the other controls still sizes the window.
TEST_F(FrameKeysOnX, TheScrollBarAtTheWindowsEdgeScrollsAndTheEdgeElsewhereSizes) {
    constexpr int kRows = 60;
    Serve(kRows);
    Open();
    ASSERT_TRUE(pump_until("the list filled", [&] { return list() != nullptr && list()->GetCount() == kRows; }));
    settle(200);
    DuiLib::CContainerUI* body = list()->GetList();
    ASSERT_TRUE(body->IsVScrollBarShown());
    const SIZE size = ClientSize();
    const RECT bar = body->GetScrollBarRect();
    ASSERT_EQ(bar.right, size.cx) << "the bar no longer lies at the window's edge";
    const auto same_size = [&] {
        const SIZE now = ClientSize();
        return testing::Message() << "the window is " << now.cx << "x" << now.cy << ", was " << size.cx << "x"
                                  << size.cy;
    };

    // A click below the thumb on the bar's last pixel pages down.
    ClickAt({bar.right - 1, bar.bottom - 3});
    EXPECT_TRUE(pump_until("a page down", [&] { return body->GetScrollPos() > 0; }));
    settle(300);
    EXPECT_TRUE(ClientSize().cx == size.cx && ClientSize().cy == size.cy) << same_size();

    // A drag of the thumb by its right pixels, down and outwards: the list
    // follows, the window keeps its size.
    body->SetScrollPos(0);
    settle(100);
    const RECT thumb = body->GetScrollThumbRect();
    DragFrom({thumb.right - 2, (thumb.top + thumb.bottom) / 2}, 40, 120);
    EXPECT_TRUE(pump_until("the thumb dragged", [&] { return body->GetScrollPos() > 0; }));
    settle(300);
    EXPECT_TRUE(ClientSize().cx == size.cx && ClientSize().cy == size.cy) << same_size();

    // The same edge beside the hint under the list sizes the window; the
    // list stays where it was.
    const int pos = body->GetScrollPos();
    const SIZE before = ClientSize();
    const RECT hint = frame_->Manager().FindControl(L"list_hint")->GetPos();
    DragFrom({before.cx - 2, (hint.top + hint.bottom) / 2}, 40, 0);
    EXPECT_TRUE(pump_until("the window sized from its right edge", [&] { return ClientSize().cx == before.cx + 40; }))
        << "the window is " << ClientSize().cx << " wide, was " << before.cx;
    EXPECT_EQ(ClientSize().cy, before.cy);
    EXPECT_EQ(body->GetScrollPos(), pos);
}

// One film listed under `rows` titles: every row names the same file of
// the cache folder, so deleting one asks about them all.
TEST_F(FrameKeysOnX, TheDeleteQuestionReadsWholeAndScrollsAtAnyNumberOfRows) {
    const std::string cache = box_ / "cache";
    fs::create_directories(cache);
    kavo_test::write_file(cache + "/film.mp4", "x");
    for (const int rows : {3, 25, 80}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        std::string payload = "l";
        for (int i = 0; i < rows; ++i)
            payload +=
                morvid_test::res_row("id" + std::to_string(i), "film.mp4", cache, "qvtp://x|" + std::to_string(i),
                                     "A film of some length, title number " + std::to_string(i));
        payload += "e";
        server_ = std::make_unique<morvid_test::scripted_server>(
            [payload](const PLAY_HEAD&) { return std::vector<std::string>{morvid_test::list_reply(payload)}; });
        Open();
        ASSERT_EQ(list()->GetCount(), rows);
        list()->SelectItem(0);
        const std::wstring question = frame_->Language().GetText(L"misc", L"1006");

        struct seen {
            int boxes = 0;
            RECT window{}, work{}, last{}, scroll{}, text{};
            int text_needs = 0, last_needs = 0, range = 0, wheeled = 0;
            bool last_shown = false;
            std::wstring text_shown, last_text;
        } s;
        kavo::ui::SetDialogHook([&](HWND h, DuiLib::CPaintManagerUI& pm) {
            ++s.boxes;
            GetWindowRect(h, &s.window);
            MONITORINFO mi{};
            mi.cbSize = sizeof mi;
            GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi);
            s.work = mi.rcWork;
            auto* text = static_cast<DuiLib::CLabelUI*>(pm.FindControl(L"mb_text"));
            auto* last = static_cast<DuiLib::CLabelUI*>(pm.FindControl(L"mb_last"));
            auto* scroll = static_cast<DuiLib::CContainerUI*>(pm.FindControl(L"mb_scroll"));
            if (text == nullptr) {
                ADD_FAILURE() << "the box has no text";
                PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0);
                return;
            }
            // The height each text needs, broken at the width it has.
            auto needs = [&](DuiLib::CLabelUI* l) {
                cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
                cairo_t* cr = cairo_create(surface);
                const RECT at = l->GetPos();
                RECT rc{0, 0, at.right - at.left, 0};
                DuiLib::CRenderEngine::DrawTextW(cr, &pm, rc, l->GetText(), 0, -1, DT_WORDBREAK | DT_CALCRECT);
                cairo_destroy(cr);
                cairo_surface_destroy(surface);
                return static_cast<int>(rc.bottom - rc.top);
            };
            s.text = text->GetPos();
            s.text_shown = text->GetText().str();
            s.text_needs = needs(text);
            s.last_shown = last != nullptr && last->IsVisible();
            if (s.last_shown) {
                s.last = last->GetPos();
                s.last_text = last->GetText().str();
                s.last_needs = needs(last);
            }
            s.scroll = scroll != nullptr ? scroll->GetPos() : RECT{};
            s.range = scroll != nullptr ? scroll->GetScrollRange() : 0;
            if (s.range > 0) {
                // The wheel, turned over the text by the user, scrolls it.
                // The turn is handed to the box as the window layer hands
                // it on from the X server: the suite's tests share one
                // screen, so a pointer moved there may be over another
                // test's window. Turned again now and then while waiting.
                auto next_turn = std::chrono::steady_clock::now();
                const auto turn = [&] {
                    if (std::chrono::steady_clock::now() < next_turn) return;
                    next_turn = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                    POINT at{(s.scroll.left + s.scroll.right) / 2, (s.scroll.top + s.scroll.bottom) / 2};
                    ClientToScreen(h, &at);
                    for (int i = 0; i < 3; ++i)
                        PostMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(0, -120), MAKELPARAM(at.x, at.y));
                };
                EXPECT_TRUE(pump_until("the text scrolled by the wheel", [&] {
                    if (scroll->GetScrollPos() > 0) return true;
                    turn();
                    return false;
                }));
                s.wheeled = scroll->GetScrollPos();
            }
            PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0);  // No: nothing is deleted
        });
        SendMessageW(hwnd(), kMenuCommand, reinterpret_cast<WPARAM>(L"list_del_file"), reinterpret_cast<LPARAM>(L""));
        kavo::ui::SetDialogHook(nullptr);
        ASSERT_EQ(s.boxes, 1);
        EXPECT_TRUE(fs::exists(cache + "/film.mp4"));
        // On the screen's work area, whole.
        EXPECT_GE(s.window.top, s.work.top);
        EXPECT_LE(s.window.bottom, s.work.bottom);
        // 80 names are more than the test's screen (768 high) has room for.
        EXPECT_EQ(s.last_shown, rows == 80);
        if (!s.last_shown) {
            // All of it fits: one text, tall enough for every line of it.
            EXPECT_EQ(s.range, 0);
            EXPECT_GE(s.text.bottom - s.text.top, s.text_needs);
            EXPECT_TRUE(s.text_shown.ends_with(question)) << wide_to_utf8(s.text_shown);
        } else {
            // The question stays in view below the names, which scroll.
            EXPECT_EQ(s.last_text, question);
            EXPECT_GE(s.last.bottom - s.last.top, s.last_needs);
            EXPECT_GE(s.last.top, s.scroll.bottom);
            EXPECT_GT(s.range, 0);
            EXPECT_GT(s.wheeled, 0);
            EXPECT_GE(s.text.bottom - s.text.top, s.text_needs);
        }
        DestroyWindow(hwnd());
        pump();
        frame_.reset();
    }
}

}  // namespace
