#pragma once
// Small RAII layer over Xlib for the drawers: one display connection per
// drawer and a scoped trap that turns X errors into results.
#include <X11/Xlib.h>

#include <memory>

namespace kavo::scellig {

struct display_closer {
    void operator()(Display* d) const;
};
using display_ptr = std::unique_ptr<Display, display_closer>;

// Opens the display named by DISPLAY; null when there is none. X errors on
// it never end the process; x_error_trap reports them.
display_ptr open_display();

// The connections whose errors are recorded instead of handed on. An
// address may be tracked by a new connection before the closed one that
// had it is forgotten; it stays tracked until both are.
void track_x_connection(Display* d);
void forget_x_connection(Display* d);
// Marks an error on a tracked connection; false for any other connection.
bool record_x_error(Display* d);

// failed() syncs with the server and reports whether a request made since
// the trap was set (or since the last failed()) drew an error.
class x_error_trap {
public:
    explicit x_error_trap(Display* d);
    x_error_trap(const x_error_trap&) = delete;
    x_error_trap& operator=(const x_error_trap&) = delete;
    bool failed();

private:
    Display* dpy_;
};

// The window's attributes, or false when the id names no window there.
bool window_attributes(Display* d, unsigned long window, XWindowAttributes& out);

}  // namespace kavo::scellig
