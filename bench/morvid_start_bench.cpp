// The desktop player's start against mpv, in the same run, on an X server
// of its own (Xvfb on a free display, with openbox when present):
//   - time from starting `morvid -url:FILE` to its first picture on the
//     screen, against `mpv --vo=x11 FILE` to its first picture (goal <= 1.5x);
//   - proportional memory (PSS) of morvid and quorra together while
//     playing, against mpv playing (goal <= 1.0x);
//   - time from a second start `morvid -url:FILE2` to the first picture of
//     FILE2 in the running player.
// The clips are 720p H.264/AAC made with ffmpeg. The install is copied
// from $KAVO_INSTALL_DIR (scripts/bench installs one) into a temporary
// folder with its own registry store; as root the run has its own network
// namespace. A picture is "there" when at least a tenth of the screen shows
// the clip's colours (read back with XGetImage).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/tests/support/netns.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, bool quiet = true) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool run(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The share of sampled screen pixels that `match` accepts.
double screen_share(Display* d, const std::function<bool(int, int, int)>& match) {
    const int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, w, h, AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    long hits = 0, total = 0;
    for (int y = 0; y < h; y += 6)
        for (int x = 0; x < w; x += 6) {
            const unsigned long p = XGetPixel(img, x, y);
            ++total;
            if (match((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff)) ++hits;
        }
    XDestroyImage(img);
    return total ? static_cast<double>(hits) / total : 0;
}

bool colourful(int r, int g, int b) { return std::max({r, g, b}) - std::min({r, g, b}) > 80; }
bool red(int r, int g, int b) { return r > 180 && g < 90 && b < 90; }

// Seconds until a tenth of the screen matches, or -1 after `limit`.
double until_picture(Display* d, clock_type::time_point start, const std::function<bool(int, int, int)>& match,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    while (clock_type::now() - start < limit) {
        if (screen_share(d, match) >= 0.10) return std::chrono::duration<double>(clock_type::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

long pss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    return 0;
}

// Processes whose executable is `exe` exactly.
std::vector<pid_t> processes_of(const std::string& exe) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) == exe) out.push_back(std::stoi(name));
    }
    return out;
}

