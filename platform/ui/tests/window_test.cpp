// Window layer, headless: queues, sends across threads, timers on a manual
// clock, destruction order, geometry, input synthesis, monitors, posts from
// other processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "platform/ipc/named_object.h"
#include "platform/ipc/window_post.h"
#include "platform/time/clock.h"
#include "platform/ui/window.h"

namespace {

// One message as CALLBACK_proc saw it, with its parameters, appended in arrival order so tests can
// check both which messages came and their sequence.
struct logged {
    HWND hwnd;
    UINT msg;
    WPARAM w;
    LPARAM l;
};
// Each thread has its own pointer, and a thread started inside a test begins with null, so only
// the test thread's windows append to the fixture's log.
thread_local std::vector<logged>* t_log = nullptr;
// A plain global, not per thread: in the cross-thread send test the window owned by the other
// thread runs CALLBACK_proc there and still finds the WM_USER+6 handler set on the test thread.
std::map<UINT, std::function<LRESULT(HWND, WPARAM, LPARAM)>>* g_handlers = nullptr;

// Logs before it dispatches, so a message is recorded even when a handler answers it. A handler's
// return value replaces default processing entirely; for example, returning -1 from WM_CREATE
// makes CreateWindowExW fail.
LRESULT CALLBACK_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (t_log) t_log->push_back({h, m, w, l});
    if (g_handlers) {
        auto it = g_handlers->find(m);
        if (it != g_handlers->end()) return it->second(h, w, l);
    }
    return DefWindowProcW(h, m, w, l);
}

class WindowLayer : public ::testing::Test {
protected:
    // Selecting no display makes the whole suite headless. The second class reuses the same
    // WNDCLASSW, so it has the same procedure and differs only by CS_DBLCLKS.
    static void SetUpTestSuite() {
        kavo::ui::SelectDisplay(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = CALLBACK_proc;
        wc.lpszClassName = L"TestWnd";
        RegisterClassW(&wc);
        wc.style = CS_DBLCLKS;
        wc.lpszClassName = L"TestDblWnd";
        RegisterClassW(&wc);
    }
    void SetUp() override {
        // Points the shared hooks at this test's own members; TearDown clears them, so no later
        // message can reach a finished test's vector or map.
        t_log = &log;
        g_handlers = &handlers;
    }
    void TearDown() override {
        // Windows are destroyed before t_log is cleared, so their destruction messages still land
        // in this test's live log. Children go with their parents, which is why only parentless
        // windows are listed.
        for (HWND h : made) DestroyWindow(h);
        MSG m;
        // Drains without dispatching, so posts, timers and quit messages left by this test never
        // reach the next one.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
        t_log = nullptr;
        g_handlers = nullptr;
    }
    // r is left, top, right, bottom, converted to a size: the default {10, 20, 210, 120} gives a
    // 200x100 window at 10,20.
    HWND make(DWORD style = WS_POPUP, HWND parent = nullptr, RECT r = {10, 20, 210, 120},
              const wchar_t* cls = L"TestWnd") {
        HWND h = CreateWindowExW(0, cls, L"t", style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent,
                                 nullptr, nullptr, nullptr);
        if (parent == nullptr) made.push_back(h);
        return h;
    }
    // Keeps log order and drops every window and message not asked for, so a test can compare
    // exact sequences.
    std::vector<UINT> messages_of(HWND h, std::initializer_list<UINT> only) {
        std::vector<UINT> out;
        for (auto& e : log)
            if (e.hwnd == h && std::find(only.begin(), only.end(), e.msg) != only.end()) out.push_back(e.msg);
        return out;
    }
    std::vector<logged> log;
    std::map<UINT, std::function<LRESULT(HWND, WPARAM, LPARAM)>> handlers;
    std::vector<HWND> made;
};

TEST_F(WindowLayer, CreationSendsCreateAndSizeWithPackedParameters) {
    HWND h = make(WS_POPUP, nullptr, {10, 20, 310, 220});
    ASSERT_NE(h, nullptr);
    // The creation sequence must arrive in exactly this order, with nothing between these three
    // that would reorder them.
    EXPECT_EQ(messages_of(h, {WM_NCCREATE, WM_CREATE, WM_SIZE}), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE}));
    auto it = std::find_if(log.begin(), log.end(), [&](auto& e) { return e.msg == WM_SIZE; });
    // WM_SIZE packs the client width in the low word and the height in the high word: 310-10 gives
    // 300 and 220-20 gives 200.
    EXPECT_EQ(LOWORD(it->l), 300);
    EXPECT_EQ(HIWORD(it->l), 200);
    // A window whose WM_CREATE answers -1 does not come into being.
    handlers[WM_CREATE] = [](HWND, WPARAM, LPARAM) -> LRESULT { return -1; };
    // From here on, every make() in this test runs the -1 handler, so its window is never created.
    EXPECT_EQ(make(), nullptr);
    EXPECT_EQ(CreateWindowExW(0, L"NoSuchClass", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
}

TEST_F(WindowLayer, SentMessagesComeBeforePostedOnesAndQuitComesLast) {
    HWND h = make();
    // The quit is posted first, yet GetMessageW returns it only after every posted message, and
    // returns false for it.
    PostQuitMessage(7);
    PostMessageW(h, WM_USER + 1, 1, 0);
    PostMessageW(h, WM_USER + 2, 2, 0);
    // The send is served only inside a Peek or Get call on this thread, so setting the handler
    // after the thread starts is still in time.
    std::thread other([h] { SendMessageW(h, WM_USER + 9, 9, 0); });
    // Wait until the other thread's send is queued, then pump.
    std::vector<UINT> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    MSG m;
    bool sent_seen = false;
    handlers[WM_USER + 9] = [&](HWND, WPARAM, LPARAM) -> LRESULT {
        sent_seen = true;
        seen.push_back(WM_USER + 9);
        return 0;
    };
    // Bounded by the deadline so a lost send fails the test instead of hanging it.
    while (!sent_seen && std::chrono::steady_clock::now() < deadline) {
        // Peeking with a filter that matches nothing still runs incoming sends.
        PeekMessageW(&m, nullptr, WM_USER + 100, WM_USER + 100, PM_NOREMOVE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(sent_seen) << "the cross-thread send never arrived";
    // The sender returns once the handler has answered, so the join cannot block.
    other.join();
    while (GetMessageW(&m, nullptr, 0, 0)) seen.push_back(m.message);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 9, WM_USER + 1, WM_USER + 2}));
}

