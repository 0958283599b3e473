#pragma once
// The benchmarks' reporter: the usual console output, and each run's figure
// kept, so that the round loop (support/rounds.h) can take it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/rounds.h"

namespace benchmark {
// The library's own flag (exported, not declared in its header): listing
// the benchmarks a filter selects instead of running them.
extern bool FLAGS_benchmark_list_tests;
}  // namespace benchmark

namespace kavo::bench {

// What is kept of each run.
enum class figure {
    bytes_per_second,  // its throughput, as "MB/s"
    seconds,           // its real time per iteration, as "ms"
    counter,           // the counter the reporter names, under its name
};

class reporter : public benchmark::ConsoleReporter {
public:
    // Colour codes only on a terminal: redirected output stays plain text.
    explicit reporter(figure kept = figure::bytes_per_second, std::string counter = "")
        : benchmark::ConsoleReporter(::isatty(::fileno(stdout)) ? OO_Defaults : OO_Tabular),
          kept_(kept),
          counter_(std::move(counter)) {}

    // The context once: every round runs the library again.
    bool ReportContext(const Context& context) override {
        if (!context_shown_) {
            context_shown_ = true;
            return ConsoleReporter::ReportContext(context);
        }
        name_field_width_ = std::max(name_field_width_, context.name_field_width);
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // A failed run has no figure worth comparing.
            if (r.error_occurred || r.iterations == 0) continue;
            if (kept_ == figure::seconds) {
                last_[r.benchmark_name()] =
                    1e3 * r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            } else if (auto it = r.counters.find(kept_ == figure::counter ? counter_ : "bytes_per_second");
                       it != r.counters.end()) {
                last_[r.benchmark_name()] = kept_ == figure::counter ? it->second.value : it->second.value / 1e6;
            }
        }
    }

    // The label of the kept figure.
    std::string label() const { return kept_ == figure::seconds ? "ms" : kept_ == figure::counter ? counter_ : "MB/s"; }

    // The figure of `name`'s last run, and forgets it.
    std::optional<double> take(const std::string& name) {
        auto it = last_.find(name);
        if (it == last_.end()) return std::nullopt;
        const double v = it->second;
        last_.erase(it);
        return v;
    }

private:
    figure kept_;
    std::string counter_;
    bool context_shown_ = false;
    std::map<std::string, double> last_;
};

// The names of the registered benchmarks `spec` selects ("" for the
// command line's filter), in their order.
inline std::vector<std::string> benchmark_names(reporter& rep, const std::string& spec) {
    std::ostringstream listed;
    rep.SetOutputStream(&listed);
    benchmark::FLAGS_benchmark_list_tests = true;
    if (spec.empty())
        benchmark::RunSpecifiedBenchmarks(&rep);
    else
        benchmark::RunSpecifiedBenchmarks(&rep, spec);
    benchmark::FLAGS_benchmark_list_tests = false;
    rep.SetOutputStream(&std::cout);
    std::vector<std::string> names;
    std::istringstream in(listed.str());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

// `text` as a regular expression that matches it literally.
inline std::string literal(const std::string& text) {
    std::string re;
    for (char c : text) {
        if (std::string_view(".[]{}()*+?|^$\\").find(c) != std::string_view::npos) re += '\\';
        re += c;
    }
    return re;
}

// A regular expression that matches `name` alone.
inline std::string only(const std::string& name) {
    std::string re = "^";
    re += literal(name);
    re += '$';
    return re;
}

// `name` without the parts the library adds for how it runs
// ("iterations:3", "manual_time", "min_time:1.000", ...), for the tables.
inline std::string short_name(const std::string& name) {
    std::string out;
    for (size_t at = 0; at <= name.size();) {
        const size_t slash = std::min(name.find('/', at), name.size());
        const std::string part = name.substr(at, slash - at);
        const bool how = part.rfind("iterations:", 0) == 0 || part.rfind("min_time:", 0) == 0 ||
                         part.rfind("repeats:", 0) == 0 || part == "manual_time" || part == "real_time" ||
                         part == "process_time";
        if (!how) out += (out.empty() ? "" : "/") + part;
        at = slash + 1;
    }
    return out;
}

// The registered benchmarks in interleaved rounds (support/rounds.h): the
// anchor (a benchmark's name, or its name up to a '/') first in each round,
// then each benchmark that both the command line's filter and `subjects`
// (a regular expression; "" for all) select. The anchor runs even when the
// filter leaves it out, the ratios need it, unless the filter leaves out
// the whole group.
inline rounds_result benchmark_rounds(reporter& rep, int rounds, const std::string& anchor, bool higher_is_better,
                                      const std::string& subjects = "") {
    std::string anchor_re = "^";
    anchor_re += literal(anchor);
    anchor_re += "(/.*)?$";
    const std::vector<std::string> anchors = benchmark_names(rep, anchor_re);
    std::vector<std::string> names;
    if (!anchors.empty()) names.push_back(anchors.front());
    const std::vector<std::string> group =
        subjects.empty() ? std::vector<std::string>{} : benchmark_names(rep, subjects);
    const std::vector<std::string> selected = benchmark_names(rep, "");
    for (const auto& n : selected) {
        if (std::find(names.begin(), names.end(), n) != names.end()) continue;
        if (!subjects.empty() && std::find(group.begin(), group.end(), n) == group.end()) continue;
        names.push_back(n);
    }
    // A group the filter leaves out altogether does not run.
    if (names.size() == anchors.size() && !anchors.empty() &&
        std::find(selected.begin(), selected.end(), anchors.front()) == selected.end())
        return {};
    if (anchors.empty()) std::printf("anchor %s is not registered: no ratios\n", anchor.c_str());
    std::vector<bench_case> cases;
    for (const auto& n : names)
        cases.push_back({short_name(n), [&rep, n]() -> figures {
                             benchmark::RunSpecifiedBenchmarks(&rep, only(n));
                             if (const auto v = rep.take(n)) return {{rep.label(), *v}};
                             return {};
                         }});
    return interleaved_rounds(rounds, cases, higher_is_better);
}

// A benchmark program's whole run: the library's flags from the command
// line (after "--rounds=N", see take_rounds), then benchmark_rounds.
// Nothing (after saying so) when the command line holds arguments nobody
// knows.
inline std::optional<rounds_result> run_benchmarks(int argc, char** argv, reporter& rep, int default_rounds,
                                                   const std::string& anchor, bool higher_is_better) {
    const int rounds = take_rounds(&argc, argv, default_rounds);
    // In smoke mode each benchmark runs as few iterations as it can (its
    // own fixed count, else what 10 ms take), before the command line's
    // flags, which may still say otherwise.
    std::vector<char*> args(argv, argv + argc);
    std::string min_time = "--benchmark_min_time=0.01";
    if (smoke()) args.insert(args.begin() + 1, min_time.data());
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return std::nullopt;
    rounds_result r = benchmark_rounds(rep, rounds, anchor, higher_is_better);
    benchmark::Shutdown();
    return r;
}

}  // namespace kavo::bench
