#include "ui_toolkit/menu_logic.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace {

HWND h(uintptr_t n) { return reinterpret_cast<HWND>(n); }

struct sent_message {
    HWND to;
    UINT msg;
    std::wstring name, text;
    bool operator==(const sent_message&) const = default;
};

// Windows as the menus see them; a menu's window forwards kMenuCommand as
// the menu window does. With `close_at_once` a close ends the menu on the
// spot (its object deleted), the hardest case for the callers.
struct fake_windows : menu_windowing {
    std::map<HWND, HWND> owner;
    std::set<HWND> alive;
    std::map<HWND, std::unique_ptr<menu_receiver>> menus;
    std::vector<HWND> closed;
    std::vector<sent_message> sent;
    bool close_at_once = false;

    HWND OwnerOf(HWND hwnd) override { return owner.count(hwnd) ? owner[hwnd] : nullptr; }
    bool IsWindow(HWND hwnd) override { return alive.count(hwnd) != 0; }
    LRESULT Send(HWND to, UINT msg, WPARAM w, LPARAM l) override {
        sent.push_back({to, msg, reinterpret_cast<const wchar_t*>(w), reinterpret_cast<const wchar_t*>(l)});
        auto it = menus.find(to);
        return it != menus.end() && msg == kMenuCommand ? it->second->ForwardCommand(w, l) : 1;
    }
    void Close(HWND hwnd) override {
        closed.push_back(hwnd);
        if (!close_at_once) return;
        alive.erase(hwnd);
        menus.erase(hwnd);  // deletes the menu, which leaves the observer
    }

    // A menu window `hwnd` owned by `by`, opened for `for_window`.
    menu_receiver& open(uintptr_t hwnd, uintptr_t by, uintptr_t for_window) {
        owner[h(hwnd)] = h(by);
        alive.insert(h(hwnd));
        auto m = std::make_unique<menu_receiver>(*this, h(for_window));
        m->SetMenuWindow(h(hwnd));
        m->Register();
        menu_receiver& ref = *m;
        menus[h(hwnd)] = std::move(m);
        return ref;
    }
};

// The application window 1 (owned by 0), a top menu 10, its submenu 20
// and that one's submenu 30.
struct menu_chain : ::testing::Test {
    fake_windows win;
    void SetUp() override {
        win.alive.insert(h(1));
        win.open(10, 1, 1);
        win.open(20, 10, 10);
        win.open(30, 20, 20);
    }
    void TearDown() override {
        win.menus.clear();
        EXPECT_TRUE(context_menu_observer().Receivers().empty());
    }
};

}  // namespace

TEST_F(menu_chain, ClosesAllOrOnlyTheMenusBelowAWindow) {
    menu_receiver::CloseBelow(h(10));
    EXPECT_EQ(win.closed, (std::vector<HWND>{h(30), h(20)}));  // newest first
    win.closed.clear();
    menu_receiver::CloseBelow(h(20));
    EXPECT_EQ(win.closed, (std::vector<HWND>{h(30)}));
    win.closed.clear();
    menu_receiver::CloseBelow(h(30));
    menu_receiver::CloseBelow(h(999));
    EXPECT_TRUE(win.closed.empty());
    menu_receiver::CloseBelow(h(1));  // everything opened from the application window
    EXPECT_EQ(win.closed, (std::vector<HWND>{h(30), h(20), h(10)}));
    win.closed.clear();
    menu_receiver::CloseAll(h(20));
    EXPECT_EQ(win.closed, (std::vector<HWND>{h(30), h(20), h(10)}));
    win.closed.clear();
    EXPECT_EQ(context_menu_observer().RBroadcast({7, h(1)}), 1);  // unknown type: ignored
    EXPECT_TRUE(win.closed.empty());
}

TEST_F(menu_chain, FocusMovingToAnotherMenuKeepsThemOpen) {
    menu_receiver& top = *win.menus[h(10)];
    top.OnKillFocus(h(20));
    EXPECT_TRUE(win.closed.empty());
    EXPECT_TRUE(menu_receiver::IsMenuWindow(h(30)));
    EXPECT_FALSE(menu_receiver::IsMenuWindow(h(1)));
    top.OnKillFocus(h(1));  // another window (or application) took the focus
    EXPECT_EQ(win.closed, (std::vector<HWND>{h(30), h(20), h(10)}));
}

TEST_F(menu_chain, LeafClickClosesAllMenusAndSendsTheCommand) {
    menu_receiver::ChooseLeaf(win, h(30), h(1), L"list_play", L"Play");
    EXPECT_EQ(win.closed, (std::vector<HWND>{h(30), h(20), h(10)}));
    // To the menu window, which passes it on to the window that opened it,
    // up the chain to the application window (the menus close only later,
    // on their own thread's turn).
    ASSERT_EQ(win.sent.size(), 4u);
    EXPECT_EQ(win.sent[0], (sent_message{h(30), kMenuCommand, L"list_play", L"Play"}));
    EXPECT_EQ(win.sent[1], (sent_message{h(20), kMenuCommand, L"list_play", L"Play"}));
    EXPECT_EQ(win.sent[3], (sent_message{h(1), kMenuCommand, L"list_play", L"Play"}));
}

