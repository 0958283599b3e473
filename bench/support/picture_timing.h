#pragma once
// Timing of pictures the decoder draws, for the benchmarks that wait for
// one: the decoder's figures, a bounded wait on them, and the samples of
// each benchmark with their medians printed against an anchor's.
#include "decoder/orrisk_probe.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavo::bench {

using sample_clock = std::chrono::steady_clock;

inline orrisk_stats decoder_stats() {
    orrisk_stats s{};
    orrisk_probe_stats(&s);
    return s;
}

// Waits until `done` holds on the decoder's figures; false after `limit`.
template <class Pred>
bool wait_for_decoder(Pred done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = sample_clock::now() + limit;
    while (!done(decoder_stats())) {
        if (sample_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Milliseconds of each sample, by benchmark name.
inline std::map<std::string, std::vector<double>>& samples() {
    static std::map<std::string, std::vector<double>> s;
    return s;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One sample: the time since `t0`, for the benchmark and for the table.
inline void record(benchmark::State& state, const char* name, sample_clock::time_point t0) {
    const std::chrono::duration<double> took = sample_clock::now() - t0;
    state.SetIterationTime(took.count());
    samples()[name].push_back(took.count() * 1000);
}

inline void finish(benchmark::State& state, const char* name) { state.counters["median_ms"] = median(samples()[name]); }

// Each benchmark's median and its ratio to the anchor's, under `heading`;
// `what` says what the anchor measures.
inline void print_medians(const char* anchor, const char* what, const char* heading) {
    const double a = median(samples()[anchor]);
    std::printf("\nanchor %s: %.2f ms (median)%s; each ratio is a run's median over the anchor's, lower is better\n",
                anchor, a, what);
    std::printf("%-48s %12s %14s\n", "benchmark (median of the samples)", "ms", heading);
    for (const auto& [name, v] : samples()) {
        const double m = median(v);
        if (a > 0)
            std::printf("%-48s %12.2f %13.2fx\n", name.c_str(), m, m / a);
        else
            std::printf("%-48s %12.2f %14s\n", name.c_str(), m, "-");
    }
}

// Each benchmark of `fns` runs `iterations` times, timed by hand in ms.
inline void register_timed(std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>> fns,
                           int iterations) {
    for (const auto& [name, fn] : fns)
        benchmark::RegisterBenchmark(name, fn)->Iterations(iterations)->Unit(benchmark::kMillisecond)->UseManualTime();
}

// A benchmark program's main: `start` makes the environment before any
// benchmark (and any thread) runs, `stop` ends it; then the medians.
template <class Start, class Stop>
int run_and_print(int argc, char** argv, Start start, Stop stop, const char* anchor, const char* what,
                  const char* heading) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    start();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop();
    print_medians(anchor, what, heading);
    return 0;
}

}  // namespace kavo::bench
