/*
 * Provides a Win32-style window, message-queue, timer, focus, painting and monitor API on top of
 * an X display, or headless when no display can be opened. All window, class and queue state sits
 * in global tables guarded by the single mutex g_mu; each thread that calls in gets a thread_queue
 * on first use, and every window belongs to the queue of the thread that created it. A background
 * thread reads X events and turns them into messages posted to the owning thread's queue, which
 * GetMessageW and PeekMessageW drain through next_message in a fixed priority order before
 * DispatchMessageW hands them to the window procedure with the lock released. Each window draws
 * into its own 32-bit pixel surface between BeginPaint and EndPaint, and EndPaint copies the
 * painted rectangle to its X window. Windows can also take messages posted by other processes of
 * the same user through named datagram sockets.
 */
#include "platform/ui/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/ipc/named_object.h"
#include "platform/ipc/window_post.h"
#include "platform/time/clock.h"
#include "platform/ui/input_private.h"

namespace kavo::ui {
namespace {

// Declared ahead so wnd and sent_msg can hold shared pointers to a thread's queue.
struct thread_queue;

// One window of this process, owned by g_windows under its id and read or changed only with g_mu
// held. After creation at most one of parent and xparent is non-zero: a child of ours, a child
// placed in a foreign X window, or neither for a top-level window.
struct wnd {
    // The key in g_windows and the number inside the handle: the X window id when the window has
    // one, otherwise a headless id from next_headless_id_locked.
    uint32_t id = 0;
    uint32_t parent = 0;             // children only
    uint32_t owner = 0;              // top-level windows only
    unsigned long xparent = 0;       // a child placed in another program's X window
    // CreateWindowExW and SetParent insert new children at the front, and a thread's exit strips
    // the ids of its windows from every remaining list.
    std::vector<uint32_t> children;  // front (top of z-order) first
    // The class name, class style and procedure are copied from the class at creation, so
    // unregistering the class later leaves existing windows unchanged.
    std::wstring cls;
    UINT cls_style = 0;
    WNDPROC proc = nullptr;
    // CreateWindowExW strips WS_VISIBLE and SetWindowLongPtrW keeps the current bit, so visibility
    // follows only ShowWindow, DestroyWindow and the show and hide flags of SetWindowPos.
    DWORD style = 0;
    DWORD exstyle = 0;
    RECT rc{};  // parent client coordinates (child) or screen coordinates
    std::wstring text;
    LONG_PTR user = 0;
    // The queue of the thread that created the window: its posted messages, WM_PAINT and timers go
    // there, and DestroyWindow, DispatchMessageW and SetFocus accept the window only from that
    // thread.
    std::shared_ptr<thread_queue> q;
    // Zero when there is no display, and reset to zero once the X window is destroyed by us or by
    // a host, so a dead X id is not used again.
    unsigned long xwin = 0;
    // pw by ph pixels, one uint32_t each, row by row with a stride of pw*4 bytes.
    // resize_surface_locked refills it with 0xFFFFFFFF whenever its size changes, and it may be
    // smaller than rc because it is clamped to the screen or to 4096.
    std::vector<uint32_t> pixels;
    int pw = 0, ph = 0;
    // update is the bounding box, in client coordinates, of every area invalidated since the last
    // BeginPaint or ValidateRect; it means something only while has_update is true.
    bool has_update = false;
    RECT update{};
    // Set once by DestroyWindow, so a nested DestroyWindow returns at once and a later
    // DestroyNotify or configure notice for the window does nothing.
    bool destroying = false;
    // Armed by TrackMouseEvent with TME_LEAVE and cleared when WM_MOUSELEAVE is posted, so each
    // request yields one message.
    bool track_leave = false;
    // ShowWindow with SW_SHOWMAXIMIZED saves rc into normal and SW_RESTORE moves back there;
    // GetWindowPlacement reports normal while maximized is set.
    bool maximized = false;
    bool wm_managed = false;  // a top-level window a window manager may frame
    RECT normal{};            // the place before maximising
    // Set only by AcceptProcessPosts: the bound socket, the thread reading it and its stop flag.
    // The flag lives on the heap so the thread's captured pointer stays valid wherever the wnd
    // goes; whoever removes the window sets the flag, joins the thread outside g_mu and only then
    // deletes it.
    std::unique_ptr<platform::object_socket> post_socket;
    std::thread post_thread;
    std::atomic<bool>* post_stop = nullptr;
};

// One cross-thread SendMessageW call. The target thread runs it in run_one_sent and fills result;
// done is also set, with result left at 0, when the target thread ends or the window is destroyed
// first, so the waiting sender always wakes.
struct sent_msg {
    HWND h;
    UINT m;
    WPARAM w;
    LPARAM l;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<thread_queue> sender;
};

// A timer lives in the queue of its window's thread. due is an absolute now_ms() time and is moved
// to now + max(ms, 1) each time next_message removes its WM_TIMER.
struct timer {
    uint32_t hwnd;
    UINT_PTR id;
    UINT ms;
    uint64_t due;
    TIMERPROC proc;
};

// Per-thread message state, created on first use by my_queue_locked and read or changed under
// g_mu. tid is a number handed out here from 1 upward, not an operating-system thread id.
struct thread_queue {
    DWORD tid = 0;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<sent_msg>> sent;
    std::vector<timer> timers;
    // quit is a flag, not a queued message: next_message returns WM_QUIT only after every posted
    // message that the read would accept.
    bool quit = false;
    int quit_code = 0;
    // Cleared when the thread ends; afterwards posts to the queue fail and sends to it return 0.
    bool alive = true;
    std::condition_variable cv;
    // Window ids of this thread for the keyboard focus, the active window and mouse capture, 0 for
    // none; send_ncdestroy clears whichever names a destroyed window.
    uint32_t focus = 0, active = 0, capture = 0;
    // Raised and lowered around each sent message this thread runs; InSendMessage reports whether
    // it is above zero.
    int in_send = 0;
};

// The one lock for all the state below. Window procedures and timer callbacks are called only
// after it is released, so they may call back into any function here.
std::mutex g_mu;
std::unordered_map<uint32_t, std::unique_ptr<wnd>> g_windows;
// Thread number to queue, for PostThreadMessageW, SetClock and the clock watcher; an entry leaves
// when its thread ends.
std::map<DWORD, std::shared_ptr<thread_queue>> g_queues;
// A registered class. name owns the string that wc.lpszClassName points to, so that pointer is
// re-aimed after every change that can move the entries of g_classes.
struct wclass {
    WNDCLASSW wc;
    std::wstring name;
};
std::vector<wclass> g_classes;
// Counter for the low 14 bits of headless ids; it wraps, and next_headless_id_locked skips ids
// still in use.
uint32_t g_next_id = 0;
// Starts at 1 so no queue gets thread number 0.
std::atomic<DWORD> g_next_tid{1};
// Process-wide, unlike the per-thread active window; set by SetActiveWindow and
// SetForegroundWindow and cleared when its window is destroyed.
uint32_t g_foreground = 0;
kavo::clock* g_clock = nullptr;  // null: the steady clock
// The registration number returned by the current clock's Watch, kept for the matching Unwatch.
int g_clock_watch = 0;
std::mutex g_clock_set_mu;  // serialises SetClock; never taken under g_mu
// With no display Monitors() returns this list: by default a single 1280 by 720 monitor whose work
// area is the whole screen.
std::vector<monitor> g_headless_monitors{{{0, 0, 1280, 720}, {0, 0, 1280, 720}}};
// The last known pointer position in screen coordinates, updated by X button and motion events and
// by SetCursorPos; every posted MSG carries it as its pt.
POINT g_headless_cursor{0, 0};
// ShowCursor's counter: the cursor is blank on top-level X windows while it is below zero.
int g_cursor_count = 0;
// The asynchronous key and button state, written as input arrives from X, PostMouseInput or
// SetKeyDown, and read by GetAsyncKeyState and for the MK_ flags of mouse messages.
std::atomic<uint8_t> g_keys[256];

// X display state.
Display* g_dpy = nullptr;
// Set by the first attempt to open a display, even a failed one, so ensure_display_locked tries
// DISPLAY at most once; SelectDisplay clears it to try a name of its own.
bool g_display_chosen = false;
// The thread running x_event_loop; g_xstop asks it to end, and an atexit handler sets that and
// joins it.
std::thread g_xthread;
std::atomic<bool> g_xstop{false};
Atom g_wm_delete = 0;
GC g_gc = nullptr;
Cursor g_blank_cursor = 0;

// Milliseconds from the clock chosen with SetClock, or from the steady clock when none is set;
// message times, timer deadlines and GetTickCount all come from here.
uint64_t now_ms() { return static_cast<uint64_t>((g_clock != nullptr ? *g_clock : kavo::steady_clock()).NowMs()); }

// Compares one wide character at a time through towlower, so L"MyClass" matches L"MYCLASS"; a null
// name never matches and strings of different length fail at once.
bool ieq(const std::wstring& a, const wchar_t* b) {
    if (b == nullptr) return false;
    size_t n = wcslen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// One per thread; its destructor runs when the thread exits and tears down everything that thread
// owned.
struct queue_holder {
    std::shared_ptr<thread_queue> q;
    ~queue_holder();
};
thread_local queue_holder t_queue;

// Creates the calling thread's queue on first use, gives it the next thread number and registers
// it in g_queues. The caller holds g_mu.
std::shared_ptr<thread_queue> my_queue_locked() {
    if (!t_queue.q) {
        t_queue.q = std::make_shared<thread_queue>();
        t_queue.q->tid = g_next_tid++;
        g_queues[t_queue.q->tid] = t_queue.q;
    }
    return t_queue.q;
}

std::shared_ptr<thread_queue> my_queue() {
    std::lock_guard<std::mutex> lk(g_mu);
    return my_queue_locked();
}

// find_locked looks up a handle and find_id a bare id; both expect g_mu held and return null for
// an unknown window.
wnd* find_locked(HWND h) {
    auto it = g_windows.find(HandleToId(h));
    return it == g_windows.end() ? nullptr : it->second.get();
}
wnd* find_id(uint32_t id) {
    auto it = g_windows.find(id);
    return it == g_windows.end() ? nullptr : it->second.get();
}

void x_destroy_locked(wnd* w);

// Runs at thread exit. Under g_mu it marks the queue dead, wakes every sender still waiting on it
// with result 0, removes the thread's windows without any message since no thread remains to run
// their procedures, strips their ids from other windows' child lists and unregisters the queue.
// Post threads are stopped and joined only after the lock is released, because such a thread calls
// PostMessageW, which takes g_mu.
queue_holder::~queue_holder() {
    if (!q) return;
    std::vector<std::unique_ptr<wnd>> gone;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        q->alive = false;
        for (auto& s : q->sent) {
            s->done = true;
            s->sender->cv.notify_all();
        }
        q->sent.clear();
        // Windows of an ended thread go without messages: nothing is left to run them.
        for (auto it = g_windows.begin(); it != g_windows.end();) {
            if (it->second->q == q) {
                x_destroy_locked(it->second.get());
                gone.push_back(std::move(it->second));
                it = g_windows.erase(it);
            } else {
                ++it;
            }
        }
        // A child made by this thread may sit under another thread's window; its id is taken out
        // of that parent's list here.
        for (auto& [id, w] : g_windows) {
            (void)id;
            auto& c = w->children;
            c.erase(std::remove_if(c.begin(), c.end(), [](uint32_t x) { return g_windows.count(x) == 0; }), c.end());
        }
        g_queues.erase(q->tid);
    }
    for (auto& w : gone) {
        if (w->post_stop) *w->post_stop = true;
        if (w->post_thread.joinable()) w->post_thread.join();
        delete w->post_stop;
        w->post_socket.reset();
    }
}

// Screen offset of a window's client area.
POINT origin_locked(const wnd* w) {
    // Adds each ancestor's rc offset up the parent chain, since the top-level rc is already in
    // screen coordinates: a child at (10,20) inside a top-level window at (100,50) has its client
    // area at (110,70).
    POINT p{w->rc.left, w->rc.top};
    const wnd* cur = w;
    while (cur->parent != 0) {
        cur = find_id(cur->parent);
        if (cur == nullptr) break;
        p.x += cur->rc.left;
        p.y += cur->rc.top;
    }
    // cur is null when an ancestor id is missing, and the sum so far is returned. When the chain
    // ends at a window placed in a foreign X window, that window's root position from the X server
    // is added.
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

// True only when the window and every ancestor up to a top-level window carry WS_VISIBLE; a
// missing ancestor counts as hidden.
bool visible_locked(const wnd* w) {
    while (w != nullptr) {
        if ((w->style & WS_VISIBLE) == 0) return false;
        if (w->parent == 0) return true;
        w = find_id(w->parent);
    }
    return false;
}

// Window places stay within what the X protocol carries (16-bit
// coordinates and sizes), whatever a caller asks for, so no sum of them
// overflows and no window is larger than a server could make.
constexpr int64_t kMaxCoord = 32767;
constexpr int64_t kMaxSide = 32767;
// Without a display a surface is at most this many pixels on a side.
constexpr int kMaxHeadlessSurface = 4096;

// Clamps position and size separately before adding, so right and bottom stay within 2*32767 and
// fit in int32_t. For example x = 40000 and w = -5 give left = right = 32767: a zero-width window
// at the edge.
RECT bounded_rect(int64_t x, int64_t y, int64_t w, int64_t h) {
    const auto at = [](int64_t v) { return static_cast<int32_t>(std::clamp(v, -kMaxCoord, kMaxCoord)); };
    const auto side = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, kMaxSide)); };
    const int32_t left = at(x), top = at(y);
    return {left, top, left + side(w), top + side(h)};
}

