// Peak memory of an engine task (tools/brannock_task, through
// libbrannock.so's exports) whose tracker is hostile: every announce is
// answered with 87,000 compact peers (the most a reply body within the
// 512 KiB cap can list; a 100,000-peer reply is refused whole), all on
// loopback addresses where nothing answers. The anchor is the same task in
// the same run with a tracker that lists no peer, and beside them a tracker
// answering with 100,000 peers (600,000 bytes of them), which the task
// refuses. Each task runs 20 s. Each group (tasks, updaters, rendezvous
// server) runs in interleaved rounds, its anchor first in each (default 2;
// --rounds=N or KAVO_BENCH_ROUNDS).
// Prints each peak and the ratio to the anchor's (lower is better; a
// bounded engine stays near 1).
//
// Beside it, the updater (the installed program "update") against a hostile
// update server: a 500 MiB package whose signature does not verify. Its
// peak resident size, with the same updater fetching a 1 MiB package from
// the same server as the anchor (goal: at most 32 MB, whatever the size).
//
// And a signed package with a member that takes a name of the updater's
// own work ("victim.txt" and "victim.txt.kavo-old"): the updater must fetch
// it whole, check its signature and refuse it for that name.
//
// KAVO_BENCH_SMOKE=1 runs one round with small sizes and short runs (3 s
// tasks, an 8 MiB package, 3 s of forged logins): it checks that every
// case still runs, not its figures.
//
// And the rendezvous server (tools/fenwrit_server, or the program
// KAVO_HOSTILE_SERVER names, to compare another build's) under forged
// logins: from a victim's address (127.0.9.1) a login every 8 s and peer-list
// requests (4 at once, then one a second) for 20 s, while 30 peers on other
// addresses keep themselves logged in so that a whole list is 991 bytes.
// The figure is the bytes that reached the victim over the bytes sent in its
// name (goal: at most 3); one real peer asking for a list every 2 s is shown
// beside it with the records its last list carried.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/report.h"
#include "bench/support/rounds.h"
#include "bench/support/usage.h"
#include "engine/api/brannock.h"
#include "engine/peer/tests/support/engine_process.h"
#include "tests/support/ports.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr int kPeers = 87000;
constexpr int kTooManyPeers = 100000;

bool smoke() {
    const char* s = std::getenv("KAVO_BENCH_SMOKE");
    return s && std::strcmp(s, "1") == 0;
}
int run_seconds() { return smoke() ? 3 : 20; }
uint64_t large_package() { return smoke() ? 8ull << 20 : 500ull << 20; }

bool send_all(int c, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// An HTTP server on 127.0.0.1 that hands each request's head to `answer`,
// which writes the whole reply to the connection.
class http_host {
public:
    using answer_fn = std::function<void(int conn, const std::string& head)>;
    explicit http_host(answer_fn answer) : answer_(std::move(answer)) {
        kavo_test::loopback_listener listener(16);
        port_ = listener.port();
        fd_ = listener.release();
        thread_ = std::thread([this] { Serve(); });
    }
    ~http_host() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }
    bool stopping() const { return stop_.load(); }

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
            answer_(c, head);
            ::close(c);
        }
    }

    answer_fn answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A tracker that answers every request with `body`.
class tracker : public http_host {
public:
    explicit tracker(std::string body)
        : http_host([reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body](
                        int c, const std::string&) { send_all(c, reply.data(), reply.size()); }) {}
};

std::string peers_body(int count) {
    std::string peers;
    peers.reserve(static_cast<size_t>(count) * 6);
    for (int i = 0; i < count; ++i)
        peers += std::string{
            127, static_cast<char>(100 + (i >> 16)), static_cast<char>(i >> 8), static_cast<char>(i), 0x1B, 0x58};
    return "d8:intervali1800e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
}

// What reached the victim of the forged logins, against what was sent in
// its name.
struct forged_figures {
    size_t bytes_in = 0, bytes_out = 0;
    int legit_records = -1;  // in the real peer's last list
};

struct fixture {
    fs::path dir;
    std::string data;
    long quiet_kib = 0, hostile_kib = 0, refused_kib = 0;
    forged_figures forged;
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
                             std::to_string(run_seconds())},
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

