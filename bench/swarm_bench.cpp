// A swarm of one seeder and four leechers on this machine: five processes
// of tools/brannock_task, each on its own loopback address (127.0.0.2 is
// the seeder, .3 to .6 the leechers), every leecher given the seeder and
// the other leechers, all over fenwrit. Timed from the start of the
// leechers until every one of them is complete, with the seeder's upload
// rate (bytes it served over that time); against the same swarm of
// python3-libtorrent sessions on the same addresses over TCP, in the same
// run; each swarm once a round, the anchor first, in interleaved rounds.
// Ratio: our time / anchor time (lower is better).
//
// Where the time goes is read from the processes' own reports: every task
// prints each peer's rates and choke and interest states five times a
// second, so the bench shows how long interested peers were choked (the
// choker), what each connection carried at its best (the transport and the
// request pipeline, which bound one connection), how many peers delivered
// at once and the CPU each process used. It runs the swarm a second time
// with a deeper request pipeline (a pipeline-bound swarm gets faster, a
// transport-bound one does not) and a third time with the leechers picking
// rarest first rather than in playback order (how much the seeder must
// serve itself because the leechers want the same pieces at once).
//
//   KAVO_SWARM_MIB=N   torrent size in MiB (default 256; 8 in smoke mode)
//   build/.../bench/bench_swarm [--rounds=N] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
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

constexpr int kLeechers = 4;

struct swarm_figures {
    double seconds = 0;          // start of the leechers to the last one complete
    double seeder_bytes = 0;     // what the seeder uploaded in that time
    double choked_share = -1;    // of the seeder's samples of interested peers, those it choked
    double best_peer_rate = 0;   // the highest per-connection upload rate the seeder reported
    double mean_leech_rate = 0;  // mean over leechers of their mean download rate while incomplete
    double best_leech_conn = 0;  // the highest per-connection download rate a leecher reported
    double mean_delivering = 0;  // peers delivering to a leecher at once, mean over its samples while incomplete
    int most_peers = 0;          // the most connections a leecher reported at once
    double seeder_cpu = 0;       // CPU seconds per second of the run, the seeder
    double leech_cpu = 0;        // the same, mean over the leechers
};

struct fixture {
    fs::path dir;
    int64_t size = 0;
    int32_t piece = 0;
    std::string seed_dir, torrent;
    std::map<std::string, swarm_figures> ours;
    swarm_figures anchor;
};