// A surface is never larger than the screen it can show on: what lies
// beyond cannot be seen, and its memory would be the caller's to choose.
void resize_surface_locked(wnd* w) {
    // The limit is the default screen's size when a display is open and 4096 each way otherwise,
    // so a 5000 by 3000 window with no display gets a 4096 by 3000 surface.
    int max_w = kMaxHeadlessSurface, max_h = kMaxHeadlessSurface;
    if (g_dpy != nullptr) {
        max_w = std::max(1, DisplayWidth(g_dpy, DefaultScreen(g_dpy)));
        max_h = std::max(1, DisplayHeight(g_dpy, DefaultScreen(g_dpy)));
    }
    int nw = std::clamp(w->rc.right - w->rc.left, 0, max_w);
    int nh = std::clamp(w->rc.bottom - w->rc.top, 0, max_h);
    // An unchanged size keeps the pixels; any change swaps in a fresh white buffer, so the old
    // image is lost and the window has to be repainted.
    if (nw == w->pw && nh == w->ph) return;
    std::vector<uint32_t> px(static_cast<size_t>(nw) * nh, 0xFFFFFFFFu);
    w->pixels.swap(px);
    w->pw = nw;
    w->ph = nh;
}

// Marks part of a window for repaint: rc is in client coordinates and null means the whole
// surface. The area is clipped to the surface, an empty result is ignored, and otherwise it joins
// one bounding box, so {0,0,10,10} then {20,20,30,30} leave an update of {0,0,30,30}. The owning
// thread is woken so a waiting next_message can hand out WM_PAINT.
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

// --- X display ----------------------------------------------------------------------------

int x_error_handler(Display*, XErrorEvent*) { return 0; }  // a vanished window is not fatal

// Destroys the X window and zeroes xwin so the id is not used again; a window without one is left
// alone.
void x_destroy_locked(wnd* w) {
    if (g_dpy != nullptr && w->xwin != 0) {
        XDestroyWindow(g_dpy, w->xwin);
        XFlush(g_dpy);
        w->xwin = 0;
    }
}

void x_event_loop();

// Returns whether a display opened. XInitThreads comes before XOpenDisplay because the event
// thread and the callers of these functions use the connection from different threads. The blank
// cursor is built from a 1 by 1 bitmap of zero bits used as both image and mask. The event thread
// starts last, once every global it reads is set.
bool open_display_locked(const char* name) {
    g_display_chosen = true;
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
    // At process exit the event thread is asked to stop and is joined; it notices within about one
    // 20 ms poll of x_event_loop.
    std::atexit([] {
        g_xstop = true;
        if (g_xthread.joinable()) g_xthread.join();
    });
    return true;
}

// Opens the display named by the DISPLAY variable on first need; a missing or empty variable
// leaves the process headless for good.
void ensure_display_locked() {
    if (g_display_chosen) return;
    open_display_locked(std::getenv("DISPLAY"));
}

// The events x_handle_event turns into messages; StructureNotifyMask brings the ConfigureNotify
// and DestroyNotify it reacts to.
const long kXEventMask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                         KeyReleaseMask | EnterWindowMask | LeaveWindowMask | FocusChangeMask | StructureNotifyMask;

// A framed top-level window without WS_CAPTION draws its own caption and
// borders (the skin's), so the window manager is asked to add none.
void x_frame_hints_locked(wnd* w) {
    // Only windows a window manager frames are concerned; override-redirect windows and children
    // get no hints.
    if (g_dpy == nullptr || w->xwin == 0 || !w->wm_managed) return;
    Atom motif = XInternAtom(g_dpy, "_MOTIF_WM_HINTS", False);
    // A full caption (both bits of WS_CAPTION) removes the property and leaves decoration to the
    // window manager.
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
    // Reads up to 4096 atoms of the root's list; anything but an atom array in 32-bit format
    // counts as not supported.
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
    // Walks to the top ancestor first, since only a top-level X window takes the keyboard focus
    // here.
    wnd* top = w;
    while (top->parent != 0) {
        wnd* p = find_id(top->parent);
        if (p == nullptr) break;
        top = p;
    }
    // Windows the window manager handles, embedded windows, windows without an X window and
    // WS_EX_NOACTIVATE windows are left alone.
    if (g_dpy == nullptr || top->wm_managed || top->xparent != 0 || top->xwin == 0 ||
        (top->exstyle & WS_EX_NOACTIVATE) != 0)
        return;
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(g_dpy, &focused, &revert);
    if (focused == top->xwin) return;
    // The click's server time is given rather than CurrentTime, so the server drops the request if
    // the focus moved after the click.
    XSetInputFocus(g_dpy, top->xwin, RevertToParent, when);
}

// Creates the window's X window, unmapped, and returns its id, or 0 without a display. Its parent
// is the root, or the X window of our parent when it has one, or the foreign xparent, which wins
// over both.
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
    // No background pixmap, so the server does not clear exposed areas before our pixels arrive,
    // and north-west bit gravity keeps the contents in place when the window grows.
    unsigned long mask = CWBackPixmap | CWEventMask | CWBitGravity;
    // A top-level popup without a full caption bypasses the window manager through
    // override-redirect, so nothing frames or moves it but us.
    if (w->parent == 0 && w->xparent == 0 && (w->style & WS_POPUP) != 0 && (w->style & WS_CAPTION) != WS_CAPTION) {
        a.override_redirect = True;  // menus and panels: no window-manager frame
        mask |= CWOverrideRedirect;
    }
    // Width and height are at least 1, as the X protocol has no window of zero size.
    Window x = XCreateWindow(g_dpy, parent, w->rc.left, w->rc.top,
                             static_cast<unsigned>(std::max(1, w->rc.right - w->rc.left)),
                             static_cast<unsigned>(std::max(1, w->rc.bottom - w->rc.top)), 0, CopyFromParent,
                             InputOutput, CopyFromParent, mask, &a);
    // Only top-level windows get window-manager state: wm_managed, the close protocol that makes
    // the close button arrive as a ClientMessage, the owner as transient parent, and the blank
    // cursor while ShowCursor has it hidden.
    if (w->parent == 0 && w->xparent == 0) {
        w->wm_managed = (mask & CWOverrideRedirect) == 0;
        XSetWMProtocols(g_dpy, x, &g_wm_delete, 1);
        if (w->owner != 0) {
            wnd* o = find_id(w->owner);
            if (o != nullptr && o->xwin != 0) XSetTransientForHint(g_dpy, x, o->xwin);
        }
        if (g_cursor_count < 0) XDefineCursor(g_dpy, x, g_blank_cursor);
    }
    XFlush(g_dpy);
    return x;
}

// Copies rectangle r of the pixel buffer, in client coordinates and clipped to the surface, to the
// X window. The XImage borrows the buffer as 32 bits per pixel with a stride of pw*4, so its data
// pointer is set to null before XDestroyImage, which would otherwise free the vector's memory.
void x_present_locked(wnd* w, RECT r) {
    if (g_dpy == nullptr || w->xwin == 0 || w->pixels.empty()) return;
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, w->pw);
    r.bottom = std::min(r.bottom, w->ph);
    if (r.right <= r.left || r.bottom <= r.top) return;
    Visual* vis = DefaultVisual(g_dpy, DefaultScreen(g_dpy));
    int depth = DefaultDepth(g_dpy, DefaultScreen(g_dpy));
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

// Maps an X keysym to a Windows virtual-key code, or 0 when it has none. Letters of either case
// give the upper-case letter, so XK_a and XK_A both give 'A'; digits and F1 to F12 map in order,
// and named keys one by one, with left and right modifiers sharing one code.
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

