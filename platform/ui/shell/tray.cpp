// The notification-area icon: a small window of our own that docks into
// the display's system tray (freedesktop system-tray protocol with XEmbed)
// and turns mouse input on it into the owner's callback message.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/shell/shell.h"

namespace {

struct tray_icon {
    HWND owner = nullptr;
    UINT id = 0;
    UINT callback = 0;
    HICON icon = nullptr;
    std::wstring tip;
    HWND window = nullptr;
    bool docked = false;
    unsigned long tray = 0;  // the tray's X window it docked into (0 headless)
    // Trays heard starting before it docked: one heard since may hold the
    // same window id as the tray that ended, but not the icon.
    unsigned long heard = 0;
};

// Headless, whether a system tray takes icons (tests stand one in).
std::atomic<bool> g_headless_tray{false};

// Posted to an icon's window when a system tray has started: the window's
// own thread docks the icon into it.
constexpr UINT kRedockMessage = WM_USER;

// The X window of the system tray running on the display now; 0 when none
// runs or there is no display.
unsigned long current_tray() {
    auto* dpy = static_cast<Display*>(kavo::ui::XDisplay());
    if (dpy == nullptr) return 0;
    const std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
    return XGetSelectionOwner(dpy, XInternAtom(dpy, sel.c_str(), False));
}

std::mutex g_tray_mu;
std::map<std::pair<HWND, UINT>, tray_icon>& icons() {
    // Never destroyed: the display's reader thread may still look at it
    // while the process exits.
    static auto* m = new std::map<std::pair<HWND, UINT>, tray_icon>;
    return *m;
}

tray_icon* icon_of_window(HWND w) {
    for (auto& [k, v] : icons())
        if (v.window == w) return &v;
    return nullptr;
}

// What a system tray that takes the selection announces on the root window
// (MANAGER, with the selection's atom), set once the display is watched.
std::atomic<unsigned long> g_manager_atom{0}, g_selection_atom{0};
// How many trays have announced themselves so far.
std::atomic<unsigned long> g_trays_heard{0};

// On the display's reader thread: a tray that has started (first, or in
// place of one that ended) gets every icon, docked on each icon window's
// own thread.
void on_root_message(unsigned long type, const long data[5]) {
    if (type == 0 || type != g_manager_atom || static_cast<unsigned long>(data[1]) != g_selection_atom) return;
    std::vector<HWND> windows;
    {
        std::lock_guard<std::mutex> lk(g_tray_mu);
        ++g_trays_heard;
        for (auto& [k, v] : icons())
            if (v.window != nullptr) windows.push_back(v.window);
    }
    for (HWND w : windows) PostMessageW(w, kRedockMessage, 0, 0);
}

// Listens, from now on, for system trays that start on the display. Before
// the first look for a tray: one that starts after that look is heard.
void watch_for_trays() {
    static std::once_flag once;
    auto* dpy = static_cast<Display*>(kavo::ui::XDisplay());
    if (dpy == nullptr) return;
    std::call_once(once, [dpy] {
        const std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
        g_selection_atom = XInternAtom(dpy, sel.c_str(), False);
        g_manager_atom = XInternAtom(dpy, "MANAGER", False);
        kavo::ui::SetRootMessageHook(on_root_message);
        const Window root = DefaultRootWindow(dpy);
        XWindowAttributes a{};
        const long mask = XGetWindowAttributes(dpy, root, &a) ? a.your_event_mask : 0;
        XSelectInput(dpy, root, mask | StructureNotifyMask);
        XSync(dpy, False);
    });
}

// The icon scaled into a `width` x `height` area, keeping its shape, over
// what is there already; a plain disc without one.
void draw_icon(cairo_t* cr, HICON icon, int width, int height) {
    if (icon != nullptr) {
        auto* img = static_cast<cairo_surface_t*>(icon);
        const int iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
        if (iw <= 0 || ih <= 0) return;
        const double scale = std::min(static_cast<double>(width) / iw, static_cast<double>(height) / ih);
        cairo_translate(cr, (width - iw * scale) / 2, (height - ih * scale) / 2);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, img, 0, 0);
        cairo_paint(cr);
    } else {
        cairo_set_source_rgb(cr, 0.23, 0.48, 0.84);
        cairo_arc(cr, width / 2.0, height / 2.0, std::min(width, height) / 2.0 - 2, 0, 6.2832);
        cairo_fill(cr);
    }
}

