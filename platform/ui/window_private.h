#pragma once
// What the window layer's own files share: the window and queue records,
// the layer's state and the helpers that work on it. Private to
// libkavo_ui (nothing here is exported).
//
// One lock, g_mu, guards the window table, the queues and every other piece
// of state below unless its comment says otherwise; functions named
// *_locked expect the caller to hold it.
#include "platform/ui/window.h"

// Xlib after window.h, the order the layer's files have always had.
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

#include "platform/check/thread_check.h"
#include "platform/ipc/named_object.h"
#include "platform/ipc/window_post.h"
#include "platform/time/clock.h"

namespace kavo::ui::detail {

struct thread_queue;

struct wnd {
    uint32_t id = 0;
    uint32_t parent = 0;             // children only
    uint32_t owner = 0;              // top-level windows only
    unsigned long xparent = 0;       // a child placed in another program's X window
    std::vector<uint32_t> children;  // front (top of z-order) first
    std::wstring cls;
    UINT cls_style = 0;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exstyle = 0;
    RECT rc{};  // parent client coordinates (child) or screen coordinates
    std::wstring text;
    LONG_PTR user = 0;
    std::shared_ptr<thread_queue> q;
    unsigned long xwin = 0;
    std::vector<uint32_t> pixels;
    int pw = 0, ph = 0;
    // The colour of every pixel while `pixels` is not made yet.
    uint32_t blank = 0xFFFFFFFFu;
    bool has_update = false;
    RECT update{};
    bool destroying = false;
    bool track_leave = false;
    bool maximized = false;
    bool wm_managed = false;  // a top-level window a window manager may frame
    RECT normal{};            // the place before maximising
    std::unique_ptr<platform::object_socket> post_socket;
    std::thread post_thread;
    std::atomic<bool>* post_stop = nullptr;
};

struct sent_msg {
    HWND h;
    UINT m;
    WPARAM w;
    LPARAM l;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<thread_queue> sender;
};

struct timer {
    uint32_t hwnd;
    UINT_PTR id;
    UINT ms;
    uint64_t due;
    TIMERPROC proc;
};

struct thread_queue {
    DWORD tid = 0;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<sent_msg>> sent;
    std::vector<timer> timers;
    bool quit = false;
    int quit_code = 0;
    bool alive = true;
    checked_condition_variable cv;
    uint32_t focus = 0, active = 0, capture = 0;
    int in_send = 0;
};
struct wclass {
    WNDCLASSW wc;
    std::wstring name;
};
struct dblclick_state {
    uint32_t hwnd = 0;
    UINT msg = 0;
    DWORD time = 0;
    int x = 0, y = 0;
};

// --- state guarded by g_mu (an access without it fails the checked builds) ---
extern checked_mutex g_mu;
extern lock_guarded<std::unordered_map<uint32_t, std::unique_ptr<wnd>>> g_windows;
extern lock_guarded<std::map<DWORD, std::shared_ptr<thread_queue>>> g_queues;
extern lock_guarded<std::vector<wclass>> g_classes;
extern lock_guarded<uint32_t> g_next_id;
extern lock_guarded<uint32_t> g_foreground;
extern lock_guarded<std::vector<monitor>> g_headless_monitors;
extern lock_guarded<POINT> g_headless_cursor;
extern lock_guarded<int> g_cursor_count;
extern lock_guarded<dblclick_state> g_last_click;
extern lock_guarded<bool> g_display_chosen;

// --- state of its own kind ---
extern std::atomic<DWORD> g_next_tid;
// The keyboard and buttons now (GetAsyncKeyState).
extern std::atomic<uint8_t> g_keys[256];
// The keys as the calling thread has taken its input (GetKeyState).
extern thread_local uint8_t t_keys[256];
// The display: set once under g_mu when it opens, read from then on.
extern Display* g_dpy;
extern Atom g_wm_delete;
extern GC g_gc;
extern Cursor g_blank_cursor;

// --- helpers ---
uint64_t now_ms();
bool ieq(const std::wstring& a, const wchar_t* b);

std::shared_ptr<thread_queue> my_queue_locked();
std::shared_ptr<thread_queue> my_queue();
wnd* find_locked(HWND h);
wnd* find_id(uint32_t id);
void post_locked(wnd* w, UINT m, WPARAM wp, LPARAM lp);
LRESULT call_proc(HWND h, UINT m, WPARAM w, LPARAM l);
bool run_one_sent(std::unique_lock<checked_mutex>& lk, const std::shared_ptr<thread_queue>& q);
bool next_message(MSG* out, HWND filter, UINT first, UINT last, bool remove, bool wait);

// Window places stay within what the X protocol carries (16-bit
// coordinates and sizes), whatever a caller asks for, so no sum of them
// overflows and no window is larger than a server could make.
inline constexpr int64_t kMaxCoord = 32767;
inline constexpr int64_t kMaxSide = 32767;
// Without a display a surface is at most this many pixels on a side.
inline constexpr int kMaxHeadlessSurface = 4096;

POINT origin_locked(const wnd* w);
bool visible_locked(const wnd* w);
RECT bounded_rect(int64_t x, int64_t y, int64_t w, int64_t h);
void resize_surface_locked(wnd* w);
// A surface is made (in the window's `blank` colour, white after each size
// change) when something asks to draw into it; until then a window holds
// none and shows that colour.
inline constexpr uint32_t kBlankSurfacePixel = 0xFFFFFFFFu;
void ensure_surface_locked(wnd* w);
void invalidate_locked(wnd* w, const RECT* rc);
uint32_t next_headless_id_locked();

bool open_display_locked(const char* name);
void ensure_display_locked();
void x_destroy_locked(wnd* w);
void x_frame_hints_locked(wnd* w);
bool x_wm_moves_windows_locked();
unsigned long x_create_locked(wnd* w);
void x_present_locked(wnd* w, RECT r);
// A handle of another process's window that takes posts (see AcceptProcessPosts).
bool foreign_window(HWND hwnd);

}  // namespace kavo::ui::detail

namespace kavo::ui {

// Posted by the display reader when another program took the keyboard.
inline constexpr unsigned int kFocusLostMessage = 0x7F01;
// Posted by another process through a window's post socket: show the
// window (wParam: the show command) or bring it to the foreground.
inline constexpr unsigned int kRemoteShowMessage = 0x7F02;
inline constexpr unsigned int kRemoteForegroundMessage = 0x7F03;
// Posted by the display reader when a window's X window was destroyed by
// another program (the host window it was placed in went away).
inline constexpr unsigned int kWindowGoneMessage = 0x7F04;
// Posted by the display reader when the window manager moved or sized a
// top-level window (the user dragged or sized it, or maximised it there):
// the window's thread takes the server's place and size as its own.
inline constexpr unsigned int kWindowConfiguredMessage = 0x7F05;

// Mouse input for a window at client point (x, y), event time in ms:
// follows capture, synthesises double clicks for classes that ask for them.
// The caller holds g_mu.
void mouse_input_locked(uint32_t id, unsigned int msg, int x, int y, uint32_t time);

}  // namespace kavo::ui