// Runs on the X event thread for every event. MappingNotify is handled before the lock since it
// names no window of ours. Every other event is looked up by its X window id, which is also our
// window id, and dropped when no window of ours with a queue has it.
void x_handle_event(XEvent& ev) {
    // A changed keyboard layout: later key lookups follow it.
    if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        return;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_id(static_cast<uint32_t>(ev.xany.window));
    if (w == nullptr || !w->q) return;
    switch (ev.type) {
        // An exposed area is only marked for repaint; the owning thread paints it on its next
        // WM_PAINT.
        case Expose: {
            RECT r{ev.xexpose.x, ev.xexpose.y, ev.xexpose.x + ev.xexpose.width, ev.xexpose.y + ev.xexpose.height};
            invalidate_locked(w, &r);
            break;
        }
        case ButtonPress:
        case ButtonRelease: {
            bool down = ev.type == ButtonPress;
            unsigned b = ev.xbutton.button;
            g_headless_cursor = {ev.xbutton.x_root, ev.xbutton.y_root};
            // Buttons 4 and 5 are the wheel: each press becomes one WM_MOUSEWHEEL of +120 or -120
            // with screen coordinates in lParam, and their releases are dropped.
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
            // The button table changes before routing, so the MK_ flags of this very message show
            // the new state.
            if (b == 1) g_keys[VK_LBUTTON] = down;
            if (b == 3) g_keys[VK_RBUTTON] = down;
            if (down) focus_on_click_locked(w, ev.xbutton.time);
            // Capture, disabled windows, double clicks and merging of moves happen in
            // mouse_input_locked, shared with PostMouseInput.
            mouse_input_locked(HandleToId(IdToHandle(w->id)), m, ev.xbutton.x, ev.xbutton.y, ev.xbutton.time);
            break;
        }
        case MotionNotify:
            g_headless_cursor = {ev.xmotion.x_root, ev.xmotion.y_root};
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
            // A keysym without a code, such as the shifted symbol on the 1 key, falls back to the
            // key's unshifted keysym, so that key still reports '1'.
            int vk = vk_from_keysym(ks);
            if (vk == 0) {
                KeySym base = XLookupKeysym(&ev.xkey, 0);
                vk = vk_from_keysym(base);
            }
            // Keys go to the focus window of the thread owning the X window the event came from,
            // or to that window itself when its thread has no focus or the focus window is gone.
            uint32_t target = w->q->focus != 0 ? w->q->focus : w->id;
            wnd* t = find_id(target);
            if (t == nullptr) t = w;
            if (vk != 0) {
                g_keys[vk] = down;
                bool alt = g_keys[VK_MENU] != 0;
                // While Alt is down, keys become WM_SYSKEYDOWN and WM_SYSKEYUP; presses carry
                // lParam 1 and releases a fixed release value.
                UINT m = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
                post_locked(t, m, static_cast<WPARAM>(vk), down ? 1 : static_cast<LPARAM>(0xC0000001u));
            }
            // WM_CHAR is posted only on a press and only for printable characters: control codes
            // below 0x20, DEL and values beyond Unicode are left out.
            if (down && ch >= 0x20 && ch != 0x7F && ch <= 0x10FFFF) post_locked(t, WM_CHAR, static_cast<WPARAM>(ch), 1);
            break;
        }
        case ConfigureNotify:
            // Our own moves come back here too and change nothing; the
            // window manager's are taken on by the window's thread.
            if (w->wm_managed && w->parent == 0 && w->xparent == 0 && ev.xconfigure.window == w->xwin)
                post_locked(w, kWindowConfiguredMessage, 0, 0);
            break;
        // Focus moving into a child of the window (NotifyInferior) or changing for a grab is no
        // loss; only a normal change on a top-level window is reported.
        case FocusOut:
            if (w->parent == 0 && w->xparent == 0 && ev.xfocus.mode == NotifyNormal &&
                ev.xfocus.detail != NotifyInferior)
                post_locked(w, kFocusLostMessage, 0, 0);
            break;
        case ClientMessage:
            // The close button's WM_DELETE_WINDOW becomes WM_CLOSE, which DefWindowProcW turns
            // into DestroyWindow.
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

// Drains every queued event, then waits on the connection for at most 20 ms, so g_xstop is seen
// within about 20 ms even when no events come.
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

// --- queues -----------------------------------------------------------------------------------

void post_locked(wnd* w, UINT m, WPARAM wp, LPARAM lp) {
    // Appends a message stamped with the current time and the last known pointer position to the
    // window's queue and wakes its thread. The caller holds g_mu and has checked that w->q is set.
    MSG msg{IdToHandle(w->id), m, wp, lp, static_cast<DWORD>(now_ms()), g_headless_cursor};
    w->q->posted.push_back(msg);
    w->q->cv.notify_all();
}

// The last button press, for double-click detection across all windows; it is cleared after a
// double click so a third press starts a new pair.
struct dblclick_state {
    uint32_t hwnd = 0;
    UINT msg = 0;
    DWORD time = 0;
    int x = 0, y = 0;
};
dblclick_state g_last_click;

// Looks up the procedure under g_mu and calls it after releasing the lock, so the procedure may
// call any function here; an unknown window or a null procedure gives 0.
LRESULT call_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* win = find_locked(h);
        if (win == nullptr) return 0;
        proc = win->proc;
    }
    return proc != nullptr ? proc(h, m, w, l) : 0;
}

// Runs one message sent to this thread, if any. Called with the lock held; unlocks around the call.
bool run_one_sent(std::unique_lock<std::mutex>& lk, const std::shared_ptr<thread_queue>& q) {
    // Sent messages run in the order they were sent. The sender's cv is notified with the lock
    // held, and the sender checks done under the same lock, so no wake-up is missed.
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

// A null hwnd accepts every window's messages and thread messages; first and last both 0 accept
// every message number, otherwise the range is inclusive.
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

// Updates this thread's t_keys from a message as it is removed, so GetKeyState follows the
// messages handled: once WM_KEYDOWN for 'A' is taken, GetKeyState('A') reads down until its
// WM_KEYUP is taken. Only the low 8 bits of wParam index the table.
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
uint32_t next_headless_id_locked() {
    // Bit 30 is set, bits 14 to 29 take the low 16 bits of the process id and bits 0 to 13 a
    // counter: process id 1234 gives a base of 0x41348000. Processes whose ids share the low 16
    // bits can meet, which is why an id whose post socket name exists is passed over.
    const uint32_t base = 0x40000000u | ((static_cast<uint32_t>(::getpid()) & 0xFFFFu) << 14);
    // At most 16384 candidates are tried, one full turn of the counter, before giving up with 0.
    for (int tries = 0; tries < 0x4000; ++tries) {
        uint32_t id = base | (g_next_id++ & 0x3FFFu);
        if (find_id(id) != nullptr) continue;
        if (kavo::platform::named_object_exists(kavo::platform::window_post_name(id))) continue;
        return id;
    }
    return 0;  // 16384 headless windows at once: no more
}

// Finds the calling thread's next message that passes the filter, in this order: sent messages are
// run and never returned; then the oldest matching posted message; then WM_QUIT when quit is set
// and no window filter is given; then WM_PAINT for a visible window of this thread with an update
// area; then the due timer with the earliest deadline. With wait it sleeps until woken, the next
// timer is due or 100 ms pass, and tries again; without it returns false.
bool next_message(MSG* out, HWND filter, UINT first, UINT last, bool remove, bool wait) {
    std::unique_lock<std::mutex> lk(g_mu);
    auto q = my_queue_locked();
    for (;;) {
        while (run_one_sent(lk, q)) {
        }
        for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
            if (!in_filter(*it, filter, first, last)) continue;
            *out = *it;
            if (remove) {
                q->posted.erase(it);
                // Only removed messages move the thread's key state, so peeking leaves GetKeyState
                // as it was.
                sync_key_state(*out);
            }
            return true;
        }
        // quit is consumed only when removed, so a PeekMessageW without PM_REMOVE sees WM_QUIT
        // again on the next read.
        if (q->quit && filter == nullptr) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, static_cast<DWORD>(now_ms()), {}};
            if (remove) q->quit = false;
            return true;
        }
        // WM_PAINT is never taken out of anything here: it keeps coming until BeginPaint or
        // ValidateRect clears has_update. Windows are tried in g_windows order, which is
        // unspecified.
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
                // A taken timer is re-armed from now rather than from its old deadline, so a late
                // thread gets one WM_TIMER and no backlog, and a 0 ms timer fires at most once a
                // millisecond.
                if (remove) best->due = now + std::max<UINT>(best->ms, 1);
                return true;
            }
        }
        if (!wait) return false;
        auto span = std::chrono::milliseconds(100);
        // The sleep ends at the earliest deadline among the timers the filter admits when that is
        // under 100 ms: with a timer due in 30 ms the thread sleeps 30 ms.
        if (next_due != UINT64_MAX && next_due > now) span = std::min(span, std::chrono::milliseconds(next_due - now));
        q->cv.wait_for(lk, span);
    }
}

}  // namespace

// Called with g_mu held by the X thread and by PostMouseInput.
void mouse_input_locked(uint32_t id, UINT m, int x, int y, DWORD time) {
    // Routes one mouse message from the window it landed on: to the capturing window when that
    // window's thread holds capture, dropped when the target or an ancestor is disabled, turned
    // into a double click where due, and merged into a queued move.
    wnd* w = find_id(id);
    if (w == nullptr || !w->q) return;
    // A captured mouse goes to the capturing window, in its client coordinates.
    uint32_t cap = w->q->capture;
    if (cap != 0 && cap != id) {
        wnd* c = find_id(cap);
        if (c != nullptr) {
            // Coordinates shift by the difference of client origins: a point (10,10) in a window
            // whose client area is at (100,100), captured by one whose client area is at (50,80),
            // becomes (60,30).
            POINT a = origin_locked(w), b = origin_locked(c);
            x += a.x - b.x;
            y += a.y - b.y;
            w = c;
        }
    }
    // A disabled window (an owner under a modal dialog) takes no mouse input.
    for (const wnd* a = w; a != nullptr; a = a->parent != 0 ? find_id(a->parent) : nullptr) {
        if ((a->style & WS_DISABLED) != 0) return;
    }
    if (m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN) {
        // A second press of the same button on the same window of a CS_DBLCLKS class within 500 ms
        // and 4 pixels each way becomes a double click. The times are DWORD, so the difference
        // stays right across the 32-bit wrap of the clock.
        bool dbl = (w->cls_style & CS_DBLCLKS) != 0 && g_last_click.hwnd == w->id && g_last_click.msg == m &&
                   time - g_last_click.time <= 500 && std::abs(x - g_last_click.x) <= 4 &&
                   std::abs(y - g_last_click.y) <= 4;
        if (dbl) {
            m = m == WM_LBUTTONDOWN ? WM_LBUTTONDBLCLK : WM_RBUTTONDBLCLK;
            g_last_click = {};
        } else {
            g_last_click = {w->id, m, time, x, y};
        }
    }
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

// Injects a mouse message for a window as if it came from the display, with x and y in its client
// coordinates; the button state is set first, as the X thread does.
void PostMouseInput(HWND hwnd, UINT msg, int x, int y, DWORD time) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP) g_keys[VK_LBUTTON] = msg == WM_LBUTTONDOWN;
    if (msg == WM_RBUTTONDOWN || msg == WM_RBUTTONUP) g_keys[VK_RBUTTON] = msg == WM_RBUTTONDOWN;
    mouse_input_locked(HandleToId(hwnd), msg, x, y, time);
}

