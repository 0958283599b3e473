// Sequential read of a 1 GiB local file through the play protocol (the
// real quorra program, 2 MiB reads) against read() of the same file in
// 2 MiB chunks, in the same run; then 16 clients reading at once: their
// total throughput and the service's peak memory (VmHWM).
//
// The service runs in a network namespace of this process's own (root), so
// its fixed port and named events touch nothing else. quorra is taken from
// $KAVO_QUORRA, else from ../service/quorra beside this program.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/report.h"
#include "bench/support/rounds.h"
#include "service/listen_thread.h"
#include "service/play_head.h"
#include "service/service_client.h"
#include "tests/support/netns.h"

// Declared here for posix_spawn, which gets this process's environment so the service sees the
// same variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 1 GiB; 64 MiB in smoke mode.
const int64_t kFileSize = kavo::bench::smoke_or<int64_t>(int64_t{1} << 30, int64_t{64} << 20);
constexpr int kChunk = 2 * 1024 * 1024;
constexpr int kClients = 16;
constexpr char kAnchor[] = "BM_read_syscall";
const char kId[] = "00112233445566778899aabbccddeeff00112233";

// Every request carries the same fixed kId, so all connections address one id.
std::string request(int32_t fun, std::string_view payload = {}, int32_t value = 0, int64_t pos = 0) {
    return play_request(fun, kId, payload, value, pos);
}

