// kavo_nphost [--plugin PATH] [--size WxH] [LINE...]
// The browser side of the NPAPI plug-in as a program: it loads the plug-in
// (found through the registry store key the install writes, or at PATH),
// gives it the host's function table, makes a window of the given size,
// creates one instance in it and asks for its scriptable object. Then it
// runs the LINEs, or without any the lines of standard input, one at a
// time, printing each result ("<line> -> <result>"). Lines are page script
// (see np_browser.h) or commands of the host:
//   :wait S            run the window for S seconds
//   :until-stopped [S] run until IsPlaying answers 0 (at most S seconds, default
//                      3600), printing the play state once a second, then the
//                      time since the last OpenURL/OpenURLEx when it stopped
//   :picture [S]       wait (at most S seconds, default 60) until the decoder drew
//                      a picture; prints the time since the last OpenURL/OpenURLEx
//   :pixel X Y         the colour at X,Y of the window, read back from the display
//   :windows           the plug-in's windows in ours: class, place, size, shown
//   :point X Y         move the pointer to X,Y of the window (it rests there)
//   :tooltip [S]       wait (at most S seconds, default 5) until the player shows
//                      a tooltip; prints its text
//   :resize W H        resize the window and give the instance the new size
//   :destroy           destroy the instance (the page keeps its script object)
//   :quit              end here
// Lines starting with '#' and empty lines are skipped. The window runs its
// messages while the host waits, so the plug-in's windows work. Exit
// status: 0 when every line ran, 1 when one could not (the message says
// why) or the plug-in failed, 2 for a usage error.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder/orrisk_probe.h"
#include "foundation/text.h"
#include "platform/ui/window.h"
#include "tools/kavo_nphost/np_browser.h"

// fontconfig keeps its caches to the end on purpose: no leak of ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

namespace nph = kavo::nphost;
using clock_type = std::chrono::steady_clock;

constexpr const char* kMime = "application/kavo-plugin";
constexpr const char* kUsage =
    "usage: kavo_nphost [--plugin PATH] [--size WxH] [LINE...]\n"
    "  --plugin PATH  the plug-in library (default: the one the registry store names,\n"
    "                 else libnpmorvid.so beside this program)\n"
    "  --size WxH     the plug-in's area (default 640x400)\n"
    "  LINE           page script (OpenURL \"qvtp://...\", IsPlaying, Name = \"abc\", Name)\n"
    "                 or a host command (:wait S, :until-stopped [S], :picture [S],\n"
    "                 :pixel X Y, :windows, :point X Y, :tooltip [S], :resize W H,\n"
    "                 :destroy, :quit);\n"
    "                 without any, lines come from standard input\n";

constexpr UINT kWakeMessage = WM_USER + 1;
constexpr UINT_PTR kTickTimer = 1;

struct options {
    std::string plugin;
    int width = 640;
    int height = 400;
    std::vector<std::string> lines;
    bool help = false;
};

std::string parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--plugin" || a == "--size") {
            if (i + 1 >= argc) return a + " needs a value";
            const std::string v = argv[++i];
            if (a == "--plugin") {
                o.plugin = v;
            } else if (std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) != 2 || o.width < 10 || o.height < 10 ||
                       o.width > 8192 || o.height > 8192) {
                return "--size needs WxH, each from 10 to 8192, not \"" + v + "\"";
            }
        } else {
            o.lines.push_back(a);
        }
    }
    return {};
}

// Lines of standard input, read on a thread of their own and handed to the
// window's thread.
class stdin_lines {
public:
    explicit stdin_lines(HWND wake) : wake_(wake) {
        thread_ = std::thread([this] {
            for (std::string line; std::getline(std::cin, line);) {
                {
                    std::lock_guard hold(mutex_);
                    lines_.push_back(line);
                }
                PostMessageW(wake_, kWakeMessage, 0, 0);
            }
            {
                std::lock_guard hold(mutex_);
                ended_ = true;
            }
            PostMessageW(wake_, kWakeMessage, 0, 0);
        });
        thread_.detach();  // a blocked read must not hold up the end
    }
    // A line, or nothing (and `ended` says whether more may come).
    std::optional<std::string> Take(bool* ended) {
        std::lock_guard hold(mutex_);
        *ended = ended_ && lines_.empty();
        if (lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

private:
    HWND wake_;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

bool g_closed = false;

LRESULT HostProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_CLOSE:
            g_closed = true;
            return 0;  // the instance goes first (main)
        case WM_TIMER:
        case kWakeMessage:
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, w, l);
    }
}

