// A film in a web page: the page host kavo_browser on the demo page, served
// over loopback by the demo network, with our plug-in playing the clip's
// qvtp:// address (its web seed serving the same file) against the same
// page with a plain <video> element playing the file over http in the same
// web view (WebKitGTK, decoding with GStreamer). Figures: the time from the
// start of the page load (the host's start, the same for both) to the first
// picture of the clip inside the element, read back from the X server, and
// the proportional memory (PSS) summed over every process of each while it
// plays: the host and its web engine processes, plus for the plug-in the
// service quorra, which fetches the film for it (shown apart as well). The
// plug-in is also measured with a buffer advertisement (the ActiveX
// <object> with OpenURLEx: 5 s of the demo advertisement page, PSS while it
// shows). The clip is 20 s of 720p H.264/AAC made with ffmpeg, each second
// a flat colour, so its first picture is told from anything else on screen.
// Each sample starts the host afresh, after a warm-up of each kind; one
// sample of each a round, the <video> element (the anchor) first, in
// interleaved rounds.
//
// Runs as root (it starts scripts/demo-net with itself inside) on the X
// display DISPLAY names; programs come from $KAVO_INSTALL_DIR.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/demo_network.h"
#include "bench/support/rounds.h"
// X's headers after ours: they define None.
#include "tests/support/x_screen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kavo::bench::install_dir;
using kavo::bench::read_all;
using kavo_test::rgb_near;
using kavo_test::screen_rgb;
using namespace std::chrono_literals;
using sample_clock = std::chrono::steady_clock;

constexpr uint32_t kAdColour = 0x1F6FEB;  // pages/ad_buffer.html

pid_t parent_of(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = -1;
    in >> state >> ppid;
    return ppid;
}

// PSS of `root` and every process below it.
double tree_pss_kb(pid_t root) {
    std::set<pid_t> tree{root};
    // Children start after their parents: a few passes find every level.
    for (int pass = 0; pass < 4; ++pass) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (tree.count(pid) == 0 && tree.count(parent_of(pid)) != 0) tree.insert(pid);
        }
    }
    double sum = 0;
    for (pid_t p : tree) sum += kavo::bench::pss_kb(p).value_or(0);
    return sum;
}

pid_t service_pid() {
    const char* work = std::getenv("KAVO_DEMO_WORK");
    if (work == nullptr) return -1;
    const std::string text = read_all(fs::path(work) / "service.pid");
    return text.empty() ? -1 : std::stoi(text);
}

// The clip's first second is red (noise of a few levels over it).
bool first_picture(uint32_t rgb) { return rgb_near(rgb, 0xFF0000, 70); }

struct page_run {
    double first_ms = -1, page_ms = -1, ad_ms = -1, pss = -1, service_pss = -1;
    std::string error;
};

// kavo_browser on `url`: the times from its start to the advertisement
// (when `ad`) and to the clip's first picture inside the element, and the
// PSS a second after the one that is measured (the advertisement's when
// `ad`, else the film's).
page_run measure(Display* d, const std::string& url, bool ad, bool with_service) {
    page_run r;
    const fs::path out = kavo::bench::run_temp_dir() / "host.out";
    const std::string host = (install_dir() / "kavo_browser").string();
    std::vector<char*> argv = {const_cast<char*>(host.c_str()), const_cast<char*>("--size"),
                               const_cast<char*>("1000x720"), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const auto t0 = sample_clock::now();
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        r.error = "cannot start " + host;
        return r;
    }
    auto ms_since_start = [&] { return std::chrono::duration<double, std::milli>(sample_clock::now() - t0).count(); };
    const auto limit = t0 + 60s;
    Window top = 0;
    int x = 0, y = 0, w = 0, h = 0;
    // The page says where its player is; the window is the host's.
    while (sample_clock::now() < limit && ::waitpid(pid, nullptr, WNOHANG) == 0 && top == 0) {
        const std::string text = read_all(out);
        if (auto at = text.find("page: player at ");
            at != std::string::npos &&
            std::sscanf(text.c_str() + at, "page: player at %d %d %d %d", &x, &y, &w, &h) == 4) {
            if (r.page_ms < 0) r.page_ms = ms_since_start();
            top = kavo_test::named_window(d, DefaultRootWindow(d), "kavo_browser");
        }
        if (top == 0) std::this_thread::sleep_for(5ms);
    }
    // Three points of the picture (a 16:9 picture fills the element's width
    // less the plug-in's panel at the foot).
    const int cy = y + (h - 60) / 2;
    const int xs[] = {x + w / 2, x + w / 4, x + 3 * w / 4};
    auto all = [&](auto test) {
        for (int px : xs)
            if (!test(screen_rgb(d, top, px, cy))) return false;
        return true;
    };
    // The advertisement's text runs across the middle of the picture: its
    // background shows near the edges and above the text.
    auto ad_shows = [&] {
        const int points[][2] = {{x + 12, cy}, {x + w - 12, cy}, {x + w / 2, y + 12}};
        for (const auto& p : points)
            if (!rgb_near(screen_rgb(d, top, p[0], p[1]), kAdColour, 24)) return false;
        return true;
    };
    // With an advertisement the film's first (paused) picture may show before
    // the advertisement's page has loaded over it: look on until both came.
    while (top != 0 && sample_clock::now() < limit && (r.first_ms < 0 || (ad && r.ad_ms < 0))) {
        if (ad && r.ad_ms < 0 && ad_shows()) {
            r.ad_ms = ms_since_start();
            std::this_thread::sleep_for(1s);
            r.pss = tree_pss_kb(pid);
            if (with_service) r.service_pss = kavo::bench::pss_kb(service_pid()).value_or(0);
        }
        if (r.first_ms < 0 && all(first_picture)) r.first_ms = ms_since_start();
        std::this_thread::sleep_for(2ms);
    }
    if (r.first_ms >= 0 && !ad) {
        std::this_thread::sleep_for(1s);
        r.pss = tree_pss_kb(pid);
        if (with_service) r.service_pss = kavo::bench::pss_kb(service_pid()).value_or(0);
    }
    ::kill(pid, SIGTERM);
    kavo::bench::reap(pid, 5s);
    // Its web engine processes follow it out; the next sample's window must
    // not be mistaken for this one's.
    for (int i = 0; i < 300 && kavo_test::named_window(d, DefaultRootWindow(d), "kavo_browser") != 0; ++i)
        std::this_thread::sleep_for(10ms);
    const std::string text = read_all(out);
    std::error_code ec;
    fs::remove(out, ec);
    if (top == 0)
        r.error = "the page never said where its player is: " + text.substr(0, 2000);
    else if (r.first_ms < 0)
        r.error = "no picture of the clip within 60 s: " + text.substr(0, 2000);
    else if (ad && r.ad_ms < 0)
        r.error = "no advertisement before the film";
    return r;
}

