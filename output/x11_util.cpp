#include "output/x11_util.h"

#include "foundation/mini_mutex.h"

#include <map>
#include <mutex>

namespace kavo::scellig {
namespace {

// Xlib has one error handler per process. Errors on our own connections are
// recorded (the default handler would end the process); errors on anyone
// else's connections go to the handler that was there before.
struct error_registry {
    mini_mutex lock;
    std::map<Display*, bool> failed;  // our connections -> error seen
    XErrorHandler previous = nullptr;
};

error_registry& registry() {
    static error_registry r;
    return r;
}

int on_x_error(Display* d, XErrorEvent* e) {
    error_registry& r = registry();
    XErrorHandler previous = nullptr;
    {
        mini_lock hold(r.lock);
        auto it = r.failed.find(d);
        if (it != r.failed.end()) {
            it->second = true;
            return 0;
        }
        previous = r.previous;
    }
    return previous != nullptr ? previous(d, e) : 0;
}

bool take_error(Display* d) {
    error_registry& r = registry();
    mini_lock hold(r.lock);
    auto it = r.failed.find(d);
    if (it == r.failed.end())
        return false;
    const bool f = it->second;
    it->second = false;
    return f;
}

}  // namespace

void display_closer::operator()(Display* d) const {
    XCloseDisplay(d);
    error_registry& r = registry();
    mini_lock hold(r.lock);
    r.failed.erase(d);
}

display_ptr open_display() {
    error_registry& r = registry();
    {
        mini_lock hold(r.lock);
        static bool installed = false;
        if (!installed) {
            r.previous = XSetErrorHandler(on_x_error);
            installed = true;
        }
    }
    Display* d = XOpenDisplay(nullptr);
    if (d != nullptr) {
        mini_lock hold(r.lock);
        r.failed[d] = false;
    }
    return display_ptr(d);
}

x_error_trap::x_error_trap(Display* d) : dpy_(d) {
    XSync(dpy_, False);
    take_error(dpy_);  // errors of earlier requests are not this trap's
}

bool x_error_trap::failed() {
    XSync(dpy_, False);
    return take_error(dpy_);
}

bool window_attributes(Display* d, unsigned long window, XWindowAttributes& out) {
    if (d == nullptr || window == 0)
        return false;
    x_error_trap trap(d);
    const Status ok = XGetWindowAttributes(d, window, &out);
    return !trap.failed() && ok != 0;
}

}  // namespace kavo::scellig
