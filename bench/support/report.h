#pragma once
// The benchmarks' reporter: the usual console output, and each run's figure
// kept so that main() can print it against the anchor measured in the same
// run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::bench {

// What is kept of each run.
enum class figure {
    bytes_per_second,  // its throughput
    seconds,           // its real time per iteration
};

class reporter : public benchmark::ConsoleReporter {
public:
    // Colour codes only on a terminal: redirected output stays plain text.
    explicit reporter(figure kept = figure::bytes_per_second)
        : benchmark::ConsoleReporter(::isatty(::fileno(stdout)) ? OO_Defaults : OO_Tabular), kept_(kept) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // A failed run has no figure worth comparing.
            if (r.error_occurred || r.iterations == 0) continue;
            if (kept_ == figure::seconds) {
                figures_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            } else if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) {
                figures_[r.benchmark_name()] = it->second.value;
            }
        }
    }

    const std::map<std::string, double>& figures() const { return figures_; }

    std::optional<double> get(std::string_view name) const {
        auto it = figures_.find(std::string(name));
        if (it == figures_.end()) return std::nullopt;
        return it->second;
    }

    // `name`'s figure over `anchor`'s, when both ran.
    std::optional<double> ratio(std::string_view name, std::string_view anchor) const {
        const auto n = get(name), a = get(anchor);
        if (!n || !a || *a <= 0) return std::nullopt;
        return *n / *a;
    }

    // One line per run: its throughput in MB/s and its ratio to the anchor
    // under the heading `versus` ("-" when the anchor did not run).
    void PrintRateTable(std::string_view anchor, std::string_view versus) const {
        const std::string anchor_name(anchor);
        if (const auto a = get(anchor))
            std::printf("\nanchor %s: %.1f MB/s; each ratio is a run's MB/s over the anchor's, higher is better\n",
                        anchor_name.c_str(), *a / 1e6);
        else
            std::printf("\nanchor %s did not run: no ratios\n", anchor_name.c_str());
        int width = 28;
        for (const auto& [name, rate] : figures_) width = std::max(width, static_cast<int>(name.size()) + 2);
        const std::string heading(versus);
        std::printf("\n%-*s %12s %14s\n", width, "benchmark", "MB/s", heading.c_str());
        for (const auto& [name, rate] : figures_) {
            if (const auto r = ratio(name, anchor))
                std::printf("%-*s %12.1f %13.3fx\n", width, name.c_str(), rate / 1e6, *r);
            else
                std::printf("%-*s %12.1f %14s\n", width, name.c_str(), rate / 1e6, "-");
        }
    }

private:
    figure kept_;
    std::map<std::string, double> figures_;
};

// Runs the benchmarks the command line names through `rep`. False (after
// saying so) when the command line holds arguments nobody knows.
inline bool run_benchmarks(int argc, char** argv, reporter& rep) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    return true;
}

}  // namespace kavo::bench
