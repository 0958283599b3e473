#include "output/x11_util.h"

#include "foundation/mini_mutex.h"

#include <map>
#include <mutex>

namespace kavo::scellig {
namespace {

// Xlib has one error handler per process. Errors on our own connections are
// recorded (the default handler would end the process); errors on anyone
// else's connections go to the handler that was there before.
// A closed connection's memory may be handed to one opened on another
// thread before the closer has forgotten it, so each address counts its
// owners and stays ours until the last of them has gone.
struct connection_state {
    int owners = 0;
    bool failed = false;  // an error seen since the last look
};
struct error_registry {
    mini_mutex lock;
    std::map<Display*, connection_state> ours;
    XErrorHandler previous = nullptr;
};

error_registry& registry() {
    static error_registry r;
    return r;
}

int on_x_error(Display* d, XErrorEvent* e) {
    if (record_x_error(d)) return 0;
    XErrorHandler previous = nullptr;
    {
        error_registry& r = registry();
        mini_lock hold(r.lock);
        previous = r.previous;
    }
    return previous != nullptr ? previous(d, e) : 0;
}

bool take_error(Display* d) {
    error_registry& r = registry();
    mini_lock hold(r.lock);
    auto it = r.ours.find(d);
    if (it == r.ours.end()) return false;
    const bool f = it->second.failed;
    it->second.failed = false;
    return f;
}

}  // namespace

void track_x_connection(Display* d) {
    error_registry& r = registry();
    mini_lock hold(r.lock);
    connection_state& c = r.ours[d];
    ++c.owners;
    c.failed = false;
}

void forget_x_connection(Display* d) {
    error_registry& r = registry();
    mini_lock hold(r.lock);
    auto it = r.ours.find(d);
    if (it != r.ours.end() && --it->second.owners <= 0) r.ours.erase(it);
}

bool record_x_error(Display* d) {
    error_registry& r = registry();
    mini_lock hold(r.lock);
    auto it = r.ours.find(d);
    if (it == r.ours.end()) return false;
    it->second.failed = true;
    return true;
}

void display_closer::operator()(Display* d) const {
    XCloseDisplay(d);
    forget_x_connection(d);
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
    if (d != nullptr) track_x_connection(d);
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
    if (d == nullptr || window == 0) return false;
    x_error_trap trap(d);
    const Status ok = XGetWindowAttributes(d, window, &out);
    return !trap.failed() && ok != 0;
}

}  // namespace kavo::scellig