// The returned pointer addresses the window's pixel buffer after the lock is gone; it holds until
// the surface is resized or the window destroyed, after which the surface has to be fetched again.
surface GetWindowSurface(HWND hwnd) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return {};
    return {w->pixels.data(), w->pw, w->ph, w->pw * 4};
}

// Copies rc of the surface to the X window; with no display or no X window nothing happens.
void PresentWindow(HWND hwnd, const RECT& rc) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w != nullptr) x_present_locked(w, rc);
}

// A copy taken under the lock; an unknown window gives 0 by 0 and an empty vector.
std::vector<uint32_t> CopyWindowPixels(HWND hwnd, int* width, int* height) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) {
        *width = *height = 0;
        return {};
    }
    *width = w->pw;
    *height = w->ph;
    return w->pixels;
}

// Opens the named display unless one is already open, which stays for the life of the process and
// gives true. A null or empty name, or a failed open, leaves the process headless, and DISPLAY is
// not tried afterwards.
bool SelectDisplay(const char* name) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_dpy != nullptr) return true;  // one display for the life of the process
    g_display_chosen = false;
    return open_display_locked(name);
}

bool HasDisplay() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_dpy != nullptr;
}

// Read without the lock: g_dpy is set at most once and never reset.
void* XDisplay() { return g_dpy; }

// Waits until the server has processed every request sent so far.
void FlushDisplay() {
    if (g_dpy != nullptr) XSync(g_dpy, False);
}

void SetClock(kavo::clock* clock) {
    // The clock calls the watcher under its own lock and the watcher takes
    // g_mu, so (un)watching happens outside g_mu.
    std::lock_guard<std::mutex> set(g_clock_set_mu);
    kavo::clock* old = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        old = g_clock;
    }
    // The new clock's watcher wakes every queue whenever that clock changes, so a thread sleeping
    // toward a timer rechecks at once rather than after up to 100 ms.
    if (old != nullptr) old->Unwatch(g_clock_watch);
    g_clock_watch = 0;
    if (clock != nullptr) {
        g_clock_watch = clock->Watch([] {
            std::lock_guard<std::mutex> lk(g_mu);
            for (auto& [id, q] : g_queues) {
                (void)id;
                q->cv.notify_all();
            }
        });
    }
    std::lock_guard<std::mutex> lk(g_mu);
    uint64_t before = now_ms();
    g_clock = clock;
    uint64_t after = now_ms();
    // Timers keep their remaining time across the change.
    for (auto& [id, q] : g_queues) {
        (void)id;
        // A timer keeps its remaining time: due 1300 read at before = 1000 becomes 350 when the
        // new clock reads 50, and an overdue timer becomes due at once.
        for (auto& t : q->timers) t.due = after + (t.due > before ? t.due - before : 0);
    }
}

// An empty list is ignored, so Monitors() always has a first entry for SystemParametersInfoW and
// GetSystemMetrics.
void SetHeadlessMonitors(const std::vector<monitor>& monitors) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!monitors.empty()) g_headless_monitors = monitors;
}

void SetHeadlessCursorPos(int x, int y) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_headless_cursor = {x, y};
}

// Sets a key in the process-wide table and in the calling thread's table only; other threads'
// GetKeyState is unchanged. Codes outside 0 to 255 are ignored.
void SetKeyDown(int vk, bool down) {
    if (vk < 0 || vk >= 256) return;
    g_keys[vk] = down;
    t_keys[vk] = down ? 1 : 0;
}

// Lets other processes of the same user post to this window through a datagram socket named for
// its id. The socket is bound before g_mu is taken; if the window is gone the call fails, and if
// it already takes posts the call succeeds and the new socket is dropped. Only the listed messages
// plus the remote show and foreground messages get through.
bool AcceptProcessPosts(HWND hwnd, std::vector<UINT> messages) {
    uint32_t id = HandleToId(hwnd);
    auto post_socket = platform::object_socket::Bind(platform::window_post_name(id), SOCK_DGRAM);
    if (!post_socket) return false;
    const int fd = post_socket->fd();
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_id(id);
    if (w == nullptr || w->post_socket) return w != nullptr;
    w->post_socket = std::move(post_socket);
    w->post_stop = new std::atomic<bool>(false);
    std::atomic<bool>* stop = w->post_stop;
    messages.push_back(kRemoteShowMessage);
    messages.push_back(kRemoteForegroundMessage);
    // The reader wakes at least every 100 ms to check its stop flag; each datagram is read with
    // its ancillary data so the sender's credentials can be checked.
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
            // A datagram without the user's credentials, that does not decode, or whose message is
            // not on the list is dropped; the rest go through PostMessageW as if posted in this
            // process.
            auto post = platform::decode_window_post({buf, static_cast<size_t>(n)});
            if (!same_user || !post || std::find(messages.begin(), messages.end(), post->message) == messages.end())
                continue;
            PostMessageW(IdToHandle(id), post->message, static_cast<WPARAM>(post->wparam),
                         static_cast<LPARAM>(post->lparam));
        }
    });
    return true;
}

// Lists monitors with the primary first, so index 0 is the one GetMonitorInfoW flags as primary.
// With a display the list comes from RandR, and if that gives none, the default screen's size is
// the only monitor. Work areas start equal to the full areas.
std::vector<monitor> Monitors() {
    std::lock_guard<std::mutex> lk(g_mu);
    ensure_display_locked();
    if (g_dpy == nullptr) return g_headless_monitors;
    std::vector<monitor> out;
    Window root = DefaultRootWindow(g_dpy);
    int n = 0;
    XRRMonitorInfo* mi = XRRGetMonitors(g_dpy, root, True, &n);
    for (int i = 0; i < n; ++i) {
        RECT r{mi[i].x, mi[i].y, mi[i].x + mi[i].width, mi[i].y + mi[i].height};
        if (mi[i].primary)
            out.insert(out.begin(), {r, r});
        else
            out.push_back({r, r});
    }
    if (mi != nullptr) XRRFreeMonitors(mi);
    if (out.empty()) {
        int s = DefaultScreen(g_dpy);
        RECT r{0, 0, DisplayWidth(g_dpy, s), DisplayHeight(g_dpy, s)};
        out.push_back({r, r});
    }
    // The desktop's work area (panels left out), when the desktop publishes one.
    Atom wa = XInternAtom(g_dpy, "_NET_WORKAREA", True);
    if (wa != None) {
        Atom type;
        int fmt;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(g_dpy, root, wa, 0, 4, False, XA_CARDINAL, &type, &fmt, &items, &after, &data) ==
                Success &&
            data != nullptr && items >= 4 && fmt == 32) {
            long* v = reinterpret_cast<long*>(data);
            RECT work{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[0] + v[2]),
                      static_cast<int32_t>(v[1] + v[3])};
            // The one work area is intersected with each monitor: a work area at (0,32) of 1920 by
            // 1048 gives monitor {0,0,1920,1080} the work area {0,32,1920,1080}, while a second
            // monitor {1920,0,3840,1080} meets it nowhere and keeps its full area.
            for (auto& m : out) {
                m.work.left = std::max(m.full.left, work.left);
                m.work.top = std::max(m.full.top, work.top);
                m.work.right = std::min(m.full.right, work.right);
                m.work.bottom = std::min(m.full.bottom, work.bottom);
                if (m.work.right <= m.work.left || m.work.bottom <= m.work.top) m.work = m.full;
            }
        }
        if (data != nullptr) XFree(data);
    }
    return out;
}

}  // namespace kavo::ui

using namespace kavo::ui;

// --- classes and windows ------------------------------------------------------------------

WORD RegisterClassW(const WNDCLASSW* wc) {
    // Registers a class under a name unique regardless of case and returns the number of classes
    // now registered as its atom; a missing name or procedure, or a name already taken, gives 0.
    if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr) return 0;
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto& c : g_classes)
        if (ieq(c.name, wc->lpszClassName)) return 0;  // already registered
    // The class is stored by value and its name copied into the entry, so the caller's strings
    // need not outlive the call.
    g_classes.push_back({*wc, wc->lpszClassName});
    g_classes.back().wc.lpszClassName = g_classes.back().name.c_str();
    // Pointers into the vector move on growth; re-point every name.
    for (auto& c : g_classes) c.wc.lpszClassName = c.name.c_str();
    return static_cast<WORD>(g_classes.size());
}

// Copies the class, whose lpszClassName points into the registered entry; out may be null to test
// only for existence.
BOOL GetClassInfoW(HINSTANCE, const wchar_t* name, WNDCLASSW* out) {
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto& c : g_classes) {
        if (ieq(c.name, name)) {
            if (out) *out = c.wc;
            return TRUE;
        }
    }
    return FALSE;
}

// Windows already made keep their copied name, style and procedure, so removing a class leaves
// them unchanged.
BOOL UnregisterClassW(const wchar_t* name, HINSTANCE) {
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto it = g_classes.begin(); it != g_classes.end(); ++it) {
        if (ieq(it->name, name)) {
            g_classes.erase(it);
            for (auto& c : g_classes) c.wc.lpszClassName = c.name.c_str();
            return TRUE;
        }
    }
    return FALSE;
}

