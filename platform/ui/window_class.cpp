// The window layer: window classes and the window table (create, destroy,
// place, parent, text, long values).
#include "platform/ui/window_private.h"

namespace kavo::ui::detail {

bool ieq(const std::wstring& a, const wchar_t* b) {
    if (b == nullptr) return false;
    size_t n = wcslen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// Screen offset of a window's client area.
POINT origin_locked(const wnd* w) {
    POINT p{w->rc.left, w->rc.top};
    const wnd* cur = w;
    while (cur->parent != 0) {
        cur = find_id(cur->parent);
        if (cur == nullptr) break;
        p.x += cur->rc.left;
        p.y += cur->rc.top;
    }
    if (cur != nullptr && cur->xparent != 0 && g_dpy != nullptr) {
        int rx = 0, ry = 0;
        Window child = 0;
        if (XTranslateCoordinates(g_dpy, cur->xparent, DefaultRootWindow(g_dpy), 0, 0, &rx, &ry, &child)) {
            p.x += rx;
            p.y += ry;
        }
    }
    return p;
}

bool visible_locked(const wnd* w) {
    while (w != nullptr) {
        if ((w->style & WS_VISIBLE) == 0) return false;
        if (w->parent == 0) return true;
        w = find_id(w->parent);
    }
    return false;
}

RECT bounded_rect(int64_t x, int64_t y, int64_t w, int64_t h) {
    const auto at = [](int64_t v) { return static_cast<int32_t>(std::clamp(v, -kMaxCoord, kMaxCoord)); };
    const auto side = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, kMaxSide)); };
    const int32_t left = at(x), top = at(y);
    return {left, top, left + side(w), top + side(h)};
}

// A surface is never larger than the screen it can show on: what lies
// beyond cannot be seen, and its memory would be the caller's to choose.
void resize_surface_locked(wnd* w) {
    int max_w = kMaxHeadlessSurface, max_h = kMaxHeadlessSurface;
    if (g_dpy != nullptr) {
        max_w = std::max(1, DisplayWidth(g_dpy, DefaultScreen(g_dpy)));
        max_h = std::max(1, DisplayHeight(g_dpy, DefaultScreen(g_dpy)));
    }
    int nw = std::clamp(w->rc.right - w->rc.left, 0, max_w);
    int nh = std::clamp(w->rc.bottom - w->rc.top, 0, max_h);
    if (nw == w->pw && nh == w->ph) return;
    std::vector<uint32_t>().swap(w->pixels);
    w->blank = kBlankSurfacePixel;
    w->pw = nw;
    w->ph = nh;
}

// Made at the first draw, not at each size: a window that never draws
// (one a picture is put on from elsewhere, one its children cover) would
// otherwise keep a screen-sized block of white.
void ensure_surface_locked(wnd* w) {
    if (w->pixels.empty() && w->pw > 0 && w->ph > 0)
        w->pixels.assign(static_cast<size_t>(w->pw) * static_cast<size_t>(w->ph), w->blank);
}

void invalidate_locked(wnd* w, const RECT* rc) {
    RECT r = rc ? *rc : RECT{0, 0, w->pw, w->ph};
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, w->pw);
    r.bottom = std::min(r.bottom, w->ph);
    if (r.right <= r.left || r.bottom <= r.top) return;
    if (!w->has_update) {
        w->update = r;
        w->has_update = true;
    } else {
        w->update.left = std::min(w->update.left, r.left);
        w->update.top = std::min(w->update.top, r.top);
        w->update.right = std::max(w->update.right, r.right);
        w->update.bottom = std::max(w->update.bottom, r.bottom);
    }
    if (w->q) w->q->cv.notify_all();
}

uint32_t next_headless_id_locked() {
    const uint32_t base = 0x40000000u | ((static_cast<uint32_t>(::getpid()) & 0xFFFFu) << 14);
    for (int tries = 0; tries < 0x4000; ++tries) {
        uint32_t id = base | ((*g_next_id)++ & 0x3FFFu);
        if (find_id(id) != nullptr) continue;
        if (kavo::platform::named_object_exists(kavo::platform::window_post_name(id))) continue;
        return id;
    }
    return 0;  // 16384 headless windows at once: no more
}

}  // namespace kavo::ui::detail

using namespace kavo::ui;
using namespace kavo::ui::detail;

// --- classes and windows ------------------------------------------------------------------

WORD RegisterClassW(const WNDCLASSW* wc) {
    // Returns 0 for a missing class name, a missing procedure or a name already in the table.
    // Names match without regard to case, so "Main" and "MAIN" count as one class.
    if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr) return 0;
    std::lock_guard lk(g_mu);
    // The table is searched before anything is added, so a refused call leaves the table as it
    // was.
    for (auto& c : g_classes)
        if (ieq(c.name, wc->lpszClassName)) return 0;  // already registered
    // Each entry owns its name as a std::wstring, and the stored WNDCLASSW is pointed at that copy
    // rather than at the caller's string, which may not outlive this call.
    g_classes->push_back({*wc, wc->lpszClassName});
    g_classes->back().wc.lpszClassName = g_classes->back().name.c_str();
    // Pointers into the vector move on growth; re-point every name.
    for (auto& c : g_classes) c.wc.lpszClassName = c.name.c_str();
    // The result is the table's size after the push: 1 for the first class, 2 for the second. It
    // is never 0 on success, so 0 stays free to mean failure.
    return static_cast<WORD>(g_classes->size());
}