class host {
public:
    host(nph::plugin_library& lib, HWND window, int width, int height)
        : window_(window), width_(width), height_(height), instance_(lib) {
        if (kavo::ui::HasDisplay()) readback_ = XOpenDisplay(std::getenv("DISPLAY"));
        // The decoder the plug-in loaded (through the media client).
        probe_ = reinterpret_cast<void (*)(orrisk_stats*)>(lib.Symbol("orrisk_probe_stats"));
    }
    ~host() {
        if (object_ != nullptr) ReleaseObject();
        if (readback_ != nullptr) XCloseDisplay(readback_);
    }

    // NPP_New, NPP_SetWindow, the scriptable object; the error says why not.
    bool Start(std::string* error) {
        if (const NPError e = instance_.New(kMime); e != NPERR_NO_ERROR) {
            *error = "NPP_New failed with " + std::to_string(e);
            return false;
        }
        if (const NPError e = SetWindow(); e != NPERR_NO_ERROR) {
            *error = "NPP_SetWindow failed with " + std::to_string(e);
            return false;
        }
        object_ = instance_.ScriptableObject();
        if (object_ == nullptr) {
            *error = "the plug-in gave no scriptable object";
            return false;
        }
        return true;
    }

    // Runs the window's messages until `done` holds or `seconds` passed,
    // looking at both every `tick_ms` at least; false when the window was
    // closed. The tick wakes the host: short only where timing counts.
    bool Pump(double seconds, const std::function<bool()>& done = {}, UINT tick_ms = 100) {
        const auto end = clock_type::now() +
                         std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
        SetTimer(window_, kTickTimer, tick_ms, nullptr);
        MSG msg;
        // What is queued runs first, also with no time to wait.
        while (!g_closed && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        while (!g_closed && clock_type::now() < end && !(done && done())) {
            if (GetMessageW(&msg, nullptr, 0, 0) <= 0) {
                g_closed = true;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        KillTimer(window_, kTickTimer);
        return !g_closed;
    }

    // One line: false when it could not run (the message is printed).
    bool Run(const std::string& line) {
        if (line.empty() || line[0] == '#') return true;
        if (line[0] == ':') return Command(line);
        std::string error;
        NPObject* object = object_;
        const auto outcome = nph::RunScriptLine(instance_.npp(), object, line, &error);
        if (!outcome) {
            std::fprintf(stderr, "kavo_nphost: %s: %s\n", line.c_str(), error.c_str());
            return false;
        }
        if (outcome->ok && (line.rfind("OpenURL", 0) == 0)) opened_at_ = clock_type::now();
        std::printf("%s -> %s\n", line.c_str(), outcome->text.c_str());
        std::fflush(stdout);
        return true;
    }

    void Destroy() {
        if (instance_.alive()) instance_.Destroy();
    }

private:
    void ReleaseObject() {
        nph::BrowserFuncs().releaseobject(object_);
        object_ = nullptr;
    }

    NPError SetWindow() {
        return instance_.SetWindow(HandleToId(window_), static_cast<uint32_t>(width_), static_cast<uint32_t>(height_),
                                   kavo::ui::XDisplay());
    }

    int32_t Query(const char* method) {
        nph::variant result;
        NPObject* o = object_;
        if (o == nullptr || !o->_class->invoke(o, nph::StringIdentifier(method), nullptr, 0, result.out()) ||
            result.get().type != NPVariantType_Int32)
            return -1;
        return result.get().value.intValue;
    }

    bool Command(const std::string& line) {
        std::istringstream in(line.substr(1));
        std::string name;
        in >> name;
        auto fail = [&](const std::string& why) {
            std::fprintf(stderr, "kavo_nphost: %s: %s\n", line.c_str(), why.c_str());
            return false;
        };
        if (name == "wait") {
            double s = 0;
            if (!(in >> s) || s < 0) return fail("needs a number of seconds");
            Pump(s);
            return true;
        }
        if (name == "until-stopped") {
            double s = 3600;
            in >> s;
            const auto end = clock_type::now() + std::chrono::duration<double>(s);
            while (!g_closed && clock_type::now() < end) {
                const int32_t playing = Query("IsPlaying");
                std::printf("playing %d, paused %d, buffering %d\n", playing, Query("IsPause"), Query("IsBuffing"));
                std::fflush(stdout);
                if (playing != 1) {
                    const auto ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - opened_at_);
                    std::printf("stopped after %lld ms\n", static_cast<long long>(ms.count()));
                    std::fflush(stdout);
                    break;
                }
                // Back at once when the play stops: the wait is its bound.
                const auto second = clock_type::now() + std::chrono::seconds(1);
                Pump(1.0, [&] { return clock_type::now() >= second || Query("IsPlaying") != 1; });
            }
            return true;
        }
        if (name == "picture") {
            double s = 60;
            in >> s;
            if (probe_ == nullptr) return fail("the decoder's probe is not loaded");
            const bool drawn = Pump(
                s,
                [&] {
                    orrisk_stats st{};
                    probe_(&st);
                    return st.frames_drawn > 0;
                },
                5);
            orrisk_stats st{};
            probe_(&st);
            if (!drawn || st.frames_drawn == 0) return fail("no picture within " + std::to_string(s) + " s");
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - opened_at_);
            std::printf("picture after %lld ms\n", static_cast<long long>(ms.count()));
            std::fflush(stdout);
            return true;
        }
        if (name == "pixel") {
            int x = 0, y = 0;
            if (!(in >> x >> y)) return fail("needs X Y");
            if (readback_ == nullptr) return fail("there is no display to read back");
            XImage* img = XGetImage(readback_, HandleToId(window_), x, y, 1, 1, AllPlanes, ZPixmap);
            if (img == nullptr) return fail("the point is outside the window");
            const unsigned long p = XGetPixel(img, 0, 0);
            XDestroyImage(img);
            std::printf("pixel %d %d -> %lu %lu %lu\n", x, y, (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
            std::fflush(stdout);
            return true;
        }
        if (name == "windows") {
            // On a display every child in stacking order; headless the first.
            std::vector<HWND> children;
            Window root = 0, parent = 0, *kids = nullptr;
            unsigned int count = 0;
            if (readback_ != nullptr && XQueryTree(readback_, HandleToId(window_), &root, &parent, &kids, &count)) {
                for (unsigned int i = 0; i < count; ++i) children.push_back(IdToHandle(static_cast<uint32_t>(kids[i])));
                if (kids != nullptr) XFree(kids);
            } else if (HWND first = GetWindow(window_, GW_CHILD)) {
                children.push_back(first);
            }
            for (HWND child : children) {
                RECT rc{};
                GetWindowRect(child, &rc);
                POINT at{rc.left, rc.top};
                ScreenToClient(window_, &at);
                std::printf("window %s %d %d %d %d %s\n", wide_to_utf8(GetClassNameString(child)).c_str(), at.x, at.y,
                            rc.right - rc.left, rc.bottom - rc.top, IsWindowVisible(child) ? "shown" : "hidden");
            }
            std::fflush(stdout);
            return true;
        }
        if (name == "point") {
            int x = 0, y = 0;
            if (!(in >> x >> y)) return fail("needs X Y");
            if (readback_ == nullptr) return fail("there is no display to point on");
            // As the user's pointer: the server sends the windows beneath
            // their motion and crossing events.
            XWarpPointer(readback_, 0, HandleToId(window_), 0, 0, 0, 0, x, y);
            XSync(readback_, False);
            std::printf("pointer at %d %d\n", x, y);
            std::fflush(stdout);
            return true;
        }
        if (name == "tooltip") {
            double s = 5;
            in >> s;
            if (readback_ == nullptr) return fail("there is no display to look at");
            std::wstring text;
            const bool shown = Pump(s, [&] { return ShownToolTip(&text); });
            if (!shown || !ShownToolTip(&text)) return fail("no tooltip within " + std::to_string(s) + " s");
            std::printf("tooltip %s\n", wide_to_utf8(text).c_str());
            std::fflush(stdout);
            return true;
        }
        if (name == "resize") {
            int w = 0, h = 0;
            if (!(in >> w >> h) || w < 10 || h < 10) return fail("needs W H, each 10 or more");
            width_ = w;
            height_ = h;
            RECT rc{};
            GetWindowRect(window_, &rc);
            MoveWindow(window_, rc.left, rc.top, w, h, TRUE);
            if (instance_.alive()) std::printf("NPP_SetWindow -> %d\n", SetWindow());
            std::fflush(stdout);
            return true;
        }
        if (name == "destroy") {
            if (!instance_.alive()) return fail("the instance is gone already");
            std::printf("NPP_Destroy -> %d\n", instance_.Destroy());
            std::fflush(stdout);
            return true;
        }
        if (name == "quit") {
            g_closed = true;
            return true;
        }
        return fail("no such host command");
    }

    // The text of a tooltip window of this process shown on the screen
    // (a top-level window: the root's child).
    bool ShownToolTip(std::wstring* text) {
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(readback_, DefaultRootWindow(readback_), &root, &parent, &kids, &count)) return false;
        bool found = false;
        for (unsigned int i = 0; i < count && !found; ++i) {
            HWND w = IdToHandle(static_cast<uint32_t>(kids[i]));
            if (IsWindow(w) && IsWindowVisible(w) && GetClassNameString(w) == L"KavoToolTip") {
                *text = GetWindowTextString(w);
                found = true;
            }
        }
        if (kids != nullptr) XFree(kids);
        return found;
    }

    HWND window_;
    int width_, height_;
    nph::instance instance_;
    NPObject* object_ = nullptr;
    Display* readback_ = nullptr;
    void (*probe_)(orrisk_stats*) = nullptr;
    clock_type::time_point opened_at_ = clock_type::now();
};

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (const std::string error = parse(argc, argv, o); !error.empty()) {
        std::fprintf(stderr, "kavo_nphost: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (o.help) {
        std::printf("%s", kUsage);
        return 0;
    }
    const std::string path = nph::FindPlugin(o.plugin, kMime);
    if (path.empty()) {
        std::fprintf(stderr,
                     "kavo_nphost: no plug-in: the registry store names none for %s and there is no "
                     "libnpmorvid.so beside kavo_nphost (give --plugin PATH)\n",
                     kMime);
        return 1;
    }
    nph::plugin_library lib;
    std::string error;
    if (!lib.Load(path, &error)) {
        std::fprintf(stderr, "kavo_nphost: cannot load %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    if (const NPError e = lib.Initialize(); e != NPERR_NO_ERROR) {
        std::fprintf(stderr, "kavo_nphost: %s refused the host's table (NPAPI error %d)\n", path.c_str(), e);
        return 1;
    }
    std::printf("plug-in %s: %s, version %s\n", path.c_str(), lib.mime_description ? lib.mime_description() : "?",
                lib.plugin_version ? lib.plugin_version() : "?");
    std::fflush(stdout);

    WNDCLASSW wc{};
    wc.lpfnWndProc = HostProc;
    wc.lpszClassName = L"KavoNpHost";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, L"KavoNpHost", L"kavo_nphost", WS_OVERLAPPED | WS_CLIPCHILDREN, 0, 0, o.width,
                                  o.height, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "kavo_nphost: cannot make the window\n");
        return 1;
    }
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);

    int rc = 0;
    {
        host h(lib, window, o.width, o.height);
        if (!h.Start(&error)) {
            std::fprintf(stderr, "kavo_nphost: %s\n", error.c_str());
            rc = 1;
        } else if (!o.lines.empty()) {
            for (const std::string& line : o.lines) {
                if (g_closed) break;
                if (!h.Run(line)) {
                    rc = 1;
                    break;
                }
                h.Pump(0);  // let what the call posted happen
            }
        } else {
            stdin_lines input(window);
            bool ended = false;
            while (!g_closed && !ended) {
                std::optional<std::string> line;
                // The reader's post wakes the loop for each line.
                h.Pump(
                    3600, [&] { return (line = input.Take(&ended)).has_value() || ended; }, 1000);
                if (line && !h.Run(*line)) rc = 1;
            }
        }
        h.Destroy();
    }
    DestroyWindow(window);
    lib.Shutdown();
    return rc;
}
