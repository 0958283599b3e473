// The transport's throughput: one connection carrying 256 MiB over
// loopback UDP between two engines in this process (MB/s, CPU and system
// calls per MiB), against TCP over
// loopback in the same run; the same through the seeded lossy network at
// 1% and 5% loss with 20 ms delay each way (virtual time: the protocol's
// own timers decide, CPU does not); and 50 connections of one task
// carrying 8 MiB each way at once. Every byte is checked.
//
//   build/.../bench/bench_fenwrit [--benchmark_filter=...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/report.h"
#include "bench/support/syscall_count.h"
#include "tests/support/ports.h"
#include "transport/testing/vt_exchange.h"
#include "transport/udpx.h"
#include "transport/udpx_conn.h"

namespace {

constexpr const char* kAnchor = "tcp_loopback/256MiB";
constexpr size_t kBlock = 1 << 20;
constexpr int32_t kTask = 1;

// One megabyte of seeded bytes that every stream repeats, so checking a
// received byte is a comparison, not a computation.
const std::vector<char>& block() {
    static const std::vector<char> b = [] {
        std::vector<char> v(kBlock);
        std::mt19937 rng(42);
        for (auto& c : v) c = char(rng());
        return v;
    }();
    return b;
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// ---- fenwrit over loopback -------------------------------------------------------

struct flow {
    nat_conn_t conn = nullptr;
    uint64_t to_send = 0, sent = 0;
    uint64_t to_receive = 0;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> intact{true};
    std::mutex feed_mutex;
};

struct bench_side {
    std::vector<flow> flows;
    std::atomic<int> next{0};
    std::atomic<int> connected{0};
    explicit bench_side(size_t n) : flows(n) {}
};

void feed(flow& f) {
    std::lock_guard<std::mutex> lock(f.feed_mutex);
    while (f.sent < f.to_send) {
        const size_t at = size_t(f.sent % kBlock);
        const size_t n = size_t(std::min<uint64_t>(f.to_send - f.sent, kBlock - at));
        const int taken = nat_send(f.conn, block().data() + at, int(std::min<size_t>(n, NAT_SEND_BUFFER)), 0);
        if (taken <= 0) return;
        f.sent += uint64_t(taken);
    }
}

// Each engine's side, found through the connection's host.
std::vector<std::pair<task_host*, bench_side*>> g_sides;

bench_side* side_of(nat_conn_t c) {
    task_host* h = &udpx_conn::FromHandle(c)->Host();
    for (auto& [host, side] : g_sides)
        if (host == h) return side;
    return nullptr;
}

void on_connected(nat_conn_t c, const char*, int32_t code, void* user) {
    bench_side* s = side_of(c);
    if (!s || code != NAT_CONNECT_OK) return;
    flow* f = static_cast<flow*>(user);
    if (!f) {
        const int i = s->next.fetch_add(1);
        if (i >= int(s->flows.size())) return;
        f = &s->flows[size_t(i)];
        nat_set_data(c, f);
    }
    f->conn = c;
    s->connected.fetch_add(1);
    feed(*f);
}

void on_data(nat_conn_t, const char* data, int32_t len, int32_t, void* user) {
    flow* f = static_cast<flow*>(user);
    if (!f) return;
    const uint64_t at = f->received.load();
    size_t done = 0;
    while (done < size_t(len)) {
        const size_t off = size_t((at + done) % kBlock);
        const size_t n = std::min(size_t(len) - done, kBlock - off);
        if (std::memcmp(data + done, block().data() + off, n) != 0) f->intact = false;
        done += n;
    }
    f->received.store(at + uint64_t(len));
}

void on_sent(nat_conn_t, int32_t, void* user) {
    if (flow* f = static_cast<flow*>(user); f && f->conn) feed(*f);
}

std::unique_ptr<udpx> make_engine(const char* id) {
    udpx_options opt;
    opt.log_path = L"-";
    opt.make_server_link = [](server_link_host&, const std::string&, uint16_t) {
        return std::unique_ptr<server_link_iface>(new null_server_link);
    };
    opt.make_upnp = [](const std::string&, uint16_t, mini_log*, upnp_result_fn) {
        return std::unique_ptr<upnp_worker_iface>(new null_upnp_worker);
    };
    uint8_t pid[20] = {};
    // A peer id is 20 bytes, not a string: a shorter name is padded with zeros.
    std::copy_n(id, std::min(std::strlen(id), sizeof pid), pid);
    auto e = std::make_unique<udpx>("127.0.0.1", 9, "127.0.0.1", 0, pid, opt);
    e->SetCallbacks(conn_callbacks{on_connected, on_connected, on_data, on_sent, nullptr});
    return e;
}

struct loopback_result {
    bool ok = false;
    double seconds = 0, cpu = 0;
    double syscalls = -1;  // -1: not counted here
    long peak_kib = 0, rss_growth_kib = 0;
    uint64_t resends = 0;
};

// `conns` connections from A to B carrying `bytes` A->B, and as much back
// when `both_ways`.
loopback_result run_fenwrit_loopback(int conns, uint64_t bytes, bool both_ways, std::string* why) {
    loopback_result r;
    bench_side sa{size_t(conns)}, sb{size_t(conns)};
    auto a = make_engine("bench-a");
    auto b = make_engine("bench-b");
    g_sides = {{a.get(), &sa}, {b.get(), &sb}};
    const long rss_before = rss_kib();
    // Opened before the engines' threads start, so it counts theirs too.
    kavo::bench::syscall_counter calls;
    if (!a->Start() || !b->Start()) {
        *why = "an engine's transport thread did not start";
        a->Stop();
        b->Stop();
        g_sides.clear();
        return r;
    }
    const auto bind_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!a->IsBound() || !b->IsBound()) && std::chrono::steady_clock::now() < bind_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    a->CreateTaskMgr(kTask);
    b->CreateTaskMgr(kTask);
    for (auto& f : sa.flows) f.to_send = bytes;
    for (auto& f : sb.flows) f.to_receive = bytes;
    if (both_ways) {
        for (auto& f : sb.flows) f.to_send = bytes;
        for (auto& f : sa.flows) f.to_receive = bytes;
    }
    const double cpu0 = cpu_seconds();
    const uint64_t calls0 = calls.Count();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& f : sa.flows) a->QueueConnect(kTask, "bench-b", "127.0.0.1", b->BoundPort(), &f);
    const auto deadline = t0 + std::chrono::seconds(900);
    auto all_in = [&] {
        for (auto* side : {&sa, &sb})
            for (auto& f : side->flows)
                if (f.received.load() < f.to_receive) return false;
        return true;
    };
    while (!all_in() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    if (calls.Valid()) r.syscalls = double(calls.Count() - calls0);
    r.peak_kib = peak_rss_kib();
    r.rss_growth_kib = rss_kib() - rss_before;
    r.ok = all_in();
    for (auto* side : {&sa, &sb})
        for (auto& f : side->flows) r.ok = r.ok && f.intact.load();
    if (!r.ok) *why = all_in() ? "bytes differ" : "not all bytes arrived in time";
    for (auto& f : sa.flows)
        if (f.conn) r.resends += udpx_conn::FromHandle(f.conn)->Sender().Stats().resends;
    a->DeleteTaskMgr(kTask);
    b->DeleteTaskMgr(kTask);
    a->Stop();
    b->Stop();
    g_sides.clear();
    return r;
}

// The loopback streams' size in MiB: 256 (8 in smoke mode; the names keep
// saying 256MiB, so that both runs list the same benchmarks).
const uint64_t kStreamMiB = kavo::bench::smoke_or<uint64_t>(256, 8);

void BM_fenwrit_loopback(benchmark::State& state) {
    const uint64_t bytes = kStreamMiB << 20;
    for (auto _ : state) {
        std::string why;
        const loopback_result r = run_fenwrit_loopback(1, bytes, false, &why);
        if (!r.ok) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(r.seconds);
        state.counters["cpu_ms_per_MiB"] = r.cpu * 1000.0 / double(kStreamMiB);
        if (r.syscalls >= 0) state.counters["syscalls_per_MiB"] = r.syscalls / double(kStreamMiB);
        state.counters["resends"] = double(r.resends);
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_fenwrit_loopback)
    ->Name("fenwrit_loopback/256MiB")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_tcp_loopback(benchmark::State& state) {
    const uint64_t bytes = kStreamMiB << 20;
    for (auto _ : state) {
        kavo_test::loopback_listener listener(1);
        sockaddr_in sa = kavo_test::loopback_address(listener.port());
        const int lfd = listener.release();
        const int cfd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            state.SkipWithError("cannot connect on loopback");
            ::close(cfd);
            ::close(lfd);
            break;
        }
        const int sfd = accept(lfd, nullptr, nullptr);
        kavo::bench::syscall_counter calls;  // before the writer thread starts
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::thread writer([&] {
            uint64_t sent = 0;
            while (sent < bytes) {
                const size_t at = size_t(sent % kBlock);
                const ssize_t n = send(cfd, block().data() + at, std::min<size_t>(kBlock - at, 65536), MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += uint64_t(n);
            }
        });
        uint64_t got = 0;
        bool intact = true;
        std::vector<char> buf(65536);
        while (got < bytes) {
            const ssize_t n = recv(sfd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            size_t done = 0;
            while (done < size_t(n)) {
                const size_t off = size_t((got + done) % kBlock);
                const size_t k = std::min(size_t(n) - done, kBlock - off);
                if (std::memcmp(buf.data() + done, block().data() + off, k) != 0) intact = false;
                done += k;
            }
            got += uint64_t(n);
        }
        writer.join();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_ms_per_MiB"] = (cpu_seconds() - cpu0) * 1000.0 / double(kStreamMiB);
        if (calls.Valid()) state.counters["syscalls_per_MiB"] = double(calls.Count()) / double(kStreamMiB);
        close(cfd);
        close(sfd);
        close(lfd);
        if (got != bytes || !intact) {
            state.SkipWithError("TCP stream incomplete or differs");
            return;
        }
        state.SetIterationTime(secs);
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_tcp_loopback)->Name("tcp_loopback/256MiB")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Through the seeded lossy network in virtual time: goodput as the
// protocol's timers allow it, and the time resent packets waited.
void BM_fenwrit_lossy(benchmark::State& state) {
    const double loss = double(state.range(0)) / 100.0;
    const uint64_t bytes = kavo::bench::smoke() ? (256u << 10) : state.range(0) <= 1 ? (4u << 20) : (1u << 20);
    for (auto _ : state) {
        vt_exchange_options opt;
        opt.seed = 17;
        opt.imp = {loss, 0, 0, 20, 0, 5};
        opt.bytes_ab = bytes;
        const double cpu0 = cpu_seconds();
        const vt_exchange_result r = run_vt_exchange(opt);
        if (!r.complete || !r.intact) {
            state.SkipWithError(r.failure.empty() ? "stream differs" : r.failure.c_str());
            return;
        }
        const double vsec = double(r.virtual_ms) / 1000.0;
        state.SetIterationTime(vsec);
        state.counters["goodput_KiB_s"] = double(bytes) / 1024.0 / vsec;
        state.counters["resends"] = double(r.resends);
        state.counters["resent_wait_s"] = double(r.resent_wait_ms) / 1000.0;
        state.counters["cpu_ms_per_MiB"] = (cpu_seconds() - cpu0) * 1000.0 / (double(bytes) / (1 << 20));
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_fenwrit_lossy)
    ->Name("fenwrit_lossy_20ms/loss_pct")
    ->Arg(1)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_fenwrit_50_connections(benchmark::State& state) {
    const uint64_t mib = kavo::bench::smoke_or<uint64_t>(8, 1);
    const uint64_t bytes = mib << 20;
    for (auto _ : state) {
        std::string why;
        const loopback_result r = run_fenwrit_loopback(50, bytes, true, &why);
        if (!r.ok) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(r.seconds);
        state.counters["cpu_ms_per_MiB"] = r.cpu * 1000.0 / (2 * 50.0 * double(mib));
        state.counters["peak_rss_MiB"] = double(r.peak_kib) / 1024.0;
        state.counters["rss_growth_MiB"] = double(r.rss_growth_kib) / 1024.0;
        state.counters["resends"] = double(r.resends);
    }
    state.SetBytesProcessed(int64_t(bytes) * 2 * 50 * state.iterations());
}
BENCHMARK(BM_fenwrit_50_connections)
    ->Name("fenwrit_50_connections/8MiB_each")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    kavo::bench::reporter reporter;
    return kavo::bench::run_benchmarks(argc, argv, reporter, 5, kAnchor, true) ? 0 : 1;
}