TEST_F(WindowLayer, SendAcrossThreadsWaitsForTheResultAndServesSendsBack) {
    HWND mine = make();
    handlers[WM_USER + 5] = [](HWND, WPARAM w, LPARAM) -> LRESULT { return static_cast<LRESULT>(w * 3); };
    std::atomic<HWND> theirs{nullptr};
    std::atomic<bool> stop{false};
    // Owns the second window and keeps its queue moving every 2 ms until told to stop; that
    // pumping is what serves sends aimed at its window.
    std::thread owner([&] {
        // Explicit here, so messages to this thread's window never touch the test thread's vector.
        t_log = nullptr;
        HWND h = CreateWindowExW(0, L"TestWnd", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        theirs = h;
        MSG m;
        while (!stop) {
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The window is destroyed on its own thread before that thread exits.
        DestroyWindow(h);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (theirs.load() == nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(theirs.load(), nullptr) << "the owner thread never made its window";
    // The other thread's handler for WM_USER+6 sends back to this thread's window
    // while this thread waits: the nested send is served, no deadlock.
    handlers[WM_USER + 6] = [&](HWND, WPARAM w, LPARAM) -> LRESULT {
        return SendMessageW(mine, WM_USER + 5, w, 0) + 1;
    };
    // Worked through: 4 goes to the owner thread, which sends 4 back to mine; mine answers 4*3=12
    // while this thread waits, and the owner adds 1 to give 13.
    EXPECT_EQ(SendMessageW(theirs, WM_USER + 6, 4, 0), 13);
    // The same thread: a direct call.
    EXPECT_EQ(SendMessageW(mine, WM_USER + 5, 2, 0), 6);
    stop = true;
    owner.join();
    // The window died with its thread: sends answer 0 at once.
    EXPECT_EQ(SendMessageW(theirs, WM_USER + 6, 4, 0), 0);
    EXPECT_FALSE(IsWindow(theirs));
}

TEST_F(WindowLayer, TimersFollowTheInjectedClockWithoutPilingUp) {
    // A manual clock starting at 1,000,000 ms; time moves only when Advance is called.
    kavo::manual_clock clock{std::chrono::milliseconds(1'000'000)};
    kavo::ui::SetClock(&clock);
    // Resets the layer to its own clock on every exit path, including a failed ASSERT.
    struct restore {
        ~restore() { kavo::ui::SetClock(nullptr); }
    } restore_clock;
    HWND h = make();
    ASSERT_EQ(SetTimer(h, 1000, 100, nullptr), 1000u);
    SetTimer(h, 15, 300, nullptr);
    // Timers without an id get distinct ones that KillTimer takes.
    UINT_PTR a = SetTimer(h, 0, 50, nullptr), b = SetTimer(h, 0, 50, nullptr);
    EXPECT_NE(a, b);
    EXPECT_TRUE(KillTimer(h, a));
    EXPECT_TRUE(KillTimer(h, b));
    MSG m;
    auto timers_now = [&] {
        std::vector<WPARAM> ids;
        while (PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) ids.push_back(m.wParam);
        return ids;
    };
    // At +99 ms nothing is due; one more ms reaches timer 1000's 100 ms period, while timer 15
    // needs 300.
    clock.Advance(std::chrono::milliseconds(99));
    EXPECT_TRUE(timers_now().empty());
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(timers_now(), (std::vector<WPARAM>{1000}));
    // Late by far: still one tick each, not a backlog.
    clock.Advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(timers_now(), (std::vector<WPARAM>{1000, 15}));
    EXPECT_TRUE(KillTimer(h, 1000));
    EXPECT_FALSE(KillTimer(h, 1000));
    // With 1000 killed, only 15 fires, 300 ms on from its last tick.
    clock.Advance(std::chrono::milliseconds(300));
    EXPECT_EQ(timers_now(), (std::vector<WPARAM>{15}));
    // A thread blocked in GetMessage wakes when the clock moves.
    std::thread mover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clock.Advance(std::chrono::milliseconds(300));
    });
    ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
    mover.join();
    // A destroyed window's timers go with it.
    DestroyWindow(h);
    clock.Advance(std::chrono::milliseconds(1000));
    EXPECT_TRUE(timers_now().empty());
}

TEST_F(WindowLayer, DestructionOrderTakesChildrenAndOwnedPopups) {
    HWND top = make();
    HWND child = make(WS_CHILD | WS_VISIBLE, top, {0, 0, 50, 50});
    HWND grandchild = make(WS_CHILD | WS_VISIBLE, child, {0, 0, 5, 5});
    // Created with the child as parent, but a popup takes the child's top-level window as its
    // owner instead.
    HWND popup = CreateWindowExW(0, L"TestWnd", L"", WS_POPUP, 0, 0, 5, 5, child, nullptr, nullptr, nullptr);
    EXPECT_EQ(GetWindow(popup, GW_OWNER), top);  // a popup is owned by the top-level window
    EXPECT_EQ(GetAncestor(grandchild, GA_ROOT), top);
    EXPECT_EQ(GetAncestor(popup, GA_ROOTOWNER), top);
    // Clears the log so only messages caused by the DestroyWindow call below are counted.
    log.clear();
    DestroyWindow(top);
    std::vector<std::pair<HWND, UINT>> order;
    for (auto& e : log)
        if (e.msg == WM_DESTROY || e.msg == WM_NCDESTROY) order.push_back({e.hwnd, e.msg});
    // Owned popups go first; WM_DESTROY then runs from parent down, and WM_NCDESTROY from the
    // deepest child up, with the top window last.
    std::vector<std::pair<HWND, UINT>> expected{
        {popup, WM_DESTROY},      {popup, WM_NCDESTROY},      {top, WM_DESTROY},     {child, WM_DESTROY},
        {grandchild, WM_DESTROY}, {grandchild, WM_NCDESTROY}, {child, WM_NCDESTROY}, {top, WM_NCDESTROY}};
    EXPECT_EQ(order, expected);
    for (HWND h : {top, child, grandchild, popup}) EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowLayer, GeometryOfNestedChildren) {
    HWND top = make(WS_POPUP, nullptr, {100, 50, 500, 350});
    HWND child = make(WS_CHILD | WS_VISIBLE, top, {10, 20, 110, 70});
    HWND inner = make(WS_CHILD | WS_VISIBLE, child, {5, 5, 15, 15});
    RECT r;
    // Offsets add up: 100+10+5 = 115 and 50+20+5 = 75.
    GetWindowRect(inner, &r);
    EXPECT_EQ(r.left, 115);
    EXPECT_EQ(r.top, 75);
    POINT p{120, 80};
    ScreenToClient(inner, &p);
    EXPECT_EQ(p.x, 5);
    EXPECT_EQ(p.y, 5);
    ClientToScreen(inner, &p);
    EXPECT_EQ(p.x, 120);
    log.clear();
    // Moving the top window to 0,0 moves its descendants too: the inner child goes to 0+10+5 = 15.
    SetWindowPos(top, HWND_TOPMOST, 0, 0, 640, 480, SWP_NOACTIVATE);
    EXPECT_NE(GetWindowLongPtrW(top, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_EQ(messages_of(top, {WM_MOVE, WM_SIZE}), (std::vector<UINT>{WM_MOVE, WM_SIZE}));
    GetWindowRect(inner, &r);
    EXPECT_EQ(r.left, 15);
    // The surface follows the window's new size.
    auto s = kavo::ui::GetWindowSurface(top);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    // A child taken out of its parent keeps its place on the screen.
    SetParent(child, nullptr);
    // The top window is now at 0,0, so the child's screen place 10,20 is kept as its own position.
    GetWindowRect(child, &r);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.top, 20);
    EXPECT_EQ(GetParent(child), nullptr);
    SetParent(child, top);
    EXPECT_TRUE(IsChild(top, inner));
    // Hidden parent hides its children.
    ShowWindow(top, SW_HIDE);
    EXPECT_FALSE(IsWindowVisible(inner));
    ShowWindow(top, SW_SHOWNOACTIVATE);
    EXPECT_TRUE(IsWindowVisible(inner));
    // The point 21,26 lies inside inner, which spans 15–25 horizontally and 25–35 vertically.
    EXPECT_EQ(WindowFromPoint({15 + 5 + 1, 20 + 5 + 1}), inner);
}

TEST_F(WindowLayer, DoubleClicksOnlyForClassesThatAskAndCaptureRedirects) {
    HWND plain = make();
    HWND dbl = make(WS_POPUP, nullptr, {10, 20, 210, 120}, L"TestDblWnd");
    MSG m;
    // WM_PAINT messages are dropped so only the synthesised mouse input is compared.
    auto pumped = [&] {
        std::vector<UINT> out;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            if (m.message != WM_PAINT) out.push_back(m.message);
        return out;
    };
    struct step {
        HWND h;
        DWORD t;
        int x;
    };
    // All of plain's input is posted before any of dbl's, so the expected list holds plain's five
    // messages first, then dbl's five.
    for (HWND h : {plain, dbl}) {
        kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, 5, 5, 1000);
        kavo::ui::PostMouseInput(h, WM_LBUTTONUP, 5, 5, 1050);
        kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, 6, 5, 1200);
        kavo::ui::PostMouseInput(h, WM_LBUTTONUP, 6, 5, 1250);
        // Too late for a third to pair up.
        kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, 6, 5, 2000);
    }
    auto got = pumped();
    // For dbl only, the second down 200 ms after the first becomes WM_LBUTTONDBLCLK, though it is
    // one pixel away; the down 800 ms after that stays a plain down.
    EXPECT_EQ(got, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN,
                                      WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP, WM_LBUTTONDOWN}));
    // Gives that last down its up and drains the queue, so the capture check below sees only its
    // own move.
    kavo::ui::PostMouseInput(dbl, WM_LBUTTONUP, 6, 5, 2100);
    pumped();
    // With capture, a move over another window reaches the capturing one in its coordinates.
    SetCapture(dbl);
    kavo::ui::PostMouseInput(plain, WM_MOUSEMOVE, 1, 2, 3000);
    // The move posted at plain is the first message to come out.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.hwnd, dbl);
    EXPECT_EQ(GET_X_LPARAM(m.lParam), 1);  // both windows sit at the same place
    ReleaseCapture();
    EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(WindowLayer, FocusAndActivationMessages) {
    HWND a = make();
    HWND b = make();
    HWND bchild = make(WS_CHILD | WS_VISIBLE, b, {0, 0, 5, 5});
    // Showing a popup here makes it both the active window and the focus.
    ShowWindow(a, SW_SHOW);
    EXPECT_EQ(GetActiveWindow(), a);
    EXPECT_EQ(GetFocus(), a);
    log.clear();
    SetFocus(bchild);
    // At least the kill-focus on a and the set-focus on bchild were logged.
    ASSERT_GE(log.size(), 2u);
    auto kill = std::find_if(log.begin(), log.end(), [](auto& e) { return e.msg == WM_KILLFOCUS; });
    ASSERT_NE(kill, log.end());
    EXPECT_EQ(kill->hwnd, a);
    EXPECT_EQ(reinterpret_cast<HWND>(kill->w), bchild);  // the window taking the focus
    EXPECT_EQ(GetFocus(), bchild);
    DestroyWindow(b);
    // Destroying the parent of the focused child leaves no window with the focus.
    EXPECT_EQ(GetFocus(), nullptr);
}

