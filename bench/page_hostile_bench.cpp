// What a hostile page costs the page host: kavo_browser's own peak memory
// (VmHWM, the host process; the web engine's processes are the engine's)
// on a page that queues 3000 addresses and 40 of 1 MB each, posts 100
// placements of its own and adds 30 more player elements, against the same
// host on a page with one idle player (the anchor), measured in the same
// run. Each sample starts the host afresh on a local page (its own start
// address) and reads the figure once the page says it is done; one sample
// of each a round, the anchor first, in interleaved rounds.
//
// Runs on the X display DISPLAY names; programs come from $KAVO_INSTALL_DIR.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/demo_network.h"
#include "bench/support/report.h"
#include "bench/support/rounds.h"

namespace {

namespace fs = std::filesystem;
using kavo::bench::install_dir;
using kavo::bench::read_all;
using namespace std::chrono_literals;

constexpr char kAnchor[] = "BM_plain_page";

// After load: `work`, then "done" to the host once the host had time to
// take what the page sent (the page's own calls are answered in order).
std::string page(const std::string& work) {
    return "<html><body style='margin:0'>"
           "<embed id='p' type='application/kavo-plugin' width='320' height='200'><script>\n"
           "const host = window.webkit.messageHandlers.kavo;\n"
           "const addr = 'qvtp://1|0123456789abcdef0123456789abcdef01234567|';\n"
           "addEventListener('load', () => setTimeout(() => {\n"
           "  const p = document.getElementById('p');\n" +
           work +
           "  setTimeout(() => host.postMessage('log done ' + p.GetListCount()), 1000);\n"
           "}, 500));\n"
           "</script></body></html>";
}

// A tenth of each in smoke mode.
const std::string kHostileWork =
    "  const add = a => { try { p.AddUrl(a); } catch (e) {} };\n"
    "  for (let i = 0; i < " +
    std::to_string(kavo::bench::smoke_or(3000, 300)) + "; ++i) add(addr + i);\n" +
    "  const big = addr + 'n'.repeat(1 << 20);\n"
    "  for (let i = 0; i < " +
    std::to_string(kavo::bench::smoke_or(40, 4)) + "; ++i) add(big);\n" + "  for (let i = 0; i < " +
    std::to_string(kavo::bench::smoke_or(100, 10)) +
    "; ++i) host.postMessage('place ' + (50 + i) + ' 0 0 400 400 np');\n"
    "  for (let i = 0; i < " +
    std::to_string(kavo::bench::smoke_or(30, 3)) +
    "; ++i) {\n"
    "    const e = document.createElement('embed');\n"
    "    e.type = 'application/kavo-plugin'; e.width = 40; e.height = 30;\n"
    "    document.body.appendChild(e);\n"
    "  }\n";

long peak_rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The host on `file` until the page says "done": its peak RSS in kB, or -1.
long sample(const fs::path& file, std::string* error) {
    const fs::path out = kavo::bench::run_temp_dir() / "host.out";
    const std::string host = (install_dir() / "kavo_browser").string();
    const std::string plugin = (install_dir() / "libnpmorvid.so").string();
    const std::string url = "file://" + file.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl(host.c_str(), host.c_str(), "--plugin", plugin.c_str(), "--size", "800x600", url.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    long kb = -1;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (pid > 0 && std::chrono::steady_clock::now() < limit && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (read_all(out).find("page: done") != std::string::npos) {
            kb = peak_rss_kb(pid);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (kb < 0) *error = "the page never said it was done: " + read_all(out).substr(0, 2000);
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        kavo::bench::reap(pid, 5s);
    }
    std::error_code ec;
    fs::remove(out, ec);
    return kb;
}

void run(benchmark::State& state, const std::string& work) {
    const fs::path file = kavo::bench::run_temp_dir() / "page.html";
    std::ofstream(file) << page(work);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string error;
        const long kb = sample(file, &error);
        if (kb < 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.counters["peak_rss_kB"] = static_cast<double>(kb);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::error_code ec;
    fs::remove(file, ec);
}

void BM_plain_page(benchmark::State& state) { run(state, ""); }
void BM_hostile_page(benchmark::State& state) { run(state, kHostileWork); }

BENCHMARK(BM_plain_page)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_hostile_page)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    kavo::bench::answer_help(argc, argv, 3);  // before anything is made
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::printf("bench_page_hostile: skipped: no X display (DISPLAY)\n");
        return 0;
    }
    if (install_dir().empty() || !fs::exists(install_dir() / "kavo_browser")) {
        std::printf("bench_page_hostile: skipped: no kavo_browser in KAVO_INSTALL_DIR\n");
        return 0;
    }
    // No hidden desktop player beside the page host, as scripts/play --page.
    ::setenv("KAVO_NO_DESKTOP_PLAYER", "1", 1);
    kavo::bench::reporter rep(kavo::bench::figure::counter, "peak_rss_kB");
    return kavo::bench::run_benchmarks(argc, argv, rep, 3, kAnchor, false) ? 0 : 1;
}