// The copy's lpszClassName points at the table's own string. A later register or unregister can
// move that string.
BOOL GetClassInfoW(HINSTANCE, const wchar_t* name, WNDCLASSW* out) {
    std::lock_guard lk(g_mu);
    for (auto& c : g_classes) {
        if (ieq(c.name, name)) {
            // A null out only asks whether the class exists; TRUE still comes back.
            if (out) *out = c.wc;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL UnregisterClassW(const wchar_t* name, HINSTANCE) {
    std::lock_guard lk(g_mu);
    for (auto it = g_classes->begin(); it != g_classes->end(); ++it) {
        if (ieq(it->name, name)) {
            // Windows already made from this class keep their own copies of its name, class style
            // and procedure, so erasing the entry leaves them working.
            g_classes->erase(it);
            // Erasing shifts the later entries down, which can move their strings, so every stored
            // name pointer is set again.
            for (auto& c : g_classes) c.wc.lpszClassName = c.name.c_str();
            return TRUE;
        }
    }
    return FALSE;
}

HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y, int w,
                     int h, HWND parent, HMENU, HINSTANCE inst, void* param) {
    // Following the Win32 convention, this value in x sets both x and y to 0, and in w sets both w
    // and h to 0. The y and h arguments are then ignored.
    const int kDefault = static_cast<int>(0x80000000u);
    if (x == kDefault) x = y = 0;
    if (w == kDefault) w = h = 0;
    // Coordinates and sizes are clamped once here, so the stored rect, the CREATESTRUCTW and
    // WM_MOVE all see the same numbers.
    const RECT place = bounded_rect(x, y, w, h);
    x = place.left;
    y = place.top;
    w = place.right - place.left;
    h = place.bottom - place.top;
    uint32_t id = 0;
    {
        // The lock covers only the table work. It is released before any window procedure runs,
        // since the calls made after this block take g_mu again.
        std::lock_guard lk(g_mu);
        ensure_display_locked();
        const wclass* cls = nullptr;
        // Register refuses duplicates, so at most one entry matches.
        for (auto& c : g_classes)
            if (ieq(c.name, className)) cls = &c;
        if (cls == nullptr) return nullptr;
        auto win = std::make_unique<wnd>();
        win->cls = cls->name;
        win->cls_style = cls->wc.style;
        win->proc = cls->wc.lpfnWndProc;
        // WS_VISIBLE is held back until WM_CREATE has succeeded; the ShowWindow call at the end
        // applies it.
        win->style = style & ~WS_VISIBLE;
        win->exstyle = exStyle;
        win->rc = {x, y, x + w, y + h};
        win->text = title ? title : L"";
        win->q = my_queue_locked();
        // A parent handle that is not in our table is only accepted as an X window that exists on
        // the open display.
        if (parent != nullptr && find_locked(parent) == nullptr) {
            // Another program's X window as the parent (a host that embeds us): only a child fits in it.
            XWindowAttributes a;
            if (g_dpy == nullptr || (style & WS_CHILD) == 0 || XGetWindowAttributes(g_dpy, HandleToId(parent), &a) == 0)
                return nullptr;
            win->xparent = HandleToId(parent);
        } else if (parent != nullptr) {
            wnd* p = find_locked(parent);
            if ((style & WS_CHILD) != 0) {
                win->parent = p->id;
            } else {
                while (p->parent != 0) p = find_id(p->parent);  // a popup is owned by the top-level window
                win->owner = p->id;
            }
        } else if ((style & WS_CHILD) != 0) {
            return nullptr;
        }
        win->xwin = x_create_locked(win.get());
        x_frame_hints_locked(win.get());
        // A window with an X window uses that window's id as its handle. A headless window takes a
        // generated id, and 0 means none was free.
        id = win->xwin != 0 ? static_cast<uint32_t>(win->xwin) : next_headless_id_locked();
        if (id == 0) return nullptr;
        win->id = id;
        // This only sets the surface size. The pixels themselves are allocated at the first draw.
        resize_surface_locked(win.get());
        if (win->parent != 0) {
            auto& c = find_id(win->parent)->children;
            // New children go to the front of the parent's list. WindowFromPoint and
            // GetWindow(GW_CHILD) treat the front as topmost.
            c.insert(c.begin(), id);
        }
        (*g_windows)[id] = std::move(win);
    }
    HWND hwnd = IdToHandle(id);
    // The fields follow CREATESTRUCTW's order: params, instance, menu (always null here), parent,
    // cy, cx, y, x, style, name, class and ex-style. The sizes are the clamped ones.
    CREATESTRUCTW cs{param, inst, nullptr, parent, h, w, y, x, static_cast<long>(style), title, className, exStyle};
    // A 0 from WM_NCCREATE or a -1 from WM_CREATE undoes the creation, and the caller gets null.
    if (call_proc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0 ||
        call_proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    // The procedure may have destroyed the window itself while handling creation.
    if (!IsWindow(hwnd)) return nullptr;
    if (title != nullptr && *title != 0) SetWindowTextW(hwnd, title);  // the display's title too
    {
        // The smallest size the window takes, for the window manager's sizing.
        MINMAXINFO mmi{};
        // The structure starts zeroed, so a procedure that ignores the message leaves the minimum
        // size at 0. In that case no hints are sent.
        call_proc(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        std::lock_guard lk(g_mu);
        wnd* me = find_locked(hwnd);
        // Size hints go only to X windows a window manager frames (wm_managed). Both minimum sides
        // must be positive.
        if (me != nullptr && me->wm_managed && g_dpy != nullptr && me->xwin != 0 && mmi.ptMinTrackSize.x > 0 &&
            mmi.ptMinTrackSize.y > 0) {
            XSizeHints hints{};
            hints.flags = PMinSize;
            hints.min_width = mmi.ptMinTrackSize.x;
            hints.min_height = mmi.ptMinTrackSize.y;
            XSetWMNormalHints(g_dpy, me->xwin, &hints);
            XFlush(g_dpy);
        }
    }
    RECT rc{};
    // WM_SIZE reports the client size just as GetClientRect sees it.
    GetClientRect(hwnd, &rc);
    call_proc(hwnd, WM_SIZE, 0, MAKELPARAM(rc.right, rc.bottom));
    call_proc(hwnd, WM_MOVE, 0, MAKELPARAM(x, y));
    if ((style & WS_VISIBLE) != 0) ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

namespace {

// Sends WM_DESTROY to a parent before its children, down the whole tree. The window itself stays
// in the table.
void send_destroy(HWND h) {
    call_proc(h, WM_DESTROY, 0, 0);
    // The child list is copied under the lock and walked without it, so a procedure that adds or
    // removes children cannot disturb the walk.
    std::vector<uint32_t> kids;
    {
        std::lock_guard lk(g_mu);
        if (wnd* w = find_locked(h)) kids = w->children;
    }
    for (uint32_t c : kids) send_destroy(IdToHandle(c));
}

// Works the reverse way from send_destroy: children first, then the window itself. Each window
// gets WM_NCDESTROY and is then taken out of the table.
void send_ncdestroy(HWND h) {
    std::vector<uint32_t> kids;
    {
        std::lock_guard lk(g_mu);
        if (wnd* w = find_locked(h)) kids = w->children;
    }
    for (uint32_t c : kids) send_ncdestroy(IdToHandle(c));
    call_proc(h, WM_NCDESTROY, 0, 0);
    // Ownership moves out of the table into gone, so the wnd stays alive until this function
    // returns. It also survives the unlocked join below.
    std::unique_ptr<wnd> gone;
    {
        std::lock_guard lk(g_mu);
        auto it = g_windows->find(HandleToId(h));
        // A procedure may already have removed this window during its own WM_NCDESTROY.
        if (it == g_windows->end()) return;
        gone = std::move(it->second);
        g_windows->erase(it);
        if (gone->parent != 0) {
            if (wnd* p = find_id(gone->parent)) {
                auto& c = p->children;
                c.erase(std::remove(c.begin(), c.end(), gone->id), c.end());
            }
        }
        auto& q = *gone->q;
        // Timers, focus, activation, capture and the foreground id no longer refer to the removed
        // id, so a later lookup cannot land on a dead window.
        q.timers.erase(
            std::remove_if(q.timers.begin(), q.timers.end(), [&](const timer& t) { return t.hwnd == gone->id; }),
            q.timers.end());
        if (q.focus == gone->id) q.focus = 0;
        if (q.active == gone->id) q.active = 0;
        if (q.capture == gone->id) q.capture = 0;
        if (*g_foreground == gone->id) *g_foreground = 0;
        // Sends still waiting for this window answer 0.
        for (auto it2 = q.sent.begin(); it2 != q.sent.end();) {
            // Each waiting sender is marked done and woken, then dropped from the queue. Its call
            // returns without an answer from the window.
            if ((*it2)->h == h) {
                (*it2)->done = true;
                (*it2)->sender->cv.notify_all();
                it2 = q.sent.erase(it2);
            } else {
                ++it2;
            }
        }
        x_destroy_locked(gone.get());
        // The post thread is told to stop while the lock is held. It is joined after the lock is
        // released, so the lock is not held while waiting.
        if (gone->post_stop) *gone->post_stop = true;
    }
    if (gone->post_thread.joinable()) gone->post_thread.join();
    delete gone->post_stop;
    gone->post_socket.reset();
}

}  // namespace

// Works in this order: owned windows first, then this window is hidden, then WM_DESTROY down the
// tree, then WM_NCDESTROY up the tree with removal.
BOOL DestroyWindow(HWND hwnd) {
    std::vector<uint32_t> owned;
    {
        std::lock_guard lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        // A call from any other thread fails and leaves the window untouched.
        if (w->q != my_queue_locked()) return FALSE;  // only the owner thread destroys
        // A procedure that calls DestroyWindow again while its window is being destroyed gets TRUE
        // and no second round of messages.
        if (w->destroying) return TRUE;
        w->destroying = true;
        // Owned ids are gathered under the lock and destroyed after it is released, since each of
        // those calls takes g_mu itself.
        for (auto& [id, o] : g_windows)
            if (o->owner == w->id) owned.push_back(id);
    }
    for (uint32_t o : owned) DestroyWindow(IdToHandle(o));
    {
        std::lock_guard lk(g_mu);
        // The lookup is done again because destroying owned windows ran procedures, and those may
        // have destroyed this window too.
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return TRUE;
        if (g_dpy != nullptr && w->xwin != 0) XUnmapWindow(g_dpy, w->xwin);
        w->style &= ~WS_VISIBLE;
        auto& q = *w->q;
        // Focus inside the dying window leaves without a window to take it.
        for (uint32_t f = q.focus; f != 0;) {
            if (f == w->id) {
                q.focus = 0;
                break;
            }
            wnd* fw = find_id(f);
            f = fw ? fw->parent : 0;
        }
    }
    send_destroy(hwnd);
    send_ncdestroy(hwnd);
    return TRUE;
}

namespace kavo::ui::detail {

// A handle of another process's window that takes posts (see AcceptProcessPosts).
bool foreign_window(HWND hwnd) {
    // A zero id is never foreign.
    uint32_t id = HandleToId(hwnd);
    if (id == 0) return false;
    {
        std::lock_guard lk(g_mu);
        // One of our own windows is never foreign, even if a named post object with its id exists.
        if (find_id(id) != nullptr) return false;
    }
    return kavo::platform::named_object_exists(kavo::platform::window_post_name(id));
}

}  // namespace kavo::ui::detail

namespace {

// Screen rectangle of another program's X window, asked of the X server; false when there is no
// display or no such window (any more). A host that embeds us may hand over its window before
// anything of ours opened the display: judging its window opens it.
bool x_foreign_rect_locked(HWND hwnd, RECT* rc) {
    uint32_t id = HandleToId(hwnd);
    if (id == 0) return false;
    ensure_display_locked();
    if (g_dpy == nullptr) return false;
    XWindowAttributes a;
    if (XGetWindowAttributes(g_dpy, id, &a) == 0) return false;
    int rx = 0, ry = 0;
    Window child = 0;
    // The window's own origin is translated to root coordinates, which gives its screen position.
    if (!XTranslateCoordinates(g_dpy, id, DefaultRootWindow(g_dpy), 0, 0, &rx, &ry, &child)) return false;
    *rc = {rx, ry, rx + a.width, ry + a.height};
    return true;
}

}  // namespace

// Tries three checks in turn: a window in our table, another process's window that takes posts,
// then any X window the display knows.
BOOL IsWindow(HWND hwnd) {
    {
        std::lock_guard lk(g_mu);
        if (find_locked(hwnd) != nullptr) return TRUE;
    }
    // The lock is released here because foreign_window takes g_mu itself.
    if (foreign_window(hwnd)) return TRUE;
    std::lock_guard lk(g_mu);
    RECT r;
    return x_foreign_rect_locked(hwnd, &r) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    // Only true when the window and every ancestor carry WS_VISIBLE.
    return w != nullptr && visible_locked(w);
}

BOOL IsWindowEnabled(HWND hwnd) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w != nullptr && (w->style & WS_DISABLED) == 0;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    BOOL was_disabled;
    {
        std::lock_guard lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        was_disabled = (w->style & WS_DISABLED) != 0;
        if (enable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
    }
    // Returns the previous disabled state. WM_ENABLE is sent only when the state actually changed.
    // For example, enabling a window that is already enabled sends nothing and returns FALSE.
    if (was_disabled == !enable) return was_disabled;
    SendMessageW(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
    return was_disabled;
}

BOOL IsChild(HWND parent, HWND hwnd) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    // Only our own parent chain is walked, so a window is never its own child and a host X window
    // is never seen as a parent.
    while (w != nullptr && w->parent != 0) {
        if (w->parent == HandleToId(parent)) return TRUE;
        w = find_id(w->parent);
    }
    return FALSE;
}

BOOL ShowWindow(HWND hwnd, int cmd) {
    if (foreign_window(hwnd)) {
        // The command is posted to the owning process, which carries it out there.
        kavo::platform::post_window_message(HandleToId(hwnd), kRemoteShowMessage, static_cast<uint64_t>(cmd), 0);
        return FALSE;  // whether it was visible is not known here
    }
    // Maximize and restore move the window first, then fall through as an ordinary show.
    if (cmd == SW_SHOWMAXIMIZED || cmd == SW_RESTORE) {
        RECT target{};
        bool move = false;
        {
            std::lock_guard lk(g_mu);
            wnd* w = find_locked(hwnd);
            if (w == nullptr) return FALSE;
            // Maximizing saves the current rect as the normal one. Maximizing again while already
            // maximized moves nothing and keeps that saved rect.
            if (cmd == SW_SHOWMAXIMIZED && !w->maximized) {
                w->normal = w->rc;
                w->maximized = true;
                move = true;
            } else if (cmd == SW_RESTORE && w->maximized) {
                w->maximized = false;
                target = w->normal;
                move = true;
            }
        }
        if (move && cmd == SW_SHOWMAXIMIZED) {
            MONITORINFO mi{sizeof mi, {}, {}, 0};
            GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi);
            // The maximized size is the work area of the monitor nearest the window.
            target = mi.rcWork;
        }
        if (move)
            SetWindowPos(hwnd, nullptr, target.left, target.top, target.right - target.left, target.bottom - target.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        cmd = SW_SHOW;
    }
    bool was, top = false, activate = false;
    {
        std::lock_guard lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        was = (w->style & WS_VISIBLE) != 0;
        // Any command other than SW_HIDE counts as showing.
        bool show = cmd != SW_HIDE;
        if (show)
            w->style |= WS_VISIBLE;
        else
            w->style &= ~WS_VISIBLE;
        top = w->parent == 0 && w->xparent == 0;
        // Activation needs all of these: a top-level window not inside a host, a command that
        // allows activation, no WS_EX_NOACTIVATE, and a call from the owner thread.
        activate = show && top && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE &&
                   (w->exstyle & WS_EX_NOACTIVATE) == 0 && w->q == my_queue_locked();
        if (g_dpy != nullptr && w->xwin != 0) {
            if (show)
                XMapRaised(g_dpy, w->xwin);
            else
                XUnmapWindow(g_dpy, w->xwin);
            XFlush(g_dpy);
        }
        // A newly shown window gets its whole surface marked for painting.
        if (show && !was) invalidate_locked(w, nullptr);
        // A child being hidden exposes its area in the parent, and that area is marked for
        // repaint. Its rc is already in the parent's client coordinates.
        if (!show && was && w->parent != 0) {
            if (wnd* p = find_id(w->parent)) {
                RECT r = w->rc;
                invalidate_locked(p, &r);
            }
        }
    }
    // WM_SHOWWINDOW is sent only when visibility actually flipped.
    if (was != (cmd != SW_HIDE)) SendMessageW(hwnd, WM_SHOWWINDOW, cmd != SW_HIDE ? 1 : 0, 0);
    if (activate) SetActiveWindow(hwnd);
    // The result is the visibility before the call, not whether the call changed anything.
    return was ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
    bool need;
    {
        std::lock_guard lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        // WM_PAINT is sent directly, and only when an update area is pending and the caller is the
        // owner thread. Otherwise nothing is painted, yet TRUE still comes back.
        need = w->has_update && w->q == my_queue_locked();
    }
    if (need) call_proc(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rc) {
    if (rc == nullptr) return FALSE;
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return x_foreign_rect_locked(hwnd, rc) ? TRUE : FALSE;
    // Our windows have no frame, so the window rect is the client area moved to screen
    // coordinates.
    POINT o = origin_locked(w);
    *rc = {o.x, o.y, o.x + (w->rc.right - w->rc.left), o.y + (w->rc.bottom - w->rc.top)};
    return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rc) {
    if (rc == nullptr) return FALSE;
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) {
        RECT s;
        if (!x_foreign_rect_locked(hwnd, &s)) return FALSE;
        *rc = {0, 0, s.right - s.left, s.bottom - s.top};
        return TRUE;
    }
    *rc = {0, 0, w->rc.right - w->rc.left, w->rc.bottom - w->rc.top};
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL) {
    return SetWindowPos(hwnd, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Works in three steps. Under the lock the new rect is computed and stored, surfaces and update
// areas are adjusted, and the X window is updated. After the lock, WM_MOVE, WM_SIZE and any show
// or hide follow.
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
    bool moved = false, sized = false;
    RECT nr;
    {
        std::lock_guard lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        const bool move = (flags & SWP_NOMOVE) == 0, size = (flags & SWP_NOSIZE) == 0;
        // A part that a flag leaves out keeps its current value before clamping. For example,
        // SWP_NOMOVE with cx=300, cy=200 on a window at {10,20,110,70} gives {10,20,310,220}.
        nr = bounded_rect(move ? x : w->rc.left, move ? y : w->rc.top, size ? cx : w->rc.right - w->rc.left,
                          size ? cy : w->rc.bottom - w->rc.top);
        moved = nr.left != w->rc.left || nr.top != w->rc.top;
        sized =
            (nr.right - nr.left) != (w->rc.right - w->rc.left) || (nr.bottom - nr.top) != (w->rc.bottom - w->rc.top);
        // A moved child leaves its old place in the parent to be repainted.
        if (moved && w->parent != 0) {
            if (wnd* p = find_id(w->parent)) {
                RECT old = w->rc;
                invalidate_locked(p, &old);
            }
        }
        w->rc = nr;
        // Only a change of size rebuilds the surface and marks it all dirty. A move alone keeps
        // the pixels.
        if (sized) {
            resize_surface_locked(w);
            invalidate_locked(w, nullptr);
        }
        if ((flags & SWP_NOZORDER) == 0) {
            if (after == HWND_TOPMOST)
                w->exstyle |= WS_EX_TOPMOST;
            else if (after == HWND_NOTOPMOST)
                w->exstyle &= ~WS_EX_TOPMOST;
            // HWND_TOP and HWND_TOPMOST bring a child to the front of its parent's list. Other
            // insert-after values leave the child order as it is.
            if (w->parent != 0 && (after == HWND_TOP || after == HWND_TOPMOST)) {
                auto& c = find_id(w->parent)->children;
                c.erase(std::remove(c.begin(), c.end(), w->id), c.end());
                c.insert(c.begin(), w->id);
            }
        }
        if (g_dpy != nullptr && w->xwin != 0) {
            // Sides are sent as at least 1, because the X protocol rejects a zero width or height.
            // The stored rect may still be empty.
            XMoveResizeWindow(g_dpy, w->xwin, nr.left, nr.top, static_cast<unsigned>(std::max(1, nr.right - nr.left)),
                              static_cast<unsigned>(std::max(1, nr.bottom - nr.top)));
            if ((flags & SWP_NOZORDER) == 0 && after != HWND_BOTTOM && after != HWND_NOTOPMOST)
                XRaiseWindow(g_dpy, w->xwin);
            XFlush(g_dpy);
        }
    }
    if (moved) SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(nr.left, nr.top));
    if (sized) SendMessageW(hwnd, WM_SIZE, 0, MAKELPARAM(nr.right - nr.left, nr.bottom - nr.top));
    if ((flags & SWP_SHOWWINDOW) != 0) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) != 0 ? SW_SHOWNOACTIVATE : SW_SHOW);
    if ((flags & SWP_HIDEWINDOW) != 0) ShowWindow(hwnd, SW_HIDE);
    return TRUE;
}

BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* wp) {
    if (wp == nullptr) return FALSE;
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return FALSE;
    wp->flags = 0;
    // Hidden wins over maximized. A hidden maximized window reports SW_HIDE.
    wp->showCmd = (w->style & WS_VISIBLE) == 0 ? SW_HIDE : w->maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
    wp->ptMinPosition = {-1, -1};
    wp->ptMaxPosition = {-1, -1};
    // While maximized, the saved pre-maximize rect is reported, not the current one.
    wp->rcNormalPosition = w->maximized ? w->normal : w->rc;
    return TRUE;
}

BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* wp) {
    if (wp == nullptr || !IsWindow(hwnd)) return FALSE;
    {
        std::lock_guard lk(g_mu);
        // The flag is cleared first so that a maximize showCmd saves the new rect as the normal
        // one. For example, SW_SHOWMAXIMIZED moves the window to rcNormalPosition, then ShowWindow
        // saves that rect and fills the work area.
        if (wnd* w = find_locked(hwnd)) w->maximized = false;
    }
    const RECT& r = wp->rcNormalPosition;
    SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(hwnd, static_cast<int>(wp->showCmd));
    return TRUE;
}

BOOL IsZoomed(HWND hwnd) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w != nullptr && w->maximized;
}