TEST_F(WindowLayer, MaximiseAndRestoreKeepTheNormalPlacement) {
    // One monitor of 1280x720 whose work area stops at 680.
    kavo::ui::SetHeadlessMonitors({{{0, 0, 1280, 720}, {0, 0, 1280, 680}}});
    HWND h = make(WS_POPUP, nullptr, {100, 50, 500, 350});
    SendMessageW(h, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    RECT r;
    GetWindowRect(h, &r);
    EXPECT_EQ(r.right - r.left, 1280);
    EXPECT_EQ(r.bottom - r.top, 680);  // the work area
    EXPECT_TRUE(IsZoomed(h));
    WINDOWPLACEMENT wp{sizeof wp, 0, 0, {}, {}, {}};
    // wp carries its own size as GetWindowPlacement's first field.
    ASSERT_TRUE(GetWindowPlacement(h, &wp));
    EXPECT_EQ(wp.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));
    // While maximised, the placement still holds the rect from before: 100,50 to 500,350.
    EXPECT_EQ(wp.rcNormalPosition.left, 100);
    EXPECT_EQ(wp.rcNormalPosition.bottom, 350);
    SendMessageW(h, WM_SYSCOMMAND, SC_RESTORE, 0);
    GetWindowRect(h, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.right, 500);
    EXPECT_FALSE(IsZoomed(h));
    // Puts back a single full-size work area for the tests after this one.
    kavo::ui::SetHeadlessMonitors({{{0, 0, 1280, 720}, {0, 0, 1280, 720}}});
}

