#pragma once
// What the benchmarks of whole programs on the demo network share: they
// start scripts/demo-net with themselves inside (run_in_demo_network), then
// measure processes there (PSS, medians).
//
//     int main(int argc, char** argv) {
//         if (!std::getenv("KAVO_DEMO_ADDRESS"))
//             return kavo::bench::run_in_demo_network("bench_x", {"kavo_play"}, clip_input, {"--seeders", "1"},
//                                                     argc, argv);
//         ... // inside: measure
//     }
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rounds.h"

namespace kavo::bench {

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for the child `pid` to end, at most `grace`; then kills it. Reaped
// either way.
inline void reap(pid_t pid, std::chrono::milliseconds grace) {
    const auto end = std::chrono::steady_clock::now() + grace;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The process's PSS in kB, from smaps_rollup.
inline std::optional<double> pss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4));
    return std::nullopt;
}

inline std::filesystem::path install_dir() {
    const char* dir = std::getenv("KAVO_INSTALL_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

// Outside the network: makes a 20 s clip, clip720.mp4, from the ffmpeg
// input arguments `clip_input` (H.264/AAC, a key frame every 2 s) and its
// torrent in a new folder, lets `prepare` add what it needs there (may be
// null; false stops the run), and starts scripts/demo-net with `net_args`
// and this program (with its arguments) inside, KAVO_BENCH_CLIP naming the
// clip. The exit status: 0 when the program inside ended well, and also
// when the machine cannot run it (no program of `needed` in
// $KAVO_INSTALL_DIR, no scripts/demo-net, not root), said on the output.
inline int run_in_demo_network(const char* bench, const std::vector<std::string>& needed, const std::string& clip_input,
                               const std::vector<std::string>& net_args, int argc, char** argv,
                               const std::function<bool(const std::filesystem::path&)>& prepare = nullptr) {
    namespace fs = std::filesystem;
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    const fs::path script =
        src != nullptr ? fs::path(src) / "scripts/demo-net" : exe.parent_path() / "../../../scripts/demo-net";
    for (const auto& p : needed) {
        if (install_dir().empty() || !fs::exists(install_dir() / p)) {
            std::printf("%s: skipped: KAVO_INSTALL_DIR names no folder with %s\n", bench, p.c_str());
            return 0;
        }
    }
    if (!fs::exists(script)) {
        std::printf("%s: skipped: no scripts/demo-net at %s (set KAVO_SOURCE_DIR)\n", bench, script.c_str());
        return 0;
    }
    if (::geteuid() != 0) {
        std::printf("%s: skipped: the demo network needs root\n", bench);
        return 0;
    }
    std::string tmpl = (fs::temp_directory_path() / "kavo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::printf("%s: cannot make a folder %s: %s\n", bench, tmpl.c_str(), std::strerror(errno));
        return 1;
    }
    const fs::path dir = tmpl;
    const fs::path clip = dir / "clip720.mp4", torrent = dir / "clip720.torrent";
    const std::string make = "ffmpeg -nostdin -loglevel error -y " + clip_input +
                             " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -c:a aac -movflags +faststart '" +
                             clip.string() + "' && '" + (install_dir() / "kavo_maketorrent").string() + "' '" +
                             clip.string() + "' '" + torrent.string() +
                             "' --announce http://127.0.0.1:6969/announce >/dev/null";
    int rc = 1;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "%s: ffmpeg or kavo_maketorrent failed\n", bench);
    } else if (prepare && !prepare(dir)) {
        std::fprintf(stderr, "%s: the run's preparation failed\n", bench);
    } else {
        ::setenv("KAVO_BENCH_CLIP", clip.c_str(), 1);
        std::string cmd = "'" + script.string() + "' --install '" + install_dir().string() + "' --torrent '" +
                          torrent.string() + "' --data '" + clip.string() + "'";
        for (const auto& a : net_args) cmd += " '" + a + "'";
        cmd += " -- '" + exe.string() + "'";
        for (int i = 1; i < argc; ++i) cmd += std::string(" '") + argv[i] + "'";
        const int status = std::system(cmd.c_str());
        rc = status == 0 ? 0 : 1;
        if (rc != 0) std::fprintf(stderr, "%s: the run in the demo network failed (status %d)\n", bench, status);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}

}  // namespace kavo::bench