namespace {

// Screen offset of the client area of a window of ours or of a host's X window.
bool client_origin(HWND hwnd, POINT* o) {
    std::lock_guard lk(g_mu);
    if (wnd* w = find_locked(hwnd)) {
        *o = origin_locked(w);
        return true;
    }
    RECT s;
    if (!x_foreign_rect_locked(hwnd, &s)) return false;
    *o = {s.left, s.top};
    return true;
}

}  // namespace

BOOL ClientToScreen(HWND hwnd, POINT* pt) {
    POINT o{};
    if (pt == nullptr || !client_origin(hwnd, &o)) return FALSE;
    pt->x += o.x;
    pt->y += o.y;
    return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* pt) {
    POINT o{};
    if (pt == nullptr || !client_origin(hwnd, &o)) return FALSE;
    pt->x -= o.x;
    pt->y -= o.y;
    return TRUE;
}

HWND GetParent(HWND hwnd) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return nullptr;
    // A host X window is reported first. Then comes the parent, then the owner when there is no
    // parent.
    if (w->xparent != 0) return IdToHandle(static_cast<uint32_t>(w->xparent));
    return IdToHandle(w->parent != 0 ? w->parent : w->owner);
}

HWND SetParent(HWND hwnd, HWND parent) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return nullptr;
    wnd* np = parent ? find_locked(parent) : nullptr;
    // Another program's X window (the host we were made in, taken back
    // after full screen) is a parent as one of ours is.
    RECT host{};
    // A handle not in our table is accepted only if the display knows it as an X window. Any other
    // unknown handle fails with null.
    const bool foreign = parent != nullptr && np == nullptr && x_foreign_rect_locked(parent, &host);
    if (parent != nullptr && np == nullptr && !foreign) return nullptr;
    const uint32_t old = w->parent != 0 ? w->parent : static_cast<uint32_t>(w->xparent);
    // The screen position is taken before any links change. It is used to keep the window where it
    // is on screen.
    POINT scr = origin_locked(w);
    if (old != 0) {
        // When the old parent was a host X window, find_id finds nothing and no child list
        // changes.
        if (wnd* p = find_id(old)) {
            auto& c = p->children;
            c.erase(std::remove(c.begin(), c.end(), w->id), c.end());
        }
    }
    int cw = w->rc.right - w->rc.left, ch = w->rc.bottom - w->rc.top;
    if (np != nullptr) {
        w->parent = np->id;
        w->owner = 0;
        np->children.insert(np->children.begin(), w->id);
        POINT o = origin_locked(np);
        // The new rect keeps the screen position. For example, at screen (300,200) under a parent
        // whose client origin is (100,50), the new left and top become (200,150).
        w->rc = bounded_rect(scr.x - o.x, scr.y - o.y, cw, ch);
        // The window is now a child: it takes its parent's style bit.
        w->style = (w->style & ~WS_POPUP) | WS_CHILD;
        w->xparent = 0;
    } else if (foreign) {
        w->parent = 0;
        w->owner = 0;
        w->xparent = HandleToId(parent);
        w->rc = bounded_rect(scr.x - host.left, scr.y - host.top, cw, ch);
        w->style = (w->style & ~WS_POPUP) | WS_CHILD;
    } else {
        w->parent = 0;
        w->xparent = 0;
        w->rc = bounded_rect(scr.x, scr.y, cw, ch);
        w->style = (w->style & ~WS_CHILD) | WS_POPUP;
    }
    if (g_dpy != nullptr && w->xwin != 0) {
        // The X parent follows our own links: the new parent's X window, the host window, or the
        // root.
        unsigned long xp = np != nullptr && np->xwin != 0 ? np->xwin : DefaultRootWindow(g_dpy);
        if (foreign) xp = w->xparent;
        const bool to_root = np == nullptr && !foreign;
        // A popup without a caption taken to the top is placed by us alone,
        // as one created there is (a full-screen video window): no window
        // manager may frame or move it. Set before it reaches the root.
        XSetWindowAttributes a{};
        // WS_CAPTION needs all of its bits set here. A window with only some of them is still left
        // unframed at the root.
        a.override_redirect = to_root && (w->style & WS_CAPTION) != WS_CAPTION ? True : False;
        XChangeWindowAttributes(g_dpy, w->xwin, CWOverrideRedirect, &a);
        w->wm_managed = to_root && !a.override_redirect;
        XReparentWindow(g_dpy, w->xwin, xp, w->rc.left, w->rc.top);
        XFlush(g_dpy);
    }
    // The old parent may be a host's X window id.
    return IdToHandle(old);
}

