// The window layer: the X display connection and its reader thread, which
// turns X events into the windows' messages.
#include "platform/ui/window_private.h"

namespace kavo::ui::detail {

// X display state.
Display* g_dpy = nullptr;
std::thread g_xthread;
std::atomic<bool> g_xstop{false};
Atom g_wm_delete = 0;
GC g_gc = nullptr;
Cursor g_blank_cursor = 0;

// --- X display ----------------------------------------------------------------------------

int x_error_handler(Display*, XErrorEvent*) { return 0; }  // a vanished window is not fatal

void x_destroy_locked(wnd* w) {
    if (g_dpy != nullptr && w->xwin != 0) {
        XDestroyWindow(g_dpy, w->xwin);
        XFlush(g_dpy);
        w->xwin = 0;
    }
}

void x_event_loop();

bool open_display_locked(const char* name) {
    *g_display_chosen = true;
    if (name == nullptr || *name == '\0') return false;
    XInitThreads();
    Display* d = XOpenDisplay(name);
    if (d == nullptr) return false;
    g_dpy = d;
    XSetErrorHandler(x_error_handler);
    g_wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    g_gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    char zero = 0;
    Pixmap pm = XCreateBitmapFromData(d, DefaultRootWindow(d), &zero, 1, 1);
    XColor black{};
    g_blank_cursor = XCreatePixmapCursor(d, pm, pm, &black, &black, 0, 0);
    XFreePixmap(d, pm);
    g_xstop = false;
    g_xthread = std::thread(x_event_loop);
    std::atexit([] {
        g_xstop = true;
        if (g_xthread.joinable()) g_xthread.join();
    });
    return true;
}

void ensure_display_locked() {
    if (*g_display_chosen) return;
    open_display_locked(std::getenv("DISPLAY"));
}

const long kXEventMask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                         KeyReleaseMask | EnterWindowMask | LeaveWindowMask | FocusChangeMask | StructureNotifyMask;

// A framed top-level window without WS_CAPTION draws its own caption and
// borders (the skin's), so the window manager is asked to add none.
void x_frame_hints_locked(wnd* w) {
    if (g_dpy == nullptr || w->xwin == 0 || !w->wm_managed) return;
    Atom motif = XInternAtom(g_dpy, "_MOTIF_WM_HINTS", False);
    if ((w->style & WS_CAPTION) == WS_CAPTION) {
        XDeleteProperty(g_dpy, w->xwin, motif);
    } else {
        long hints[5] = {2 /* decorations given */, 0, 0 /* none */, 0, 0};
        XChangeProperty(g_dpy, w->xwin, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
    }
    XFlush(g_dpy);
}

// Whether the window manager moves and sizes windows on request
// (_NET_WM_MOVERESIZE in the root's _NET_SUPPORTED). Asked at each use: a
// window manager may start or leave at any time.
bool x_wm_moves_windows_locked() {
    if (g_dpy == nullptr) return false;
    Atom supported = XInternAtom(g_dpy, "_NET_SUPPORTED", False);
    Atom wanted = XInternAtom(g_dpy, "_NET_WM_MOVERESIZE", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(g_dpy, DefaultRootWindow(g_dpy), supported, 0, 4096, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && format == 32) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        found = std::find(atoms, atoms + count, wanted) != atoms + count;
    }
    if (data != nullptr) XFree(data);
    return found;
}

// A click activates the window it lands in, as on Windows. A window
// manager does that for the windows it manages; the ones it does not (skin
// popups without a caption) take the keyboard focus here, or what is typed
// into them after the click would go to whichever window had it.
void focus_on_click_locked(wnd* w, Time when) {
    wnd* top = w;
    while (top->parent != 0) {
        wnd* p = find_id(top->parent);
        if (p == nullptr) break;
        top = p;
    }
    if (g_dpy == nullptr || top->wm_managed || top->xparent != 0 || top->xwin == 0 ||
        (top->exstyle & WS_EX_NOACTIVATE) != 0)
        return;
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(g_dpy, &focused, &revert);
    if (focused == top->xwin) return;
    XSetInputFocus(g_dpy, top->xwin, RevertToParent, when);
}

unsigned long x_create_locked(wnd* w) {
    if (g_dpy == nullptr) return 0;
    unsigned long parent = DefaultRootWindow(g_dpy);
    if (w->parent != 0) {
        wnd* p = find_id(w->parent);
        if (p != nullptr && p->xwin != 0) parent = p->xwin;
    }
    if (w->xparent != 0) parent = w->xparent;
    XSetWindowAttributes a{};
    a.background_pixmap = None;
    a.event_mask = kXEventMask;
    a.bit_gravity = NorthWestGravity;
    unsigned long mask = CWBackPixmap | CWEventMask | CWBitGravity;
    if (w->parent == 0 && w->xparent == 0 && (w->style & WS_POPUP) != 0 && (w->style & WS_CAPTION) != WS_CAPTION) {
        a.override_redirect = True;  // menus and panels: no window-manager frame
        mask |= CWOverrideRedirect;
    }
    Window x = XCreateWindow(g_dpy, parent, w->rc.left, w->rc.top,
                             static_cast<unsigned>(std::max(1, w->rc.right - w->rc.left)),
                             static_cast<unsigned>(std::max(1, w->rc.bottom - w->rc.top)), 0, CopyFromParent,
                             InputOutput, CopyFromParent, mask, &a);
    if (w->parent == 0 && w->xparent == 0) {
        w->wm_managed = (mask & CWOverrideRedirect) == 0;
        XSetWMProtocols(g_dpy, x, &g_wm_delete, 1);
        if (w->owner != 0) {
            wnd* o = find_id(w->owner);
            if (o != nullptr && o->xwin != 0) XSetTransientForHint(g_dpy, x, o->xwin);
        }
        if (*g_cursor_count < 0) XDefineCursor(g_dpy, x, g_blank_cursor);
    }
    XFlush(g_dpy);
    return x;
}

void x_present_locked(wnd* w, RECT r) {
    if (g_dpy == nullptr || w->xwin == 0) return;
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, w->pw);
    r.bottom = std::min(r.bottom, w->ph);
    if (r.right <= r.left || r.bottom <= r.top) return;
    const int depth = DefaultDepth(g_dpy, DefaultScreen(g_dpy));
    if (w->pixels.empty()) {
        // Nothing drawn since its size or last fill: the surface it would
        // have is all of one colour, whose value goes as a pixel of the
        // surface would.
        XSetForeground(g_dpy, g_gc, depth < 32 ? w->blank & ((1ul << depth) - 1) : w->blank);
        XFillRectangle(g_dpy, w->xwin, g_gc, r.left, r.top, static_cast<unsigned>(r.right - r.left),
                       static_cast<unsigned>(r.bottom - r.top));
        XFlush(g_dpy);
        return;
    }
    Visual* vis = DefaultVisual(g_dpy, DefaultScreen(g_dpy));
    XImage* img =
        XCreateImage(g_dpy, vis, static_cast<unsigned>(depth), ZPixmap, 0, reinterpret_cast<char*>(w->pixels.data()),
                     static_cast<unsigned>(w->pw), static_cast<unsigned>(w->ph), 32, w->pw * 4);
    if (img == nullptr) return;
    XPutImage(g_dpy, w->xwin, g_gc, img, r.left, r.top, r.left, r.top, static_cast<unsigned>(r.right - r.left),
              static_cast<unsigned>(r.bottom - r.top));
    img->data = nullptr;
    XDestroyImage(img);
    XFlush(g_dpy);
}

int vk_from_keysym(KeySym ks) {
    if (ks >= XK_a && ks <= XK_z) return static_cast<int>('A' + (ks - XK_a));
    if (ks >= XK_A && ks <= XK_Z) return static_cast<int>('A' + (ks - XK_A));
    if (ks >= XK_0 && ks <= XK_9) return static_cast<int>('0' + (ks - XK_0));
    if (ks >= XK_F1 && ks <= XK_F12) return static_cast<int>(VK_F1 + (ks - XK_F1));
    switch (ks) {
        case XK_Return:
        case XK_KP_Enter:
            return VK_RETURN;
        case XK_Escape:
            return VK_ESCAPE;
        case XK_space:
            return VK_SPACE;
        case XK_BackSpace:
            return VK_BACK;
        case XK_Tab:
            return VK_TAB;
        case XK_Prior:
            return VK_PRIOR;
        case XK_Next:
            return VK_NEXT;
        case XK_End:
            return VK_END;
        case XK_Home:
            return VK_HOME;
        case XK_Left:
            return VK_LEFT;
        case XK_Up:
            return VK_UP;
        case XK_Right:
            return VK_RIGHT;
        case XK_Down:
            return VK_DOWN;
        case XK_Insert:
            return VK_INSERT;
        case XK_Delete:
            return VK_DELETE;
        case XK_Shift_L:
        case XK_Shift_R:
            return VK_SHIFT;
        case XK_Control_L:
        case XK_Control_R:
            return VK_CONTROL;
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
            return VK_MENU;
        case XK_semicolon:
            return 186;
        case XK_equal:
            return 187;
        case XK_comma:
            return 188;
        case XK_minus:
            return 189;
        case XK_period:
            return 190;
        case XK_slash:
            return 191;
        case XK_grave:
            return 192;
        case XK_bracketleft:
            return 219;
        case XK_backslash:
            return 220;
        case XK_bracketright:
            return 221;
        case XK_apostrophe:
            return 222;
        default:
            return 0;
    }
}

void post_locked(wnd* w, UINT m, WPARAM wp, LPARAM lp);

std::atomic<void (*)(unsigned long, const long*)> g_root_message_hook{nullptr};

void x_handle_event(XEvent& ev) {
    // A changed keyboard layout: later key lookups follow it.
    if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        return;
    }
    // Announcements on the root window: outside g_mu, as the hook's owner
    // takes its own lock before the layer's.
    if (ev.type == ClientMessage && ev.xclient.window == DefaultRootWindow(ev.xany.display)) {
        if (auto* hook = g_root_message_hook.load()) hook(ev.xclient.message_type, ev.xclient.data.l);
        return;
    }
    std::lock_guard lk(g_mu);
    wnd* w = find_id(static_cast<uint32_t>(ev.xany.window));
    if (w == nullptr || !w->q) return;
    switch (ev.type) {
        case Expose: {
            RECT r{ev.xexpose.x, ev.xexpose.y, ev.xexpose.x + ev.xexpose.width, ev.xexpose.y + ev.xexpose.height};
            invalidate_locked(w, &r);
            break;
        }
        case ButtonPress:
        case ButtonRelease: {
            bool down = ev.type == ButtonPress;
            unsigned b = ev.xbutton.button;
            *g_headless_cursor = {ev.xbutton.x_root, ev.xbutton.y_root};
            if (b == 4 || b == 5) {
                if (!down) break;
                WPARAM wp = MAKEWPARAM(0, b == 4 ? 120 : -120);
                post_locked(w, WM_MOUSEWHEEL, wp, MAKELPARAM(ev.xbutton.x_root, ev.xbutton.y_root));
                break;
            }
            UINT m = 0;
            if (b == 1)
                m = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
            else if (b == 3)
                m = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
            else if (b == 2)
                m = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
            else
                break;
            if (b == 1) g_keys[VK_LBUTTON] = down;
            if (b == 3) g_keys[VK_RBUTTON] = down;
            if (down) focus_on_click_locked(w, ev.xbutton.time);
            mouse_input_locked(HandleToId(IdToHandle(w->id)), m, ev.xbutton.x, ev.xbutton.y, ev.xbutton.time);
            break;
        }
        case MotionNotify:
            *g_headless_cursor = {ev.xmotion.x_root, ev.xmotion.y_root};
            mouse_input_locked(w->id, WM_MOUSEMOVE, ev.xmotion.x, ev.xmotion.y, ev.xmotion.time);
            break;
        case LeaveNotify:
            if (w->track_leave && ev.xcrossing.mode == NotifyNormal) {
                w->track_leave = false;
                post_locked(w, WM_MOUSELEAVE, 0, 0);
            }
            break;
        case KeyPress:
        case KeyRelease: {
            bool down = ev.type == KeyPress;
            char buf[8] = {};
            KeySym ks = 0;
            int n = XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
            // The character typed: Latin-1 from the lookup, or a Unicode keysym's own code point.
            uint32_t ch = 0;
            if (n == 1)
                ch = static_cast<unsigned char>(buf[0]);
            else if ((ks & 0xFF000000u) == 0x01000000u)
                ch = static_cast<uint32_t>(ks & 0x00FFFFFFu);
            int vk = vk_from_keysym(ks);
            if (vk == 0) {
                KeySym base = XLookupKeysym(&ev.xkey, 0);
                vk = vk_from_keysym(base);
            }
            uint32_t target = w->q->focus != 0 ? w->q->focus : w->id;
            wnd* t = find_id(target);
            if (t == nullptr) t = w;
            if (vk != 0) {
                g_keys[vk] = down;
                bool alt = g_keys[VK_MENU] != 0;
                UINT m = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
                post_locked(t, m, static_cast<WPARAM>(vk), down ? 1 : static_cast<LPARAM>(0xC0000001u));
            }
            if (down && ch >= 0x20 && ch != 0x7F && ch <= 0x10FFFF) post_locked(t, WM_CHAR, static_cast<WPARAM>(ch), 1);
            break;
        }
        case ConfigureNotify:
            // Our own moves come back here too and change nothing; the
            // window manager's are taken on by the window's thread.
            if (w->wm_managed && w->parent == 0 && w->xparent == 0 && ev.xconfigure.window == w->xwin)
                post_locked(w, kWindowConfiguredMessage, 0, 0);
            break;
        case FocusOut:
            if (w->parent == 0 && w->xparent == 0 && ev.xfocus.mode == NotifyNormal &&
                ev.xfocus.detail != NotifyInferior)
                post_locked(w, kFocusLostMessage, 0, 0);
            break;
        case ClientMessage:
            if (static_cast<Atom>(ev.xclient.data.l[0]) == g_wm_delete) post_locked(w, WM_CLOSE, 0, 0);
            break;
        case DestroyNotify:
            // Our X window went without us (another program destroyed the window it sat in): the object
            // follows on its own thread, and nothing may touch the dead X id again.
            if (ev.xdestroywindow.window == w->xwin) {
                w->xwin = 0;
                if (!w->destroying) post_locked(w, kWindowGoneMessage, 0, 0);
            }
            break;
        default:
            break;
    }
}

void x_event_loop() {
    Display* d = g_dpy;
    int fd = ConnectionNumber(d);
    while (!g_xstop) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            x_handle_event(ev);
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
}

}  // namespace kavo::ui::detail

namespace kavo::ui {

using namespace detail;

bool SelectDisplay(const char* name) {
    std::lock_guard lk(g_mu);
    if (g_dpy != nullptr) return true;  // one display for the life of the process
    *g_display_chosen = false;
    return open_display_locked(name);
}

bool HasDisplay() {
    std::lock_guard lk(g_mu);
    return g_dpy != nullptr;
}

void* XDisplay() { return g_dpy; }

void FlushDisplay() {
    if (g_dpy != nullptr) XSync(g_dpy, False);
}

void SetRootMessageHook(void (*hook)(unsigned long type, const long data[5])) { g_root_message_hook = hook; }

}  // namespace kavo::ui
