// Peak memory of an engine task (tools/brannock_task, through
// libbrannock.so's exports) whose tracker is hostile: every announce is
// answered with 87,000 compact peers (the most a reply body within the
// 512 KiB cap can list; a 100,000-peer reply is refused whole), all on
// loopback addresses where nothing answers. The anchor is the same task in
// the same run with a tracker that lists no peer, and beside them a tracker
// answering with 100,000 peers (600,000 bytes of them), which the task
// refuses. Each task runs 20 s.
// Prints each peak and the ratio to the anchor's (lower is better; a
// bounded engine stays near 1).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/api/brannock.h"
#include "engine/peer/tests/support/engine_process.h"
#include "tests/support/ports.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPeers = 87000;
constexpr int kTooManyPeers = 100000;
constexpr int kRunSeconds = 20;

// A tracker on 127.0.0.1 that answers every request with `body`.
class tracker {
public:
    explicit tracker(std::string body) : body_(std::move(body)) {
        kavo_test::loopback_listener listener(16);
        port_ = listener.port();
        fd_ = listener.release();
        thread_ = std::thread([this] { Serve(); });
    }
    ~tracker() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[4096];
            std::string head;
            for (int i = 0; i < 100 && head.find("\r\n\r\n") == std::string::npos; ++i) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            ++requests_;
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
            for (size_t at = 0; at < reply.size();) {
                const ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    std::string body_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

std::string peers_body(int count) {
    std::string peers;
    peers.reserve(static_cast<size_t>(count) * 6);
    for (int i = 0; i < count; ++i)
        peers += std::string{
            127, static_cast<char>(100 + (i >> 16)), static_cast<char>(i >> 8), static_cast<char>(i), 0x1B, 0x58};
    return "d8:intervali1800e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
}

struct fixture {
    fs::path dir;
    std::string data;
    long quiet_kib = 0, hostile_kib = 0, refused_kib = 0;
};

fixture& fx() {
    static fixture f;
    return f;
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The torrent of the data file, announcing to `port`.
bool make_torrent(uint16_t port, const std::string& torrent) {
    BT_MAKE_HANDLE m = BT_Make_Open();
    BT_Make_SetPathW(m, W(fx().data).c_str());
    BT_Make_SetPieceSize(m, 1 << 18);
    BT_Make_SetMainAnnounceUrlW(m, W("http://127.0.0.1:" + std::to_string(port) + "/announce").c_str());
    const bool ok = BT_Make_MakeTorrent(m) && BT_Make_SaveToTorrentFileW(m, W(torrent).c_str(), nullptr);
    BT_Make_Close(m);
    return ok;
}

// Runs an empty task against a tracker answering `body` for 20 s; its peak
// resident size in KiB, or -1.
long task_peak(benchmark::State& state, const std::string& name, const std::string& body) {
    tracker t(body);
    const std::string torrent = (fx().dir / (name + ".torrent")).string();
    if (!make_torrent(t.port(), torrent)) return -1;
    const std::string folder = fx().dir.string() + "/";
    const engine_process::host h(folder, name, "127.0.0.2", ("-KV0001-bench-" + name + "000000").substr(0, 20),
                                 BRANNOCK_TASK_PATH);
    fs::remove_all(fx().dir / (name + "-dl"));
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = h.Run({"--torrent", torrent, "--dir", (fx().dir / (name + "-dl")).string() + "/", "--seconds",
                             std::to_string(kRunSeconds)},
                            h.root + "out.txt");
    if (pid < 0) return -1;
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.counters["tracker_requests"] = t.requests();
    state.counters["peak_kib"] = static_cast<double>(ru.ru_maxrss);
    return t.requests() > 0 ? ru.ru_maxrss : -1;
}

void BM_QuietTracker(benchmark::State& state) {
    for (auto _ : state) {
        fx().quiet_kib = task_peak(state, "quiet", "d8:intervali1800e5:peers0:e");
        if (fx().quiet_kib < 0) state.SkipWithError("the task did not run or never announced");
    }
}

void BM_TrackerListing87000Peers(benchmark::State& state) {
    for (auto _ : state) {
        fx().hostile_kib = task_peak(state, "hostile", peers_body(kPeers));
        if (fx().hostile_kib < 0) state.SkipWithError("the task did not run or never announced");
    }
}

void BM_TrackerListing100000Peers(benchmark::State& state) {
    for (auto _ : state) {
        fx().refused_kib = task_peak(state, "refused", peers_body(kTooManyPeers));
        if (fx().refused_kib < 0) state.SkipWithError("the task did not run or never announced");
    }
}

BENCHMARK(BM_QuietTracker)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_TrackerListing87000Peers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_TrackerListing100000Peers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture& f = fx();
    f.dir = fs::temp_directory_path() / ("kavo-hostile-bench-" + std::to_string(getpid()));
    fs::create_directories(f.dir);
    setenv("KAVO_REGISTRY_ROOT", (f.dir / "registry").c_str(), 1);
    f.data = (f.dir / "movie.bin").string();
    {
        std::ofstream out(f.data, std::ios::binary);
        std::mt19937_64 gen(7);
        std::vector<uint64_t> block(1 << 17);
        for (auto& w : block) w = gen();
        for (int i = 0; i < 16; ++i) out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    benchmark::RunSpecifiedBenchmarks();
    if (f.quiet_kib > 0)
        std::printf(
            "\nanchor BM_QuietTracker: peak %ld KiB; ratio is a run's peak over the anchor's, lower is better\n",
            f.quiet_kib);
    if (f.quiet_kib > 0) {
        std::printf("%-36s %10s %10s\n%-36s %10ld %9.3fx\n", "benchmark", "peak KiB", "vs quiet", "BM_QuietTracker",
                    f.quiet_kib, 1.0);
        const std::pair<const char*, long> runs[] = {{"BM_TrackerListing87000Peers", f.hostile_kib},
                                                     {"BM_TrackerListing100000Peers", f.refused_kib}};
        for (const auto& [name, kib] : runs)
            if (kib > 0)
                std::printf("%-36s %10ld %9.3fx\n", name, kib,
                            static_cast<double>(kib) / static_cast<double>(f.quiet_kib));
    }
    benchmark::Shutdown();
    fs::remove_all(f.dir);
    return 0;
}
