#pragma once
// The one round loop of the benchmarks: the anchor and each subject are
// measured in turn (anchor, subjects, anchor, subjects, ...) for N rounds,
// so that a change in the machine's load during the run falls on both
// alike; then each figure's min, median and max, and the ratio of its
// median to the anchor's with the least and greatest ratio of one round.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavo::bench {

// What one measurement gives: its figures by label (the label says what
// and in which unit, e.g. "MB/s" or "first picture ms"; most cases have
// one). Empty when the measurement failed.
using figures = std::map<std::string, double>;

struct bench_case {
    std::string name;
    std::function<figures()> measure;
};

// Each figure of each case, by round; a round where the case failed has
// no value there.
struct round_series {
    std::string name, label;
    std::vector<std::optional<double>> values;
};

struct rounds_result {
    std::vector<round_series> series;
    // The median of `name`'s figure under `label` over the rounds, when it
    // was measured in any; a name that is a prefix up to a '/' matches too.
    std::optional<double> median(const std::string& name, const std::string& label) const;
};

// Smoke mode (KAVO_BENCH_SMOKE=1, scripts/bench --smoke): one round of
// every case on small sizes, to show in a few minutes that each bench runs
// to its end and leaves nothing running, not to measure.
bool smoke();
// `full`, or `small` in smoke mode.
template <class T>
T smoke_or(T full, T small) {
    return smoke() ? small : full;
}

// "-h" or "--help" anywhere in argv: prints the usage ("usage: bench_NAME
// [--rounds=N] ...", `fallback` the rounds' default) and ends the program
// with status 0. A bench calls it before it makes anything; take_rounds
// does, for those that read their rounds first.
void answer_help(int argc, char** argv, int fallback);

// This process's own folder under $TMPDIR, made at the first call with a
// random name and mode 0700 (so no other user can have made it first, or
// reach in), removed with what it holds when the process that made it
// exits. Benches put their files in it (or in folders inside it): a name
// of their own in /tmp could be another user's, or a link to a file of
// the user the bench runs as. Ends the program with status 1 when no such
// folder can be made.
std::filesystem::path run_temp_dir();

// The number of rounds: "--rounds=N" on the command line (taken out of
// argv, so that other parsers do not see it), else $KAVO_BENCH_ROUNDS,
// else `fallback`; at least 1 and at most 100. Always 1 in smoke mode.
// Answers -h and --help first (answer_help).
int take_rounds(int* argc, char** argv, int fallback);

// Every process a bench starts is its own to end: each bench program is a
// subreaper (what its children start and leave is handed to it, not to
// init), and at its end it stops (SIGTERM, then SIGKILL after a grace) and
// reaps every process still below it. end_descendants does that at once,
// for a bench that must start afresh between cases; it returns how many
// there were.
int end_descendants();

// The 1, 5 and 15 minute load averages as /proc/loadavg gives them.
std::string load_average();

// Runs `cases` (the first is the anchor) in `rounds` interleaved rounds,
// printing each measurement as it comes, then the summary. A ratio is a
// figure over the anchor's figure of the same label; `higher_is_better`
// says how to read it.
rounds_result interleaved_rounds(int rounds, const std::vector<bench_case>& cases, bool higher_is_better);

// The middle value of `v` (the mean of the two middle ones for an even
// count); 0 for none.
double median(std::vector<double> v);

// The environment variable `name`, or "" when it is not set.
inline std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

}  // namespace kavo::bench
