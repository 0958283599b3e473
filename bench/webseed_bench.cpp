// Web-seed download of a 200 MiB single-file torrent from tools/kavo_webseed
// on loopback, five connections as a task makes them, every piece checked,
// against aria2c fetching the same file over plain HTTP from nginx with five
// connections, in the same run: once each a round, aria2c first, in
// interleaved rounds. Prints MB/s and the ratio (ours / aria2c).
//
//   build/.../bench/bench_webseed [--rounds=N] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/report.h"
#include "bench/support/rounds.h"
#include "engine/data/decode_file.h"
#include "engine/data/measure.h"
#include "engine/data/piece_cache.h"
#include "engine/data/piece_picker.h"
#include "engine/data/rate_measure.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/tests/support/fake_data_mgr.h"
#include "engine/data/video_buffer.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/connect_mgr.h"
#include "engine/peer/download.h"
#include "engine/peer/http_connect.h"
#include "engine/peer/peer_task_iface.h"
#include "engine/peer/peer_transport.h"
#include "foundation/mini_async_select.h"
#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "tests/support/ports.h"

// Passed to posix_spawnp, so children inherit this process's environment, including the registry
// root main sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 200 MiB; 16 MiB in smoke mode.
const int64_t kSize = kavo::bench::smoke_or<int64_t>(200ll << 20, 16ll << 20);
// 1 MiB pieces: 200 pieces for the full file, 16 in smoke mode.
constexpr int32_t kPiece = 1 << 20;

// Filled once by main. `dir` holds the served www folder, the task folders and the nginx files,
// and `torrent` is the bencoded text itself, not a path.
struct fixture {
    fs::path dir;
    std::string torrent;
    std::string tools;  // folder of kavo_webseed
};

fixture& fx() {
    static fixture f;
    return f;
}

// Fixed answers for adapter address, time and GUID, so the task's configuration does not depend on
// the machine.
class quiet_identity : public host_identity {
public:
    std::vector<uint8_t> AdapterAddress() override { return {2, 0, 0, 0, 0, 1}; }
    void LocalTime(int& h, int& m, int& s) override { h = m = s = 0; }
    std::array<uint8_t, 16> NewGuid() override { return {}; }
};

// Every peer connection attempt fails and every socket call answers -1, so all data must come from
// the web seeds.
class no_transport : public peer_transport {
public:
    bool Connect(const char*, const char*, uint16_t, void*, int32_t) override { return false; }
    int Send(nat_handle, const void*, int) override { return -1; }
    int Close(nat_handle) override { return -1; }
    int Delete(nat_handle) override { return -1; }
    int SetData(nat_handle, void*) override { return -1; }
    int GetRemoteName(nat_handle, uint32_t*, uint16_t*) override { return -1; }
    int GetNatInfo(nat_info_record&) override { return -1; }
    uint16_t GetUdpUpnpPort() override { return 0; }
};

// A task's data layer and web seeds, driven by one thread as the task
// thread drives them.
struct bench_task : IPeerTask {
    quiet_identity identity;
    // The hub that every component reads its collaborators from. Build fills it step by step, so
    // each component finds the ones made before it.
    fake_data_mgr root;
    std::unique_ptr<mini_log> log;
    std::unique_ptr<CConfigIni> config;
    CDecodeFile torrent;
    std::unique_ptr<CStaticsMgr> statics;
    std::unique_ptr<CPieceCache> cache;
    std::unique_ptr<CVideoBuffer> video;
    std::unique_ptr<CStorage> storage;
    std::unique_ptr<CStorageWrapper> wrapper;
    std::unique_ptr<CPiecePicker> picker;
    std::unique_ptr<CMeasure> up, down;
    std::unique_ptr<CRateMeasure> time_left;
    // A fixed seed keeps piece picking the same from run to run.
    seeded_random random{1};
    no_transport transport;
    mini_mutex lock;
    // The select loop reads the task clock, which the benchmark advances once per wall-clock
    // second.
    mini_select_loop loop{[this] { return root.clock.NowSec(); }};
    CDownloadMgr dm;
    std::unique_ptr<CConnectMgr> cm;
    std::unique_ptr<CHttpConnectMgr> seeds;