TEST_F(menu_chain, MenusThatEndAtOnceDuringABroadcast) {
    win.close_at_once = true;
    // Each close deletes a menu while the broadcast is still going: the
    // others are still reached, and the command reaches the owner although
    // the menu window is gone.
    menu_receiver::ChooseLeaf(win, h(30), h(1), L"exit_play", L"Exit");
    EXPECT_EQ(win.closed, (std::vector<HWND>{h(30), h(20), h(10)}));
    EXPECT_TRUE(win.menus.empty());
    EXPECT_TRUE(context_menu_observer().Receivers().empty());
    ASSERT_EQ(win.sent.size(), 1u);
    EXPECT_EQ(win.sent[0], (sent_message{h(1), kMenuCommand, L"exit_play", L"Exit"}));
}

TEST(MenuObserver, ReceiversLeaveWhenDestroyed) {
    menu_observer observer;
    auto a = std::make_unique<ReceiverImpl<BOOL, ContextMenuParam>>();
    ReceiverImpl<BOOL, ContextMenuParam> b;
    observer.AddReceiver(a.get());
    observer.AddReceiver(a.get());  // once only
    observer.AddReceiver(&b);
    EXPECT_EQ(observer.Receivers().size(), 2u);
    EXPECT_EQ(observer.Broadcast({1, nullptr}), 0);  // the base receiver answers 0
    a.reset();
    EXPECT_EQ(observer.Receivers().size(), 1u);
    b.RemoveObserver();
    EXPECT_TRUE(observer.Receivers().empty());
    {
        menu_observer short_lived;
        short_lived.AddReceiver(&b);
    }
    b.RemoveObserver();  // the observer is gone: nothing to reach
}

TEST(MenuPlacement, TopLevelMenu) {
    const menu_rect work{0, 0, 1280, 680};
    EXPECT_EQ(place_menu(100, 200, 150, 300, false, work), (menu_rect{100, 200, 250, 500}));
    // Upward at the bottom of the screen: ends exactly at the click point.
    EXPECT_EQ(place_menu(100, 680, 150, 300, true, work), (menu_rect{100, 380, 250, 680}));
    // Near the right edge it moves left; near the bottom it opens upward.
    EXPECT_EQ(place_menu(1200, 100, 150, 300, false, work), (menu_rect{1130, 100, 1280, 400}));
    EXPECT_EQ(place_menu(100, 600, 150, 300, false, work), (menu_rect{100, 300, 250, 600}));
}

// The tray menu opens upward from the cursor on the tray icon; wherever
// the tray sits, the menu lies whole in the work area, beside the tray.
TEST(MenuPlacement, ATrayMenuStaysInTheWorkAreaAtEveryEdge) {
    struct row {
        const char* edge;
        menu_rect work;
        int32_t x, y;
        menu_rect expected;
    } rows[] = {
        {"top", {0, 28, 1280, 720}, 1200, 14, {1130, 28, 1280, 128}},
        {"top, a menu that fits below the cursor", {0, 28, 1280, 720}, 600, 40, {600, 40, 750, 140}},
        {"bottom", {0, 0, 1280, 692}, 1200, 706, {1130, 592, 1280, 692}},
        {"left", {40, 0, 1280, 720}, 20, 300, {40, 200, 190, 300}},
        {"right", {0, 0, 1240, 720}, 1260, 300, {1090, 200, 1240, 300}},
        {"a corner of a second monitor", {1280, 30, 2560, 1024}, 2550, 10, {2410, 30, 2560, 130}},
    };
    for (const row& r : rows) {
        const menu_rect rc = place_menu(r.x, r.y, 150, 100, true, r.work);
        EXPECT_EQ(rc, r.expected) << r.edge;
        EXPECT_TRUE(rc.left >= r.work.left && rc.top >= r.work.top && rc.right <= r.work.right &&
                    rc.bottom <= r.work.bottom)
            << r.edge;
    }
}

TEST(MenuPlacement, Submenus) {
    const menu_rect work{0, 0, 1280, 680};
    const menu_rect holder{100, 100, 250, 400};
    const menu_rect item{102, 150, 248, 175};
    struct row {
        const char* what;
        menu_rect holder, item;
        std::vector<menu_rect> open;
        menu_rect expected;
    };
    const row rows[] = {
        {"right of the holder at the item", holder, item, {holder}, {250, 150, 402, 250}},
        {"an earlier menu lies right: keep going left",
         {400, 100, 550, 400},
         {402, 150, 548, 175},
         {{600, 50, 750, 300}, {400, 100, 550, 400}},
         {248, 150, 400, 250}},
        {"an earlier menu lies below: go up", holder, item, {{100, 450, 250, 600}, holder}, {250, 0, 402, 100}},
        {"past the bottom: flips up from the item",
         {100, 500, 250, 660},
         {102, 620, 248, 645},
         {},
         {250, 520, 402, 620}},
        {"past the right edge: left of the holder",
         {1100, 100, 1250, 400},
         {1102, 150, 1248, 175},
         {},
         {948, 150, 1100, 250}},
        {"past the top: back to the item",
         {100, 20, 250, 200},
         {102, 30, 248, 55},
         {{100, 300, 250, 500}},
         {250, 30, 402, 130}},
        {"past the left edge: right of the holder",
         {0, 100, 150, 400},
         {2, 150, 148, 175},
         {{200, 0, 300, 50}},
         {150, 150, 302, 250}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(place_submenu(r.holder, r.item, 150, 100, r.open, work), r.expected) << r.what;
    }
}
