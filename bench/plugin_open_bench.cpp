// The plug-in in a page against kavo_play on the same address: the time
// from OpenURL (page script in kavo_nphost) or media_open (kavo_play) to the
// decoder's first drawn picture, the proportional memory (PSS) of the whole
// process while it plays, and its CPU time per second of playback. The
// address is a 720p clip served by the local demo network (a page may open
// network addresses only); kavo_play on the clip as a local file is shown
// too. Each program runs afresh for every sample, after one warm-up play
// that fills the service's cache; one sample of each a round, kavo_play on
// the address (the anchor) first, in interleaved rounds.
//
// Runs as root: it starts scripts/demo-net with itself inside. Programs come
// from $KAVO_INSTALL_DIR (scripts/bench installs the tree it builds there).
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/demo_network.h"
#include "bench/support/rounds.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kavo::bench::pss_kb;
using kavo::bench::read_all;
using namespace std::chrono_literals;
using sample_clock = std::chrono::steady_clock;

// User and system CPU seconds of the process so far.
std::optional<double> cpu_seconds(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct play_run {
    double first_ms = -1, pss = -1, cpu = -1;
    std::string error;
};

// Starts `args` with its output in `out`; once `marker` shows there (the
// first picture), waits a second, then measures PSS and CPU over 3 s of
// playback; waits for it to end; reads the first picture's time after
// `first_pattern`.
play_run measure(const std::vector<std::string>& args, const fs::path& out, const std::string& marker,
                 const char* first_pattern) {
    play_run r;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        r.error = "cannot start " + args[0];
        return r;
    }
    const auto limit = sample_clock::now() + 60s;
    bool seen = false;
    while (!seen && sample_clock::now() < limit && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(10ms);
        seen = read_all(out).find(marker) != std::string::npos;
    }
    if (seen) {
        std::this_thread::sleep_for(1s);
        const auto c0 = cpu_seconds(pid);
        const auto t0 = sample_clock::now();
        const auto pss = pss_kb(pid);
        std::this_thread::sleep_for(3s);
        const auto c1 = cpu_seconds(pid);
        const std::chrono::duration<double> span = sample_clock::now() - t0;
        if (pss) r.pss = *pss;
        if (c0 && c1) r.cpu = (*c1 - *c0) / span.count();
    }
    // It ends by itself (its last figures are printed then); a stuck one
    // is ended after a while.
    kavo::bench::reap(pid, 30s);
    const std::string text = read_all(out);
    const auto at = text.find(first_pattern);
    if (!seen || at == std::string::npos || r.pss < 0 || r.cpu < 0) {
        r.error = "no picture within 60 s: " + text.substr(0, 2000);
        return r;
    }
    r.first_ms = std::stod(text.substr(at + std::string(first_pattern).size()));
    return r;
}

play_run kavo_play(const std::string& what, const fs::path& out) {
    // --timing prints the first picture's time when it ends.
    return measure({(kavo::bench::install_dir() / "kavo_play").string(), what, "--timing", "--seconds",
                    kavo::bench::smoke_or<std::string>("10", "3")},
                   out, "\npicture ", "timing: first picture after ");
}

play_run plugin(const std::string& address, const fs::path& out) {
    return measure({(kavo::bench::install_dir() / "kavo_nphost").string(), "OpenURL \"" + address + "\"", ":picture 60",
                    kavo::bench::smoke_or<std::string>(":wait 8", ":wait 2")},
                   out, "picture after ", "picture after ");
}

// One sample of `play` as the round loop takes it.
kavo::bench::figures sample(const std::function<play_run(const fs::path&)>& play) {
    const fs::path out = kavo::bench::run_temp_dir() / "host.out";
    const play_run r = play(out);
    std::error_code ec;
    fs::remove(out, ec);
    if (!r.error.empty()) {
        std::printf("%s\n", r.error.c_str());
        return {};
    }
    return {{"first picture ms", r.first_ms}, {"PSS kB", r.pss}, {"CPU s/s", r.cpu}};
}

}  // namespace

int main(int argc, char** argv) {
    kavo::bench::answer_help(argc, argv, 5);  // before anything is made
    if (std::getenv("KAVO_DEMO_ADDRESS") == nullptr)
        return kavo::bench::run_in_demo_network(
            "bench_plugin_open", {"kavo_nphost", "kavo_play"},
            "-f lavfi -i testsrc2=s=1280x720:r=25:d=20 -f lavfi -i sine=frequency=440:duration=20", {"--seeders", "1"},
            argc, argv);

    const int rounds = kavo::bench::take_rounds(&argc, argv, 5);
    // kavo_play leaves its snapshot in $TMPDIR: in this run's own folder.
    ::setenv("TMPDIR", kavo::bench::run_temp_dir().c_str(), 1);
    const std::string address = kavo::bench::env_text("KAVO_DEMO_ADDRESS"),
                      clip = kavo::bench::env_text("KAVO_BENCH_CLIP");
    std::printf("address %s, %s\n", address.c_str(),
                kavo::bench::env_text("DISPLAY").empty() ? "drawn off screen" : "drawn on the display");
    // Warm-up: the first play of the address fills the service's cache.
    const fs::path out = kavo::bench::run_temp_dir() / "warmup.out";
    if (const play_run r = kavo_play(address, out); !r.error.empty())
        std::printf("warm-up play failed: %s\n", r.error.c_str());
    std::printf("goals for the plug-in against the anchor: time <= 1.1x, PSS <= 1.2x\n");
    kavo::bench::interleaved_rounds(
        rounds,
        {{"kavo_play_address", [&] { return sample([&](const fs::path& o) { return kavo_play(address, o); }); }},
         {"plugin_address", [&] { return sample([&](const fs::path& o) { return plugin(address, o); }); }},
         {"kavo_play_local_file", [&] { return sample([&](const fs::path& o) { return kavo_play(clip, o); }); }}},
        false);
    return 0;
}