    // Order matters: each component is made after those it takes from `root`. Returns false when
    // the torrent does not parse, the disk space cannot be allocated or the file check fails.
    bool Build(const fs::path& d) {
        log = std::make_unique<mini_log>(utf8_to_wide((d / "task.log").string()), true);
        root.log = log.get();
        config = std::make_unique<CConfigIni>(utf8_to_wide((d / "task.ini").string()), identity);
        root.settings = config.get();
        if (!torrent.OpenBuffer(fx().torrent)) return false;
        root.torrent = &torrent;
        // The trailing slash marks the download directory as a folder prefix for the file paths.
        root.download_dir = utf8_to_wide((d / "data").string() + "/");
        statics = std::make_unique<CStaticsMgr>(&root);
        root.statics = statics.get();
        cache = std::make_unique<CPieceCache>(&root);
        root.cache = cache.get();
        video = std::make_unique<CVideoBuffer>(&root, log.get());
        root.video = video.get();
        storage = std::make_unique<CStorage>(&root);
        root.storage = storage.get();
        if (!storage->AllocDiskSpace(torrent.Files(), root.download_dir, true)) return false;
        wrapper = std::make_unique<CStorageWrapper>(&root);
        root.wrapper = wrapper.get();
        if (!wrapper->CheckFiles(storage.get(), torrent)) return false;
        picker = std::make_unique<CPiecePicker>(config.get(), log.get(), torrent.GetPieceCount(), random);
        root.picker = picker.get();
        up = std::make_unique<CMeasure>(3, 1, root.clock);
        down = std::make_unique<CMeasure>(3, 1, root.clock);
        root.up = up.get();
        root.down = down.get();
        // Starts from the amount the wrapper still lacks. The benchmark's loop ends when that
        // amount reaches 0.
        time_left = std::make_unique<CRateMeasure>(&root, log.get(), wrapper->m_lAmountLeft.load());
        root.time_left = time_left.get();
        dm.Setup(this, &root);
        cm = std::make_unique<CConnectMgr>(log.get());
        cm->Init(this, &root, torrent.GetPieceCount());
        // The connection count and timeout for web seeds come from the task's configuration.
        seeds = std::make_unique<CHttpConnectMgr>(this, &root, config->m_nHttpMaxCount, config->m_nHttpTimeOut);
        return true;
    }
    // The seeds and connections go first, and root.wrapper is cleared before the wrapper is freed,
    // so nothing reaching through `root` during teardown finds a freed wrapper.
    ~bench_task() override {
        seeds.reset();
        cm.reset();
        root.wrapper = nullptr;
        wrapper.reset();
        storage.reset();
    }

    CConfigIni* Config() override { return config.get(); }
    CConnectMgr* ConnectMgr() override { return cm.get(); }
    // Managers this benchmark does not build answer nullptr.
    CEncrypterMgr* EncrypterMgr() override { return nullptr; }
    CDownloadMgr* DownloadMgr() override { return &dm; }
    CUploadMgr* UploadMgr() override { return nullptr; }
    CChoker* Choker() override { return nullptr; }
    CTrackerMgr* TrackerMgr() override { return nullptr; }
    CHttpConnectMgr* HttpConnectMgr() override { return seeds.get(); }
    wire_listener* Messages() override { return cm.get(); }
    link_listener* Links() override { return nullptr; }
    peer_transport& Transport() override { return transport; }
    random_source& Random() override { return random; }
    mini_mutex& TaskDataLock() override { return lock; }
    mini_select_loop* SelectLoop() override { return &loop; }
    // Copies the 20-byte info hash out of the decoded torrent.
    std::array<uint8_t, 20> InfoHash() override {
        std::array<uint8_t, 20> h{};
        std::copy_n(torrent.GetInfoHash(), 20, h.begin());
        return h;
    }
    std::vector<std::wstring> AnnounceList() override { return {}; }
    int32_t PieceCount() override { return torrent.GetPieceCount(); }
    int32_t PieceLength() override { return torrent.GetPieceSize(); }
    void PostTrackerPeers() override {}
};

