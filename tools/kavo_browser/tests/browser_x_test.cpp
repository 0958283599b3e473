// kavo_browser on the test suite's X server with the plug-in the tree built:
// the plug-in's window lies over its element and follows a scroll, and page
// script calls the plug-in by name with results in the same call. Hostile
// pages, served over http on loopback by the test, try to lead the host to
// local files and other schemes (a canary file watched with inotify), and to
// create and keep plug-ins the host did not place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/page_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
// X's headers after ours: they define None.
#include "tests/support/x_screen.h"
// XTest after Xlib.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
    bool saw(const std::string& prefix) const {
        for (auto& l : seen_)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
    std::vector<std::string> seen_;
};

// A mapped window of that geometry below `w` (relative to its parent). The
// caller traps errors about windows that go meanwhile (the host's own).
bool has_window_below(Display* d, Window w, int x, int y, int width, int height) {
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
            found = has_window_below(d, kids[i], x, y, width, height);
    }
    if (kids != nullptr) XFree(kids);
    return found;
}

// Registers the player control of the tree's build (class id to library)
// in the registry store of the sandbox the caller made.
bool register_control() {
    const std::string lib = NPMORVID_SO_PATH;
    const std::string regsvr =
        std::string(KAVO_REGSVR_PATH) + " /s '" + lib.substr(0, lib.rfind('/')) + "/npmorvid' >/dev/null";
    return std::system(regsvr.c_str()) == 0;
}

bool has_window(Display* d, Window w, int x, int y, int width, int height) {
    kavo_test::x_gone_window_trap trap(d);
    return has_window_below(d, w, x, y, width, height);
}

// The same page with the player as an NPAPI <embed> and as an ActiveX
// <object> (created through the COM layer by class id, registered first).
TEST(KavoBrowser, PluginSitsOnItsElementAndAnswersPageScript) {
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (display == nullptr || *display == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    const struct {
        const char* element;
        const char* local;    // what page script sees when it opens a local file
        const char* setmode;  // the start of the host's answer to SetMode asked in capitals
    } rows[] = {
        {R"(<embed id="player" type="application/kavo-plugin" width="320" height="200">)", "ignored 0",
         "page: setmode error"},
        {R"(<object id="player" classid="clsid:1357E826-5027-4526-B284-5A942BAAB77B" style="display:block;width:320px;height:200px"></object>)",
         "ignored 0", "page: setmode error SetMode is not for pages"},
    };
    Display* keeper_display = XOpenDisplay(display);
    ASSERT_NE(keeper_display, nullptr);
    {
        kavo_test::focus_keeper focus(keeper_display);  // the browser's window takes the keyboard
        for (const auto& r : rows) {
            SCOPED_TRACE(r.element);
            kavo_test::sandbox box("kavo_browser");  // the registry store too
            ASSERT_TRUE(register_control());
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
  // Straight to the bridge, past the element's methods.
  const raw = new XMLHttpRequest();
  const line = p.localName === 'object' ? 'SETMODE\tn:1' : 'SETMODE(1)';
  raw.open('GET', 'kavo-bridge://call/' + encodeURIComponent(p.getAttribute('data-kavo-element') + ' ' + line), false);
  raw.send();
  log('setmode ' + raw.responseText);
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
            EXPECT_EQ(b.line("page: setmode").rfind(r.setmode, 0), 0u) << b.seen();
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

// A memory figure of the process in KiB (0 when unknown): "VmHWM" the most
// it ever held, "VmRSS" what it holds now.
long MemoryKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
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
        const long peak = MemoryKiB(b.pid(), "VmHWM");
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 2L * 1024 * 1024) << "the host held " << peak << " KiB";
    }
}

// A case of page script on the player p (a valid address is good) and
// what the page logs of it.
struct script_case {
    const char* name;
    const char* script;
    const char* outcome;
};

// A page with the player `element` that, once loaded, runs `each` (page
// script on `name` and `f`, the case's function) for every case, then
// `after`.
std::string cases_page(const std::string& element, const std::vector<script_case>& rows, const std::string& each,
                       const std::string& after) {
    std::string cases;
    for (const auto& r : rows) cases += std::string("  ['") + r.name + "', () => " + r.script + "],\n";
    return R"(<html><head><meta charset="utf-8"></head><body style="margin:0">
)" + element +
           R"(
<script>
const log = t => window.webkit.messageHandlers.kavo.postMessage('log ' + t);
const good = 'qvtp://clip|0123456789abcdef0123456789abcdef01234567|x';
addEventListener('load', () => setTimeout(() => {
  const p = document.getElementById('player');
  const cases = [
)" + cases +
           R"(  ];
  for (const [name, f] of cases) {
)" + each + R"(
  }
)" + after +
           R"(
}, 300));
</script></body></html>)";
}

