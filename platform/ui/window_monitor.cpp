// The window layer: monitors and their work areas, system metrics.
#include "platform/ui/window_private.h"

namespace kavo::ui {

using namespace detail;

void SetHeadlessMonitors(const std::vector<monitor>& monitors) {
    std::lock_guard lk(g_mu);
    // An empty list is ignored, so the previous headless list is kept.
    if (!monitors.empty()) *g_headless_monitors = monitors;
}

std::vector<monitor> Monitors() {
    std::lock_guard lk(g_mu);
    // The first call may open the display named in DISPLAY. Without a display, the headless list
    // is returned.
    ensure_display_locked();
    if (g_dpy == nullptr) return *g_headless_monitors;
    std::vector<monitor> out;
    Window root = DefaultRootWindow(g_dpy);
    int n = 0;
    // Only active monitors are asked for, and the primary one is placed first. Index 0 is
    // therefore the primary, which GetMonitorInfoW, monitor_handle(0) and the front() callers
    // below depend on.
    XRRMonitorInfo* mi = XRRGetMonitors(g_dpy, root, True, &n);
    for (int i = 0; i < n; ++i) {
        RECT r{mi[i].x, mi[i].y, mi[i].x + mi[i].width, mi[i].y + mi[i].height};
        if (mi[i].primary)
            out.insert(out.begin(), {r, r});
        else
            out.push_back({r, r});
    }
    if (mi != nullptr) XRRFreeMonitors(mi);
    // When RandR reports no monitors, the whole default screen is used as a single monitor.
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
        // Reads only the first four values: x, y, width and height of the first desktop's work
        // area. For example, (0,30,1920,1050) becomes the RECT {0,30,1920,1080}.
        if (XGetWindowProperty(g_dpy, root, wa, 0, 4, False, XA_CARDINAL, &type, &fmt, &items, &after, &data) ==
                Success &&
            data != nullptr && items >= 4 && fmt == 32) {
            long* v = reinterpret_cast<long*>(data);
            RECT work{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[0] + v[2]),
                      static_cast<int32_t>(v[1] + v[3])};
            // Each monitor's work area is its overlap with that single rectangle. A monitor lying
            // wholly outside it, such as one spanning 1920..3840 against the example above, ends
            // with an empty overlap and keeps its full rectangle as its work area.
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
using namespace kavo::ui::detail;

// --- monitors ---------------------------------------------------------------------------

namespace {

// A handle is the index plus one, so monitor 0 never maps to a null handle.
HMONITOR monitor_handle(size_t index) { return reinterpret_cast<HMONITOR>(index + 1); }

HMONITOR monitor_for_rect(const RECT& r, DWORD flags) {
    // Each call queries the monitor list afresh, and the handle indexes into that list.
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
        // The nearest monitor is judged by the distance from the rectangle's centre to each
        // monitor's edge. A centre at x=2000 against a monitor whose right edge is 1920 gives dx =
        // 2000 − 1920 + 1 = 81.
        int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
        for (size_t i = 0; i < mons.size(); ++i) {
            const RECT& m = mons[i].full;
            long dx = cx < m.left ? m.left - cx : (cx >= m.right ? cx - m.right + 1 : 0);
            long dy = cy < m.top ? m.top - cy : (cy >= m.bottom ? cy - m.bottom + 1 : 0);
            if (dx * dx + dy * dy < best_d) {
                best_d = dx * dx + dy * dy;
                near = i;
            }
        }
        return monitor_handle(near);
    }
    // MONITOR_DEFAULTTONULL, or any other flag value, yields no monitor.
    return nullptr;
}

}  // namespace

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
    RECT r;
    // An unknown window falls back to the primary monitor unless MONITOR_DEFAULTTONULL was given.
    if (!GetWindowRect(hwnd, &r)) return flags == MONITOR_DEFAULTTONULL ? nullptr : monitor_handle(0);
    return monitor_for_rect(r, flags);
}

HMONITOR MonitorFromPoint(POINT pt, DWORD flags) { return monitor_for_rect({pt.x, pt.y, pt.x, pt.y}, flags); }

HMONITOR MonitorFromRect(const RECT* rc, DWORD flags) { return rc ? monitor_for_rect(*rc, flags) : nullptr; }

BOOL GetMonitorInfoW(HMONITOR mon, MONITORINFO* info) {
    if (mon == nullptr || info == nullptr) return FALSE;
    auto mons = Monitors();
    // The handle minus one is the index into a freshly queried list; a null handle has already
    // been turned away above.
    size_t i = reinterpret_cast<uintptr_t>(mon) - 1;
    if (i >= mons.size()) return FALSE;
    info->rcMonitor = mons[i].full;
    info->rcWork = mons[i].work;
    // The primary flag goes to index 0, which holds the RandR primary whenever one is reported.
    info->dwFlags = i == 0 ? static_cast<DWORD>(MONITORINFOF_PRIMARY) : 0u;
    return TRUE;
}

BOOL SystemParametersInfoW(UINT action, UINT, void* out, UINT) {
    // Only SPI_GETWORKAREA is answered, with the first monitor's work area; every other action
    // returns FALSE.
    if (action != SPI_GETWORKAREA || out == nullptr) return FALSE;
    *static_cast<RECT*>(out) = Monitors().front().work;
    return TRUE;
}

int GetSystemMetrics(int index) {
    auto m = Monitors().front().full;
    switch (index) {
        case SM_CXSCREEN:
            return m.right - m.left;
        case SM_CYSCREEN:
            return m.bottom - m.top;
        case SM_CXDOUBLECLK:
        case SM_CYDOUBLECLK:
            // A double-click box 8 pixels across, the same span as the 4-pixel test each way in
            // mouse_input_locked.
            return 8;
        default:
            return 0;
    }
}
