#pragma once
// Timing of pictures the decoder draws, for the benchmarks that wait for
// one: the decoder's figures, a bounded wait on them, and the samples of
// each benchmark, whose median is its figure in the rounds.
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

#include "bench/support/report.h"
#include "bench/support/rounds.h"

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

// Milliseconds of each sample of the running benchmark, by its name.
inline std::map<std::string, std::vector<double>>& samples() {
    static std::map<std::string, std::vector<double>> s;
    return s;
}

// One sample: the time since `t0`, for the benchmark and for its median.
inline void record(benchmark::State& state, const char* name, sample_clock::time_point t0) {
    const std::chrono::duration<double> took = sample_clock::now() - t0;
    state.SetIterationTime(took.count());
    samples()[name].push_back(took.count() * 1000);
}

// The run's figure: the median of its samples, which it then forgets (the
// next round's run has its own).
inline void finish(benchmark::State& state, const char* name) {
    state.counters["median_ms"] = median(samples()[name]);
    samples()[name].clear();
}

// Each benchmark of `fns` runs `iterations` times, timed by hand in ms.
inline void register_timed(std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>> fns,
                           int iterations) {
    for (const auto& [name, fn] : fns)
        benchmark::RegisterBenchmark(name, fn)->Iterations(iterations)->Unit(benchmark::kMillisecond)->UseManualTime();
}

// A benchmark program's main: `start` makes the environment before any
// benchmark (and any thread) runs, `stop` ends it; in between the rounds of
// `anchor` (`what` says what it measures) and the others, each figure the
// median of a run's samples.
template <class Start, class Stop>
int run_and_print(int argc, char** argv, int default_rounds, Start start, Stop stop, const char* anchor,
                  const char* what) {
    const int rounds = take_rounds(&argc, argv, default_rounds);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("anchor %s%s; each figure is the median of one run's samples\n", anchor, what);
    start();
    reporter rep(figure::counter, "median_ms");
    benchmark_rounds(rep, rounds, anchor, false);
    benchmark::Shutdown();
    stop();
    return 0;
}

}  // namespace kavo::bench