// Creates a window for the calling thread in two phases. Under g_mu it resolves the class, checks
// the parent, creates the X window, picks the id and registers the window hidden. Then, without
// the lock, it sends WM_NCCREATE and WM_CREATE, where a 0 or -1 answer destroys the window and
// gives null, sets the title and minimum size for the window manager, sends WM_SIZE and WM_MOVE,
// and shows the window if WS_VISIBLE was asked for.
HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y, int w,
                     int h, HWND parent, HMENU, HINSTANCE inst, void* param) {
    const int kDefault = static_cast<int>(0x80000000u);
    // kDefault for x drops both x and y to 0, and for w both w and h, before bounded_rect clamps
    // the place.
    if (x == kDefault) x = y = 0;
    if (w == kDefault) w = h = 0;
    const RECT place = bounded_rect(x, y, w, h);
    x = place.left;
    y = place.top;
    w = place.right - place.left;
    h = place.bottom - place.top;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        ensure_display_locked();
        const wclass* cls = nullptr;
        // Names are unique regardless of case, so at most one class matches.
        for (auto& c : g_classes)
            if (ieq(c.name, className)) cls = &c;
        if (cls == nullptr) return nullptr;
        auto win = std::make_unique<wnd>();
        win->cls = cls->name;
        win->cls_style = cls->wc.style;
        win->proc = cls->wc.lpfnWndProc;
        // WS_VISIBLE is held back so the window appears only through the ShowWindow at the end,
        // once creation has succeeded.
        win->style = style & ~WS_VISIBLE;
        win->exstyle = exStyle;
        win->rc = {x, y, x + w, y + h};
        win->text = title ? title : L"";
        win->q = my_queue_locked();
        // A parent handle that is not ours must be an existing X window and the new window a
        // child; anything else fails creation.
        if (parent != nullptr && find_locked(parent) == nullptr) {
            // Another program's X window as the parent (a host that embeds us): only a child fits in it.
            XWindowAttributes a;
            if (g_dpy == nullptr || (style & WS_CHILD) == 0 || XGetWindowAttributes(g_dpy, HandleToId(parent), &a) == 0)
                return nullptr;
            win->xparent = HandleToId(parent);
        } else if (parent != nullptr) {
            wnd* p = find_locked(parent);
            // A non-child with a parent becomes an owned popup; a child without a parent fails.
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
        // The X window id, when there is one, becomes the window id, which is how x_handle_event
        // finds the window for an X event.
        id = win->xwin != 0 ? static_cast<uint32_t>(win->xwin) : next_headless_id_locked();
        if (id == 0) return nullptr;
        win->id = id;
        resize_surface_locked(win.get());
        if (win->parent != 0) {
            auto& c = find_id(win->parent)->children;
            // A new child goes to the front of its parent's list, the top of the z-order.
            c.insert(c.begin(), id);
        }
        g_windows[id] = std::move(win);
    }
    HWND hwnd = IdToHandle(id);
    CREATESTRUCTW cs{param, inst, nullptr, parent, h, w, y, x, static_cast<long>(style), title, className, exStyle};
    if (call_proc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0 ||
        call_proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    // WM_CREATE may itself have destroyed the window.
    if (!IsWindow(hwnd)) return nullptr;
    if (title != nullptr && *title != 0) SetWindowTextW(hwnd, title);  // the display's title too
    {
        // The smallest size the window takes, for the window manager's sizing.
        MINMAXINFO mmi{};
        call_proc(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* me = find_locked(hwnd);
        // A minimum size is given only when the procedure filled both parts with positive values.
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
    GetClientRect(hwnd, &rc);
    // GetClientRect gives {0,0,w,h}, so WM_SIZE carries the clamped size, and WM_MOVE the clamped
    // position.
    call_proc(hwnd, WM_SIZE, 0, MAKELPARAM(rc.right, rc.bottom));
    call_proc(hwnd, WM_MOVE, 0, MAKELPARAM(x, y));
    if ((style & WS_VISIBLE) != 0) ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

namespace {

// Sends WM_DESTROY to a window and then, recursively, to its children, so a parent hears it before
// its children. The child list is copied under the lock because the procedures may change it.
void send_destroy(HWND h) {
    call_proc(h, WM_DESTROY, 0, 0);
    std::vector<uint32_t> kids;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (wnd* w = find_locked(h)) kids = w->children;
    }
    for (uint32_t c : kids) send_destroy(IdToHandle(c));
}

// Works from the leaves up: children get WM_NCDESTROY and are removed before their parent. Then,
// under g_mu, the window leaves g_windows and its parent's list, its timers go, any focus,
// activation, capture or foreground naming it is cleared, and its X window is destroyed; its post
// thread is joined after the lock is released.
void send_ncdestroy(HWND h) {
    std::vector<uint32_t> kids;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (wnd* w = find_locked(h)) kids = w->children;
    }
    for (uint32_t c : kids) send_ncdestroy(IdToHandle(c));
    call_proc(h, WM_NCDESTROY, 0, 0);
    std::unique_ptr<wnd> gone;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        auto it = g_windows.find(HandleToId(h));
        // A window already removed by a nested destroy leaves nothing to do.
        if (it == g_windows.end()) return;
        gone = std::move(it->second);
        g_windows.erase(it);
        if (gone->parent != 0) {
            if (wnd* p = find_id(gone->parent)) {
                auto& c = p->children;
                c.erase(std::remove(c.begin(), c.end(), gone->id), c.end());
            }
        }
        auto& q = *gone->q;
        q.timers.erase(
            std::remove_if(q.timers.begin(), q.timers.end(), [&](const timer& t) { return t.hwnd == gone->id; }),
            q.timers.end());
        if (q.focus == gone->id) q.focus = 0;
        if (q.active == gone->id) q.active = 0;
        if (q.capture == gone->id) q.capture = 0;
        if (g_foreground == gone->id) g_foreground = 0;
        // Sends still waiting for this window answer 0.
        for (auto it2 = q.sent.begin(); it2 != q.sent.end();) {
            if ((*it2)->h == h) {
                (*it2)->done = true;
                (*it2)->sender->cv.notify_all();
                it2 = q.sent.erase(it2);
            } else {
                ++it2;
            }
        }
        x_destroy_locked(gone.get());
        if (gone->post_stop) *gone->post_stop = true;
    }
    if (gone->post_thread.joinable()) gone->post_thread.join();
    delete gone->post_stop;
    gone->post_socket.reset();
}

}  // namespace

// Destroys a window of the calling thread: owned popups first, each through this function; then
// the window is unmapped, marked hidden and loses the thread's focus if the focus was inside it;
// then WM_DESTROY goes top-down and WM_NCDESTROY bottom-up through its tree. A second call while
// one is running returns TRUE at once.
BOOL DestroyWindow(HWND hwnd) {
    std::vector<uint32_t> owned;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        if (w->q != my_queue_locked()) return FALSE;  // only the owner thread destroys
        if (w->destroying) return TRUE;
        w->destroying = true;
        for (auto& [id, o] : g_windows)
            if (o->owner == w->id) owned.push_back(id);
    }
    for (uint32_t o : owned) DestroyWindow(IdToHandle(o));
    {
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* w = find_locked(hwnd);
        // Destroying an owned window may have taken this one too.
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

namespace {

// A handle of another process's window that takes posts (see AcceptProcessPosts).
bool foreign_window(HWND hwnd) {
    // True when no window of ours has the id and a post socket named for it exists, so another
    // process takes posts for it.
    uint32_t id = HandleToId(hwnd);
    if (id == 0) return false;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (find_id(id) != nullptr) return false;
    }
    return kavo::platform::named_object_exists(kavo::platform::window_post_name(id));
}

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
    // The rectangle is the window's size placed at its origin translated to root coordinates.
    int rx = 0, ry = 0;
    Window child = 0;
    if (!XTranslateCoordinates(g_dpy, id, DefaultRootWindow(g_dpy), 0, 0, &rx, &ry, &child)) return false;
    *rc = {rx, ry, rx + a.width, ry + a.height};
    return true;
}

}  // namespace

// A handle counts as a window when it is ours, when another process takes posts for it, or when
// the display has an X window with that id. g_mu is released before the named-object check.
BOOL IsWindow(HWND hwnd) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (find_locked(hwnd) != nullptr) return TRUE;
    }
    if (foreign_window(hwnd)) return TRUE;
    std::lock_guard<std::mutex> lk(g_mu);
    RECT r;
    return x_foreign_rect_locked(hwnd, &r) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w != nullptr && visible_locked(w);
}

// Only the window's own flag is read, not its ancestors'.
BOOL IsWindowEnabled(HWND hwnd) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w != nullptr && (w->style & WS_DISABLED) == 0;
}

// Returns whether the window was disabled before; WM_ENABLE is sent only on a change, so enabling
// an enabled window returns FALSE and sends nothing.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
    BOOL was_disabled;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        was_disabled = (w->style & WS_DISABLED) != 0;
        if (enable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
    }
    if (was_disabled == !enable) return was_disabled;
    SendMessageW(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
    return was_disabled;
}

// Follows only the parent chain: owned popups are not children, and a window is not its own child.
BOOL IsChild(HWND parent, HWND hwnd) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    while (w != nullptr && w->parent != 0) {
        if (w->parent == HandleToId(parent)) return TRUE;
        w = find_id(w->parent);
    }
    return FALSE;
}

// Shows or hides a window and returns whether it was visible; every command other than SW_HIDE
// shows. Another process's window gets the command by post. SW_SHOWMAXIMIZED and SW_RESTORE first
// save or restore the normal place and move the window, then go on as SW_SHOW.
BOOL ShowWindow(HWND hwnd, int cmd) {
    if (foreign_window(hwnd)) {
        kavo::platform::post_window_message(HandleToId(hwnd), kRemoteShowMessage, static_cast<uint64_t>(cmd), 0);
        return FALSE;  // whether it was visible is not known here
    }
    if (cmd == SW_SHOWMAXIMIZED || cmd == SW_RESTORE) {
        RECT target{};
        bool move = false;
        {
            std::lock_guard<std::mutex> lk(g_mu);
            wnd* w = find_locked(hwnd);
            if (w == nullptr) return FALSE;
            // Maximising a window already maximised, or restoring one that is not, moves nothing.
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
            // The maximised place is the work area of the monitor nearest the window before it
            // moves.
            GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi);
            target = mi.rcWork;
        }
        if (move)
            SetWindowPos(hwnd, nullptr, target.left, target.top, target.right - target.left, target.bottom - target.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        cmd = SW_SHOW;
    }
    bool was, top = false, activate = false;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        was = (w->style & WS_VISIBLE) != 0;
        bool show = cmd != SW_HIDE;
        if (show)
            w->style |= WS_VISIBLE;
        else
            w->style &= ~WS_VISIBLE;
        top = w->parent == 0 && w->xparent == 0;
        // Only a top-level window of the calling thread, shown with a command that allows
        // activation and without WS_EX_NOACTIVATE, becomes active afterwards.
        activate = show && top && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE &&
                   (w->exstyle & WS_EX_NOACTIVATE) == 0 && w->q == my_queue_locked();
        if (g_dpy != nullptr && w->xwin != 0) {
            if (show)
                XMapRaised(g_dpy, w->xwin);
            else
                XUnmapWindow(g_dpy, w->xwin);
            XFlush(g_dpy);
        }
        // A newly shown window is invalidated whole; a child being hidden marks its old area in
        // the parent, which shows through there now.
        if (show && !was) invalidate_locked(w, nullptr);
        if (!show && was && w->parent != 0) {
            if (wnd* p = find_id(w->parent)) {
                RECT r = w->rc;
                invalidate_locked(p, &r);
            }
        }
    }
    // WM_SHOWWINDOW is sent only when visibility changes.
    if (was != (cmd != SW_HIDE)) SendMessageW(hwnd, WM_SHOWWINDOW, cmd != SW_HIDE ? 1 : 0, 0);
    if (activate) SetActiveWindow(hwnd);
    return was ? TRUE : FALSE;
}

