#pragma once
// An X server and a window manager (openbox) of a test's own, for what
// only a window manager decides: activation, frames, moving and sizing.
// The suite's shared display has none (one there would move other tests'
// windows). Both are ended and reaped at exit, after the window layer's
// connection is closed.
//
//     const kavo_test::wm_session& x = kavo_test::wm_session::get();
//     if (!x.ready()) ...;  // x.display is ":N"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/x_screen.h"

extern char** environ;

namespace kavo_test {

// What a child program gets of the test's descriptors.
struct child_io {
    int close_fd = -1;          // one it must not hold (the test's end of a pipe)
    bool quiet_stderr = false;  // its errors to /dev/null
    bool quiet_all = false;     // its input, output and errors to /dev/null
};

// A program of the test's own, ended and reaped with the object, and
// killed by the kernel if the test dies first: an orphaned server would
// keep the test's output open, and the runner waits for it to close.

struct child {
    pid_t pid = -1;
    child() = default;
    child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, child_io how = {}) {
        std::vector<char*> argv, envp;
        std::vector<std::string> a(args), env(extra_env);
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the test ended before the line above
            if (how.close_fd >= 0) ::close(how.close_fd);
            if (how.quiet_stderr || how.quiet_all) {
                const int n = ::open("/dev/null", O_RDWR);
                if (n >= 0) {
                    for (int fd = how.quiet_all ? 0 : 2; fd <= 2; ++fd) ::dup2(n, fd);
                    if (n > 2) ::close(n);
                }
            }
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    child(const child&) = delete;
    child& operator=(child&& o) noexcept {
        end();
        pid = o.pid;
        o.pid = -1;
        return *this;
    }
    ~child() { end(); }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) ::usleep(20000);
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

inline bool on_path(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Whether display :N is free on this machine: neither its lock file nor
// its socket file is there. Xvfb looks at the lock file only, and in a
// network namespace of a test's own every abstract socket looks free, so
// left to pick for itself it may take the number of a server already
// running, replace that server's socket file and delete it when it ends.
inline bool display_number_free(int number) {
    struct stat st {};
    const std::string n = std::to_string(number);
    return ::lstat(("/tmp/.X" + n + "-lock").c_str(), &st) != 0 && errno == ENOENT &&
           ::lstat(("/tmp/.X11-unix/X" + n).c_str(), &st) != 0 && errno == ENOENT;
}

// An X server on a display number whose lock and socket files are both
// free, or -1. The server says its number once it takes connections
// (-displayfd); one that ends first lost the number to another server
// that came at the same moment, and the next free number is tried.
inline int start_x_server(child& server, const std::string& screen = "1024x768x24") {
    constexpr int kFirst = 200, kCount = 600;
    const int offset = static_cast<int>(::getpid() % kCount);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < kCount && std::chrono::steady_clock::now() < deadline; ++i) {
        const int candidate = kFirst + (offset + i) % kCount;
        if (!display_number_free(candidate)) continue;
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        server = child({"Xvfb", ":" + std::to_string(candidate), "-displayfd", std::to_string(fds[1]), "-screen", "0",
                        screen, "-nolisten", "tcp", "-noreset"},
                       {}, {.close_fd = fds[0], .quiet_stderr = true});
        ::close(fds[1]);
        std::string number;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[16];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;  // ended without taking the number
            number.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') != std::string::npos && std::atoi(number.c_str()) == candidate) return candidate;
        server.end();
    }
    return -1;
}

// The windows a root window property lists (a single window for
// _NET_ACTIVE_WINDOW; bottom to top for _NET_CLIENT_LIST_STACKING).
inline std::vector<Window> root_windows_property(Display* d, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1024, False, XA_WINDOW, &type,
                           &format, &count, &left, &data) == Success &&
        data != nullptr && format == 32)
        for (unsigned long i = 0; i < count; ++i)
            out.push_back(static_cast<Window>(reinterpret_cast<unsigned long*>(data)[i]));
    if (data) XFree(data);
    return out;
}

inline std::string utf8_title(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &left, &data) == Success &&
        data != nullptr)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return title;
}

namespace detail {
inline Window find_titled_below(Display* d, Window under, const std::string& title) {
    if (utf8_title(d, under) == title) return under;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, under, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && found == 0; ++i) found = find_titled_below(d, children[i], title);
    if (children) XFree(children);
    return found;
}
}  // namespace detail

// The X window with this title, below the frames the window manager added.
// Windows that go while they are walked are passed over.
inline Window find_titled(Display* d, Window under, const std::string& title) {
    x_gone_window_trap trap(d);
    return detail::find_titled_below(d, under, title);
}

inline bool has_wm_state(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    const bool has =
        XGetWindowProperty(d, w, wm_state, 0, 2, False, wm_state, &type, &format, &count, &left, &data) == Success &&
        count > 0;
    if (data) XFree(data);
    return has;
}

// Whether the window manager has come far enough to take windows in: a
// probe window shown while it still starts is never managed, so it is
// shown again until the manager has given it its state.
inline bool manages_windows(Display* d) {
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    bool managed = false;
    for (int i = 0; i < 150 && !managed; ++i) {
        XMapWindow(d, probe);
        XSync(d, False);
        for (int j = 0; j < 10 && !managed; ++j) {
            ::usleep(20000);
            managed = has_wm_state(d, probe);
        }
        if (!managed) {
            XUnmapWindow(d, probe);
            XSync(d, False);
        }
    }
    XDestroyWindow(d, probe);
    XSync(d, False);
    return managed;
}

inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The X server and openbox of this program. The window layer keeps its
// connection until its exit handler has run; made before that connection,
// these are ended and reaped after it, at exit.
struct wm_session {
    child server, wm;
    std::string display;
    // Xvfb and openbox are installed, the server gave its number and the
    // window manager takes windows in.
    bool ready() const { return !display.empty() && wm.pid > 0 && managing; }
    static wm_session& get() {
        static wm_session s;
        return s;
    }

private:
    wm_session() {
        if (!on_path("Xvfb") || !on_path("openbox")) return;
        const int number = start_x_server(server);
        if (number < 0) return;
        display = ":" + std::to_string(number);
        wm = child({"openbox", "--sm-disable"}, {"DISPLAY=" + display});
        if (Display* d = XOpenDisplay(display.c_str())) {
            managing = manages_windows(d);
            XCloseDisplay(d);
        }
    }
    bool managing = false;
};

}  // namespace kavo_test