bool send_all(int fd, std::string_view b) {
    while (!b.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that
        // would end the whole bench; a send of 0 or less is treated as failure.
        ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool recv_all(int fd, char* out, size_t n) {
    while (n > 0) {
        // A return of 0 means the peer closed before n bytes came, so it fails the same as an
        // error.
        ssize_t r = ::recv(fd, out, n, 0);
        if (r <= 0) return false;
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int connect_play() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPlayPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One request, its head back.
bool ask(int fd, const std::string& req, PLAY_HEAD& head) {
    char b[kPlayHeadSize];
    // Only the fixed-size head is read here; any payload the head announces is left on the socket
    // for the caller to take.
    if (!send_all(fd, req) || !recv_all(fd, b, sizeof b)) return false;
    head = PLAY_HEAD::Parse(b);
    return true;
}

// Reads until the task reports the end; the bytes received.
int64_t read_to_end(int fd, std::vector<char>& buf) {
    int64_t total = 0;
    // One request, built once and sent again for every read, asks for up to kChunk bytes each
    // time.
    const std::string req = request(0x2005, {}, kChunk);
    for (;;) {
        PLAY_HEAD h;
        // A head whose value is 0 or less marks the end; otherwise value is the count of bytes
        // that follow the head.
        if (!ask(fd, req, h) || h.value <= 0) return total;
        if (!recv_all(fd, buf.data(), static_cast<size_t>(h.value))) return total;
        total += h.value;
    }
}

struct environment {
    std::string dir;
    std::string file;
    pid_t service = -1;
    std::string error;

    // Any failing step leaves a message in error and returns early; each bench checks it and skips
    // instead of running.
    environment() {
        if (!play_test::enter_private_netns()) {
            error = "needs a private network namespace (run as root)";
            return;
        }
        dir = (kavo::bench::run_temp_dir() / "play").string() + "/";
        fs::create_directories(dir);
        const char* env = std::getenv("KAVO_QUORRA");
        // Without KAVO_QUORRA, the path is resolved from this executable's own folder, so it does
        // not depend on the working directory.
        fs::path quorra = env ? fs::path(env) : fs::read_symlink("/proc/self/exe").parent_path() / "../service/quorra";
        std::error_code ec;
        fs::copy_file(quorra, dir + "quorra", ec);
        if (ec) {
            error = "no quorra at " + quorra.string();
            return;
        }
        file = dir + "movie.bin";
        {
            std::ofstream out(file, std::ios::binary);
            std::vector<char> block(kChunk);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
            // The one block is written kFileSize / kChunk times: 512 writes for 1 GiB, 32 for 64
            // MiB; both sizes are whole multiples of kChunk.
            for (int64_t done = 0; done < kFileSize; done += kChunk) out.write(block.data(), kChunk);
        }
        std::string exe = dir + "quorra";
        char* argv[] = {exe.data(), nullptr};
        if (::posix_spawn(&service, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
            error = "cannot start quorra";
            return;
        }
        // Benches start only once the service reports ready; any other result is recorded as an
        // error.
        if (kavo::local_service::WaitForReady({std::chrono::milliseconds(20), 500}) !=
            kavo::local_service::start_result::ready)
            error = "quorra did not become ready";
    }
    ~environment() {
        // service stays -1 when it was never spawned, so only a started service is killed and
        // reaped.
        if (service > 0) {
            ::kill(service, SIGKILL);
            ::waitpid(service, nullptr, 0);
        }
        if (!dir.empty()) fs::remove_all(dir);
    }
    int64_t peak_kib() const {
        std::ifstream s("/proc/" + std::to_string(service) + "/status");
        std::string line;
        while (std::getline(s, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
        return -1;
    }
};

environment& env() {
    // Built on first use by whichever bench runs first, then shared; its destructor runs at exit,
    // after main's last read of peak memory.
    static environment e;
    return e;
}

void BM_read_syscall(benchmark::State& state) {
    if (!env().error.empty()) return state.SkipWithError(env().error.c_str());
    std::vector<char> buf(kChunk);
    for (auto _ : state) {
        int fd = ::open(env().file.c_str(), O_RDONLY | O_CLOEXEC);
        int64_t total = 0;
        // A failed open leaves fd at -1, read fails at once and total stays 0, which is reported
        // as a short read.
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += n;
        ::close(fd);
        if (total != kFileSize) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_play_protocol(benchmark::State& state) {
    if (!env().error.empty()) return state.SkipWithError(env().error.c_str());
    std::vector<char> buf(kChunk);
    int fd = connect_play();
    PLAY_HEAD h;
    // The file name is sent with a trailing NUL, and a head value other than 0 is taken as
    // refusal.
    if (fd < 0 || !ask(fd, request(0x2002, env().file + '\0'), h) || h.value != 0)
        return state.SkipWithError("play failed");
    for (auto _ : state) {
        // Before each pass this request is sent with position 0 and its reply is not checked; only
        // the byte count of the pass decides success.
        ask(fd, request(0x2004, {}, 0, 0), h);
        if (read_to_end(fd, buf) != kFileSize) state.SkipWithError("short read");
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// 16 connections play the one file at once, each reading it whole at its
// own position (the service keeps a read position per connection).
void BM_play_16_clients(benchmark::State& state) {
    if (!env().error.empty()) return state.SkipWithError(env().error.c_str());
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) fds.push_back(connect_play());
    PLAY_HEAD h;
    for (int fd : fds)
        if (fd < 0 || !ask(fd, request(0x2002, env().file + '\0'), h) || h.value != 0) {
            for (int f : fds)
                if (f >= 0) ::close(f);
            return state.SkipWithError("play failed");
        }
    int64_t moved = 0;
    for (auto _ : state) {
        // All connections get their request before any reader starts; each thread then owns one fd
        // and its own buffer, and total is atomic because sixteen threads add to it.
        for (int fd : fds) ask(fd, request(0x2004, {}, 0, 0), h);
        std::atomic<int64_t> total{0};
        std::vector<std::thread> readers;
        for (int fd : fds)
            readers.emplace_back([fd, &total] {
                std::vector<char> buf(kChunk);
                total += read_to_end(fd, buf);
            });
        for (auto& t : readers) t.join();
        moved += total.load();
        // At full size the expected total is 16 × 1 GiB = 16 GiB per iteration.
        if (total.load() != int64_t{kClients} * kFileSize) state.SkipWithError("a client did not read the whole file");
    }
    for (int fd : fds) ::close(fd);
    // Bytes are what actually arrived across all iterations, not iterations times a fixed size.
    state.SetBytesProcessed(moved);
    state.counters["service_peak_MiB"] = static_cast<double>(env().peak_kib()) / 1024.0;
}

// Real time, since the work is done by the service and reader threads, not by this thread's CPU.
BENCHMARK(BM_read_syscall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_play_protocol)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_play_16_clients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    kavo::bench::reporter reporter;
    if (!kavo::bench::run_benchmarks(argc, argv, reporter, 3, kAnchor, true)) return 1;
    // The service is still running here, so VmHWM covers every bench of the run.
    std::printf("service peak memory (VmHWM): %.1f MiB\n", static_cast<double>(env().peak_kib()) / 1024.0);
    return 0;
}