// Each case's line "page: case NAME OUTCOME".
void expect_outcomes(browser& b, const std::vector<script_case>& rows) {
    for (const auto& r : rows)
        EXPECT_EQ(b.line(std::string("page: case ") + r.name + " "),
                  std::string("page: case ") + r.name + " " + r.outcome)
            << b.seen();
}

// Page script that hands the player hostile values: each case's outcome as
// the page sees it is one line, "page: case NAME ok VALUE" (VALUE as JSON)
// or "page: case NAME threw". Then the page opens thousands of long
// addresses, each once, in rounds ("page: round N"), while the test watches
// the host's memory, which a player remembering them all would spend.
TEST(KavoBrowser, HostilePageScriptIsRefusedOrBounded) {
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (display == nullptr || *display == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    const std::vector<script_case> rows = {
        {"opens", "p.OpenURL(good)", "ok undefined"},
        {"plays", "p.IsPlaying()", "ok 1"},
        {"stops", "(p.Stop(), p.IsPlaying())", "ok 0"},
        {"long_name_cut", "(p.Name = 'n'.repeat(8 << 20), p.Name.length)", "ok 199"},
        // Refused, it opens nothing and answers as any address does.
        {"long_address", "[p.OpenURL(good + 'b'.repeat(8 << 20)), p.IsPlaying()].join()", "ok \",0\""},
        {"long_queued", "p.AddUrl(good + 'b'.repeat(8 << 20))", "threw"},
        {"calls_in_a_loop",
         "(() => { let n = 0; for (let i = 0; i < 3000; ++i) n += p.GetVersion() > 0; return n; })()", "ok 3000"},
        {"open_stop_loop",
         "(() => { for (let i = 0; i < 300; ++i) { p.OpenURL(good + i); p.Stop(); } return p.IsPlaying(); })()",
         "ok 0"},
        // What is not a text, a number, a yes or no, null or undefined
        // reaches the player as an object, which it refuses.
        {"name", "(p.Name = 'kept', p.Name)", "ok \"kept\""},
        {"object_address", "p.OpenURL({toString: () => '\"' + good + '\"'})", "threw"},
        {"array_arguments", "p.OpenURLEx(['\"' + good + '\"', '\"\"', '\"\"', 1, 2, 3])", "threw"},
        {"object_name", "p.Name = {toString: () => '\"set\"'}", "threw"},
        {"throwing_name", "p.Name = {toString() { throw new Error('page'); }}", "threw"},
        {"function_address", "p.OpenURL(() => good)", "threw"},
        {"name_after_objects", "p.Name", "ok \"kept\""},
        // Texts as they are: line breaks, control characters, a lone
        // surrogate (as U+FFFD).
        {"name_with_controls", "(p.Name = 'a\\nb\\tc\\x01d', p.Name)", "ok \"a\\nb\\tc\\u0001d\""},
        {"name_with_surrogate", "(p.Name = 'a\\ud800b', p.Name)", "ok \"a\xEF\xBF\xBD\x62\""},
        // A text holding a NUL is refused whole, never kept in part.
        {"name_with_nul", "(() => { try { p.Name = 'a\\0b'; } catch (e) { return p.Name.length; } })()", "ok 3"},
        {"address_with_newline", "(p.OpenURL(good + '\\nStop'), p.IsPlaying())", "ok 1"},
    };
    kavo_test::sandbox box("kavo_browser");
    const std::string page = box / "page.html";
    kavo_test::write_file(
        page, cases_page(R"(<embed id="player" type="application/kavo-plugin" width="320" height="200">)", rows,
                         "    try { log('case ' + name + ' ok ' + JSON.stringify(f())); } "
                         "catch (e) { log('case ' + name + ' threw'); }",
                         R"(  const pad = 'h'.repeat(60000);
  let round = 0;
  const rounds = () => {
    for (let i = 0; i < 400; ++i) p.OpenURL(good + round + '_' + i + pad);
    log('round ' + ++round);
    if (round < 6) setTimeout(rounds, 50);
  };
  rounds();)"));
    // Freed memory comes back soon enough to be told from memory kept.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:quarantine_size_mb=32", 1);
    browser b(display, "file://" + page);
    expect_outcomes(b, rows);
    ASSERT_EQ(b.line("page: round 1", 120000), "page: round 1") << b.seen();
    const long first = MemoryKiB(b.pid(), "VmRSS");
    ASSERT_EQ(b.line("page: round 6", 120000), "page: round 6") << b.seen();
    const long last = MemoryKiB(b.pid(), "VmRSS");
    ASSERT_GT(first, 0);
    // Five more rounds of 400 addresses of 240 KB each would be 480 MB.
    EXPECT_LT(last - first, 160L * 1024) << "the host grew from " << first << " to " << last << " KiB";
}

// Texts reach the player whole, on both kinds of element: one holding a
// NUL is refused (the page gets an exception and nothing plays), and a tab
// inside a text stays in that text. Each case logs "page: case NAME VALUE".
TEST(KavoBrowser, TextsReachThePlayerWholeOrNotAtAll) {
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (display == nullptr || *display == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    const char* const elements[] = {
        R"(<embed id="player" type="application/kavo-plugin" width="320" height="200">)",
        R"(<object id="player" classid="clsid:1357E826-5027-4526-B284-5A942BAAB77B" style="display:block;width:320px;height:200px"></object>)",
    };
    const std::vector<script_case> rows = {
        {"open_nul", "p.OpenURL(good + '\\0x')", "threw 0 0"},
        {"open_ex_nul", "p.OpenURLEx(good + '\\0x', '', '', 0, 0, 0)", "threw 0 0"},
        {"open_ex_nul_later", "p.OpenURLEx(good, 'a\\0b', '', 0, 0, 0)", "threw 0 0"},
        {"queue_nul", "p.AddUrl(good + '\\0x')", "threw 0 0"},
        {"tab_and_backslash_in_texts", "p.OpenURLEx(good, 'a\\tb', 'c\\\\d\\\\t', 1, 0, 0)", "ok 1 0"},
    };
    for (const char* element : elements) {
        SCOPED_TRACE(element);
        kavo_test::sandbox box("kavo_browser");  // the registry store too
        const std::string lib = NPMORVID_SO_PATH;
        const std::string regsvr =
            std::string(KAVO_REGSVR_PATH) + " /s '" + lib.substr(0, lib.rfind('/')) + "/npmorvid' >/dev/null";
        ASSERT_EQ(std::system(regsvr.c_str()), 0);
        const std::string page = box / "page.html";
        kavo_test::write_file(page, cases_page(element, rows, R"(    let how = 'ok';
    try { f(); } catch (e) { how = 'threw'; }
    log('case ' + name + ' ' + how + ' ' + p.IsPlaying() + ' ' + p.GetListCount());
    p.Stop();
    p.ClearList();)",
                                               ""));
        browser b(display, "file://" + page);
        expect_outcomes(b, rows);
    }
}

// Tells whether anything opened or read a file since it was made.
class file_watch {
public:
    explicit file_watch(const std::string& path) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ok_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) >= 0;
    }
    ~file_watch() {
        if (fd_ >= 0) ::close(fd_);
    }
    file_watch(const file_watch&) = delete;
    file_watch& operator=(const file_watch&) = delete;
    bool ok() const { return ok_; }
    bool touched() const {
        char buf[4096];
        return ::read(fd_, buf, sizeof buf) > 0;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

std::string display_or_skip() {
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    return display != nullptr ? display : "";
}

// A page with one player that, once loaded, says it is alive every 200 ms
// (the player answering), does `attack` once and half a second later opens
// a window the host refuses, which the test waits for.
std::string hostile_page(const std::string& attack) {
    return R"(<html><head><meta charset="utf-8"></head><body style="margin:0">
<embed id="player" type="application/kavo-plugin" width="320" height="200">
<a id="blank" target="_blank" href="#">x</a>
<script>
const log = t => window.webkit.messageHandlers.kavo.postMessage('log ' + t);
const escape = '<script>window.webkit.messageHandlers.kavo.postMessage("log escaped")</' + 'script>';
addEventListener('load', () => setTimeout(() => {
  const p = document.getElementById('player');
  setInterval(() => log('alive ' + p.GetVersion()), 200);
  )" + attack +
           R"(
  setTimeout(() => window.open('kavo-ad:after'), 500);
}, 300));
</script></body></html>)";
}