std::string page_url(const std::string& query) { return "http://127.0.0.1:8080/pages/demo.html?" + query; }

std::string address_query() {
    std::string q = "url=";
    for (unsigned char c : kavo::bench::env_text("KAVO_DEMO_ADDRESS")) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        q += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
    }
    return q;
}

Display* display() {
    static Display* d = XOpenDisplay(nullptr);
    return d;
}

// One sample of the page host on `url`, as the round loop takes it.
kavo::bench::figures sample(const std::string& url, bool ad, bool with_service) {
    const page_run r = measure(display(), url, ad, with_service);
    if (!r.error.empty()) {
        std::printf("%s\n", r.error.c_str());
        return {};
    }
    kavo::bench::figures f = {
        {"first picture ms", r.first_ms}, {"PSS kB", r.pss + std::max(0.0, r.service_pss)}, {"page ms", r.page_ms}};
    if (r.service_pss >= 0) f["of it quorra PSS kB"] = r.service_pss;
    if (r.ad_ms >= 0) f["ad ms"] = r.ad_ms;
    return f;
}

std::string video_query() { return "video=data/" + fs::path(std::getenv("KAVO_BENCH_CLIP")).filename().string(); }

}  // namespace

int main(int argc, char** argv) {
    kavo::bench::answer_help(argc, argv, 4);  // before anything is made
    if (std::getenv("KAVO_DEMO_ADDRESS") == nullptr) {
        if (display() == nullptr) {
            std::printf("bench_page_open: skipped: no X display (DISPLAY)\n");
            return 0;
        }
        // Each second a flat colour (the bits of the second's number plus
        // one: red first), light noise over it; a 440 Hz tone. The network's
        // advertisement description leaves the page's own addresses and
        // seconds in force.
        const std::string clip =
            "-f lavfi -i \"nullsrc=s=1280x720:r=25:d=20,format=gbrp,geq=r='255*mod(floor(T)+1,2)':"
            "g='255*mod(floor((T+1)/2),2)':b='255*mod(floor((T+1)/4),2)',noise=alls=6:allf=t\" -f lavfi -i "
            "sine=frequency=440:duration=20";
        return kavo::bench::run_in_demo_network("bench_page_open", {"kavo_browser", "pages/demo.html", "kavo_regsvr"},
                                                clip, {"--seeders", "1", "--ads", "page"}, argc, argv,
                                                [](const fs::path& dir) {
                                                    // The ActiveX element finds the control by class id:
                                                    // registered in a registry store of the run's own.
                                                    ::setenv("KAVO_REGISTRY_ROOT", (dir / "registry").c_str(), 1);
                                                    std::string regsvr = "'";
                                                    regsvr += (install_dir() / "kavo_regsvr").string();
                                                    regsvr += "' /s '" + (install_dir() / "npmorvid").string() + "'";
                                                    return std::system(regsvr.c_str()) == 0;
                                                });
    }
    // No hidden desktop player beside the page host, as scripts/play --page.
    ::setenv("KAVO_NO_DESKTOP_PLAYER", "1", 1);
    const int rounds = kavo::bench::take_rounds(&argc, argv, 4);
    if (display() == nullptr) {
        const char* name = std::getenv("DISPLAY");
        std::printf("bench_page_open: no X display at DISPLAY=%s\n", name != nullptr ? name : "(not set)");
        return 1;
    }
    std::printf("address %s, display %s\n", std::getenv("KAVO_DEMO_ADDRESS"), DisplayString(display()));
    // Warm-up: the service's cache, the web engine's and GStreamer's caches
    // (not in smoke mode, whose figures mean nothing).
    for (const std::string& q :
         kavo::bench::smoke() ? std::vector<std::string>{} : std::vector<std::string>{address_query(), video_query()})
        if (const page_run r = measure(display(), page_url(q), false, false); !r.error.empty())
            std::printf("warm-up of %s failed: %s\n", q.c_str(), r.error.c_str());
    std::printf("goal for the plug-in's time against the anchor: <= 1.0x\n");
    kavo::bench::interleaved_rounds(
        rounds,
        {{"video_element", [] { return sample(page_url(video_query()), false, false); }},
         {"plugin_embed", [] { return sample(page_url(address_query()), false, true); }},
         {"plugin_object_ad", [] { return sample(page_url(address_query() + "&object=1&ad=1"), true, true); }}},
        false);
    std::printf(
        "(first picture ms: from the page load's start; PSS kB: summed over the host's processes and, for the "
        "plug-in, quorra; page ms: when the page, read as far as its player, said where the player is; ad ms: when "
        "the advertisement first covered the video; PSS of plugin_object_ad: while the advertisement shows)\n");
    return 0;
}
