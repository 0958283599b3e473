// The window layer: the layer's state, the per-thread queues, sent and
// posted messages, dispatch and posts from other processes.
#include "platform/ui/window_private.h"

namespace kavo::ui::detail {

// What guards each piece of state: window_private.h.
checked_mutex g_mu;
lock_guarded<std::unordered_map<uint32_t, std::unique_ptr<wnd>>> g_windows(g_mu, "g_windows");
lock_guarded<std::map<DWORD, std::shared_ptr<thread_queue>>> g_queues(g_mu, "g_queues");
lock_guarded<std::vector<wclass>> g_classes(g_mu, "g_classes");
lock_guarded<uint32_t> g_next_id(g_mu, "g_next_id", 0u);
lock_guarded<uint32_t> g_foreground(g_mu, "g_foreground", 0u);
lock_guarded<std::vector<monitor>> g_headless_monitors(g_mu, "g_headless_monitors",
                                                       std::vector<monitor>{{{0, 0, 1280, 720}, {0, 0, 1280, 720}}});
lock_guarded<POINT> g_headless_cursor(g_mu, "g_headless_cursor", POINT{0, 0});
lock_guarded<int> g_cursor_count(g_mu, "g_cursor_count", 0);
lock_guarded<dblclick_state> g_last_click(g_mu, "g_last_click");
lock_guarded<bool> g_display_chosen(g_mu, "g_display_chosen", false);
std::atomic<DWORD> g_next_tid{1};
std::atomic<uint8_t> g_keys[256];

struct queue_holder {
    std::shared_ptr<thread_queue> q;
    ~queue_holder();
};
thread_local queue_holder t_queue;

std::shared_ptr<thread_queue> my_queue_locked() {
    if (!t_queue.q) {
        t_queue.q = std::make_shared<thread_queue>();
        t_queue.q->tid = g_next_tid++;
        (*g_queues)[t_queue.q->tid] = t_queue.q;
    }
    return t_queue.q;
}

std::shared_ptr<thread_queue> my_queue() {
    std::lock_guard lk(g_mu);
    return my_queue_locked();
}

wnd* find_locked(HWND h) {
    auto it = g_windows->find(HandleToId(h));
    return it == g_windows->end() ? nullptr : it->second.get();
}
wnd* find_id(uint32_t id) {
    auto it = g_windows->find(id);
    return it == g_windows->end() ? nullptr : it->second.get();
}

void x_destroy_locked(wnd* w);

queue_holder::~queue_holder() {
    if (!q) return;
    std::vector<std::unique_ptr<wnd>> gone;
    {
        std::lock_guard lk(g_mu);
        q->alive = false;
        for (auto& s : q->sent) {
            s->done = true;
            s->sender->cv.notify_all();
        }
        q->sent.clear();
        // Windows of an ended thread go without messages: nothing is left to run them.
        for (auto it = g_windows->begin(); it != g_windows->end();) {
            if (it->second->q == q) {
                x_destroy_locked(it->second.get());
                gone.push_back(std::move(it->second));
                it = g_windows->erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [id, w] : g_windows) {
            (void)id;
            auto& c = w->children;
            c.erase(std::remove_if(c.begin(), c.end(), [](uint32_t x) { return g_windows->count(x) == 0; }), c.end());
        }
        g_queues->erase(q->tid);
    }
    for (auto& w : gone) {
        if (w->post_stop) *w->post_stop = true;
        if (w->post_thread.joinable()) w->post_thread.join();
        delete w->post_stop;
        w->post_socket.reset();
    }
}

// --- queues -----------------------------------------------------------------------------------

void post_locked(wnd* w, UINT m, WPARAM wp, LPARAM lp) {
    MSG msg{IdToHandle(w->id), m, wp, lp, static_cast<DWORD>(now_ms()), *g_headless_cursor};
    w->q->posted.push_back(msg);
    w->q->cv.notify_all();
}

LRESULT call_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard lk(g_mu);
        wnd* win = find_locked(h);
        if (win == nullptr) return 0;
        proc = win->proc;
    }
    return proc != nullptr ? proc(h, m, w, l) : 0;
}