// Whatever a page tries, the view stays on the web: new windows, links and
// location changes to local files, data:, javascript: and other schemes are
// refused (the host says so, where the engine does not refuse first), the
// canary file is never opened, nothing the page led to runs, and the player
// goes on answering.
TEST(KavoBrowser, PagesCannotLeadTheViewOffTheWeb) {
    const std::string display = display_or_skip();
    if (display.empty()) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    kavo_test::sandbox box("kavo_browser");
    const std::string canary = box / "canary.html";
    ASSERT_TRUE(kavo_test::write_file(
        canary, "<script>window.webkit.messageHandlers.kavo.postMessage('log escaped')</script>"));
    const std::string file = "file://" + canary;
    const struct {
        const char* name;
        std::string attack;
        const char* refused;  // the start of the address the host refuses; null: the engine refuses it itself
    } rows[] = {
        {"open_file", "window.open('" + file + "');", "refused file://"},
        {"open_data", "window.open('data:text/html,' + encodeURIComponent(escape));", "refused data:"},
        {"open_script", "window.open('javascript:' + encodeURIComponent('log(\"escaped\")'));", "refused javascript:"},
        {"open_loop", "for (let i = 0; i < 2000; ++i) window.open('" + file + "?' + i);", "refused file://"},
        {"blank_link", "const a = document.getElementById('blank'); a.href = '" + file + "'; a.click();", nullptr},
        {"location_file", "location.href = '" + file + "';", nullptr},
        {"location_data", "location.href = 'data:text/html,' + encodeURIComponent(escape);", "refused data:"},
        {"location_scheme", "location.href = 'kavo-ad:red';", "refused kavo-ad:"},
        {"frame_data",
         "const f = document.createElement('iframe'); f.src = 'data:text/html,' + encodeURIComponent(escape);"
         " document.body.appendChild(f);",
         "refused data:"},
    };
    std::map<std::string, std::string> pages;
    for (const auto& r : rows) pages["/" + std::string(r.name) + ".html"] = hostile_page(r.attack);
    kavo_test::page_server server(pages);
    ASSERT_TRUE(server.ok());
    Display* keeper_display = XOpenDisplay(display.c_str());
    ASSERT_NE(keeper_display, nullptr);
    {
        kavo_test::focus_keeper focus(keeper_display);
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            file_watch watch(canary);
            ASSERT_TRUE(watch.ok());
            browser b(display, server.address("/" + std::string(r.name) + ".html"));
            ASSERT_NE(b.line("placed 1 "), "") << b.seen();
            if (r.refused != nullptr) {
                EXPECT_NE(b.line(r.refused), "") << b.seen();
            }
            EXPECT_NE(b.line("refused kavo-ad:after"), "") << b.seen();
            // The page and its player still there after the refusal.
            EXPECT_EQ(b.line("page: alive"), "page: alive 20141015") << b.seen();
            EXPECT_FALSE(b.saw("page: escaped")) << b.seen();
            EXPECT_FALSE(watch.touched()) << "the canary file was opened";
        }
    }
    XCloseDisplay(keeper_display);
}

