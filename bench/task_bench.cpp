// Engine tasks through libbrannock.so's exports on 1 GiB, against
// python3-libtorrent doing the same in the same run:
// - start-up check: open, init, execute until the task has checked its
//   complete data (no resume state), against libtorrent checking the data
//   from adding the torrent to its "checked" alert;
// - transfer: two processes of tools/brannock_task on 127.0.0.2 and
//   127.0.0.3, the empty one fetching everything over fenwrit, timed from its
//   start to its exit, with the peak memory of both; against two libtorrent
//   sessions on the same addresses moving the same torrent over TCP (its
//   uTP crawls on loopback and would flatter us).
// The data is in the page cache for all. Each is measured once a round, the
// anchor first, in interleaved rounds; ratios are our time / anchor time
// (lower is better).
//
//   build/.../bench/bench_task [--rounds=N] [--benchmark_filter=...]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/python_anchor.h"
#include "bench/support/engine_torrent.h"
#include "bench/support/report.h"
#include "bench/support/rounds.h"
#include "engine/api/brannock.h"
#include "engine/peer/tests/support/engine_process.h"

namespace {

namespace fs = std::filesystem;

// 1 GiB; 64 MiB in smoke mode.
const int64_t kDataSize = kavo::bench::smoke_or<int64_t>(int64_t{1} << 30, int64_t{64} << 20);
constexpr int32_t kPieceSize = 1 << 20;

struct fixture {
    fs::path dir;
    std::string seed_dir, torrent;
};

fixture& fx() {
    static fixture f;
    return f;
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool make_data(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block(kPieceSize / 8);
    for (auto& w : block) w = gen();
    for (int64_t done = 0; done < kDataSize; done += kPieceSize) {
        block[static_cast<size_t>(done / kPieceSize) % block.size()] ^= gen();
        out.write(reinterpret_cast<const char*>(block.data()), kPieceSize);
    }
    return static_cast<bool>(out);
}

double cpu_seconds(const rusage& ru) {
    const auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TaskStartUpCheck(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        BT_TASK_HANDLE t = BT_Task_Open();
        const bool init = BT_Task_InitW(t, W(fx().torrent).c_str(), W(fx().seed_dir).c_str(), 0, L"",
                                        W((fx().dir / "check.log").string()).c_str(), L"", 0, L"", 0);
        if (init) BT_Task_Execute(t);
        while (init && !BT_Task_IsInit(t) && seconds_since(t0) < 300)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double s = seconds_since(t0);
        const bool ok = init && BT_Task_GetStatus(t) == BT_STATUS_COMPLETE;
        BT_Task_Close(t);
        if (!ok) {
            state.SkipWithError("the task did not find its data complete");
            return;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(state.iterations() * kDataSize);
}

void BM_LibtorrentCheck(benchmark::State& state) {
    time_libtorrent_check(state, fx().torrent, fx().seed_dir);
    state.SetBytesProcessed(state.iterations() * kDataSize);
}

// A host of the task program in its own folder, with its bind address.
engine_process::host make_host(const std::string& name, const std::string& ip, const std::string& peer_id) {
    const std::string folder = fx().dir.string() + "/";
    std::filesystem::remove(folder + name + "/out.txt");
    return engine_process::host(folder, name, ip, peer_id, BRANNOCK_TASK_PATH);
}

bool file_has(const std::string& path, const char* text) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

void BM_TaskTransfer(benchmark::State& state) {
    for (auto _ : state) {
        const engine_process::host s = make_host("seeder", "127.0.0.2", "-KV0001-bench-seed01");
        const engine_process::host l = make_host("leecher", "127.0.0.3", "-KV0001-bench-leech1");
        fs::remove_all(fx().dir / "leech");
        const pid_t sp = s.Run({"--torrent", fx().torrent, "--dir", fx().seed_dir, "--seconds", "900", "--stay"},
                               s.root + "out.txt");
        const auto ready = std::chrono::steady_clock::now();
        while (!file_has(s.root + "out.txt", "status 6") && seconds_since(ready) < 120)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t lp = l.Run({"--torrent", fx().torrent, "--dir", (fx().dir / "leech").string() + "/", "--peer",
                                s.address(), "--seconds", "600"},
                               l.root + "out.txt");
        int st = 0;
        rusage ru{};
        wait4(lp, &st, 0, &ru);
        const double secs = seconds_since(t0);
        kill(sp, SIGTERM);
        rusage sru{};
        wait4(sp, nullptr, 0, &sru);
        state.counters["leecher_peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
        state.counters["seeder_peak_MiB"] = static_cast<double>(sru.ru_maxrss) / 1024;
        // Less sensitive to a busy machine than the time: what the two
        // processes spent (the seeder's includes its start-up check).
        state.counters["leecher_cpu_s"] = cpu_seconds(ru);
        state.counters["seeder_cpu_s"] = cpu_seconds(sru);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("the leecher did not complete");
            return;
        }
        state.SetIterationTime(secs);
    }
    state.SetBytesProcessed(state.iterations() * kDataSize);
}

void BM_LibtorrentTransfer(benchmark::State& state) {
    const std::string script = std::string(kLibtorrentLoopbackSession) +
                               "ti=lt.torrent_info(sys.argv[1])\n"
                               "a=sess('127.0.0.2'); b=sess('127.0.0.3')\n"
                               "ha=a.add_torrent({'ti':ti,'save_path':sys.argv[2]})\n"
                               "while not ha.status().is_seeding: time.sleep(0.01)\n"
                               "t0=time.perf_counter()\n"
                               "hb=b.add_torrent({'ti':ti,'save_path':sys.argv[3]})\n"
                               "hb.connect_peer(('127.0.0.2', a.listen_port()))\n"
                               "while not hb.status().is_seeding:\n"
                               "  if time.perf_counter()-t0>600: print(-1); sys.exit(0)\n"
                               "  time.sleep(0.005)\n"
                               "print(time.perf_counter()-t0)\n";
    const std::string leech = (fx().dir / "lt-leech").string();
    for (auto _ : state) {
        fs::remove_all(leech);
        fs::create_directories(leech);
        const double s = python_seconds("/usr/bin/python3 -c \"" + script + "\" '" + fx().torrent + "' '" +
                                        fx().seed_dir + "' '" + leech + "'");
        if (s <= 0) {
            state.SkipWithError("python3-libtorrent did not move the torrent");
            return;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(state.iterations() * kDataSize);
}

BENCHMARK(BM_TaskStartUpCheck)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LibtorrentCheck)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_TaskTransfer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LibtorrentTransfer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    const int rounds = kavo::bench::take_rounds(&argc, argv, 3);
    benchmark::Initialize(&argc, argv);
    fixture& f = fx();
    f.dir = kavo::bench::run_temp_dir() / "task";
    f.seed_dir = (f.dir / "seed").string() + "/";
    f.torrent = (f.dir / "movie.torrent").string();
    fs::create_directories(f.seed_dir);
    setenv("KAVO_REGISTRY_ROOT", (f.dir / "registry").c_str(), 1);
    bool ok = make_data(f.seed_dir + "movie.bin");
    ok = ok && kavo::bench::make_engine_torrent(f.seed_dir + "movie.bin", kPieceSize, f.torrent);
    if (!ok) {
        std::fprintf(stderr, "cannot prepare the data\n");
        fs::remove_all(f.dir);
        return 1;
    }
    kavo::bench::reporter rep(kavo::bench::figure::seconds);
    kavo::bench::benchmark_rounds(rep, rounds, "BM_LibtorrentCheck", false, "Check(/|$)");
    kavo::bench::benchmark_rounds(rep, rounds, "BM_LibtorrentTransfer", false, "Transfer(/|$)");
    benchmark::Shutdown();
    fs::remove_all(f.dir);
    return 0;
}