// Whatever place a caller asks for (a page's element size reaches here), the
// window stays within 16-bit coordinates and sizes, nothing overflows, and its
// surface is no larger than a screen can show: the memory is bounded.
TEST_F(WindowLayer, HostileSizesAreBoundedAndCostABoundedSurface) {
    // Rows: sizes above the limit clamp to 32767, negative sizes become 0, and extreme positions
    // still leave a bounded place with the size unchanged.
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min() + 1;  // CW_USEDEFAULT is the least
    const struct {
        int x, y, w, h;
        int want_w, want_h;
    } rows[] = {
        {0, 0, 100000, 100000, 32767, 32767}, {0, 0, kMax, kMax, 32767, 32767}, {kMax, kMax, kMax, kMax, 32767, 32767},
        {kMin, kMin, 640, 480, 640, 480},     {10, 10, -640, -1, 0, 0},         {-40, -30, 320, 200, 320, 200},
    };
    HWND moved = make(WS_POPUP, nullptr, {0, 0, 100, 100});
    HWND parent = make(WS_POPUP, nullptr, {0, 0, 100, 100});
    // A child is moved as well, so taking it out of its parent is checked with the same bounds.
    HWND child = make(WS_CHILD, parent, {0, 0, 10, 10});
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
        // Created with the place, moved there, and a child taken out of its
        // parent from there: each keeps the same bounds.
        HWND made_now =
            CreateWindowExW(0, L"TestWnd", L"t", WS_POPUP, r.x, r.y, r.w, r.h, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(made_now, nullptr);
        ASSERT_TRUE(SetWindowPos(moved, nullptr, r.x, r.y, r.w, r.h, SWP_NOZORDER | SWP_NOACTIVATE));
        ASSERT_TRUE(SetWindowPos(child, nullptr, r.x, r.y, r.w, r.h, SWP_NOZORDER | SWP_NOACTIVATE));
        // Taking the child out keeps its screen place, and that place must still fall within the
        // bounds.
        SetParent(child, nullptr);
        for (HWND h : {made_now, moved, child}) {
            RECT rc{};
            ASSERT_TRUE(GetWindowRect(h, &rc));
            EXPECT_GE(rc.left, -32767);
            EXPECT_LE(rc.left, 32767);
            EXPECT_GE(rc.top, -32767);
            EXPECT_LE(rc.top, 32767);
            EXPECT_EQ(rc.right - rc.left, r.want_w);
            EXPECT_EQ(rc.bottom - rc.top, r.want_h);
            const auto s = kavo::ui::GetWindowSurface(h);
            // The surface is capped at 4096 on each side even when the window is 32767 wide.
            EXPECT_EQ(s.width, std::min(r.want_w, 4096));
            EXPECT_EQ(s.height, std::min(r.want_h, 4096));
        }
        // Puts the child back so the next row again moves a child inside its parent.
        SetParent(child, parent);
        DestroyWindow(made_now);
    }
}