// Only the host's own script places plug-ins: a page posting placements
// itself makes none, an element leaving the page takes its plug-in (and its
// window) along, a new element gets a new one, and a page has at most eight.
TEST(KavoBrowser, PluginsLiveAndDieWithTheirElements) {
    const std::string display = display_or_skip();
    if (display.empty()) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    kavo_test::sandbox box("kavo_browser");
    const std::string page = box / "page.html";
    kavo_test::write_file(page, R"(<html><head><meta charset="utf-8"></head><body style="margin:0">
<div style="position:absolute;left:40px;top:60px"><embed id="a" type="application/kavo-plugin" width="300" height="180"></div>
<script>
const host = window.webkit.messageHandlers.kavo;
const log = t => host.postMessage('log ' + t);
const answers = el => { try { return el.GetVersion() > 0; } catch (e) { return false; } };
// Checks `done` every 50 ms, then runs `then`.
const until = (done, then) => { const t = setInterval(() => { if (done()) { clearInterval(t); then(); } }, 50); };
const embed = (w, h) => {
  const e = document.createElement('embed');
  e.type = 'application/kavo-plugin';
  e.width = w;
  e.height = h;
  document.body.appendChild(e);
  return e;
};
addEventListener('load', () => {
  const a = document.getElementById('a');
  until(() => answers(a), () => {
    for (let i = 0; i < 100; ++i) host.postMessage('place ' + (50 + i) + ' 0 0 100 100 np');
    log('program handler ' + typeof window.webkit.messageHandlers.kavohost);
    a.parentNode.removeChild(a);
    until(() => !answers(a), () => {
      log('old element refused');
      const b = embed(200, 100);
      until(() => answers(b), () => {
        log('new element answers');
        for (let i = 0; i < 12; ++i) embed(40, 30);
      });
    });
  });
});
</script></body></html>)");
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    {
        kavo_test::focus_keeper focus(d);
        browser b(display, "file://" + page);
        ASSERT_EQ(b.line("placed 1 "), "placed 1 40 60 300 180") << b.seen();
        // The host ends the plug-in before it answers the next call to it.
        ASSERT_NE(b.line("page: old element refused"), "") << b.seen();
        EXPECT_TRUE(b.saw("removed 1")) << b.seen();
        EXPECT_TRUE(b.saw("page: program handler undefined")) << b.seen();
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = !has_window(d, DefaultRootWindow(d), 40, 60, 300, 180);
            if (!gone) ::usleep(50 * 1000);
        }
        EXPECT_TRUE(gone) << "the removed element's plug-in window is still shown";
        EXPECT_NE(b.line("placed 2 "), "") << b.seen();
        EXPECT_NE(b.line("page: new element answers"), "") << b.seen();
        // Element 2 and seven of the twelve more: 3 to 9 placed, 10 to 14 refused.
        EXPECT_EQ(b.line("refused element "), "refused element 10") << b.seen();
        EXPECT_NE(b.line("refused element 14"), "") << b.seen();
        EXPECT_TRUE(b.saw("placed 9 ")) << b.seen();
        for (int forged = 50; forged < 150; ++forged) EXPECT_FALSE(b.saw("placed " + std::to_string(forged) + " "));
    }
    XCloseDisplay(d);
}

