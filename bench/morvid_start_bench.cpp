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

#include "bench/support/rounds.h"
#include "tests/support/netns.h"
#include "tests/support/wm_session.h"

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
            if (match(static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                      static_cast<int>(p & 0xff)))
                ++hits;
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

int main(int argc, char** argv) {
    const int rounds = kavo::bench::take_rounds(&argc, argv, 3);
    const char* install_env = std::getenv("KAVO_INSTALL_DIR");
    if (install_env == nullptr || !fs::exists(fs::path(install_env) / "morvid") ||
        !fs::exists(fs::path(install_env) / "libnpmorvid.so")) {
        std::printf("morvid_start: not run: KAVO_INSTALL_DIR names no install with morvid and libnpmorvid.so\n");
        return 0;
    }
    if (::geteuid() == 0 && play_test::enter_private_netns()) std::printf("in a network namespace of its own\n");
    const fs::path work = kavo::bench::run_temp_dir() / "morvid";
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

    // A display number whose lock and socket files are both free: never
    // one a server outside this run holds.
    kavo_test::child xvfb;
    const int number = kavo_test::start_x_server(xvfb, "1280x720x24");
    if (number < 0) {
        std::printf("morvid_start: not run: Xvfb did not start\n");
        return 1;
    }
    const std::string display = ":" + std::to_string(number);
    ::setenv("DISPLAY", display.c_str(), 1);
    Display* d = nullptr;
    for (int i = 0; i < 200 && d == nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        d = XOpenDisplay(display.c_str());
    }
    if (d == nullptr) {
        std::printf("morvid_start: not run: no X server on %s\n", display.c_str());
        xvfb.end();
        return 1;
    }
    const pid_t wm = spawn({"openbox"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The anchor.
    const auto play_mpv = [&]() -> kavo::bench::figures {
        const auto start = clock_type::now();
        const pid_t mpv = spawn({"mpv", "--vo=x11", "--ao=null", "--no-config", "--geometry=0:0", clip});
        const double tm = until_picture(d, start, colourful);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long pss = pss_kb(mpv);
        end(mpv);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (tm <= 0) return {};
        return {{"first picture s", tm}, {"PSS KiB", static_cast<double>(pss)}};
    };
    // The player, started cold (no player, no service).
    const auto play_morvid = [&]() -> kavo::bench::figures {
        auto start = clock_type::now();
        const pid_t player = spawn({(app / "morvid").string(), "-url:" + clip});
        const double tp = until_picture(d, start, colourful);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        long pss = pss_kb(player);
        for (pid_t q : processes_of((app / "quorra").string())) pss += pss_kb(q);
        // A second start hands its address to the running player.
        start = clock_type::now();
        run({(app / "morvid").string(), "-url:" + clip2});
        const double ts = until_picture(d, start, red);
        end(player);
        for (pid_t q : processes_of((app / "quorra").string())) end(q);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kavo::bench::figures f;
        if (tp > 0) f = {{"first picture s", tp}, {"PSS KiB", static_cast<double>(pss)}};
        if (ts > 0) f["second start s"] = ts;
        return f;
    };
    std::printf(
        "first picture: morvid -url:FILE against mpv --vo=x11 FILE (goal <= 1.5x); PSS while playing: morvid + "
        "quorra against mpv (goal <= 1.0x); second start: from `morvid -url:FILE2` to FILE2's first picture in the "
        "running player\n");
    kavo::bench::interleaved_rounds(rounds, {{"mpv", play_mpv}, {"morvid", play_morvid}}, false);
    XCloseDisplay(d);
    end(wm);
    xvfb.end();
    std::error_code ec;
    fs::remove_all(work, ec);

    return 0;
}