// Runs one message sent to this thread, if any. Called with the lock held; unlocks around the call.
bool run_one_sent(std::unique_lock<checked_mutex>& lk, const std::shared_ptr<thread_queue>& q) {
    if (q->sent.empty()) return false;
    auto s = q->sent.front();
    q->sent.pop_front();
    lk.unlock();
    ++q->in_send;
    LRESULT r = call_proc(s->h, s->m, s->w, s->l);
    --q->in_send;
    lk.lock();
    s->result = r;
    s->done = true;
    s->sender->cv.notify_all();
    return true;
}

bool in_filter(const MSG& m, HWND h, UINT first, UINT last) {
    if (h != nullptr && m.hwnd != h) return false;
    if (first == 0 && last == 0) return true;
    return m.message >= first && m.message <= last;
}

// The next message for this thread. wait: block until one exists.
// The key state a thread sees is that of the input it has taken from its
// queue so far, as GetKeyState promises: a key released after the message
// being handled was made still reads as down while it is handled.
thread_local uint8_t t_keys[256];

void sync_key_state(const MSG& m) {
    switch (m.message) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            t_keys[m.wParam & 0xFF] = 1;
            break;
        case WM_KEYUP:
        case WM_SYSKEYUP:
            t_keys[m.wParam & 0xFF] = 0;
            break;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            t_keys[VK_LBUTTON] = 1;
            break;
        case WM_LBUTTONUP:
            t_keys[VK_LBUTTON] = 0;
            break;
        case WM_RBUTTONDOWN:
        case WM_RBUTTONDBLCLK:
            t_keys[VK_RBUTTON] = 1;
            break;
        case WM_RBUTTONUP:
            t_keys[VK_RBUTTON] = 0;
            break;
        default:
            break;
    }
}

// A handle for a headless window. Other processes name windows by handle
// (posts between processes), so handles differ between processes: the
// process id is part of them, and one whose post socket another process
// holds is skipped. They stay clear of X resource ids (below 0x20000000)
// and positive as 32-bit numbers.
bool next_message(MSG* out, HWND filter, UINT first, UINT last, bool remove, bool wait) {
    std::unique_lock lk(g_mu);
    auto q = my_queue_locked();
    for (;;) {
        while (run_one_sent(lk, q)) {
        }
        for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
            if (!in_filter(*it, filter, first, last)) continue;
            *out = *it;
            if (remove) {
                q->posted.erase(it);
                sync_key_state(*out);
            }
            return true;
        }
        if (q->quit && filter == nullptr) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, static_cast<DWORD>(now_ms()), {}};
            if (remove) q->quit = false;
            return true;
        }
        if (first == 0 || (WM_PAINT >= first && WM_PAINT <= last)) {
            for (auto& [id, w] : g_windows) {
                if (w->q != q || !w->has_update || (filter != nullptr && HandleToId(filter) != id)) continue;
                if (!visible_locked(w.get())) continue;  // hidden windows are painted when shown
                *out = MSG{IdToHandle(id), WM_PAINT, 0, 0, static_cast<DWORD>(now_ms()), {}};
                return true;
            }
        }
        uint64_t now = now_ms();
        uint64_t next_due = UINT64_MAX;
        if (first == 0 || (WM_TIMER >= first && WM_TIMER <= last)) {
            timer* best = nullptr;
            for (auto& t : q->timers) {
                if (filter != nullptr && HandleToId(filter) != t.hwnd) continue;
                if (t.due <= now && (best == nullptr || t.due < best->due)) best = &t;
                next_due = std::min(next_due, t.due);
            }
            if (best != nullptr) {
                *out = MSG{IdToHandle(best->hwnd),  WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc),
                           static_cast<DWORD>(now), {}};
                if (remove) best->due = now + std::max<UINT>(best->ms, 1);
                return true;
            }
        }
        if (!wait) return false;
        auto span = std::chrono::milliseconds(100);
        if (next_due != UINT64_MAX && next_due > now) span = std::min(span, std::chrono::milliseconds(next_due - now));
        q->cv.wait_for(lk, span);
    }
}

}  // namespace kavo::ui::detail