// An update server: every package is `size` bytes of a pattern made as it
// is sent, every signature 64 bytes that verify nothing; or every package
// is `tar` with its signature `sig`.
class package_server : public http_host {
public:
    package_server(std::string tar, std::string sig)
        : http_host([tar = std::move(tar), sig = std::move(sig)](int c, const std::string& head) {
              const std::string& body = head.find(".sig ") != std::string::npos ? sig : tar;
              const std::string out =
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
              send_all(c, out.data(), out.size());
          }) {}
    explicit package_server(uint64_t size)
        : http_host([this, size](int c, const std::string& head) {
              static const std::string block = [] {
                  std::string b(1 << 16, '\0');
                  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + 3);
                  return b;
              }();
              const uint64_t length = head.find(".sig ") != std::string::npos ? 64 : size;
              const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
              bool ok = send_all(c, out.data(), out.size());
              for (uint64_t sent = 0; ok && sent < length && !stopping();) {
                  const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), length - sent));
                  ok = send_all(c, block.data(), n);
                  sent += n;
              }
          }) {}
};

struct updater_figures {
    long small_kib = 0, large_kib = 0, work_name_kib = 0;
};
updater_figures& upd() {
    static updater_figures f;
    return f;
}

// The updater fetching version 9.9.9 from the server `serve` makes (given
// the install folder, whose update key is key.pem there) into an install
// folder of its own; its peak resident size in KiB, or -1 when it did not
// run or its log lacks `expect`.
long updater_peak(benchmark::State& state, const std::string& name,
                  const std::function<std::unique_ptr<http_host>(const fs::path& app)>& serve,
                  const std::string& expect) {
    const char* install = std::getenv("KAVO_INSTALL_DIR");
    if (!install) return -1;
    const std::string updater = std::string(install) + "/update";
    const fs::path app = fx().dir / ("app-" + name);
    fs::create_directories(app / "config");
    const std::string key = (app / "key.pem").string();
    const std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null && openssl pkey -in '" +
                            key + "' -pubout -out '" + (app / "update_key.pub").string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return -1;
    const std::unique_ptr<http_host> server = serve(app);
    if (!server) return -1;
    {
        std::ofstream ini(app / "config/system.ini");
        ini << "[system]\nver=2.0.1\nupdate_host=127.0.0.1:" << server->port() << "\n";
    }
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string dir = app.string() + "/";
        ::execl(updater.c_str(), updater.c_str(), "-down", dir.c_str(), "9.9.9", "-hide", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return -1;
    int st = 0;
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.counters["peak_kib"] = static_cast<double>(ru.ru_maxrss);
    std::ifstream log(app / "log/update.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    fs::remove_all(app);
    return text.find(expect) != std::string::npos ? ru.ru_maxrss : -1;
}

// It must have fetched the package whole and refused it for its signature.
long pattern_peak(benchmark::State& state, const std::string& name, uint64_t size) {
    return updater_peak(
        state, name, [size](const fs::path&) { return std::make_unique<package_server>(size); },
        "the signature does not verify");
}

// A package signed with the install's key whose members include
// "victim.txt" and "victim.txt.kavo-old".
std::unique_ptr<http_host> work_name_server(const fs::path& app) {
    const fs::path stage = app / "stage";
    fs::create_directories(stage);
    std::ofstream(stage / "PACKAGE_VERSION") << "9.9.9\n";
    std::ofstream(stage / "victim.txt") << "package bytes\n";
    std::ofstream(stage / "victim.txt.kavo-old") << "package bytes\n";
    const std::string tar = (app / "p.tar").string();
    const std::string cmd = "tar --format=ustar -cf '" + tar + "' -C '" + stage.string() +
                            "' PACKAGE_VERSION victim.txt victim.txt.kavo-old && openssl pkeyutl -sign -inkey '" +
                            (app / "key.pem").string() + "' -rawin -in '" + tar + "' -out '" + tar + ".sig'";
    if (std::system(cmd.c_str()) != 0) return nullptr;
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    return std::make_unique<package_server>(read(tar), read(tar + ".sig"));
}

void BM_UpdaterPackage1MiB(benchmark::State& state) {
    for (auto _ : state) {
        upd().small_kib = pattern_peak(state, "small", 1u << 20);
        if (upd().small_kib < 0) state.SkipWithError("the updater did not run, or did not refuse the package");
    }
}

void BM_UpdaterPackage500MiB(benchmark::State& state) {
    for (auto _ : state) {
        upd().large_kib = pattern_peak(state, "large", large_package());
        if (upd().large_kib < 0) state.SkipWithError("the updater did not run, or did not refuse the package");
    }
}

void BM_UpdaterPackageTakingAWorkName(benchmark::State& state) {
    for (auto _ : state) {
        upd().work_name_kib =
            updater_peak(state, "work-name", work_name_server, "a member takes a name of the updater's own work");
        if (upd().work_name_kib < 0)
            state.SkipWithError("the updater did not run, or did not refuse the package for its member's name");
    }
}

// ---- the rendezvous server under forged logins ----------------------------

int forged_seconds() { return smoke() ? 3 : 20; }
constexpr size_t kRequestLen = 41;

// A non-blocking UDP socket on `ip`, any port.
int udp_on(const char* ip) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A 41-byte request: the command and the id, the rest zero.
void request(int fd, uint16_t port, uint8_t cmd, const std::string& id) {
    std::vector<uint8_t> b(kRequestLen, 0);
    b[0] = cmd;
    std::memcpy(&b[1], id.data(), std::min<size_t>(id.size(), 20));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The attack on a server whose address 1 is 127.0.0.1:`port`.
forged_figures forge(uint16_t port) {
    forged_figures f;
    const int victim = udp_on("127.0.9.1");
    const int asker = udp_on("127.0.2.1");
    std::vector<int> members;
    for (int i = 0; i < 30; ++i) members.push_back(udp_on(("127.0.1." + std::to_string(i + 1)).c_str()));
    if (victim < 0 || asker < 0 || std::count(members.begin(), members.end(), -1) > 0) return f;
    const auto member_id = [](size_t i) { return "member-" + std::to_string(i); };
    const auto start = steady::now();
    auto next_keep = start, next_list = start, next_login = start;
    int forged_lists = 0;
    uint8_t buf[2048];
    while (steady::now() < start + std::chrono::seconds(forged_seconds() + 1)) {
        const auto now = steady::now();
        const bool attacking = now < start + std::chrono::seconds(forged_seconds());
        if (now >= next_keep) {  // the others log in again, which keeps them listed
            for (size_t i = 0; i < members.size(); ++i) request(members[i], port, 0, member_id(i));
            request(asker, port, 0, "asker");
            next_keep += std::chrono::seconds(3);
        }
        if (now >= next_list) {
            request(asker, port, 109, "");
            next_list += std::chrono::seconds(2);
        }
        if (attacking && now >= next_login) {
            request(victim, port, 0, "forged-victim");
            f.bytes_in += kRequestLen;
            next_login += std::chrono::seconds(8);
        }
        // 4 lists at once, then one a second.
        if (attacking && forged_lists < 4 + (now - start) / std::chrono::seconds(1)) {
            request(victim, port, 109, "");
            f.bytes_in += kRequestLen;
            ++forged_lists;
        }
        pollfd p[3] = {{victim, POLLIN, 0}, {asker, POLLIN, 0}, {members[0], POLLIN, 0}};
        ::poll(p, 3, 10);
        ssize_t n;
        while ((n = ::recv(victim, buf, sizeof buf, 0)) > 0) f.bytes_out += static_cast<size_t>(n);
        while ((n = ::recv(asker, buf, sizeof buf, 0)) > 0)
            if (buf[0] == 109 && n >= 45) f.legit_records = buf[41] | buf[42] << 8;
        for (int m : members)
            while (::recv(m, buf, sizeof buf, 0) > 0) {
            }
    }
    for (int fd : members) ::close(fd);
    ::close(victim);
    ::close(asker);
    return f;
}

void BM_RendezvousForgedLogins(benchmark::State& state) {
    for (auto _ : state) {
        const uint16_t p1 = engine_process::free_udp_port("127.0.0.1"), p2 = engine_process::free_udp_port("127.0.0.2"),
                       p3 = engine_process::free_udp_port("127.0.0.1");
        const char* other = std::getenv("KAVO_HOSTILE_SERVER");
        const std::string program = other && *other ? other : FENWRIT_SERVER_PATH;
        const std::string out = (fx().dir / "server-out.txt").string();
        const pid_t pid = engine_process::spawn({program, "127.0.0.1:" + std::to_string(p1),
                                                 "127.0.0.2:" + std::to_string(p2), "127.0.0.1:" + std::to_string(p3)},
                                                {}, out);
        if (pid < 0) {
            state.SkipWithError("the server did not start");
            return;
        }
        const auto ready_by = steady::now() + std::chrono::seconds(20);
        const auto ready = [&] {
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return text.find("ready") != std::string::npos;
        };
        while (!ready() && steady::now() < ready_by) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto t0 = steady::now();
        const forged_figures f = ready() ? forge(p1) : forged_figures{};
        state.SetIterationTime(std::chrono::duration<double>(steady::now() - t0).count());
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        if (f.bytes_in == 0) {
            state.SkipWithError("the server did not start");
            return;
        }
        fx().forged = f;
        state.counters["bytes_in"] = static_cast<double>(f.bytes_in);
        state.counters["bytes_out"] = static_cast<double>(f.bytes_out);
        state.counters["out_per_in"] = static_cast<double>(f.bytes_out) / static_cast<double>(f.bytes_in);
        state.counters["real_peer_list_records"] = f.legit_records;
    }
}

BENCHMARK(BM_QuietTracker)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_TrackerListing87000Peers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_TrackerListing100000Peers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_UpdaterPackage1MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_UpdaterPackage500MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_UpdaterPackageTakingAWorkName)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_RendezvousForgedLogins)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

constexpr const char* kUsage =
    "usage: bench_hostile [--rounds=N] [--benchmark_...]\n"
    "Peak memory of an engine task under a hostile tracker, of the updater under a hostile update server,\n"
    "and of the rendezvous server under forged logins.\n"
    "  --rounds=N        rounds (1 to 100; default 2, or KAVO_BENCH_ROUNDS)\n"
    "  --benchmark_...   options of the benchmark library (--benchmark_filter=REGEX, ...)\n"
    "KAVO_BENCH_SMOKE=1: one round on small sizes and short runs.\n";

int main(int argc, char** argv) {
    if (const int rc = kavo::bench::check_command_line(argc, argv, kUsage, 0, "--benchmark_"); rc >= 0) return rc;
    int rounds = kavo::bench::take_rounds(&argc, argv, 2);
    if (smoke()) rounds = 1;
    benchmark::Initialize(&argc, argv);
    fixture& f = fx();
    f.dir = kavo::bench::run_temp_dir() / "hostile";
    fs::create_directories(f.dir);
    setenv("KAVO_REGISTRY_ROOT", (f.dir / "registry").c_str(), 1);
    f.data = (f.dir / "movie.bin").string();
    {
        std::ofstream out(f.data, std::ios::binary);
        std::mt19937_64 gen(7);
        std::vector<uint64_t> block(1 << 17);
        for (auto& w : block) w = gen();
        for (int i = 0; i < (smoke() ? 2 : 16); ++i) out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    kavo::bench::reporter peaks(kavo::bench::figure::counter, "peak_kib");
    kavo::bench::benchmark_rounds(peaks, rounds, "BM_QuietTracker", false, "^BM_TrackerListing");
    const auto updater = kavo::bench::benchmark_rounds(peaks, rounds, "BM_UpdaterPackage1MiB", false, "^BM_Updater");
    if (const auto large = updater.median("BM_UpdaterPackage500MiB", "peak_kib"))
        std::printf(
            "updater, %llu MiB package refused for its signature: peak %.0f KiB (median; goal: at most 32768 "
            "KiB)\n",
            static_cast<unsigned long long>(large_package() >> 20), *large);
    if (const auto work = updater.median("BM_UpdaterPackageTakingAWorkName", "peak_kib"))
        std::printf("updater, signed package naming victim.txt and victim.txt.kavo-old: refused, peak %.0f KiB\n",
                    *work);
    // The bytes sent in the victim's name are the figure's own anchor.
    kavo::bench::reporter forged(kavo::bench::figure::counter, "out_per_in");
    kavo::bench::benchmark_rounds(forged, rounds, "BM_RendezvousForgedLogins", false, "^BM_Rendezvous");
    if (const forged_figures& g = f.forged; g.bytes_in > 0)
        std::printf(
            "\nthe last round: rendezvous server, forged logins from one address for %d s: %zu bytes in its name, %zu "
            "bytes\n"
            "at it, out/in %.2f (goal <= 3); a real peer's last list: %d records\n",
            forged_seconds(), g.bytes_in, g.bytes_out, double(g.bytes_out) / double(g.bytes_in), g.legit_records);
    benchmark::Shutdown();
    fs::remove_all(f.dir);
    return 0;
}