// Paints at once: a window of the calling thread with an update area gets WM_PAINT directly, not
// through the queue, and the procedure's BeginPaint clears the area.
BOOL UpdateWindow(HWND hwnd) {
    bool need;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        need = w->has_update && w->q == my_queue_locked();
    }
    if (need) call_proc(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

// There is no non-client area here: the window rectangle is the client area at its screen origin.
// A handle not ours is asked of the X server.
BOOL GetWindowRect(HWND hwnd, RECT* rc) {
    if (rc == nullptr) return FALSE;
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return x_foreign_rect_locked(hwnd, rc) ? TRUE : FALSE;
    POINT o = origin_locked(w);
    *rc = {o.x, o.y, o.x + (w->rc.right - w->rc.left), o.y + (w->rc.bottom - w->rc.top)};
    return TRUE;
}

// Always at 0,0; for a foreign X window the size comes from the server.
BOOL GetClientRect(HWND hwnd, RECT* rc) {
    if (rc == nullptr) return FALSE;
    std::lock_guard<std::mutex> lk(g_mu);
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

// Moves, sizes and orders a window, clamping through bounded_rect; SWP_NOMOVE and SWP_NOSIZE keep
// the current values. WM_MOVE and WM_SIZE are sent after the lock only when position or size
// really changed, and SWP_SHOWWINDOW or SWP_HIDEWINDOW then go through ShowWindow.
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
    bool moved = false, sized = false;
    RECT nr;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        const bool move = (flags & SWP_NOMOVE) == 0, size = (flags & SWP_NOSIZE) == 0;
        nr = bounded_rect(move ? x : w->rc.left, move ? y : w->rc.top, size ? cx : w->rc.right - w->rc.left,
                          size ? cy : w->rc.bottom - w->rc.top);
        moved = nr.left != w->rc.left || nr.top != w->rc.top;
        sized =
            (nr.right - nr.left) != (w->rc.right - w->rc.left) || (nr.bottom - nr.top) != (w->rc.bottom - w->rc.top);
        // A moved child leaves its old area to be repainted in the parent.
        if (moved && w->parent != 0) {
            if (wnd* p = find_id(w->parent)) {
                RECT old = w->rc;
                invalidate_locked(p, &old);
            }
        }
        w->rc = nr;
        if (sized) {
            resize_surface_locked(w);
            invalidate_locked(w, nullptr);
        }
        // HWND_TOPMOST and HWND_NOTOPMOST set or clear WS_EX_TOPMOST, which WindowFromPoint uses.
        // A child moves to the front of its parent's list only for HWND_TOP or HWND_TOPMOST; other
        // values leave the list as it is.
        if ((flags & SWP_NOZORDER) == 0) {
            if (after == HWND_TOPMOST)
                w->exstyle |= WS_EX_TOPMOST;
            else if (after == HWND_NOTOPMOST)
                w->exstyle &= ~WS_EX_TOPMOST;
            if (w->parent != 0 && (after == HWND_TOP || after == HWND_TOPMOST)) {
                auto& c = find_id(w->parent)->children;
                c.erase(std::remove(c.begin(), c.end(), w->id), c.end());
                c.insert(c.begin(), w->id);
            }
        }
        if (g_dpy != nullptr && w->xwin != 0) {
            XMoveResizeWindow(g_dpy, w->xwin, nr.left, nr.top, static_cast<unsigned>(std::max(1, nr.right - nr.left)),
                              static_cast<unsigned>(std::max(1, nr.bottom - nr.top)));
            // The X window is raised for any z-order change except HWND_BOTTOM and HWND_NOTOPMOST.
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

// showCmd is SW_HIDE, SW_SHOWMAXIMIZED or SW_SHOWNORMAL; the normal rectangle is the saved one
// while maximised, and the minimised and maximised positions read -1, -1.
BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* wp) {
    if (wp == nullptr) return FALSE;
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return FALSE;
    wp->flags = 0;
    wp->showCmd = (w->style & WS_VISIBLE) == 0 ? SW_HIDE : w->maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
    wp->ptMinPosition = {-1, -1};
    wp->ptMaxPosition = {-1, -1};
    wp->rcNormalPosition = w->maximized ? w->normal : w->rc;
    return TRUE;
}

// maximized is cleared first so the move below sets the normal place; a showCmd of
// SW_SHOWMAXIMIZED then saves that rectangle as normal and maximises again.
BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* wp) {
    if (wp == nullptr || !IsWindow(hwnd)) return FALSE;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (wnd* w = find_locked(hwnd)) w->maximized = false;
    }
    const RECT& r = wp->rcNormalPosition;
    SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(hwnd, static_cast<int>(wp->showCmd));
    return TRUE;
}

BOOL IsZoomed(HWND hwnd) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w != nullptr && w->maximized;
}

namespace {

// Screen offset of the client area of a window of ours or of a host's X window.
bool client_origin(HWND hwnd, POINT* o) {
    // Our window's client origin, or a foreign X window's top-left corner on the root.
    std::lock_guard<std::mutex> lk(g_mu);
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

// A window placed in a foreign X window names that window; otherwise the parent of a child or the
// owner of a popup.
HWND GetParent(HWND hwnd) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return nullptr;
    if (w->xparent != 0) return IdToHandle(static_cast<uint32_t>(w->xparent));
    return IdToHandle(w->parent != 0 ? w->parent : w->owner);
}

// Moves a window under a new parent of ours, under a foreign X window, or to the top level with
// null, keeping its screen position: a window at screen (300,200) put under a parent whose client
// area is at (100,100) gets rc left and top of (200,100). The style becomes WS_CHILD under a
// parent and WS_POPUP at the top level, and the old parent of ours or the old foreign X window is
// returned.
HWND SetParent(HWND hwnd, HWND parent) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return nullptr;
    wnd* np = parent ? find_locked(parent) : nullptr;
    // Another program's X window (the host we were made in, taken back
    // after full screen) is a parent as one of ours is.
    RECT host{};
    const bool foreign = parent != nullptr && np == nullptr && x_foreign_rect_locked(parent, &host);
    if (parent != nullptr && np == nullptr && !foreign) return nullptr;
    const uint32_t old = w->parent != 0 ? w->parent : static_cast<uint32_t>(w->xparent);
    POINT scr = origin_locked(w);
    // The old parent of ours drops the window from its list; a foreign old parent has no list
    // here.
    if (old != 0) {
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
    // The X window follows: to the new parent's X window, the foreign window, or the root.
    if (g_dpy != nullptr && w->xwin != 0) {
        unsigned long xp = np != nullptr && np->xwin != 0 ? np->xwin : DefaultRootWindow(g_dpy);
        if (foreign) xp = w->xparent;
        const bool to_root = np == nullptr && !foreign;
        // A popup without a caption taken to the top is placed by us alone,
        // as one created there is (a full-screen video window): no window
        // manager may frame or move it. Set before it reaches the root.
        XSetWindowAttributes a{};
        a.override_redirect = to_root && (w->style & WS_CAPTION) != WS_CAPTION ? True : False;
        XChangeWindowAttributes(g_dpy, w->xwin, CWOverrideRedirect, &a);
        w->wm_managed = to_root && !a.override_redirect;
        XReparentWindow(g_dpy, w->xwin, xp, w->rc.left, w->rc.top);
        XFlush(g_dpy);
    }
    return IdToHandle(old);
}

// Answers only GW_OWNER and GW_CHILD, the front child at the top of the z-order; any other command
// gives null.
HWND GetWindow(HWND hwnd, UINT cmd) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return nullptr;
    if (cmd == GW_OWNER) return IdToHandle(w->owner);
    if (cmd == GW_CHILD) return w->children.empty() ? nullptr : IdToHandle(w->children.front());
    return nullptr;
}

// GA_PARENT gives the direct parent; otherwise the top-level ancestor, and with GA_ROOTOWNER the
// owner chain is followed too while each owner still exists.
HWND GetAncestor(HWND hwnd, UINT flags) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return nullptr;
    if (flags == GA_PARENT) return IdToHandle(w->parent);
    while (w->parent != 0) w = find_id(w->parent);
    if (flags == GA_ROOTOWNER)
        while (w->owner != 0 && find_id(w->owner) != nullptr) w = find_id(w->owner);
    return IdToHandle(w->id);
}

// Reads four fields; any other index gives 0.
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return 0;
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

// Returns the old value; an unknown index changes nothing and returns 0. A new procedure takes
// effect at the next message, since every call reads w->proc afresh.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return 0;
    LONG_PTR old = 0;
    switch (index) {
        case GWL_STYLE:
            old = static_cast<LONG_PTR>(w->style);
            // Visibility changes only through ShowWindow.
            w->style = (static_cast<DWORD>(value) & ~WS_VISIBLE) | (w->style & WS_VISIBLE);
            // A change in the caption bits updates the window-manager decoration hints.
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
            w->proc = reinterpret_cast<WNDPROC>(value);
            break;
        default:
            break;
    }
    return old;
}

// Copies at most max-1 characters and a terminator and returns the number copied: with max = 4 and
// text "Hello" the buffer holds "Hel" and 3 is returned.
int GetWindowTextW(HWND hwnd, wchar_t* buf, int max) {
    if (buf == nullptr || max <= 0) return 0;
    std::wstring t = GetWindowTextString(hwnd);
    int n = std::min<int>(static_cast<int>(t.size()), max - 1);
    std::wmemcpy(buf, t.data(), static_cast<size_t>(n));
    buf[n] = 0;
    return n;
}

std::wstring GetWindowTextString(HWND hwnd) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w ? w->text : std::wstring();
}

// Stores the text and, for an X window without a parent of ours, sets _NET_WM_NAME to its UTF-8
// form. Each wchar_t is encoded as one code point, so U+00E9 becomes the two bytes C3 A9.
BOOL SetWindowTextW(HWND hwnd, const wchar_t* text) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return FALSE;
    w->text = text ? text : L"";
    if (g_dpy != nullptr && w->xwin != 0 && w->parent == 0) {
        std::string utf8;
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
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w ? w->cls_style : 0;
}

std::wstring GetClassNameString(HWND hwnd) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    return w ? w->cls : std::wstring();
}

// The process id is reported only for our own windows; the thread value is the window queue's
// thread number, 0 for an unknown window.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (pid) *pid = w != nullptr ? static_cast<DWORD>(::getpid()) : 0;
    return w ? w->q->tid : 0;
}

// Creates the calling thread's queue if it has none, so every caller gets a number.
DWORD GetCurrentThreadId() { return my_queue()->tid; }

