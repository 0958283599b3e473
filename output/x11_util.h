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