fixture& fx() {
    static fixture f;
    return f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool make_data(const std::string& path, int64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(11);
    std::vector<uint64_t> block(1 << 17);
    for (int64_t done = 0; done < size;) {
        for (auto& w : block) w = gen();
        const int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        done += n;
    }
    return static_cast<bool>(out);
}

// Stops a process; answers the CPU seconds it used.
double stop(pid_t pid) {
    if (pid <= 0) return 0;
    kill(pid, SIGTERM);
    rusage ru{};
    wait4(pid, nullptr, 0, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reads the lines "status ..." and "peer ..." of a task's output.
struct report {
    struct sample {
        double down = 0;
        int status = 0;
        int delivering = 0;  // "peer" lines after it with a download rate above 0
    };
    std::vector<sample> status;
    // Per "peer" line: the seeder's view of one connection.
    int interested_samples = 0, choked_interested_samples = 0;
    double best_up = 0, best_down = 0;
    int most_peers = 0;
    // The last "uploaded" per peer address.
    std::map<std::string, double> uploaded;

    explicit report(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string word;
            l >> word;
            if (word == "status") {
                sample s;
                std::string k;
                long long have, total, up, down, peers;
                if (l >> s.status >> k >> have >> k >> total >> k >> up >> k >> down >> k >> peers) {
                    s.down = static_cast<double>(down);
                    most_peers = std::max(most_peers, static_cast<int>(peers));
                    status.push_back(s);
                }
            } else if (word == "peer") {
                std::string addr, k;
                long long up, down, uploaded_bytes, downloaded;
                int am_choking, peer_choking, am_interested, peer_interested;
                if (l >> addr >> k >> up >> k >> down >> k >> uploaded_bytes >> k >> downloaded >> k >> am_choking >>
                    k >> peer_choking >> k >> am_interested >> k >> peer_interested) {
                    if (peer_interested) {
                        ++interested_samples;
                        if (am_choking) ++choked_interested_samples;
                    }
                    best_up = std::max(best_up, static_cast<double>(up));
                    best_down = std::max(best_down, static_cast<double>(down));
                    if (down > 0 && !status.empty()) ++status.back().delivering;
                    uploaded[addr] = static_cast<double>(uploaded_bytes);
                }
            }
        }
    }
    // The mean of one figure of the status samples taken before completion.
    double mean_while_incomplete(double (*figure)(const sample&)) const {
        double sum = 0;
        int n = 0;
        for (const auto& s : status)
            if (s.status != BT_STATUS_COMPLETE) sum += figure(s), ++n;
        return n ? sum / n : 0;
    }
};

// One engine swarm; `settings` are lines of the engine section for every
// host. Fills `out` and answers true when every leecher completed.
bool run_engine_swarm(const std::string& tag, const std::string& settings, const std::vector<std::string>& extra,
                      swarm_figures& out, std::string& why) {
    const fixture& f = fx();
    const std::string folder = (f.dir / tag).string() + "/";
    fs::remove_all(folder);
    fs::create_directories(folder);
    using engine_process::host;
    host seed(folder, "seed", "127.0.0.2", "-KV0001-swarm-seed00", BRANNOCK_TASK_PATH, settings);
    std::vector<std::unique_ptr<host>> l;
    for (int i = 0; i < kLeechers; ++i)
        l.push_back(std::make_unique<host>(folder, "leech" + std::to_string(i), "127.0.0." + std::to_string(3 + i),
                                           "-KV0001-swarm-leech" + std::to_string(i), BRANNOCK_TASK_PATH, settings));
    const pid_t sp = seed.Run({"--torrent", f.torrent, "--dir", f.seed_dir, "--log", seed.root + "task.log",
                               "--seconds", "1800", "--stay", "--peer-report"},
                              seed.root + "out.txt");
    const auto ready = std::chrono::steady_clock::now();
    while (read_all(seed.root + "out.txt").find("status 6") == std::string::npos && seconds_since(ready) < 300)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (read_all(seed.root + "out.txt").find("status 6") == std::string::npos) {
        stop(sp);
        why = "the seeder did not check its data";
        return false;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < kLeechers; ++i) {
        std::vector<std::string> args = {"--torrent", f.torrent,
                                         "--dir",     folder + "data" + std::to_string(i) + "/",
                                         "--log",     l[i]->root + "task.log",
                                         "--seconds", "1800",
                                         "--stay",    "--peer-report",
                                         "--peer",    seed.address()};
        for (int k = 0; k < kLeechers; ++k)
            if (k != i) args.insert(args.end(), {"--peer", l[k]->address()});
        args.insert(args.end(), extra.begin(), extra.end());
        pids.push_back(l[i]->Run(args, l[i]->root + "out.txt"));
    }
    std::vector<bool> done(kLeechers, false);
    const double limit = 60 + static_cast<double>(f.size) / 1e6;  // generous: 1 MB/s at worst
    while (seconds_since(t0) < limit) {
        bool all = true;
        for (int i = 0; i < kLeechers; ++i) {
            if (!done[i]) done[i] = read_all(l[i]->root + "out.txt").find("status 6") != std::string::npos;
            all = all && done[i];
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out.seconds = seconds_since(t0);
    // One more report from the seeder with every transfer counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    const double wall = seconds_since(ready);
    out.leech_cpu = 0;
    for (pid_t p : pids) out.leech_cpu += stop(p) / seconds_since(t0) / kLeechers;
    out.seeder_cpu = stop(sp) / wall;
    if (std::count(done.begin(), done.end(), true) != kLeechers) {
        why = "not every leecher completed";
        return false;
    }
    const report s(read_all(seed.root + "out.txt"));
    out.seeder_bytes = 0;
    for (const auto& [addr, bytes] : s.uploaded) out.seeder_bytes += bytes;
    out.choked_share = s.interested_samples ? double(s.choked_interested_samples) / s.interested_samples : -1;
    out.best_peer_rate = s.best_up;
    out.mean_leech_rate = out.mean_delivering = out.best_leech_conn = 0;
    for (int i = 0; i < kLeechers; ++i) {
        const report r(read_all(l[i]->root + "out.txt"));
        out.mean_leech_rate += r.mean_while_incomplete([](const report::sample& x) { return x.down; }) / kLeechers;
        out.mean_delivering +=
            r.mean_while_incomplete([](const report::sample& x) { return double(x.delivering); }) / kLeechers;
        out.best_leech_conn = std::max(out.best_leech_conn, r.best_down);
        out.most_peers = std::max(out.most_peers, r.most_peers);
    }
    return true;
}

void engine_swarm(benchmark::State& state, const std::string& tag, const std::string& settings,
                  const std::vector<std::string>& extra = {}) {
    swarm_figures figures;
    for (auto _ : state) {
        std::string why;
        if (!run_engine_swarm(tag, settings, extra, figures, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(figures.seconds);
    }
    fx().ours[tag] = figures;
    state.counters["seeder_MBps"] = figures.seeder_bytes / figures.seconds / 1e6;
    state.SetBytesProcessed(state.iterations() * fx().size * kLeechers);
}

// The engine as configured by default.
void BM_EngineSwarm(benchmark::State& state) { engine_swarm(state, "default", {}); }

// The same with eight times the default request pipeline (5): tells a
// pipeline-bound swarm from a transport-bound one.
void BM_EngineSwarmDeepPipeline(benchmark::State& state) {
    engine_swarm(state, "deep-pipeline", "RequestBacklogCount=40\n");
}

void BM_LibtorrentSwarm(benchmark::State& state) {
    const fixture& f = fx();
    const std::string script =
        std::string(kLibtorrentLoopbackSession) +
        "ti=lt.torrent_info(sys.argv[1])\n"
        "n=4\n"
        "s=sess('127.0.0.2')\n"
        "hs=s.add_torrent({'ti':ti,'save_path':sys.argv[2]})\n"
        "t0=time.perf_counter()\n"
        "while not hs.status().is_seeding:\n"
        "  if time.perf_counter()-t0>300: print(-1, 0); sys.exit(0)\n"
        "  time.sleep(0.01)\n"
        "ls=[sess('127.0.0.%d'%(3+i)) for i in range(n)]\n"
        "t0=time.perf_counter()\n"
        "hl=[ls[i].add_torrent({'ti':ti,'save_path':sys.argv[3]+'/'+str(i)}) for i in range(n)]\n"
        "for i in range(n):\n"
        "  hl[i].connect_peer(('127.0.0.2', s.listen_port()))\n"
        "  for k in range(i):\n"
        "    hl[i].connect_peer(('127.0.0.%d'%(3+k), ls[k].listen_port()))\n"
        "limit=60+ti.total_size()/1e6\n"
        "while not all(h.status().is_seeding for h in hl):\n"
        "  if time.perf_counter()-t0>limit: print(-1, 0); sys.exit(0)\n"
        "  time.sleep(0.005)\n"
        "t=time.perf_counter()-t0\n"
        "print(t, hs.status().total_payload_upload)\n";
    const std::string leech = (f.dir / "lt-leech").string();
    for (auto _ : state) {
        fs::remove_all(leech);
        fs::create_directories(leech);
        const std::string cmd =
            "/usr/bin/python3 -c \"" + script + "\" '" + f.torrent + "' '" + f.seed_dir + "' '" + leech + "'";
        FILE* p = popen(cmd.c_str(), "r");
        double seconds = -1, uploaded = 0;
        if (p) {
            if (std::fscanf(p, "%lf %lf", &seconds, &uploaded) != 2) seconds = -1;
            if (pclose(p) != 0) seconds = -1;
        }
        if (seconds <= 0) {
            state.SkipWithError("python3-libtorrent did not complete the swarm");
            return;
        }
        state.SetIterationTime(seconds);
        fx().anchor.seconds = seconds;
        fx().anchor.seeder_bytes = uploaded;
    }
    state.counters["seeder_MBps"] = fx().anchor.seeder_bytes / fx().anchor.seconds / 1e6;
    state.SetBytesProcessed(state.iterations() * f.size * kLeechers);
}

// The leechers picking rarest first instead of in playback order: tells
// how much of the time comes from leechers wanting the same pieces at once
// (and so having little to trade).
void BM_EngineSwarmRarestFirst(benchmark::State& state) { engine_swarm(state, "rarest-first", {}, {"--rarest-first"}); }

BENCHMARK(BM_EngineSwarm)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_EngineSwarmDeepPipeline)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_EngineSwarmRarestFirst)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LibtorrentSwarm)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void print_summary() {
    const fixture& f = fx();
    const double mib = static_cast<double>(f.size) / (1 << 20);
    const swarm_figures& a = f.anchor;
    std::printf(
        "\nthe last round: swarm of 1 seeder + %d leechers, %.0f MiB torrent (%d KiB pieces), all on loopback:\n",
        kLeechers, mib, f.piece / 1024);
    if (a.seconds > 0)
        std::printf(
            "  python3-libtorrent (TCP): %.2f s until every leecher is complete, seeder uploaded %.1f MB (%.0f%% "
            "of what the leechers fetched) at %.1f MB/s\n",
            a.seconds, a.seeder_bytes / 1e6, 100 * a.seeder_bytes / double(f.size * kLeechers),
            a.seeder_bytes / a.seconds / 1e6);
    for (const auto& [tag, o] : f.ours) {
        std::printf(
            "  ours, %s: %.2f s until every leecher is complete, seeder uploaded %.1f MB (%.0f%% of what the "
            "leechers fetched) at %.1f MB/s",
            tag.c_str(), o.seconds, o.seeder_bytes / 1e6, 100 * o.seeder_bytes / double(f.size * kLeechers),
            o.seeder_bytes / o.seconds / 1e6);
        if (a.seconds > 0) std::printf("; ratio (anchor time / ours) %.3f", a.seconds / o.seconds);
        std::printf("\n");
        std::printf("    seeder: best single connection out %.2f MB/s; ", o.best_peer_rate / 1e6);
        if (o.choked_share >= 0)
            std::printf("interested peers choked in %.1f%% of its samples; ", o.choked_share * 100);
        else
            std::printf("no interested peer seen; ");
        std::printf("%.2f CPU s per s\n", o.seeder_cpu);
        // A connection has at most the transport's send buffer (16384
        // bytes, one block's piece message being 16393) on its way at a
        // time: its best rate gives the time that much takes through the
        // transport, to compare with a loopback round trip (tens of µs).
        if (o.best_peer_rate > 0)
            std::printf("    16 KiB (the transport's send buffer) through one connection every %.2f ms at best\n",
                        16384 / o.best_peer_rate * 1e3);
        std::printf(
            "    leechers: mean download rate %.2f MB/s from %.1f delivering peers at a time; best single "
            "connection in %.2f MB/s; %.2f CPU s per s each; at most %d connections at once (%d peers)\n",
            o.mean_leech_rate / 1e6, o.mean_delivering, o.best_leech_conn / 1e6, o.leech_cpu, o.most_peers, kLeechers);
    }
    const auto d = f.ours.find("default"), p = f.ours.find("deep-pipeline");
    if (d != f.ours.end() && p != f.ours.end())
        std::printf(
            "  a request pipeline 8 times deeper changes the time by a factor %.2f (below 1: the pipeline "
            "limits; about 1: it does not)\n",
            p->second.seconds / d->second.seconds);
    if (const auto r = f.ours.find("rarest-first"); d != f.ours.end() && r != f.ours.end())
        std::printf("  leechers picking rarest first instead of in playback order change the time by a factor %.2f\n",
                    r->second.seconds / d->second.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = kavo::bench::take_rounds(&argc, argv, 3);
    benchmark::Initialize(&argc, argv);
    fixture& f = fx();
    const char* mib = std::getenv("KAVO_SWARM_MIB");
    f.size = int64_t{mib && std::atoll(mib) > 0 ? std::atoll(mib) : kavo::bench::smoke_or(256, 8)} << 20;
    f.piece = f.size >= (int64_t{64} << 20) ? 1 << 20 : 256 << 10;
    f.dir = kavo::bench::run_temp_dir() / "swarm";
    f.seed_dir = (f.dir / "seed").string() + "/";
    f.torrent = (f.dir / "movie.torrent").string();
    fs::create_directories(f.seed_dir);
    setenv("KAVO_REGISTRY_ROOT", (f.dir / "registry").c_str(), 1);
    bool ok = make_data(f.seed_dir + "movie.bin", f.size);
    ok = ok && kavo::bench::make_engine_torrent(f.seed_dir + "movie.bin", f.piece, f.torrent);
    if (!ok) {
        std::fprintf(stderr, "cannot prepare the data\n");
        fs::remove_all(f.dir);
        return 1;
    }
    kavo::bench::reporter rep(kavo::bench::figure::seconds);
    kavo::bench::benchmark_rounds(rep, rounds, "BM_LibtorrentSwarm", false);
    print_summary();
    benchmark::Shutdown();
    fs::remove_all(f.dir);
    return 0;
}