void set_ini(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

int main() {
    const char* install_env = std::getenv("KAVO_INSTALL_DIR");
    if (install_env == nullptr || !fs::exists(fs::path(install_env) / "morvid") ||
        !fs::exists(fs::path(install_env) / "libnpmorvid.so")) {
        std::printf("morvid_start: not run: KAVO_INSTALL_DIR names no install with morvid and libnpmorvid.so\n");
        return 0;
    }
    if (::geteuid() == 0 && play_test::enter_private_netns()) std::printf("in a network namespace of its own\n");
    const fs::path work = fs::temp_directory_path() / ("kavo-morvid-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path app = work / "install";
    fs::copy(install_env, app, fs::copy_options::recursive);
    fs::create_directories(app / "config");
    set_ini((app / "config/system.ini").string(),
            "[system]\nupdate_sytle=3\nshow_close=2\nclose_sytle=2\nlanguage=English\n[app]\nocx_init=0\n");
    ::setenv("KAVO_REGISTRY_ROOT", (work / "registry").c_str(), 1);
    const std::string clip = (work / "clip.mp4").string(), clip2 = (work / "red.mp4").string();
    // 20 s of `picture` (a source up to its first option) and a `hz` tone;
    // H.264 with a key frame every 2 s, and AAC.
    const auto make_clip = [](const std::string& picture, int hz, const std::string& out) {
        run({"ffmpeg",
             "-nostdin",
             "-loglevel",
             "error",
             "-y",
             "-f",
             "lavfi",
             "-i",
             picture + "s=1280x720:r=25:d=20",
             "-f",
             "lavfi",
             "-i",
             "sine=frequency=" + std::to_string(hz) + ":duration=20",
             "-c:v",
             "libx264",
             "-pix_fmt",
             "yuv420p",
             "-g",
             "50",
             "-c:a",
             "aac",
             "-movflags",
             "+faststart",
             out});
    };
    make_clip("testsrc2=", 440, clip);
    make_clip("color=c=red:", 220, clip2);

    // The first display number nobody holds: another X server or a
    // parallel run may have any fixed one.
    std::string display;
    for (int n = 173; n < 400 && display.empty(); ++n) {
        const std::string num = std::to_string(n);
        if (::access(("/tmp/.X11-unix/X" + num).c_str(), F_OK) != 0 &&
            ::access(("/tmp/.X" + num + "-lock").c_str(), F_OK) != 0)
            display = ":" + num;
    }
    if (display.empty()) {
        std::printf("morvid_start: not run: no free display number\n");
        return 1;
    }
    const pid_t xvfb = spawn({"Xvfb", display, "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"});
    ::setenv("DISPLAY", display.c_str(), 1);
    Display* d = nullptr;
    for (int i = 0; i < 200 && d == nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        d = XOpenDisplay(display.c_str());
    }
    if (d == nullptr) {
        std::printf("morvid_start: not run: no X server on %s\n", display.c_str());
        end(xvfb);
        return 1;
    }
    const pid_t wm = spawn({"openbox"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    constexpr int kRounds = 3;
    std::vector<double> mpv_t, morvid_t, second_t;
    long mpv_pss = 0, morvid_pss = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The anchor.
        auto start = clock_type::now();
        pid_t mpv = spawn({"mpv", "--vo=x11", "--ao=null", "--no-config", "--geometry=0:0", clip});
        const double tm = until_picture(d, start, colourful);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (round == 0) mpv_pss = pss_kb(mpv);
        end(mpv);
        if (tm > 0) mpv_t.push_back(tm);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        // The player, started cold (no player, no service).
        start = clock_type::now();
        pid_t player = spawn({(app / "morvid").string(), "-url:" + clip});
        const double tp = until_picture(d, start, colourful);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (round == 0) {
            morvid_pss = pss_kb(player);
            for (pid_t q : processes_of((app / "quorra").string())) morvid_pss += pss_kb(q);
        }
        // A second start hands its address to the running player.
        start = clock_type::now();
        run({(app / "morvid").string(), "-url:" + clip2});
        const double ts = until_picture(d, start, red);
        end(player);
        for (pid_t q : processes_of((app / "quorra").string())) end(q);
        if (tp > 0) morvid_t.push_back(tp);
        if (ts > 0) second_t.push_back(ts);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    XCloseDisplay(d);
    end(wm);
    end(xvfb);
    std::error_code ec;
    fs::remove_all(work, ec);

    auto median = [](std::vector<double> v) {
        if (v.empty()) return -1.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double m = median(mpv_t), p = median(morvid_t), s = median(second_t);
    // A start that never showed its picture is left out of the median, so
    // say how many did.
    std::printf(
        "first picture, median of the rounds that showed one (morvid %zu of %d, mpv %zu of %d): "
        "morvid -url:FILE %.3f s, mpv --vo=x11 FILE %.3f s (anchor)\n",
        morvid_t.size(), kRounds, mpv_t.size(), kRounds, p, m);
    std::printf("  each round, morvid:");
    for (double t : morvid_t) std::printf(" %.3f", t);
    std::printf(" s; mpv:");
    for (double t : mpv_t) std::printf(" %.3f", t);
    std::printf(" s\n");
    if (m > 0 && p > 0) std::printf("  ratio %.2fx (lower is better; goal <= 1.5x)\n", p / m);
    std::printf("PSS while playing: morvid + quorra %ld KiB, mpv %ld KiB (anchor)\n", morvid_pss, mpv_pss);
    if (mpv_pss > 0)
        std::printf("  ratio %.2fx (lower is better; goal <= 1.0x)\n", static_cast<double>(morvid_pss) / mpv_pss);
    std::printf("second start to the first picture of its address in the running player: %.3f s\n", s);
    return 0;
}