// A window is white until it draws, at every size, whether or not its
// surface was made yet; what it drew, or the colour it was filled with,
// stays until its size changes.
TEST_F(WindowLayer, SurfacesAreWhiteUntilDrawnOrFilledAndAgainAfterAResize) {
    HWND h = make(WS_POPUP, nullptr, {0, 0, 30, 20});
    // Also checks the reported size and that the copy holds exactly width times height pixels.
    const auto all_white = [&](int want_w, int want_h) {
        int w = 0, ht = 0;
        const std::vector<uint32_t> px = kavo::ui::CopyWindowPixels(h, &w, &ht);
        EXPECT_EQ(w, want_w);
        EXPECT_EQ(ht, want_h);
        EXPECT_EQ(px.size(), static_cast<size_t>(want_w) * want_h);
        for (uint32_t p : px)
            if (p != 0xFFFFFFFFu) return false;
        return true;
    };
    // Copied before any surface was asked for, yet the pixels are already white.
    EXPECT_TRUE(all_white(30, 20));
    const kavo::ui::surface s = kavo::ui::GetWindowSurface(h);
    ASSERT_NE(s.pixels, nullptr);
    EXPECT_EQ(s.pixels[0], 0xFFFFFFFFu);
    // Writes through the surface's pixels, which CopyWindowPixels reads back.
    s.pixels[5] = 0xFF102030u;
    int w = 0, ht = 0;
    EXPECT_EQ(kavo::ui::CopyWindowPixels(h, &w, &ht)[5], 0xFF102030u);
    // The same size keeps the drawing; another gives a white surface.
    SetWindowPos(h, nullptr, 0, 0, 30, 20, SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(kavo::ui::CopyWindowPixels(h, &w, &ht)[5], 0xFF102030u);
    SetWindowPos(h, nullptr, 0, 0, 40, 10, SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(all_white(40, 10));
    // The new 40x10 surface starts white as well, not only the copy of it.
    EXPECT_EQ(kavo::ui::GetWindowSurface(h).pixels[5], 0xFFFFFFFFu);
    // A fill is every pixel, read back or drawn on; a resize is white again.
    kavo::ui::FillWindow(h, 0xFF000000u);
    std::vector<uint32_t> px = kavo::ui::CopyWindowPixels(h, &w, &ht);
    EXPECT_EQ(px, std::vector<uint32_t>(40 * 10, 0xFF000000u));
    // Pixel 399 is the last of 40*10, so the fill reaches every pixel.
    EXPECT_EQ(kavo::ui::GetWindowSurface(h).pixels[399], 0xFF000000u);
    SetWindowPos(h, nullptr, 0, 0, 30, 20, SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(all_white(30, 20));
}

TEST_F(WindowLayer, HeadlessMonitorsNearestAndPrimary) {
    // Two monitors: the primary is 1280x720 with work area ending at 680; the second runs from x
    // 1280 to 3200.
    kavo::ui::SetHeadlessMonitors(
        {{{0, 0, 1280, 720}, {0, 0, 1280, 680}}, {{1280, 0, 3200, 1080}, {1280, 0, 3200, 1080}}});
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint({1500, 10}, MONITOR_DEFAULTTONULL), &mi));
    EXPECT_EQ(mi.rcMonitor.left, 1280);
    // dwFlags is 0 because the second monitor is not the primary.
    EXPECT_EQ(mi.dwFlags, 0u);
    EXPECT_EQ(MonitorFromPoint({-50, -50}, MONITOR_DEFAULTTONULL), nullptr);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint({-50, -50}, MONITOR_DEFAULTTOPRIMARY), &mi));
    EXPECT_EQ(mi.rcWork.bottom, 680);
    EXPECT_EQ(mi.dwFlags, static_cast<DWORD>(MONITORINFOF_PRIMARY));
    // 5000,500 is off every monitor, and the nearest one is the second.
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint({5000, 500}, MONITOR_DEFAULTTONEAREST), &mi));
    EXPECT_EQ(mi.rcMonitor.right, 3200);
    // The window spans 1200–1500: 80 px on the first monitor and 220 on the second, so the second
    // wins.
    HWND h = make(WS_POPUP, nullptr, {1200, 0, 1500, 100});  // more of it on the second
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi));
    EXPECT_EQ(mi.rcMonitor.left, 1280);
    kavo::ui::SetHeadlessMonitors({{{0, 0, 1280, 720}, {0, 0, 1280, 720}}});
}

