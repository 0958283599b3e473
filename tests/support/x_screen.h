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

// 0xRRGGBB at client point x,y of `window`, read from the root (so children
// and embedded windows count); 0xFFFFFFFF off the screen.
inline uint32_t screen_rgb(Display* d, unsigned long window, int x, int y) {
    int rx = 0, ry = 0;
    ::Window child;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rx, &ry, &child);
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

// The window named `name` (_NET_WM_NAME, as the window layer names its
// top-level windows) at or below `w`; 0 when there is none.
inline unsigned long named_window(Display* d, unsigned long w, const char* name) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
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
        for (unsigned i = 0; i < count && found == 0; ++i) found = named_window(d, kids[i], name);
        if (kids != nullptr) XFree(kids);
    }
    return found;
}

// The viewable children of the root window.
inline size_t mapped_toplevels(Display* d) {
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
        // The window that had it may be gone since: then the pointer's window gets it.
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
