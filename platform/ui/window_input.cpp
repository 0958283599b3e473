// The window layer: mouse input into the queues, cursor and key state.
#include "platform/ui/window_private.h"

namespace kavo::ui {

using namespace detail;

// Called with g_mu held by the X thread and by PostMouseInput.
void mouse_input_locked(uint32_t id, UINT m, int x, int y, DWORD time) {
    // An unknown id, or a window without a queue, drops the input.
    wnd* w = find_id(id);
    if (w == nullptr || !w->q) return;
    // A captured mouse goes to the capturing window, in its client coordinates.
    uint32_t cap = w->q->capture;
    if (cap != 0 && cap != id) {
        wnd* c = find_id(cap);
        if (c != nullptr) {
            // With w's origin at (100,50) and the capturing window's at (20,10), the point (5,5)
            // in w becomes (85,45) in the capturing window.
            POINT a = origin_locked(w), b = origin_locked(c);
            x += a.x - b.x;
            y += a.y - b.y;
            w = c;
        }
    }
    // A disabled window (an owner under a modal dialog) takes no mouse input.
    for (const wnd* a = w; a != nullptr; a = a->parent != 0 ? find_id(a->parent) : nullptr) {
        // Walks from the target up through its parents; any disabled window on that chain drops
        // the input.
        if ((a->style & WS_DISABLED) != 0) return;
    }
    if (m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN) {
        // A double click needs CS_DBLCLKS, the same window and button as the recorded click, at
        // most 500 time units later and within 4 pixels on each axis. For example, a press at
        // (10,10) at 1000 followed by one at (13,12) at 1400 qualifies. After a double click the
        // record is cleared, so a third press starts a new pair.
        bool dbl = (w->cls_style & CS_DBLCLKS) != 0 && g_last_click->hwnd == w->id && g_last_click->msg == m &&
                   time - g_last_click->time <= 500 && std::abs(x - g_last_click->x) <= 4 &&
                   std::abs(y - g_last_click->y) <= 4;
        if (dbl) {
            m = m == WM_LBUTTONDOWN ? WM_LBUTTONDBLCLK : WM_RBUTTONDBLCLK;
            *g_last_click = {};
        } else {
            *g_last_click = {w->id, m, time, x, y};
        }
    }
    // Button and modifier flags come from g_keys, the table that GetAsyncKeyState reads.
    WPARAM keys = 0;
    if (g_keys[VK_LBUTTON]) keys |= MK_LBUTTON;
    if (g_keys[VK_RBUTTON]) keys |= MK_RBUTTON;
    if (g_keys[VK_SHIFT]) keys |= MK_SHIFT;
    if (g_keys[VK_CONTROL]) keys |= MK_CONTROL;
    // Consecutive moves collapse into the latest, as a busy thread would see them.
    if (m == WM_MOUSEMOVE && !w->q->posted.empty() && w->q->posted.back().message == WM_MOUSEMOVE &&
        w->q->posted.back().hwnd == IdToHandle(w->id)) {
        w->q->posted.back().lParam = MAKELPARAM(x, y);
        w->q->posted.back().wParam = keys;
        return;
    }
    post_locked(w, m, keys, MAKELPARAM(x, y));
}

void PostMouseInput(HWND hwnd, UINT msg, int x, int y, DWORD time) {
    std::lock_guard lk(g_mu);
    // Input injected here does not come through the X thread, so the button state is updated here
    // instead.
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP) g_keys[VK_LBUTTON] = msg == WM_LBUTTONDOWN;
    if (msg == WM_RBUTTONDOWN || msg == WM_RBUTTONUP) g_keys[VK_RBUTTON] = msg == WM_RBUTTONDOWN;
    mouse_input_locked(HandleToId(hwnd), msg, x, y, time);
}

void SetHeadlessCursorPos(int x, int y) {
    std::lock_guard lk(g_mu);
    *g_headless_cursor = {x, y};
}

void SetKeyDown(int vk, bool down) {
    if (vk < 0 || vk >= 256) return;
    g_keys[vk] = down;
    // Both tables are written: t_keys is what GetKeyState reads and g_keys is what
    // GetAsyncKeyState reads. Codes outside 0..255 are ignored.
    t_keys[vk] = down ? 1 : 0;
}

}  // namespace kavo::ui

using namespace kavo::ui;
using namespace kavo::ui::detail;

// --- input state -------------------------------------------------------------------------

BOOL GetCursorPos(POINT* pt) {
    if (pt == nullptr) return FALSE;
    std::lock_guard lk(g_mu);
    // With a display, the live pointer position is returned. Otherwise it is the last recorded
    // position, which the X thread's button and motion events also keep current.
    if (g_dpy != nullptr) {
        Window root, child;
        int rx, ry, wx, wy;
        unsigned mask;
        if (XQueryPointer(g_dpy, DefaultRootWindow(g_dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
            *pt = {rx, ry};
            return TRUE;
        }
    }
    *pt = *g_headless_cursor;
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    std::lock_guard lk(g_mu);
    *g_headless_cursor = {x, y};
    if (g_dpy != nullptr) {
        XWarpPointer(g_dpy, None, DefaultRootWindow(g_dpy), 0, 0, 0, 0, x, y);
        XFlush(g_dpy);
    }
    return TRUE;
}

// Shows the cursor while the count is at or above zero. X cursors change only when the count
// crosses that line: from 0, ShowCursor(FALSE) gives -1 and blanks the cursor, while a second call
// gives -2 and makes no X calls. Only top-level windows are touched, and x_create_locked blanks
// new ones while the count is negative.
int ShowCursor(BOOL show) {
    std::lock_guard lk(g_mu);
    bool was_shown = *g_cursor_count >= 0;
    *g_cursor_count += show ? 1 : -1;
    bool shown = *g_cursor_count >= 0;
    if (g_dpy != nullptr && was_shown != shown) {
        for (auto& [id, w] : g_windows) {
            if (w->parent != 0 || w->xwin == 0) continue;
            if (shown)
                XUndefineCursor(g_dpy, w->xwin);
            else
                XDefineCursor(g_dpy, w->xwin, g_blank_cursor);
        }
        XFlush(g_dpy);
    }
    return *g_cursor_count;
}

namespace {

template <typename Table>
int16_t key_state_of(const Table& keys, int vk) {
    // A code outside 0..255 reads as up.
    if (vk < 0 || vk > 255) return 0;
    bool down = keys[vk] != 0;
    // A generic modifier reads as down when either its left or its right key is down.
    if (vk == VK_SHIFT) down = down || keys[VK_LSHIFT] || keys[VK_RSHIFT];
    if (vk == VK_CONTROL) down = down || keys[VK_LCONTROL] || keys[VK_RCONTROL];
    if (vk == VK_MENU) down = down || keys[VK_LMENU] || keys[VK_RMENU];
    // Only the down bit (0x8000) is ever set; no toggle bit is reported.
    return down ? static_cast<int16_t>(0x8000) : 0;
}

}  // namespace

int16_t GetKeyState(int vk) { return key_state_of(t_keys, vk); }

int16_t GetAsyncKeyState(int vk) { return key_state_of(g_keys, vk); }