// In a tray on the display, the icon is drawn straight into its window
// over the tray's own background (the window's background is its
// parent's), so that what is transparent in the icon shows the tray, and
// what covered the icon (a menu) is cleared away first. False headless.
bool paint_on_display(HWND h, HICON icon) {
    auto* dpy = static_cast<Display*>(kavo::ui::XDisplay());
    if (dpy == nullptr) return false;
    const Window w = HandleToId(h);
    XWindowAttributes a{};
    if (w == 0 || !XGetWindowAttributes(dpy, w, &a) || a.width <= 0 || a.height <= 0) return false;
    if (a.map_state != IsViewable) return true;  // painted when the tray shows it
    XClearWindow(dpy, w);
    cairo_surface_t* cs = cairo_xlib_surface_create(dpy, w, a.visual, a.width, a.height);
    cairo_t* cr = cairo_create(cs);
    draw_icon(cr, icon, a.width, a.height);
    cairo_destroy(cr);
    cairo_surface_flush(cs);
    cairo_surface_destroy(cs);
    XFlush(dpy);
    return true;
}

void redock(HWND window);

LRESULT tray_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
        case kRedockMessage:
            redock(h);
            return 0;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_RBUTTONDBLCLK:
        case WM_MOUSEMOVE: {
            HWND owner = nullptr;
            UINT id = 0, cb = 0;
            {
                std::lock_guard<std::mutex> lk(g_tray_mu);
                const tray_icon* t = icon_of_window(h);
                if (t == nullptr || t->callback == 0) return 0;
                owner = t->owner;
                id = t->id;
                cb = t->callback;
            }
            PostMessageW(owner, cb, id, static_cast<LPARAM>(m));
            return 0;
        }
        case WM_PAINT: {
            PAINTSTRUCT ps;
            BeginPaint(h, &ps);
            HICON icon = nullptr;
            {
                std::lock_guard<std::mutex> lk(g_tray_mu);
                if (const tray_icon* t = icon_of_window(h)) icon = t->icon;
            }
            if (paint_on_display(h, icon)) {
                ps.rcPaint = RECT{0, 0, 0, 0};  // drawn already: the window's own pixels would cover the tray's
            } else {
                kavo::ui::surface s = kavo::ui::GetWindowSurface(h);
                if (s.pixels != nullptr) {
                    cairo_surface_t* cs = cairo_image_surface_create_for_data(
                        reinterpret_cast<unsigned char*>(s.pixels), CAIRO_FORMAT_ARGB32, s.width, s.height, s.stride);
                    cairo_t* cr = cairo_create(cs);
                    cairo_set_source_rgb(cr, 0.17, 0.23, 0.33);
                    cairo_paint(cr);
                    draw_icon(cr, icon, s.width, s.height);
                    cairo_destroy(cr);
                    cairo_surface_flush(cs);
                    cairo_surface_destroy(cs);
                }
            }
            EndPaint(h, &ps);
            return 0;
        }
        default:
            return DefWindowProcW(h, m, w, l);
    }
}

void register_tray_class() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW wc{};
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = tray_proc;
        wc.lpszClassName = L"KavoTrayIcon";
        RegisterClassW(&wc);
    });
}

// Asks the display's system tray to take the icon window; false when no
// tray runs. `tray` is the tray's window then (0 headless).
bool dock(HWND window, unsigned long& tray) {
    auto* dpy = static_cast<Display*>(kavo::ui::XDisplay());
    tray = 0;
    if (dpy == nullptr) return g_headless_tray;
    tray = current_tray();
    if (tray == None) return false;
    Window w = HandleToId(window);
    // Visible to the window layer, which paints only visible windows, but
    // mapped by the tray alone, once it has taken the window in.
    ShowWindow(window, SW_SHOWNA);
    XUnmapWindow(dpy, w);
    // Where the icon is transparent, the tray shows through.
    XSetWindowBackgroundPixmap(dpy, w, ParentRelative);
    // Embedders size the icon from its size hints: without them a GTK tray
    // gives it a width of one pixel.
    XSizeHints hints{};
    hints.flags = PSize | PMinSize | PBaseSize;
    hints.width = hints.min_width = hints.base_width = 22;
    hints.height = hints.min_height = hints.base_height = 22;
    XSetWMNormalHints(dpy, w, &hints);
    // XEmbed: protocol version 0, mapped by the embedder.
    long info[2] = {0, 1};
    Atom xembed_info = XInternAtom(dpy, "_XEMBED_INFO", False);
    XChangeProperty(dpy, w, xembed_info, xembed_info, 32, PropModeReplace, reinterpret_cast<unsigned char*>(info), 2);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = tray;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
    ev.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(dpy, tray, False, NoEventMask, &ev);
    XSync(dpy, False);
    return true;
}