HWND GetWindow(HWND hwnd, UINT cmd) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return nullptr;
    // Only GW_OWNER and GW_CHILD are answered; any other command gives null. GW_CHILD returns the
    // front, topmost child.
    if (cmd == GW_OWNER) return IdToHandle(w->owner);
    if (cmd == GW_CHILD) return w->children.empty() ? nullptr : IdToHandle(w->children.front());
    return nullptr;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return nullptr;
    // GA_PARENT gives only our own parent, never a host X window.
    if (flags == GA_PARENT) return IdToHandle(w->parent);
    while (w->parent != 0) w = find_id(w->parent);
    if (flags == GA_ROOTOWNER)
        while (w->owner != 0 && find_id(w->owner) != nullptr) w = find_id(w->owner);
    return IdToHandle(w->id);
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return 0;
    // Only these four indices are kept. Any other index reads 0 and writes nothing.
    switch (index) {
        case GWL_STYLE:
            return static_cast<LONG_PTR>(w->style);
        case GWL_EXSTYLE:
            return static_cast<LONG_PTR>(w->exstyle);
        case GWLP_USERDATA:
            return w->user;
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(w->proc);
        default:
            return 0;
    }
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return 0;
    LONG_PTR old = 0;
    switch (index) {
        case GWL_STYLE:
            old = static_cast<LONG_PTR>(w->style);
            // Visibility changes only through ShowWindow.
            w->style = (static_cast<DWORD>(value) & ~WS_VISIBLE) | (w->style & WS_VISIBLE);
            // Frame hints are refreshed only when the caption bits change.
            if (((static_cast<DWORD>(old) ^ w->style) & WS_CAPTION) != 0) x_frame_hints_locked(w);
            break;
        case GWL_EXSTYLE:
            old = static_cast<LONG_PTR>(w->exstyle);
            w->exstyle = static_cast<DWORD>(value);
            break;
        case GWLP_USERDATA:
            old = w->user;
            w->user = value;
            break;
        case GWLP_WNDPROC:
            old = reinterpret_cast<LONG_PTR>(w->proc);
            // Procedure calls that come later use the new pointer. The old one is returned so the
            // caller can chain to it.
            w->proc = reinterpret_cast<WNDPROC>(value);
            break;
        default:
            break;
    }
    return old;
}