namespace kavo::ui {

using namespace detail;

bool AcceptProcessPosts(HWND hwnd, std::vector<UINT> messages) {
    uint32_t id = HandleToId(hwnd);
    auto post_socket = platform::object_socket::Bind(platform::window_post_name(id), SOCK_DGRAM);
    if (!post_socket) return false;
    const int fd = post_socket->fd();
    std::lock_guard lk(g_mu);
    wnd* w = find_id(id);
    if (w == nullptr || w->post_socket) return w != nullptr;
    w->post_socket = std::move(post_socket);
    w->post_stop = new std::atomic<bool>(false);
    std::atomic<bool>* stop = w->post_stop;
    messages.push_back(kRemoteShowMessage);
    messages.push_back(kRemoteForegroundMessage);
    w->post_thread = std::thread([fd, id, stop, messages = std::move(messages)] {
        while (!*stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[64];
            alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(ucred))];
            iovec iov{buf, sizeof buf};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctrl;
            mh.msg_controllen = sizeof ctrl;
            ssize_t n = ::recvmsg(fd, &mh, 0);
            if (n <= 0) continue;
            // Only this user's processes may post, as with the named objects.
            bool same_user = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cr;
                    std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
                    same_user = cr.uid == ::getuid();
                }
            }
            auto post = platform::decode_window_post({buf, static_cast<size_t>(n)});
            if (!same_user || !post || std::find(messages.begin(), messages.end(), post->message) == messages.end())
                continue;
            PostMessageW(IdToHandle(id), post->message, static_cast<WPARAM>(post->wparam),
                         static_cast<LPARAM>(post->lparam));
        }
    });
    return true;
}

}  // namespace kavo::ui

using namespace kavo::ui;
using namespace kavo::ui::detail;

// --- messages ---------------------------------------------------------------------------

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    std::unique_lock lk(g_mu);
    wnd* win = find_locked(hwnd);
    if (win == nullptr) return 0;
    auto mine = my_queue_locked();
    auto target = win->q;
    if (target == mine) {
        WNDPROC proc = win->proc;
        lk.unlock();
        return proc != nullptr ? proc(hwnd, msg, w, l) : 0;
    }
    if (!target->alive) return 0;
    auto s = std::make_shared<sent_msg>();
    s->h = hwnd;
    s->m = msg;
    s->w = w;
    s->l = l;
    s->sender = mine;
    target->sent.push_back(s);
    target->cv.notify_all();
    // While waiting, this thread still answers messages sent to it, so two
    // threads sending to each other do not lock up.
    while (!s->done) {
        if (run_one_sent(lk, mine)) continue;
        if (!target->alive) break;
        mine->cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    return s->result;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard lk(g_mu);
    if (hwnd == nullptr) {
        auto q = my_queue_locked();
        q->posted.push_back(MSG{nullptr, msg, w, l, static_cast<DWORD>(now_ms()), *g_headless_cursor});
        q->cv.notify_all();
        return TRUE;
    }
    wnd* win = find_locked(hwnd);
    if (win == nullptr) {
        // Another process's window, when it takes posts.
        uint32_t id = HandleToId(hwnd);
        return id != 0 &&
                       kavo::platform::post_window_message(id, msg, static_cast<uint64_t>(w), static_cast<int64_t>(l))
                   ? TRUE
                   : FALSE;
    }
    if (!win->q->alive) return FALSE;
    post_locked(win, msg, w, l);
    return TRUE;
}

BOOL PostThreadMessageW(DWORD thread, UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard lk(g_mu);
    auto it = g_queues->find(thread);
    if (it == g_queues->end() || !it->second->alive) return FALSE;
    it->second->posted.push_back(MSG{nullptr, msg, w, l, static_cast<DWORD>(now_ms()), *g_headless_cursor});
    it->second->cv.notify_all();
    return TRUE;
}

void PostQuitMessage(int code) {
    std::lock_guard lk(g_mu);
    auto q = my_queue_locked();
    q->quit = true;
    q->quit_code = code;
    q->cv.notify_all();
}

namespace {
thread_local uint64_t t_queue_reads = 0;
}  // namespace