// Docks the icon whose window is `window` into the system tray running
// now, unless it is in that tray already; without one it stays undocked.
void redock(HWND window) {
    // Counted before the look for the tray: a tray heard after it is
    // docked into again.
    const unsigned long heard = g_trays_heard;
    {
        std::lock_guard<std::mutex> lk(g_tray_mu);
        const tray_icon* t = icon_of_window(window);
        if (t == nullptr || (t->docked && t->heard == heard)) return;
    }
    unsigned long tray = 0;
    const bool docked = dock(window, tray);
    {
        std::lock_guard<std::mutex> lk(g_tray_mu);
        tray_icon* t = icon_of_window(window);
        if (t == nullptr) return;
        t->docked = docked;
        t->tray = tray;
        t->heard = heard;
    }
    InvalidateRect(window, nullptr, FALSE);
}

}  // namespace

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
    if (data == nullptr || data->hWnd == nullptr) return FALSE;
    auto key = std::make_pair(data->hWnd, data->uID);
    if (message == NIM_DELETE) {
        HWND window = nullptr;
        {
            std::lock_guard<std::mutex> lk(g_tray_mu);
            auto it = icons().find(key);
            if (it == icons().end()) return FALSE;
            window = it->second.window;
            icons().erase(it);
        }
        if (window != nullptr) DestroyWindow(window);
        return TRUE;
    }
    if (message != NIM_ADD && message != NIM_MODIFY) return FALSE;
    if (!IsWindow(data->hWnd)) return FALSE;
    {
        std::lock_guard<std::mutex> lk(g_tray_mu);
        auto it = icons().find(key);
        if (message == NIM_ADD && it != icons().end()) return FALSE;
        if (message == NIM_MODIFY && it == icons().end()) return FALSE;
        tray_icon& t = icons()[key];
        t.owner = data->hWnd;
        t.id = data->uID;
        if (data->uFlags & NIF_MESSAGE) t.callback = data->uCallbackMessage;
        if (data->uFlags & NIF_ICON) t.icon = data->hIcon;
        if (data->uFlags & NIF_TIP) t.tip.assign(data->szTip, wcsnlen(data->szTip, 128));
        if (t.window != nullptr) {
            InvalidateRect(t.window, nullptr, FALSE);
            return TRUE;
        }
    }
    register_tray_class();
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"KavoTrayIcon", L"", WS_POPUP, -100, -100, 22, 22, nullptr,
                                  nullptr, nullptr, nullptr);
    if (window == nullptr) {
        std::lock_guard<std::mutex> lk(g_tray_mu);
        icons().erase(key);
        return FALSE;
    }
    // Known by its window before the look for a tray: a tray announcing
    // itself from then on docks it, and one that started before is seen.
    watch_for_trays();
    bool gone = false;
    {
        std::lock_guard<std::mutex> lk(g_tray_mu);
        auto it = icons().find(key);
        if (it == icons().end())
            gone = true;
        else
            it->second.window = window;
    }
    if (gone) {
        DestroyWindow(window);
        return FALSE;
    }
    redock(window);
    return TRUE;
}

HICON LoadIconFromPng(const char* path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    return s;
}

BOOL DestroyIcon(HICON icon) {
    if (icon == nullptr) return FALSE;
    cairo_surface_destroy(static_cast<cairo_surface_t*>(icon));
    return TRUE;
}

namespace kavo::ui {

HWND TrayIconWindow(HWND owner, UINT id) {
    std::lock_guard<std::mutex> lk(g_tray_mu);
    auto it = icons().find({owner, id});
    return it == icons().end() ? nullptr : it->second.window;
}

bool TrayIconDocked(HWND owner, UINT id) {
    unsigned long tray = 0;
    {
        std::lock_guard<std::mutex> lk(g_tray_mu);
        auto it = icons().find({owner, id});
        // A tray started since docks the icon on the icon's own thread; until then it is not in it.
        if (it == icons().end() || !it->second.docked || it->second.heard != g_trays_heard) return false;
        tray = it->second.tray;
    }
    // A tray that has ended took the icon with it.
    return tray == 0 ? kavo::ui::XDisplay() == nullptr && g_headless_tray : current_tray() == tray;
}

void SetHeadlessTray(bool present) { g_headless_tray = present; }

}  // namespace kavo::ui