// Tries visible top-level windows, WS_EX_TOPMOST ones first and the rest in table order, testing
// the point against rc as screen coordinates, then descends into the first visible child in
// z-order that holds it, down to the deepest.
HWND WindowFromPoint(POINT pt) {
    std::lock_guard<std::mutex> lk(g_mu);
    // Deepest visible window holding the point; topmost top-level windows first.
    std::vector<wnd*> tops;
    for (auto& [id, w] : g_windows)
        if (w->parent == 0 && (w->style & WS_VISIBLE)) tops.push_back(w.get());
    std::stable_sort(tops.begin(), tops.end(),
                     [](wnd* a, wnd* b) { return (a->exstyle & WS_EX_TOPMOST) > (b->exstyle & WS_EX_TOPMOST); });
    for (wnd* t : tops) {
        if (pt.x < t->rc.left || pt.x >= t->rc.right || pt.y < t->rc.top || pt.y >= t->rc.bottom) continue;
        wnd* cur = t;
        for (bool deeper = true; deeper;) {
            deeper = false;
            POINT o = origin_locked(cur);
            for (uint32_t c : cur->children) {
                wnd* cw = find_id(c);
                if (cw == nullptr || !(cw->style & WS_VISIBLE)) continue;
                // Child rectangles are in parent client coordinates, so the point is made relative
                // to the current window's client origin.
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

// --- focus and activation ---------------------------------------------------------------

HWND SetFocus(HWND hwnd) {
    // Only a window of the calling thread, or null to clear, can take the focus; the old window
    // hears WM_KILLFOCUS before the new one hears WM_SETFOCUS. Setting the current focus again
    // sends nothing. Returns the previous focus window.
    uint32_t old;
    std::shared_ptr<thread_queue> q;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        q = my_queue_locked();
        old = q->focus;
        if (hwnd != nullptr) {
            wnd* w = find_locked(hwnd);
            if (w == nullptr || w->q != q) return nullptr;
        }
        if (old == HandleToId(hwnd)) return IdToHandle(old);
        q->focus = HandleToId(hwnd);
    }
    if (old != 0) SendMessageW(IdToHandle(old), WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    if (hwnd != nullptr) {
        std::lock_guard<std::mutex> lk(g_mu);
        if (q->focus != HandleToId(hwnd)) return IdToHandle(old);  // moved on during WM_KILLFOCUS
    }
    if (hwnd != nullptr) SendMessageW(hwnd, WM_SETFOCUS, static_cast<WPARAM>(old), 0);
    return IdToHandle(old);
}

HWND GetFocus() {
    std::lock_guard<std::mutex> lk(g_mu);
    return IdToHandle(my_queue_locked()->focus);
}

// Activates the top-level window holding hwnd, which must belong to the calling thread, and makes
// it the foreground window. The old active window gets WM_NCACTIVATE and WM_ACTIVATE as inactive,
// the new one the active pair, and the focus moves to it unless it is already inside it.
HWND SetActiveWindow(HWND hwnd) {
    uint32_t old;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        auto q = my_queue_locked();
        old = q->active;
        wnd* w = find_locked(hwnd);
        if (w == nullptr || w->q != q) return nullptr;
        while (w->parent != 0) w = find_id(w->parent);
        hwnd = IdToHandle(w->id);
        if (old == w->id) return hwnd;
        q->active = w->id;
        g_foreground = w->id;
    }
    if (old != 0) {
        SendMessageW(IdToHandle(old), WM_NCACTIVATE, FALSE, 0);
        SendMessageW(IdToHandle(old), WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hwnd));
    }
    SendMessageW(hwnd, WM_NCACTIVATE, TRUE, 0);
    SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, static_cast<LPARAM>(old));
    HWND f = GetFocus();
    if (f == nullptr || (f != hwnd && !IsChild(hwnd, f))) SetFocus(hwnd);
    return IdToHandle(old);
}

HWND GetActiveWindow() {
    std::lock_guard<std::mutex> lk(g_mu);
    return IdToHandle(my_queue_locked()->active);
}

BOOL SetForegroundWindow(HWND hwnd) {
    // Another process's window is asked by post. For ours, the top-level ancestor becomes the
    // foreground window and, when visible on the display, is raised and given the X focus; it is
    // also activated when the calling thread owns it.
    if (foreign_window(hwnd))
        return kavo::platform::post_window_message(HandleToId(hwnd), kRemoteForegroundMessage, 0, 0) ? TRUE : FALSE;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* w = find_locked(hwnd);
        if (w == nullptr) return FALSE;
        while (w->parent != 0) w = find_id(w->parent);
        g_foreground = w->id;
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
    if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) SetActiveWindow(hwnd);
    return TRUE;
}

HWND GetForegroundWindow() {
    std::lock_guard<std::mutex> lk(g_mu);
    return IdToHandle(g_foreground);
}

// Does nothing and reports success.
BOOL AttachThreadInput(DWORD, DWORD, BOOL) { return TRUE; }

// Capture is per thread and only redirects mouse input that lands on the capturing thread's
// windows; no X pointer grab is made, and setting it sends no WM_CAPTURECHANGED.
HWND SetCapture(HWND hwnd) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto q = my_queue_locked();
    uint32_t old = q->capture;
    q->capture = HandleToId(hwnd);
    return IdToHandle(old);
}

// The window that held capture, if any, hears WM_CAPTURECHANGED after it is released.
BOOL ReleaseCapture() {
    uint32_t old;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        auto q = my_queue_locked();
        old = q->capture;
        q->capture = 0;
    }
    if (old != 0) SendMessageW(IdToHandle(old), WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture() {
    std::lock_guard<std::mutex> lk(g_mu);
    return IdToHandle(my_queue_locked()->capture);
}

// Only TME_LEAVE is handled; with TME_CANCEL it disarms a pending leave.
BOOL TrackMouseEvent(TRACKMOUSEEVENT* tme) {
    if (tme == nullptr) return FALSE;
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(tme->hwndTrack);
    if (w == nullptr) return FALSE;
    if (tme->dwFlags & TME_LEAVE) w->track_leave = (tme->dwFlags & TME_CANCEL) == 0;
    return TRUE;
}

// --- painting ---------------------------------------------------------------------------

BOOL InvalidateRect(HWND hwnd, const RECT* rc, BOOL) {
    // The erase flag is ignored: BeginPaint never asks for erasing.
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return FALSE;
    invalidate_locked(w, rc);
    return TRUE;
}

// The whole update area is cleared, whatever rectangle is given.
BOOL ValidateRect(HWND hwnd, const RECT*) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return FALSE;
    w->has_update = false;
    return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rc, BOOL) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr || !w->has_update) {
        if (rc) *rc = {};
        return FALSE;
    }
    if (rc) *rc = w->update;
    return TRUE;
}

// Hands out the window's pixel buffer as the device context together with the area to paint, and
// clears the update area so WM_PAINT stops coming. A zero-sized surface still yields a non-null
// result.
void* BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr || ps == nullptr) return nullptr;
    ps->rcPaint = w->has_update ? w->update : RECT{};
    ps->fErase = FALSE;
    ps->hdc = w->pixels.data();
    w->has_update = false;
    return ps->hdc != nullptr ? ps->hdc : reinterpret_cast<void*>(1);
}

// Presents rcPaint on the display; a null ps does nothing.
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
    if (ps != nullptr) PresentWindow(hwnd, ps->rcPaint);
    return TRUE;
}

// --- messages ---------------------------------------------------------------------------

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    // Calls the procedure directly when the window belongs to the calling thread. Otherwise the
    // message is queued on the target thread and this thread waits, running messages sent to it
    // meanwhile; it returns the target's answer, or 0 when the window is unknown, the target
    // thread has ended or the window is destroyed before answering. The wait has no timeout.
    std::unique_lock<std::mutex> lk(g_mu);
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
        // Stops waiting as soon as the target thread is seen to have ended.
        if (!target->alive) break;
        mine->cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    return s->result;
}

// A null window posts a thread message to the caller's own queue; a handle not ours goes to
// another process's post socket and succeeds only if that reaches it; a window of an ended thread
// fails.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (hwnd == nullptr) {
        auto q = my_queue_locked();
        q->posted.push_back(MSG{nullptr, msg, w, l, static_cast<DWORD>(now_ms()), g_headless_cursor});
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

// thread is this file's thread number, as GetCurrentThreadId returns it.
BOOL PostThreadMessageW(DWORD thread, UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_queues.find(thread);
    if (it == g_queues.end() || !it->second->alive) return FALSE;
    it->second->posted.push_back(MSG{nullptr, msg, w, l, static_cast<DWORD>(now_ms()), g_headless_cursor});
    it->second->cv.notify_all();
    return TRUE;
}

// Sets the caller's quit flag instead of queuing a message, so two calls before it is read yield
// one WM_QUIT with the last code.
void PostQuitMessage(int code) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto q = my_queue_locked();
    q->quit = true;
    q->quit_code = code;
    q->cv.notify_all();
}

namespace {
// Counts the calling thread's GetMessageW and PeekMessageW calls, including ones that return
// nothing.
thread_local uint64_t t_queue_reads = 0;
}  // namespace

uint64_t kavo::ui::QueueReads() { return t_queue_reads; }

// Blocks until a message comes; a null msg gives -1 and WM_QUIT gives FALSE.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT first, UINT last) {
    if (msg == nullptr) return -1;
    ++t_queue_reads;
    next_message(msg, hwnd, first, last, true, true);
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