int GetWindowTextW(HWND hwnd, wchar_t* buf, int max) {
    if (buf == nullptr || max <= 0) return 0;
    std::wstring t = GetWindowTextString(hwnd);
    // The copy is cut to max-1 characters and always ends with a 0. For example, "Hello" with max
    // 3 gives "He" and returns 2.
    int n = std::min<int>(static_cast<int>(t.size()), max - 1);
    std::wmemcpy(buf, t.data(), static_cast<size_t>(n));
    buf[n] = 0;
    return n;
}

std::wstring GetWindowTextString(HWND hwnd) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w ? w->text : std::wstring();
}

BOOL SetWindowTextW(HWND hwnd, const wchar_t* text) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return FALSE;
    w->text = text ? text : L"";
    // Only top-level X windows get a title property. Child text stays in our table.
    if (g_dpy != nullptr && w->xwin != 0 && w->parent == 0) {
        std::string utf8;
        // Each wchar_t is encoded as one code point to UTF-8 by its size: 1 byte below 0x80, 2
        // below 0x800, 3 below 0x10000, and 4 above. For example, U+00E9 becomes 0xC3 0xA9.
        for (wchar_t c : w->text) {
            auto u = static_cast<uint32_t>(c);
            if (u < 0x80)
                utf8 += static_cast<char>(u);
            else if (u < 0x800) {
                utf8 += static_cast<char>(0xC0 | (u >> 6));
                utf8 += static_cast<char>(0x80 | (u & 0x3F));
            } else if (u < 0x10000) {
                utf8 += static_cast<char>(0xE0 | (u >> 12));
                utf8 += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (u & 0x3F));
            } else {
                utf8 += static_cast<char>(0xF0 | (u >> 18));
                utf8 += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
                utf8 += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (u & 0x3F));
            }
        }
        Atom name = XInternAtom(g_dpy, "_NET_WM_NAME", False);
        Atom utf8_string = XInternAtom(g_dpy, "UTF8_STRING", False);
        XChangeProperty(g_dpy, w->xwin, name, utf8_string, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
        XFlush(g_dpy);
    }
    return TRUE;
}