// A page the view leaves takes its plug-ins along; the next page numbers
// its own afresh.
TEST(KavoBrowser, LeavingAPageEndsItsPlugins) {
    const std::string display = display_or_skip();
    if (display.empty()) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    const std::string embed = R"(<embed type="application/kavo-plugin" width="160" height="100">)";
    kavo_test::page_server server({
        {"/first.html", "<html><body>" + embed + embed +
                            "<script>addEventListener('load', () => setTimeout(() => location.href = "
                            "'/second.html', 500))</script></body></html>"},
        {"/second.html", "<html><body>" + embed + "</body></html>"},
    });
    ASSERT_TRUE(server.ok());
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    {
        kavo_test::focus_keeper focus(d);
        browser b(display, server.address("/first.html"));
        ASSERT_NE(b.line("placed 2 "), "") << b.seen();
        EXPECT_EQ(b.line("removed "), "removed 1") << b.seen();
        EXPECT_EQ(b.line("removed "), "removed 2") << b.seen();
        EXPECT_NE(b.line("placed 1 "), "") << b.seen();
    }
    XCloseDisplay(d);
}

}  // namespace

namespace {

// The player's keys pressed with the pointer on the page, not on the
// player, and nothing clicked: they act on the player, as in a window of
// its own (Enter fills the screen), for the plug-in and for the control.
TEST(KavoBrowser, PlayerKeysWorkWithThePointerOnThePage) {
    const std::string display = display_or_skip();
    if (display.empty()) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    const struct {
        const char* name;
        const char* element;
    } rows[] = {
        {"embed", R"(<embed id="player" type="application/kavo-plugin" width="320" height="200">)"},
        {"object",
         R"(<object id="player" classid="clsid:1357E826-5027-4526-B284-5A942BAAB77B" style="display:block;width:320px;height:200px"></object>)"},
    };
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    const auto press = [&](KeySym key) {
        const KeyCode code = XKeysymToKeycode(d, key);
        XTestFakeKeyEvent(d, code, True, 0);
        XTestFakeKeyEvent(d, code, False, 0);
        XSync(d, False);
    };
    {
        kavo_test::focus_keeper focus(d);
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            kavo_test::sandbox box("kavo_browser_keys");
            ASSERT_TRUE(register_control());
            const std::string page = box / "page.html";
            kavo_test::write_file(page, std::string(R"(<html><head><meta charset="utf-8"></head>
<body style="margin:0"><div style="position:absolute;left:0;top:0">)") +
                                            r.element + R"(</div>
<script>
const log = t => window.webkit.messageHandlers.kavo.postMessage('log ' + t);
addEventListener('load', () => {
  const p = document.getElementById('player');
  let full = -1;
  setInterval(() => {
    const now = p.IsFullScreen();
    if (now !== full) log('full ' + now);
    full = now;
  }, 100);
});
</script></body></html>)");
            browser b(display, "file://" + page);
            ASSERT_NE(b.line("placed 1 "), "") << b.seen();
            ASSERT_EQ(b.line("page: full"), "page: full 0") << b.seen();
            // The pointer on the page, nothing clicked there.
            XTestFakeMotionEvent(d, -1, 600, 400, 0);
            XSync(d, False);
            ::usleep(300 * 1000);
            ASSERT_EQ(b.line("page: full", 100), "") << b.seen();
            press(XK_Return);
            EXPECT_EQ(b.line("page: full"), "page: full 1") << b.seen();
        }
    }
    XCloseDisplay(d);
}

}  // namespace