// Counts calls of count_timer, so a test can tell whether dispatch ran the callback.
int g_timer_calls = 0;
void count_timer(HWND, UINT, UINT_PTR, DWORD) { ++g_timer_calls; }

TEST_F(WindowLayer, PostsFromOtherProcessesArriveOnlyForTheMessagesTaken) {
    HWND h = make();
    // Only message 2028 is taken from other processes for this window.
    ASSERT_TRUE(kavo::ui::AcceptProcessPosts(h, {2028}));
    // A message not taken (a timer whose callback address the sender
    // chose, a message that carries a pointer) goes first; the one taken
    // after it. Only the second arrives.
    ASSERT_TRUE(
        kavo::platform::post_window_message(HandleToId(h), WM_TIMER, 7, reinterpret_cast<intptr_t>(&count_timer)));
    // 2024 is not among the messages taken, so it must not arrive either.
    ASSERT_TRUE(kavo::platform::post_window_message(HandleToId(h), 2024, 0x1234, 0));
    ASSERT_TRUE(kavo::platform::post_window_message(HandleToId(h), 2028, 10, 0));
    std::vector<MSG> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        MSG m{};
        // Filtered to h, so messages for other windows do not end the loop.
        if (PeekMessageW(&m, h, 0, 0, PM_REMOVE)) {
            got.push_back(m);
            if (m.message == 2028) break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_FALSE(got.empty()) << "message 2028 from the socket never arrived";
    // The loop stops at 2028, so more than one entry means something not taken arrived before it.
    EXPECT_EQ(got.size(), 1u) << "a message not taken arrived: " << got.front().message;
    EXPECT_EQ(got.back().message, 2028u);
    EXPECT_EQ(got.back().wParam, 10u);
    DestroyWindow(h);
    // Once the window is gone, posting to its id fails.
    EXPECT_FALSE(kavo::platform::post_window_message(HandleToId(h), 2028, 10, 0));
}

TEST_F(WindowLayer, DispatchCallsOnlyTheCallbacksOfTimersSet) {
    HWND h = make();
    g_timer_calls = 0;
    // Posted by hand, with no such timer set: nothing is called.
    MSG forged{h, WM_TIMER, 7, reinterpret_cast<LPARAM>(&count_timer), 0, {}};
    DispatchMessageW(&forged);
    EXPECT_EQ(g_timer_calls, 0);
    // The timer is set on h with id 7 and count_timer; only that pairing may run the callback.
    ASSERT_NE(SetTimer(h, 7, 1, count_timer), 0u);
    forged.wParam = 8;  // another id than the one set
    DispatchMessageW(&forged);
    EXPECT_EQ(g_timer_calls, 0);
    forged.wParam = 7;
    DispatchMessageW(&forged);
    EXPECT_EQ(g_timer_calls, 1) << "the callback of a timer set is called";
    KillTimer(h, 7);
    DispatchMessageW(&forged);
    EXPECT_EQ(g_timer_calls, 1) << "not after the timer is killed";
    DestroyWindow(h);
}

// Another process's window, as this process sees it: its post socket only.
class ForeignWindow {
public:
    // Binds the datagram socket whose name comes from the id; while bound, the layer takes that id
    // as a live window of another process.
    explicit ForeignWindow(uint32_t id)
        : id_(id), socket_(kavo::platform::object_socket::Bind(kavo::platform::window_post_name(id), SOCK_DGRAM)) {}
    // Releasing the socket is what makes the window stop existing for the layer.
    void close() { socket_.reset(); }
    bool bound() const { return socket_ != nullptr; }
    HWND handle() const { return IdToHandle(id_); }
    // The next post it receives, within 20 seconds.
    std::optional<kavo::platform::window_post> next() {
        // After close there is nothing left to read.
        if (!socket_) return std::nullopt;
        pollfd p{socket_->fd(), POLLIN, 0};
        // Waits up to 20000 ms; a timeout or poll error gives no post.
        if (::poll(&p, 1, 20000) <= 0) return std::nullopt;
        // On a datagram socket recv returns one whole message, cut at 64 bytes if it is longer.
        uint8_t buf[64];
        ssize_t n = ::recv(socket_->fd(), buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        return kavo::platform::decode_window_post({buf, static_cast<size_t>(n)});
    }

private:
    uint32_t id_;
    std::unique_ptr<kavo::platform::object_socket> socket_;
};

TEST_F(WindowLayer, AnotherProcesssWindowIsAWindowThatTakesPostsShowAndForeground) {
    ForeignWindow other(0x3FEDCB01u);
    ASSERT_TRUE(other.bound());
    HWND f = other.handle();
    EXPECT_TRUE(IsWindow(f));
    DWORD pid = 1;
    // pid starts at 1 so the check below sees it overwritten with 0; the thread id returned is 0
    // as well.
    EXPECT_EQ(GetWindowThreadProcessId(f, &pid), 0u);
    EXPECT_EQ(pid, 0u);
    // Attaching to thread 0 here reports success.
    EXPECT_TRUE(AttachThreadInput(GetCurrentThreadId(), 0, TRUE));

    ASSERT_TRUE(PostMessageW(f, 2028, 10, 0));
    auto post = other.next();
    ASSERT_TRUE(post.has_value()) << "the post never reached the other window";
    EXPECT_EQ(post->message, 2028u);
    EXPECT_EQ(post->wparam, 10u);
    // Show and foreground requests travel the same way; played on one of
    // our own windows that takes posts, they show it and raise it.
    ShowWindow(f, SW_SHOWNORMAL);
    auto show = other.next();
    ASSERT_TRUE(show.has_value()) << "ShowWindow sent nothing";
    EXPECT_TRUE(SetForegroundWindow(f));
    auto fore = other.next();
    ASSERT_TRUE(fore.has_value()) << "SetForegroundWindow sent nothing";

    // mine is hidden and first holds the foreground, so showing and raising mine below can only
    // come from the replayed posts.
    HWND mine = make();
    HWND first = make();
    ShowWindow(first, SW_SHOWNORMAL);
    SetForegroundWindow(first);
    ASSERT_FALSE(IsWindowVisible(mine));
    // An empty list is passed, yet the show and foreground requests still act on mine.
    ASSERT_TRUE(kavo::ui::AcceptProcessPosts(mine, {}));
    // Replays each captured request exactly as received, as if it came from another process.
    for (auto& p : {*show, *fore})
        ASSERT_TRUE(kavo::platform::post_window_message(HandleToId(mine), p.message, p.wparam, p.lparam));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Pumps until both effects show or the 20-second deadline passes.
    while (!(IsWindowVisible(mine) && GetForegroundWindow() == mine) && std::chrono::steady_clock::now() < deadline) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(IsWindowVisible(mine)) << "the show request did not show the window";
    EXPECT_EQ(GetForegroundWindow(), mine) << "the foreground request did not raise the window";

    // Gone: no longer a window, posts fail.
    other.close();
    EXPECT_FALSE(IsWindow(f));
    EXPECT_FALSE(PostMessageW(f, 2028, 10, 0));
}

TEST_F(WindowLayer, KeyStateAndPaintRegion) {
    kavo::ui::SetKeyDown(VK_CONTROL, true);
    // A key reported down gives a negative GetKeyState, as the high bit is set.
    EXPECT_LT(GetKeyState(VK_CONTROL), 0);
    EXPECT_GE(GetKeyState(VK_SHIFT), 0);
    kavo::ui::SetKeyDown(VK_CONTROL, false);
    EXPECT_GE(GetKeyState(VK_CONTROL), 0);

    HWND h = make(WS_POPUP, nullptr, {0, 0, 100, 100});
    ShowWindow(h, SW_SHOWNA);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);  // first paint done
    RECT a{10, 10, 20, 20}, b{50, 60, 70, 80};
    InvalidateRect(h, &a, FALSE);
    InvalidateRect(h, &b, FALSE);
    RECT u;
    // The update rect is the box bounding both: 10,10 to 70,80.
    ASSERT_TRUE(GetUpdateRect(h, &u, FALSE));
    EXPECT_EQ(u.left, 10);
    EXPECT_EQ(u.bottom, 80);
    // The two invalidations share a single WM_PAINT.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_PAINT));
    DispatchMessageW(&m);
    // Dispatching the paint clears the region, so no second WM_PAINT is queued.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
}

}  // namespace