// Starts a program; returns its pid and, through `first_line`, the first
// line it printed (when asked for).
pid_t spawn(const std::vector<std::string>& argv, std::string* first_line) {
    // Makes a pipe for the child's standard output. Returns -1 when the pipe or the spawn fails.
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH, which is how "nginx" and "aria2c" are found by bare name.
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed before reading, or read would never see end-of-file if
    // the child exits without a newline.
    close(out[1]);
    if (first_line && pid > 0) {
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') first_line->push_back(c);
    }
    close(out[0]);
    return pid;
}

// Accepts pid <= 0 so that a failed spawn's result can be passed straight in. waitpid reaps the
// child after SIGTERM.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_WebSeedFromKavoWebseed(benchmark::State& state) {
    const fixture& f = fx();
    for (auto _ : state) {
        std::string line;
        // Serves the www folder for at most 600 seconds. Its first output line must announce the
        // port.
        const pid_t server =
            spawn({f.tools + "/kavo_webseed", "--root", (f.dir / "www").string(), "--max-seconds", "600"}, &line);
        // rfind with position 0 is a prefix test.
        if (line.rfind("listening on ", 0) != 0) {
            state.SkipWithError("kavo_webseed did not start");
            stop(server);
            return;
        }
        const fs::path d = f.dir / "ours";
        // A fresh folder each iteration, so no piece is already on disk and the whole file is
        // downloaded.
        fs::remove_all(d);
        fs::create_directories(d);
        bench_task t;
        if (!t.Build(d)) {
            state.SkipWithError("task did not start");
            stop(server);
            return;
        }
        t.loop.SetWaitTimeout(10);
        const auto start = std::chrono::steady_clock::now();
        // Whole seconds since the epoch; the task clock only needs second resolution.
        const auto wall = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        t.root.clock.Set(std::chrono::seconds(wall()));
        // "listening on " is 13 characters, so the rest is the port: "listening on 40123" gives
        // "40123".
        t.seeds->AddServerUrl(L"http://127.0.0.1:" + to_wide(line.substr(13)) + L"/movie.bin");
        int64_t last_second = wall();
        // Each step runs the select loop once, until every byte is stored or 300 seconds have
        // passed.
        while (t.wrapper->m_lAmountLeft.load() > 0 && seconds_since(start) < 300) {
            t.loop.SelectStep();
            const int64_t now = wall();
            // Once per new wall second, the task clock moves forward and the seed connections are
            // checked, as a task's timer would do.
            if (now != last_second) {
                t.root.clock.Set(std::chrono::seconds(now));
                t.seeds->CheckConnections();
                last_second = now;
            }
        }
        const double s = seconds_since(start);
        stop(server);
        if (t.wrapper->m_lAmountLeft.load() > 0) {
            state.SkipWithError("download did not finish");
            return;
        }
        state.SetIterationTime(s);
    }
    // Bytes per iteration are the whole file, so the report shows MB/s.
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Aria2cFromNginx(benchmark::State& state) {
    const fixture& f = fx();
    const uint16_t port = kavo_test::free_port();  // nothing listens there now
    const fs::path conf = f.dir / "nginx.conf";
    // Written once for all iterations. "daemon off" keeps nginx in the foreground, so the pid from
    // spawn is the one stop() signals. Logs and the pid file stay inside the run folder.
    std::ofstream(conf) << "daemon off; worker_processes 1; pid " << (f.dir / "nginx.pid").string() << ";\n"
                        << "error_log " << (f.dir / "nginx-error.log").string() << ";\n"
                        << "events { worker_connections 64; }\n"
                        << "http { access_log off; sendfile on; server { listen 127.0.0.1:" << port << "; root "
                        << (f.dir / "www").string() << "; } }\n";
    for (auto _ : state) {
        const pid_t nginx = spawn({"nginx", "-c", conf.string(), "-p", f.dir.string()}, nullptr);
        // Gives nginx time to listen. The pause is outside the timed part.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const fs::path out = f.dir / "aria2";
        fs::remove_all(out);
        fs::create_directories(out);
        // Only aria2c's fetch is timed, from spawn to exit.
        const auto start = std::chrono::steady_clock::now();
        const pid_t aria =
            spawn({"aria2c", "-q", "-x5", "-s5", "--file-allocation=none", "--allow-overwrite=true", "-d", out.string(),
                   "-o", "movie.bin", "http://127.0.0.1:" + std::to_string(port) + "/movie.bin"},
                  nullptr);
        int status = -1;
        waitpid(aria, &status, 0);
        const double s = seconds_since(start);
        stop(nginx);
        std::error_code ec;
        // A raw wait status of 0 means a normal exit with code 0. The fetched file must also match
        // kSize exactly.
        if (status != 0 || fs::file_size(out / "movie.bin", ec) != static_cast<uintmax_t>(kSize)) {
            state.SkipWithError("aria2c did not fetch the file");
            return;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

// One download per iteration. The rounds driver repeats the pair.
BENCHMARK(BM_WebSeedFromKavoWebseed)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Aria2cFromNginx)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    kavo::bench::answer_help(argc, argv, 3);  // before anything is made
    fixture& f = fx();
    f.dir = kavo::bench::run_temp_dir() / "webseed";
    fs::create_directories(f.dir / "www");
    ::setenv("KAVO_REGISTRY_ROOT", (f.dir / "registry").c_str(), 1);
    // The tools folder is found next to the bench folder: build/x/bench/bench_webseed gives
    // build/x/tools/kavo_webseed/kavo_webseed.
    f.tools = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "kavo_webseed").string();
    // Workers of a server started by root read as an unprivileged user.
    fs::permissions(f.dir, fs::perms(0755));
    // The served folder and its parent must be enterable by nginx workers running as another user.
    fs::permissions(f.dir / "www", fs::perms(0755));
    {
        // kSize is a multiple of 8, so the 8-byte writes from the seeded generator (seed 5) set
        // every byte and give the same file each run.
        std::vector<uint8_t> data(static_cast<size_t>(kSize));
        std::mt19937_64 gen(5);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            const uint64_t v = gen();
            std::memcpy(&data[i], &v, 8);
        }
        std::ofstream(f.dir / "www/movie.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        std::string pieces;
        for (int64_t at = 0; at < kSize; at += kPiece) {
            // The last piece is hashed only up to the file's end when kSize is not a multiple of
            // kPiece.
            const auto h = sha1_of({data.data() + at, static_cast<size_t>(std::min<int64_t>(kPiece, kSize - at))});
            pieces.append(reinterpret_cast<const char*>(h.data()), 20);
        }
        // Bencode by hand: each string carries its length prefix (9:movie.bin). The pieces string
        // is 20 bytes per piece, so 200 pieces give 4,000. The dictionary keys are already in
        // sorted order.
        f.torrent = "d4:infod6:lengthi" + std::to_string(kSize) + "e4:name9:movie.bin12:piece lengthi" +
                    std::to_string(kPiece) + "e6:pieces" + std::to_string(pieces.size()) + ":" + pieces + "ee";
    }
    // 0644 lets nginx workers running as another user read the file.
    fs::permissions(f.dir / "www/movie.bin", fs::perms(0644));
    kavo::bench::reporter rep;
    // Three repetitions, with the aria2c benchmark as the reference for the ratio.
    const bool ok = kavo::bench::run_benchmarks(argc, argv, rep, 3, "BM_Aria2cFromNginx", true).has_value();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(f.dir, ec);
    if (!ok) std::printf("bench_webseed: unknown command-line arguments\n");
    return ok ? 0 : 1;
}
