// kavo_browser on the test suite's X server with the plug-in the tree built:
// the plug-in's window lies over its element and follows a scroll, and page
// script calls the plug-in by name with results in the same call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
// X's headers after ours: they define None.
#include "tests/support/x_screen.h"

namespace {

// kavo_browser as a child whose standard output the test reads by lines.
class browser {
public:
    browser(const std::string& display, const std::string& page) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::execl(KAVO_BROWSER_PATH, KAVO_BROWSER_PATH, "--plugin", NPMORVID_SO_PATH, "--size", "800x600",
                    page.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ~browser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // The next line starting with `prefix` (skipping others), or "" after `ms`.
    std::string line(const std::string& prefix, int ms = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                seen_.push_back(l);
                if (l.rfind(prefix, 0) == 0) return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[4096];
            const ssize_t n = ::read(fd_, b, sizeof b);
            if (n <= 0) return "";
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    pid_t pid() const { return pid_; }
    std::string seen() const {
        std::string s;
        for (auto& l : seen_) s += l + "\n";
        return s;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
    std::vector<std::string> seen_;
};

// A mapped window of that geometry below `w` (relative to its parent).
bool has_window(Display* d, Window w, int x, int y, int width, int height) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return false;
    bool found = false;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.x == x && a.y == y &&
            a.width == width && a.height == height)
            found = true;
        else
            found = has_window(d, kids[i], x, y, width, height);
    }
    if (kids != nullptr) XFree(kids);
    return found;
}

// The same page with the player as an NPAPI <embed> and as an ActiveX
// <object> (created through the COM layer by class id, registered first).
TEST(KavoBrowser, PluginSitsOnItsElementAndAnswersPageScript) {
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (display == nullptr || *display == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    const struct {
        const char* element;
        const char* local;  // what page script sees when it opens a local file
    } rows[] = {
        {R"(<embed id="player" type="application/kavo-plugin" width="320" height="200">)", "refused"},
        {R"(<object id="player" classid="clsid:1357E826-5027-4526-B284-5A942BAAB77B" style="display:block;width:320px;height:200px"></object>)",
         "ignored 0"},
    };
    Display* keeper_display = XOpenDisplay(display);
    ASSERT_NE(keeper_display, nullptr);
    {
        kavo_test::focus_keeper focus(keeper_display);  // the browser's window takes the keyboard
        for (const auto& r : rows) {
            SCOPED_TRACE(r.element);
            kavo_test::sandbox box("kavo_browser");  // the registry store too
            const std::string lib = NPMORVID_SO_PATH;
            const std::string regsvr =
                std::string(KAVO_REGSVR_PATH) + " /s '" + lib.substr(0, lib.rfind('/')) + "/npmorvid' >/dev/null";
            ASSERT_EQ(std::system(regsvr.c_str()), 0);
            const std::string page = box / "page.html";
            kavo_test::write_file(page, std::string(R"(<html><head><meta charset="utf-8"></head>
<body style="margin:0;height:3000px">
<div style="position:absolute;left:120px;top:300px">)") +
                                            r.element + R"(</div>
<script>
const log = t => window.webkit.messageHandlers.kavo.postMessage('log ' + t);
addEventListener('load', () => setTimeout(() => {
  const p = document.getElementById('player');
  const v = p.GetVersion();
  log('version ' + typeof v + ' ' + (v > 0));
  const playing = p.IsPlaying();
  log('playing ' + typeof playing + ' ' + playing);
  let local;
  try { local = p.OpenURL('/etc/hostname') === undefined ? 'ignored ' + p.IsPlaying() : 'opened'; }
  catch (e) { local = 'refused'; }
  log('local ' + local);
  window.scrollTo(0, 100);
  log('scrolled');
}, 300));
</script></body></html>)");
            browser b(display, "file://" + page);
            EXPECT_EQ(b.line("placed 1 "), "placed 1 120 300 320 200") << b.seen();
            EXPECT_EQ(b.line("page: version"), "page: version number true") << b.seen();
            EXPECT_EQ(b.line("page: playing"), "page: playing number 0") << b.seen();
            // The script object refuses the call (an exception to page script); the
            // control ignores it.
            EXPECT_EQ(b.line("page: local"), std::string("page: local ") + r.local) << b.seen();
            EXPECT_EQ(b.line("placed 1 "), "placed 1 120 200 320 200") << b.seen();
            // The X server has the plug-in's window there.
            Display* d = XOpenDisplay(display);
            ASSERT_NE(d, nullptr);
            bool there = false;
            for (int i = 0; i < 100 && !there; ++i) {
                there = has_window(d, DefaultRootWindow(d), 120, 200, 320, 200);
                if (!there) ::usleep(50 * 1000);
            }
            EXPECT_TRUE(there);
            XCloseDisplay(d);
        }
    }
    XCloseDisplay(keeper_display);
}

// A page that resizes its element: the plug-in's window follows, and in it
// the video fills the new area above the panel along its new bottom.
TEST(KavoBrowser, ElementResizedByThePageRefitsThePlayer) {
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (display == nullptr || *display == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    kavo_test::sandbox box("kavo_browser");
    const std::string page = box / "page.html";
    kavo_test::write_file(page, R"(<html><body style="margin:0">
<div style="position:absolute;left:120px;top:100px">
<embed id="player" type="application/kavo-plugin" width="320" height="200"></div>
<script>
addEventListener('load', () => setTimeout(() => {
  const p = document.getElementById('player');
  p.width = 480;
  p.height = 360;
}, 300));
</script></body></html>)");
    browser b(display, "file://" + page);
    EXPECT_EQ(b.line("placed 1 "), "placed 1 120 100 320 200") << b.seen();
    EXPECT_EQ(b.line("placed 1 "), "placed 1 120 100 480 360") << b.seen();
    Display* d = XOpenDisplay(display);
    ASSERT_NE(d, nullptr);
    // The panel is 48 pixels high.
    bool video = false, panel = false;
    for (int i = 0; i < 100 && !(video && panel); ++i) {
        video = has_window(d, DefaultRootWindow(d), 0, 0, 480, 360 - 48);
        panel = has_window(d, DefaultRootWindow(d), 0, 360 - 48, 480, 48);
        if (!(video && panel)) ::usleep(50 * 1000);
    }
    EXPECT_TRUE(video) << b.seen();
    EXPECT_TRUE(panel) << b.seen();
    XCloseDisplay(d);
}

// The most memory the process ever held, in KiB (0 when unknown).
long PeakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Whatever size and place a page gives its element, the plug-in's window is
// no larger than the view and lies within reach of it, and the host lives
// on with its memory bounded (such an element once took it down while
// allocating its picture).
TEST(KavoBrowser, HostileElementSizesLeaveTheHostAliveAndBounded) {
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (display == nullptr || *display == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    const char* rows[] = {
        R"(width="100000" height="100000")",
        R"(style="display:block;width:2147483647px;height:2147483647px")",
        R"(style="position:absolute;left:-2147483647px;top:-2147483647px;width:2147483647px;height:2147483647px")",
        R"(width="-640" height="-480")",
    };
    for (const char* attributes : rows) {
        SCOPED_TRACE(attributes);
        kavo_test::sandbox box("kavo_browser");
        const std::string page = box / "page.html";
        kavo_test::write_file(page, std::string(R"(<html><body style="margin:0">
<embed id="player" type="application/kavo-plugin" )") +
                                        attributes + R"(>
<script>
addEventListener('load', () => setTimeout(() => {
  window.webkit.messageHandlers.kavo.postMessage('log version ' + document.getElementById('player').GetVersion());
}, 300));
</script></body></html>)");
        browser b(display, "file://" + page);
        const std::string placed = b.line("placed 1 ");
        int x = 0, y = 0, w = 0, h = 0;
        ASSERT_EQ(std::sscanf(placed.c_str(), "placed 1 %d %d %d %d", &x, &y, &w, &h), 4) << b.seen();
        // The view is no larger than the test screen (1280x720).
        EXPECT_LE(w, 1280) << placed;
        EXPECT_LE(h, 720) << placed;
        EXPECT_GE(x, -1280) << placed;
        EXPECT_LE(x, 1280) << placed;
        EXPECT_GE(y, -720) << placed;
        EXPECT_LE(y, 720) << placed;
        EXPECT_EQ(b.line("page: version"), "page: version 20141015") << b.seen();
        const long peak = PeakKiB(b.pid());
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 2L * 1024 * 1024) << "the host held " << peak << " KiB";
    }
}

}  // namespace