// Never waits; without PM_REMOVE the message stays queued.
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
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* w = find_locked(hwnd);
        // A window being destroyed, or one without an X window, keeps its own values.
        if (g_dpy == nullptr || w == nullptr || w->xwin == 0 || w->destroying) return;
        XWindowAttributes a{};
        int rx = 0, ry = 0;
        Window child = 0;
        if (!XGetWindowAttributes(g_dpy, w->xwin, &a) ||
            !XTranslateCoordinates(g_dpy, w->xwin, DefaultRootWindow(g_dpy), 0, 0, &rx, &ry, &child))
            return;
        nr = {rx, ry, rx + a.width, ry + a.height};
        moved = nr.left != w->rc.left || nr.top != w->rc.top;
        // A size change resizes and invalidates the surface, as SetWindowPos does.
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
    // Handles this file's private messages itself and otherwise calls the window procedure without
    // the lock. Timer callbacks are checked first, input for disabled windows is dropped, and a
    // left press on a managed window drawing its own frame is offered to it as non-client input.
    // Thread messages, with a null hwnd, are not dispatched.
    if (msg == nullptr || msg->hwnd == nullptr) return 0;
    bool own_frame = false;
    if (msg->message == kFocusLostMessage) {
        // The display gave the keyboard to another program: nothing here has focus.
        uint32_t old;
        {
            std::lock_guard<std::mutex> lk(g_mu);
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
            std::lock_guard<std::mutex> lk(g_mu);
            const uint32_t id = HandleToId(msg->hwnd);
            for (const timer& t : my_queue_locked()->timers)
                set = set || (t.hwnd == id && t.id == msg->wParam && reinterpret_cast<LPARAM>(t.proc) == msg->lParam);
        }
        // A WM_TIMER with a callback goes to the callback only, never to the window procedure.
        if (set) reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(g_mu);
        wnd* w = find_locked(msg->hwnd);
        if (w == nullptr || w->q != my_queue_locked()) return 0;
        // Input queued before the window was disabled (under a modal dialog) is dropped, as the user could not have
        // made it.
        bool input = (msg->message >= WM_KEYDOWN && msg->message <= WM_SYSKEYUP) ||
                     (msg->message >= WM_MOUSEMOVE && msg->message <= WM_MOUSEWHEEL);
        // Both ranges are inclusive and cover the keyboard and mouse messages, WM_CHAR among them.
        for (const wnd* a = w; input && a != nullptr; a = a->parent != 0 ? find_id(a->parent) : nullptr) {
            if ((a->style & WS_DISABLED) != 0) return 0;
        }
        // The frame path applies only to a left press or double click on a managed window drawing
        // its own caption, and only while the window manager supports _NET_WM_MOVERESIZE, which is
        // asked on each press.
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
        // HTCLIENT and HTNOWHERE fall through to the plain client message, so a procedure leaving
        // WM_NCHITTEST to DefWindowProcW sees ordinary clicks.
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
    // Hit codes map to _NET_WM_MOVERESIZE directions, the eight edges and corners clockwise from
    // the top-left as 0 to 7 and 8 for a move; any other code does nothing.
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
    std::lock_guard<std::mutex> lk(g_mu);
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
    // The message carries the pointer's root position, the direction, the button and the source.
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

// Default handling for the messages this file gives meaning to; every other message returns 0.
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        // BeginPaint clears the update area, so an unhandled WM_PAINT does not come straight back,
        // and EndPaint presents the area as it stands.
        case WM_PAINT: {
            PAINTSTRUCT ps;
            BeginPaint(hwnd, &ps);
            EndPaint(hwnd, &ps);
            return 0;
        }
        // Answering HTCLIENT keeps DispatchMessageW's frame path out unless a procedure names a
        // caption or border.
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
        case WM_NCACTIVATE:
            return TRUE;
        case WM_MOUSEACTIVATE:
            return 1;
        case WM_SETTEXT:
            SetWindowTextW(hwnd, reinterpret_cast<const wchar_t*>(l));
            return TRUE;
        case WM_SYSCOMMAND:
            // SC_CLOSE posts WM_CLOSE rather than closing at once, and SC_MINIMIZE only hides the
            // window.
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
            // Unhandled context-menu requests climb to the parent, one level per DefWindowProcW
            // call.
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

// True while the calling thread is running a message another thread sent.
BOOL InSendMessage() {
    std::lock_guard<std::mutex> lk(g_mu);
    return my_queue_locked()->in_send > 0;
}

// --- timers ------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
    // Timers belong to the window's thread, whichever thread calls. Setting an existing window and
    // id pair restarts it with the new period and callback; id 0 takes the first id from
    // 0x7FFF0000 upward that the window's timers do not use. A period of 0 fires at least 1 ms
    // apart. The queue is woken so a sleeping next_message sees the new deadline.
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return 0;
    auto& timers = w->q->timers;
    uint64_t due = now_ms() + std::max<UINT>(ms, 1);
    for (auto& t : timers) {
        if (t.hwnd == w->id && t.id == id) {
            t.ms = ms;
            t.due = due;
            t.proc = proc;
            return id;
        }
    }
    if (id == 0) {
        // A timer without an id of its own gets one no other timer of the window has.
        id = 0x7FFF0000;
        while (std::any_of(timers.begin(), timers.end(), [&](const timer& t) { return t.hwnd == w->id && t.id == id; }))
            ++id;
    }
    timers.push_back({w->id, id, ms, due, proc});
    w->q->cv.notify_all();
    return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    // Removes the timer with this window and id; FALSE when none existed.
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return FALSE;
    auto& timers = w->q->timers;
    auto it =
        std::remove_if(timers.begin(), timers.end(), [&](const timer& t) { return t.hwnd == w->id && t.id == id; });
    bool found = it != timers.end();
    timers.erase(it, timers.end());
    // A WM_TIMER already taken out is gone with the queue entry; none is queued here.
    return found ? TRUE : FALSE;
}

DWORD GetTickCount() {
    // Truncated to 32 bits, so the count wraps after 2^32 ms, about 49.7 days.
    std::lock_guard<std::mutex> lk(g_mu);
    return static_cast<DWORD>(now_ms());
}

// --- input state -------------------------------------------------------------------------

BOOL GetCursorPos(POINT* pt) {
    // Asks the X server for the pointer; without a display, or when the query fails, the last
    // known position.
    if (pt == nullptr) return FALSE;
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_dpy != nullptr) {
        Window root, child;
        int rx, ry, wx, wy;
        unsigned mask;
        if (XQueryPointer(g_dpy, DefaultRootWindow(g_dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
            *pt = {rx, ry};
            return TRUE;
        }
    }
    *pt = g_headless_cursor;
    return TRUE;
}

// The headless position is updated too, and the X pointer is warped when a display is open.
BOOL SetCursorPos(int x, int y) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_headless_cursor = {x, y};
    if (g_dpy != nullptr) {
        XWarpPointer(g_dpy, None, DefaultRootWindow(g_dpy), 0, 0, 0, 0, x, y);
        XFlush(g_dpy);
    }
    return TRUE;
}

int ShowCursor(BOOL show) {
    // Adds or removes one from the display counter and returns it; the cursor shows while it is 0
    // or more. From 0, ShowCursor(FALSE) returns -1 and blanks the cursor on every top-level X
    // window, and ShowCursor(TRUE) then returns 0 and restores it; only a crossing of zero touches
    // the display.
    std::lock_guard<std::mutex> lk(g_mu);
    bool was_shown = g_cursor_count >= 0;
    g_cursor_count += show ? 1 : -1;
    bool shown = g_cursor_count >= 0;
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
    return g_cursor_count;
}

namespace {

// Reads a key from either table: the generic Shift, Control and Alt codes also read as down when
// their left or right code is, only the down bit 0x8000 is reported, and codes outside 0 to 255
// read as up.
template <typename Table>
int16_t key_state_of(const Table& keys, int vk) {
    if (vk < 0 || vk > 255) return 0;
    bool down = keys[vk] != 0;
    if (vk == VK_SHIFT) down = down || keys[VK_LSHIFT] || keys[VK_RSHIFT];
    if (vk == VK_CONTROL) down = down || keys[VK_LCONTROL] || keys[VK_RCONTROL];
    if (vk == VK_MENU) down = down || keys[VK_LMENU] || keys[VK_RMENU];
    return down ? static_cast<int16_t>(0x8000) : 0;
}

}  // namespace

// GetKeyState reads the calling thread's table as of the messages it has removed; GetAsyncKeyState
// reads the process-wide one as of the input received.
int16_t GetKeyState(int vk) { return key_state_of(t_keys, vk); }

int16_t GetAsyncKeyState(int vk) { return key_state_of(g_keys, vk); }

// --- monitors ---------------------------------------------------------------------------

namespace {

// Monitor handles are list positions plus one, so the primary at index 0 is not null; they refer
// to Monitors() as read at each call.
HMONITOR monitor_handle(size_t index) { return reinterpret_cast<HMONITOR>(index + 1); }

HMONITOR monitor_for_rect(const RECT& r, DWORD flags) {
    // Picks the monitor holding a point, or the one with the largest overlap with the rectangle,
    // the first winning a tie. Without overlap, MONITOR_DEFAULTTOPRIMARY gives the primary,
    // MONITOR_DEFAULTTONEAREST the monitor closest to the rectangle's centre, and any other flag
    // null.
    auto mons = Monitors();
    long best_area = 0;
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < mons.size(); ++i) {
        const RECT& m = mons[i].full;
        long w = std::min(r.right, m.right) - std::max(r.left, m.left);
        long h = std::min(r.bottom, m.bottom) - std::max(r.top, m.top);
        // A point (empty rectangle) counts when it lies inside.
        if (r.left == r.right && r.top == r.bottom && r.left >= m.left && r.left < m.right && r.top >= m.top &&
            r.top < m.bottom) {
            return monitor_handle(i);
        }
        if (w > 0 && h > 0 && w * h > best_area) {
            best_area = w * h;
            best = i;
        }
    }
    if (best != SIZE_MAX) return monitor_handle(best);
    if (flags == MONITOR_DEFAULTTOPRIMARY) return monitor_handle(0);
    if (flags == MONITOR_DEFAULTTONEAREST) {
        long best_d = LONG_MAX;
        size_t near = 0;
        int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
        for (size_t i = 0; i < mons.size(); ++i) {
            const RECT& m = mons[i].full;
            // Distance runs from the centre to the monitor's edges: a centre inside gives 0, and
            // one 10 pixels left of a monitor gives dx = 10.
            long dx = cx < m.left ? m.left - cx : (cx >= m.right ? cx - m.right + 1 : 0);
            long dy = cy < m.top ? m.top - cy : (cy >= m.bottom ? cy - m.bottom + 1 : 0);
            if (dx * dx + dy * dy < best_d) {
                best_d = dx * dx + dy * dy;
                near = i;
            }
        }
        return monitor_handle(near);
    }
    return nullptr;
}

}  // namespace

// A window whose rectangle cannot be read gives the primary monitor, or null with
// MONITOR_DEFAULTTONULL.
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
    RECT r;
    if (!GetWindowRect(hwnd, &r)) return flags == MONITOR_DEFAULTTONULL ? nullptr : monitor_handle(0);
    return monitor_for_rect(r, flags);
}

HMONITOR MonitorFromPoint(POINT pt, DWORD flags) { return monitor_for_rect({pt.x, pt.y, pt.x, pt.y}, flags); }

HMONITOR MonitorFromRect(const RECT* rc, DWORD flags) { return rc ? monitor_for_rect(*rc, flags) : nullptr; }

BOOL GetMonitorInfoW(HMONITOR mon, MONITORINFO* info) {
    // The handle is a list position plus one, so handles past the list fail; index 0 is flagged
    // primary.
    if (mon == nullptr || info == nullptr) return FALSE;
    auto mons = Monitors();
    size_t i = reinterpret_cast<uintptr_t>(mon) - 1;
    if (i >= mons.size()) return FALSE;
    info->rcMonitor = mons[i].full;
    info->rcWork = mons[i].work;
    info->dwFlags = i == 0 ? static_cast<DWORD>(MONITORINFOF_PRIMARY) : 0u;
    return TRUE;
}

// Only SPI_GETWORKAREA is answered, with the primary monitor's work area.
BOOL SystemParametersInfoW(UINT action, UINT, void* out, UINT) {
    if (action != SPI_GETWORKAREA || out == nullptr) return FALSE;
    *static_cast<RECT*>(out) = Monitors().front().work;
    return TRUE;
}

// Screen sizes are the primary monitor's; the double-click size is 8 either way, and other metrics
// read 0.
int GetSystemMetrics(int index) {
    auto m = Monitors().front().full;
    switch (index) {
        case SM_CXSCREEN:
            return m.right - m.left;
        case SM_CYSCREEN:
            return m.bottom - m.top;
        case SM_CXDOUBLECLK:
        case SM_CYDOUBLECLK:
            return 8;
        default:
            return 0;
    }
}