UINT GetClassStyle(HWND hwnd) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w ? w->cls_style : 0;
}

std::wstring GetClassNameString(HWND hwnd) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w ? w->cls : std::wstring();
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    // The process id is this process's own, and only for a window in our table. Otherwise it is 0.
    if (pid) *pid = w != nullptr ? static_cast<DWORD>(::getpid()) : 0;
    // The thread id is that of the queue owning the window, which is the thread that created it.
    return w ? w->q->tid : 0;
}

DWORD GetCurrentThreadId() { return my_queue()->tid; }

HWND WindowFromPoint(POINT pt) {
    std::lock_guard lk(g_mu);
    // Deepest visible window holding the point; topmost top-level windows first.
    std::vector<wnd*> tops;
    // Only visible top-level windows are candidates; a hidden parent hides its whole tree here.
    for (auto& [id, w] : g_windows)
        if (w->parent == 0 && (w->style & WS_VISIBLE)) tops.push_back(w.get());
    // The sort puts windows with WS_EX_TOPMOST ahead of the rest. Being stable, it keeps table
    // order within each group.
    std::stable_sort(tops.begin(), tops.end(),
                     [](wnd* a, wnd* b) { return (a->exstyle & WS_EX_TOPMOST) > (b->exstyle & WS_EX_TOPMOST); });
    for (wnd* t : tops) {
        if (pt.x < t->rc.left || pt.x >= t->rc.right || pt.y < t->rc.top || pt.y >= t->rc.bottom) continue;
        wnd* cur = t;
        for (bool deeper = true; deeper;) {
            deeper = false;
            // The point is converted into cur's client coordinates once per level, because
            // children's rects are stored relative to their parent.
            POINT o = origin_locked(cur);
            // Children are tried front first, and the first visible child that holds the point is
            // descended into. The loop stops at a window with no such child.
            for (uint32_t c : cur->children) {
                wnd* cw = find_id(c);
                if (cw == nullptr || !(cw->style & WS_VISIBLE)) continue;
                int x = pt.x - o.x, y = pt.y - o.y;
                if (x >= cw->rc.left && x < cw->rc.right && y >= cw->rc.top && y < cw->rc.bottom) {
                    cur = cw;
                    deeper = true;
                    break;
                }
            }
        }
        return IdToHandle(cur->id);
    }
    return nullptr;
}
