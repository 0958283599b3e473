#pragma once
// Reading the test X server back, through a connection of the test's own:
// what a point of a window shows on the screen (whoever drew it, our own
// windows or another program's embedded in them), and how many windows are
// up at the top level (to see that no window appeared).
//
//     EXPECT_EQ(kavo_test::screen_rgb(dpy, HandleToId(hwnd), 10, 10), 0x00FF00u);
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavo_test {

// While it lives, an X error about a window or drawable that is gone (other
// programs' windows may be destroyed between listing and reading them) is
// counted instead of ending the process, as Xlib's default handler would;
// any other error goes to the handler that was there before. Errors of
// requests made before it are delivered first, and those of its own time
// before it ends. The handler is the process's: one trap at a time, on
// the test's thread.
class x_gone_window_trap {
public:
    explicit x_gone_window_trap(Display* d) : d_(d), outer_(previous_handler()) {
        XSync(d_, False);
        previous_ = XSetErrorHandler(&take);
        // Inside another trap, other errors still go where that one sends them.
        if (previous_ != &take) previous_handler() = previous_;
    }
    ~x_gone_window_trap() {
        XSync(d_, False);
        XSetErrorHandler(previous_);
        previous_handler() = outer_;
    }
    x_gone_window_trap(const x_gone_window_trap&) = delete;
    x_gone_window_trap& operator=(const x_gone_window_trap&) = delete;

    // The errors about gone windows in the process so far (after an XSync).
    int gone_count() {
        XSync(d_, False);
        return gone();
    }

private:
    using handler = int (*)(Display*, XErrorEvent*);
    static handler& previous_handler() {
        static handler h = nullptr;
        return h;
    }
    static int& gone() {
        static int n = 0;
        return n;
    }
    static int take(Display* d, XErrorEvent* e) {
        if (e->error_code == BadWindow || e->error_code == BadDrawable) {
            ++gone();
            return 0;
        }
        return previous_handler() != nullptr ? previous_handler()(d, e) : 0;
    }

    Display* d_;
    handler outer_;
    handler previous_ = nullptr;
};

// 0xRRGGBB at client point x,y of `window`, read from the root (so children
// and embedded windows count); 0xFFFFFFFF off the screen or when the window
// is gone.
inline uint32_t screen_rgb(Display* d, unsigned long window, int x, int y) {
    x_gone_window_trap trap(d);
    int rx = 0, ry = 0;
    ::Window child;
    if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rx, &ry, &child)) return 0xFFFFFFFF;
    XImage* img = XGetImage(d, DefaultRootWindow(d), rx, ry, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return 0xFFFFFFFF;
    uint32_t p = static_cast<uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
}

// Whether two 0xRRGGBB colours differ by at most `tolerance` in each channel.
inline bool rgb_near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > tolerance || d < -tolerance) return false;
    }
    return true;
}

namespace detail {
inline unsigned long named_window_below(Display* d, unsigned long w, Atom net_name, const char* name) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_name, 0, 64, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data != nullptr) {
        const bool match = std::string_view(reinterpret_cast<char*>(data), n) == name;
        XFree(data);
        if (match) return w;
    }
    ::Window root, parent, *kids = nullptr;
    unsigned count = 0;
    unsigned long found = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &count)) {
        for (unsigned i = 0; i < count && found == 0; ++i) found = named_window_below(d, kids[i], net_name, name);
        if (kids != nullptr) XFree(kids);
    }
    return found;
}
}  // namespace detail

// The window named `name` (_NET_WM_NAME, as the window layer names its
// top-level windows) at or below `w`; 0 when there is none. Windows that
// go while they are walked are passed over.
inline unsigned long named_window(Display* d, unsigned long w, const char* name) {
    x_gone_window_trap trap(d);
    return detail::named_window_below(d, w, XInternAtom(d, "_NET_WM_NAME", False), name);
}

// The viewable children of the root window (one that goes while they are
// counted is not).
inline size_t mapped_toplevels(Display* d) {
    x_gone_window_trap trap(d);
    ::Window root, parent, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n);
    size_t mapped = 0;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable) ++mapped;
    }
    if (kids != nullptr) XFree(kids);
    return mapped;
}

// Puts the keyboard focus back as it was when made: tests that move it (or
// whose windows held it when they went) leave the server as they found it,
// for the tests that run after them on the same server.
class focus_keeper {
public:
    explicit focus_keeper(Display* d) : d_(d) { XGetInputFocus(d_, &focus_, &revert_); }
    ~focus_keeper() {
        // The window that had it may be gone since (even while this runs):
        // then the pointer's window gets it.
        x_gone_window_trap trap(d_);
        XWindowAttributes a;
        if (focus_ == None || focus_ == PointerRoot || !XGetWindowAttributes(d_, focus_, &a))
            XSetInputFocus(d_, PointerRoot, RevertToPointerRoot, CurrentTime);
        else
            XSetInputFocus(d_, focus_, revert_, CurrentTime);
        XSync(d_, False);
    }
    focus_keeper(const focus_keeper&) = delete;
    focus_keeper& operator=(const focus_keeper&) = delete;

private:
    Display* d_;
    ::Window focus_ = None;
    int revert_ = RevertToPointerRoot;
};

}  // namespace kavo_test