uint64_t kavo::ui::QueueReads() { return t_queue_reads; }

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT first, UINT last) {
    if (msg == nullptr) return -1;
    ++t_queue_reads;
    next_message(msg, hwnd, first, last, true, true);
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT first, UINT last, UINT remove) {
    if (msg == nullptr) return FALSE;
    ++t_queue_reads;
    return next_message(msg, hwnd, first, last, (remove & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }  // characters come with the key from the display

namespace {

// The place and size the X server has for a top-level window, read now
// (a stale notice reads the latest state), become the window's: it hears
// WM_MOVE and WM_SIZE as it would after SetWindowPos.
void take_server_place(HWND hwnd) {
    RECT nr{};
    bool moved = false, sized = false;
    {
        std::lock_guard lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (g_dpy == nullptr || w == nullptr || w->xwin == 0 || w->destroying) return;
        XWindowAttributes a{};
        int rx = 0, ry = 0;
        Window child = 0;
        if (!XGetWindowAttributes(g_dpy, w->xwin, &a) ||
            !XTranslateCoordinates(g_dpy, w->xwin, DefaultRootWindow(g_dpy), 0, 0, &rx, &ry, &child))
            return;
        nr = {rx, ry, rx + a.width, ry + a.height};
        moved = nr.left != w->rc.left || nr.top != w->rc.top;
        sized = a.width != w->rc.right - w->rc.left || a.height != w->rc.bottom - w->rc.top;
        w->rc = nr;
        if (sized) {
            resize_surface_locked(w);
            invalidate_locked(w, nullptr);
        }
    }
    if (moved) SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(nr.left, nr.top));
    if (sized) SendMessageW(hwnd, WM_SIZE, 0, MAKELPARAM(nr.right - nr.left, nr.bottom - nr.top));
}

}  // namespace

LRESULT DispatchMessageW(const MSG* msg) {
    if (msg == nullptr || msg->hwnd == nullptr) return 0;
    bool own_frame = false;
    if (msg->message == kFocusLostMessage) {
        // The display gave the keyboard to another program: nothing here has focus.
        uint32_t old;
        {
            std::lock_guard lk(g_mu);
            // Focus that went to another window of ours (a menu brought to the foreground) is no loss.
            if (g_dpy != nullptr) {
                Window f = 0;
                int revert = 0;
                XGetInputFocus(g_dpy, &f, &revert);
                if (f != 0 && find_id(static_cast<uint32_t>(f)) != nullptr) return 0;
            }
            auto q = my_queue_locked();
            old = q->focus;
            q->focus = 0;
        }
        if (old != 0) SendMessageW(IdToHandle(old), WM_KILLFOCUS, 0, 0);
        return 0;
    }
    if (msg->message == kWindowGoneMessage) {
        DestroyWindow(msg->hwnd);
        return 0;
    }
    if (msg->message == kWindowConfiguredMessage) {
        take_server_place(msg->hwnd);
        return 0;
    }
    if (msg->message == kRemoteShowMessage) {
        ShowWindow(msg->hwnd, static_cast<int>(msg->wParam));
        return 0;
    }
    if (msg->message == kRemoteForegroundMessage) {
        SetForegroundWindow(msg->hwnd);
        return 0;
    }
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        // Only a callback of a timer this thread set is called: a posted
        // WM_TIMER's lParam could be any address.
        bool set = false;
        {
            std::lock_guard lk(g_mu);
            const uint32_t id = HandleToId(msg->hwnd);
            for (const timer& t : my_queue_locked()->timers)
                set = set || (t.hwnd == id && t.id == msg->wParam && reinterpret_cast<LPARAM>(t.proc) == msg->lParam);
        }
        if (set) reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    {
        std::lock_guard lk(g_mu);
        wnd* w = find_locked(msg->hwnd);
        if (w == nullptr || w->q != my_queue_locked()) return 0;
        // Input queued before the window was disabled (under a modal dialog) is dropped, as the user could not have
        // made it.
        bool input = (msg->message >= WM_KEYDOWN && msg->message <= WM_SYSKEYUP) ||
                     (msg->message >= WM_MOUSEMOVE && msg->message <= WM_MOUSEWHEEL);
        for (const wnd* a = w; input && a != nullptr; a = a->parent != 0 ? find_id(a->parent) : nullptr) {
            if ((a->style & WS_DISABLED) != 0) return 0;
        }
        own_frame = (msg->message == WM_LBUTTONDOWN || msg->message == WM_LBUTTONDBLCLK) && w->wm_managed &&
                    w->xwin != 0 && (w->style & WS_CAPTION) != WS_CAPTION && x_wm_moves_windows_locked();
    }
    if (own_frame) {
        // A press on the window's own caption or border is the window
        // manager's to act on, as one on its frame would be: the window
        // says where the press is (WM_NCHITTEST) and gets the
        // non-client message for it.
        POINT pt{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
        ClientToScreen(msg->hwnd, &pt);
        const LPARAM at = MAKELPARAM(pt.x, pt.y);
        const LRESULT hit = call_proc(msg->hwnd, WM_NCHITTEST, 0, at);
        if (hit != HTCLIENT && hit != HTNOWHERE)
            return call_proc(msg->hwnd, msg->message == WM_LBUTTONDOWN ? WM_NCLBUTTONDOWN : WM_NCLBUTTONDBLCLK,
                             static_cast<WPARAM>(hit), at);
    }
    return call_proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

namespace {

// Hands the pointer to the window manager, which moves the window (a
// caption) or sizes it from the given edge as it would from its own frame.
void begin_move_resize(HWND hwnd, int hit) {
    long direction = -1;
    switch (hit) {
        case HTTOPLEFT:
            direction = 0;
            break;
        case HTTOP:
            direction = 1;
            break;
        case HTTOPRIGHT:
            direction = 2;
            break;
        case HTRIGHT:
            direction = 3;
            break;
        case HTBOTTOMRIGHT:
            direction = 4;
            break;
        case HTBOTTOM:
            direction = 5;
            break;
        case HTBOTTOMLEFT:
            direction = 6;
            break;
        case HTLEFT:
            direction = 7;
            break;
        case HTCAPTION:
            direction = 8;
            break;
        default:
            return;
    }
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (g_dpy == nullptr || w == nullptr || w->xwin == 0 || !w->wm_managed) return;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // A press whose button is up again by now (a busy thread, a quick
    // click) starts nothing: the window manager would wait for a release.
    if (!XQueryPointer(g_dpy, w->xwin, &root, &child, &rx, &ry, &wx, &wy, &mask) || (mask & Button1Mask) == 0) return;
    // The press's implicit grab is ours until released; the window manager
    // can take the pointer only once it is let go.
    XUngrabPointer(g_dpy, CurrentTime);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w->xwin;
    e.xclient.message_type = XInternAtom(g_dpy, "_NET_WM_MOVERESIZE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = rx;
    e.xclient.data.l[1] = ry;
    e.xclient.data.l[2] = direction;
    e.xclient.data.l[3] = Button1;
    e.xclient.data.l[4] = 1;  // a normal application
    XSendEvent(g_dpy, DefaultRootWindow(g_dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(g_dpy);
    // The release goes to the window manager: the button is up for us now.
    // The press still counts toward a double click on the caption.
    g_keys[VK_LBUTTON] = 0;
    t_keys[VK_LBUTTON] = 0;
}

}  // namespace

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            BeginPaint(hwnd, &ps);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_NCHITTEST:
            return HTCLIENT;
        case WM_NCLBUTTONDOWN:
            begin_move_resize(hwnd, static_cast<int>(w));
            return 0;
        case WM_NCLBUTTONDBLCLK:
            // A double click on a caption maximises, or restores a maximised window.
            if (w == HTCAPTION && (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_MAXIMIZEBOX) != 0)
                SendMessageW(hwnd, WM_SYSCOMMAND, IsZoomed(hwnd) ? SC_RESTORE : SC_MAXIMIZE, 0);
            return 0;
        case WM_NCACTIVATE:     // TRUE: the change of activation goes on
        case WM_MOUSEACTIVATE:  // MA_ACTIVATE
            return 1;
        case WM_SETTEXT:
            SetWindowTextW(hwnd, reinterpret_cast<const wchar_t*>(l));
            return TRUE;
        case WM_SYSCOMMAND:
            if (w == SC_CLOSE)
                PostMessageW(hwnd, WM_CLOSE, 0, 0);
            else if (w == SC_MINIMIZE)
                ShowWindow(hwnd, SW_HIDE);
            else if (w == SC_RESTORE)
                ShowWindow(hwnd, SW_RESTORE);
            else if (w == SC_MAXIMIZE)
                ShowWindow(hwnd, SW_SHOWMAXIMIZED);
            return 0;
        case WM_CONTEXTMENU: {
            HWND p = GetAncestor(hwnd, GA_PARENT);
            return p != nullptr ? SendMessageW(p, msg, w, l) : 0;
        }
        default:
            return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    return proc != nullptr ? proc(hwnd, msg, w, l) : 0;
}

BOOL InSendMessage() {
    std::lock_guard lk(g_mu);
    return my_queue_locked()->in_send > 0;
}
