/*
 * Reports the pixel size of an X11 window given as a pointer-sized id, or nothing when no display
 * or window is usable. open_window_size installs the error handler once, opens its own display
 * connection, and keeps an x_window_size only if a first query succeeds; otherwise it returns a
 * source that always answers nothing. Each query holds error_lock and marks its display current,
 * so errors on that connection are only recorded.
 */
#include "decoder/window_size.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace kavo::orrisk {
namespace {

// X errors on our own connections (a window that went away) must not end
// the host process; errors on other connections go to whoever handled them.
std::mutex error_lock;
XErrorHandler previous_handler = nullptr;
std::atomic<bool> error_seen{false};
Display* current_display = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
    if (d == current_display) {
        error_seen = true;
        return 0;
    }
    return previous_handler != nullptr ? previous_handler(d, e) : 0;
}

class x_window_size final : public window_size_source {
public:
    x_window_size(Display* d, Window w) : dpy_(d), window_(w) {}
    // The display connection is owned by this object.
    ~x_window_size() override { XCloseDisplay(dpy_); }

    std::optional<std::pair<int32_t, int32_t>> size() override {
        std::lock_guard hold(error_lock);
        current_display = dpy_;
        error_seen = false;
        Window root = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        const Status ok = XGetGeometry(dpy_, window_, &root, &x, &y, &w, &h, &border, &depth);
        // The round trip makes an error from XGetGeometry arrive before error_seen is read.
        XSync(dpy_, False);
        current_display = nullptr;
        if (!ok || error_seen || w == 0 || h == 0) return std::nullopt;
        return std::pair{static_cast<int32_t>(w), static_cast<int32_t>(h)};
    }

private:
    Display* dpy_;
    Window window_;
};

class no_window_size final : public window_size_source {
public:
    std::optional<std::pair<int32_t, int32_t>> size() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<window_size_source> open_window_size(uintptr_t window) {
    const char* name = std::getenv("DISPLAY");
    // X window ids are 32-bit, so larger values cannot name a window; an unset or empty DISPLAY
    // leaves no server to reach.
    if (window == 0 || window > UINT32_MAX || name == nullptr || *name == '\0')
        return std::make_unique<no_window_size>();
    {
        std::lock_guard hold(error_lock);
        static bool installed = false;
        if (!installed) {
            previous_handler = XSetErrorHandler(on_x_error);
            installed = true;
        }
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return std::make_unique<no_window_size>();
    auto source = std::make_unique<x_window_size>(d, static_cast<Window>(window));
    // A window already gone at this probe yields the no-window source.
    if (!source->size()) return std::make_unique<no_window_size>();
    return source;
}

}  // namespace kavo::orrisk
