// The window layer: keyboard focus, activation, the foreground window and
// mouse capture.
#include "platform/ui/window_private.h"

using namespace kavo::ui;
using namespace kavo::ui::detail;

// --- focus and activation ---------------------------------------------------------------

HWND SetFocus(HWND hwnd) {
    // The focus change is made under g_mu and the messages are sent after it is released, since
    // SendMessageW runs window procedures that may call back into this layer. A non-null hwnd must
    // belong to the calling thread's queue or nothing changes and nullptr is returned; a null hwnd
    // clears the focus.
    uint32_t old;
    std::shared_ptr<thread_queue> q;
    {
        std::lock_guard lk(g_mu);
        q = my_queue_locked();
        old = q->focus;
        if (hwnd != nullptr) {
            wnd* w = find_locked(hwnd);
            if (w == nullptr || w->q != q) return nullptr;
        }
        // Asking for the window that already has the focus sends no messages and returns that same
        // handle.
        if (old == HandleToId(hwnd)) return IdToHandle(old);
        q->focus = HandleToId(hwnd);
    }
    if (old != 0) SendMessageW(IdToHandle(old), WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    // A WM_KILLFOCUS handler may itself call SetFocus, so the focus is read again under the lock
    // and WM_SETFOCUS goes out only if hwnd still holds it.
    if (hwnd != nullptr) {
        std::lock_guard lk(g_mu);
        if (q->focus != HandleToId(hwnd)) return IdToHandle(old);  // moved on during WM_KILLFOCUS
    }
    if (hwnd != nullptr) SendMessageW(hwnd, WM_SETFOCUS, static_cast<WPARAM>(old), 0);
    return IdToHandle(old);
}

HWND GetFocus() {
    std::lock_guard lk(g_mu);
    return IdToHandle(my_queue_locked()->focus);
}

HWND SetActiveWindow(HWND hwnd) {
    uint32_t old;
    {
        std::lock_guard lk(g_mu);
        auto q = my_queue_locked();
        old = q->active;
        // The top-level ancestor, not hwnd itself, becomes both the queue's active window and the
        // foreground window.
        wnd* w = find_locked(hwnd);
        if (w == nullptr || w->q != q) return nullptr;
        while (w->parent != 0) w = find_id(w->parent);
        hwnd = IdToHandle(w->id);
        if (old == w->id) return hwnd;
        q->active = w->id;
        *g_foreground = w->id;
    }
    // The old window hears WM_NCACTIVATE and WM_ACTIVATE before the new one does, all outside the
    // lock.
    if (old != 0) {
        SendMessageW(IdToHandle(old), WM_NCACTIVATE, FALSE, 0);
        SendMessageW(IdToHandle(old), WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hwnd));
    }
    SendMessageW(hwnd, WM_NCACTIVATE, TRUE, 0);
    SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, static_cast<LPARAM>(old));
    HWND f = GetFocus();
    // Focus already inside the newly active window, such as on one of its children, stays where it
    // is; a null focus, or a focus outside it, moves to the active window itself.
    if (f == nullptr || (f != hwnd && !IsChild(hwnd, f))) SetFocus(hwnd);
    return IdToHandle(old);
}

HWND GetActiveWindow() {
    std::lock_guard lk(g_mu);
    return IdToHandle(my_queue_locked()->active);
}

BOOL SetForegroundWindow(HWND hwnd) {
    // A window owned by another process is handed a posted message and none of the local steps
    // run.
    if (foreign_window(hwnd))
        return kavo::platform::post_window_message(HandleToId(hwnd), kRemoteForegroundMessage, 0, 0) ? TRUE : FALSE;
    {
        std::lock_guard lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        while (w->parent != 0) w = find_id(w->parent);
        *g_foreground = w->id;
        // X is asked for a raise and focus only when there is a display and the window is visible;
        // the foreground id is recorded either way, and TRUE is returned either way.
        if (g_dpy != nullptr && w->xwin != 0 && (w->style & WS_VISIBLE)) {
            // A window manager activates on request (_NET_ACTIVE_WINDOW, as a
            // pager asks, so focus-stealing rules do not refuse it); without
            // one the raise and focus below do it.
            Atom active = XInternAtom(g_dpy, "_NET_ACTIVE_WINDOW", False);
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w->xwin;
            e.xclient.message_type = active;
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;  // source: a pager
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(g_dpy, DefaultRootWindow(g_dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XRaiseWindow(g_dpy, w->xwin);
            XSetInputFocus(g_dpy, w->xwin, RevertToParent, CurrentTime);
            XFlush(g_dpy);
        }
    }
    // Activation messages go out only when the window belongs to the calling thread.
    if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) SetActiveWindow(hwnd);
    return TRUE;
}

HWND GetForegroundWindow() {
    std::lock_guard lk(g_mu);
    return IdToHandle(*g_foreground);
}

// Threads are not joined here; the call does nothing and reports success.
BOOL AttachThreadInput(DWORD, DWORD, BOOL) { return TRUE; }

// The calling thread's capture is replaced outright, and the window losing it gets no
// WM_CAPTURECHANGED here, unlike in ReleaseCapture; passing nullptr clears it.
HWND SetCapture(HWND hwnd) {
    std::lock_guard lk(g_mu);
    auto q = my_queue_locked();
    uint32_t old = q->capture;
    q->capture = HandleToId(hwnd);
    return IdToHandle(old);
}

BOOL ReleaseCapture() {
    uint32_t old;
    {
        std::lock_guard lk(g_mu);
        auto q = my_queue_locked();
        old = q->capture;
        q->capture = 0;
    }
    // The notice is sent after the lock is released, and only when something actually held the
    // capture.
    if (old != 0) SendMessageW(IdToHandle(old), WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture() {
    std::lock_guard lk(g_mu);
    return IdToHandle(my_queue_locked()->capture);
}

BOOL TrackMouseEvent(TRACKMOUSEEVENT* tme) {
    if (tme == nullptr) return FALSE;
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(tme->hwndTrack);
    if (w == nullptr) return FALSE;
    // Only TME_LEAVE is acted on: it arms track_leave, and TME_CANCEL disarms it. The X thread
    // clears the flag when it posts WM_MOUSELEAVE, so each request yields at most one leave
    // message. Other flags are ignored and still return TRUE.
    if (tme->dwFlags & TME_LEAVE) w->track_leave = (tme->dwFlags & TME_CANCEL) == 0;
    return TRUE;
}
