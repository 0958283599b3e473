/*
 * Provides the shared machinery of the benchmark rounds: a per-process temporary folder removed at
 * exit, a round count read from argv and the environment, a loop that runs every case once per
 * round and keeps each figure by round, and a summary table of min, median, max and ratio against
 * the first case. A namespace-scope descendant_keeper makes the process a subreaper before main
 * and, when it is destroyed at exit, calls end_descendants. That function finds direct children
 * through /proc and stops them. take_rounds calls answer_help before reading anything else.
 */
#include "bench/support/rounds.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kavo::bench {

std::filesystem::path run_temp_dir() {
    // A function-local static initialised by a lambda runs once per process; every later call
    // returns the same path.
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        // mkdtemp replaces the six X's in place, so it needs the writable buffer that made.data()
        // gives.
        std::string made = (base / "kavo-bench-run-XXXXXX").string();
        if (::mkdtemp(made.data()) == nullptr) {
            std::fprintf(stderr, "cannot make a private folder under %s: %s\n", base.c_str(), std::strerror(errno));
            std::exit(1);
        }
        // owner and path are statics because the lambda given to atexit must capture nothing to
        // convert to a plain function pointer.
        static const pid_t owner = ::getpid();
        static const std::string path = made;
        // Only by its maker: a forked child that exits must leave it.
        std::atexit([] {
            if (::getpid() != owner) return;
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        });
        return std::filesystem::path(made);
    }();
    return dir;
}

namespace {

constexpr int kMaxRounds = 100;

// Matches the exact name or the name followed by '/': "BM_X" matches "BM_X/256" but not "BM_XY".
bool name_matches(const std::string& full, const std::string& name) {
    return full == name ||
           (full.size() > name.size() && full.compare(0, name.size(), name) == 0 && full[name.size()] == '/');
}

// Gives nullopt when either side is missing or the anchor is zero or negative, so there is never a
// division by zero; 3.0 over 1.5 gives 2.0.
std::optional<double> ratio(std::optional<double> value, std::optional<double> anchor) {
    if (!value || !anchor || *anchor <= 0) return std::nullopt;
    return *value / *anchor;
}

// The anchor's series of the same label.
const round_series* anchor_of(const rounds_result& r, const std::string& anchor_name, const std::string& label) {
    for (const auto& s : r.series)
        if (s.name == anchor_name && s.label == label) return &s;
    return nullptr;
}

void print_summary(const rounds_result& r, const std::string& anchor_name, int rounds, bool higher_is_better) {
    std::printf("\n%d interleaved round%s; anchor: %s; ratio: figure over the anchor's, %s is better\n", rounds,
                rounds == 1 ? "" : "s", anchor_name.c_str(), higher_is_better ? "higher" : "lower");
    // The first column is at least 20 wide, widened so the longest "label name" fits with padding.
    size_t width = 20;
    for (const auto& s : r.series) width = std::max(width, s.name.size() + s.label.size() + 3);
    std::printf("%-*s %6s %11s %11s %11s %9s %19s\n", int(width), "figure", "rounds", "min", "median", "max", "ratio",
                "ratio min..max");
    for (const auto& s : r.series) {
        std::vector<double> got;
        for (const auto& v : s.values)
            if (v) got.push_back(*v);
        const std::string what = s.label.empty() ? s.name : s.label + " " + s.name;
        // A series with no value in any round shows 0 rounds and "(failed)" instead of figures.
        if (got.empty()) {
            std::printf("%-*s %6d %11s\n", int(width), what.c_str(), 0, "(failed)");
            continue;
        }
        const auto [lo, hi] = std::minmax_element(got.begin(), got.end());
        std::printf("%-*s %6zu %11.4g %11.4g %11.4g", int(width), what.c_str(), got.size(), *lo, median(got), *hi);
        const round_series* a = anchor_of(r, anchor_name, s.label);
        // With no anchor series under this label, or when this series is the anchor, the ratio
        // columns are left out.
        if (a == nullptr || a == &s) {
            std::printf("%s\n", a == &s ? "  (anchor)" : "");
            continue;
        }
        std::vector<double> anchor_got, per_round;
        // Pairs values by round index, and a round counts only when both sides have a value: a
        // subject at 2 and 4 over an anchor at 1 and 2 gives per-round ratios 2 and 2.
        for (size_t i = 0; i < a->values.size(); ++i) {
            if (a->values[i]) anchor_got.push_back(*a->values[i]);
            if (const auto q = ratio(i < s.values.size() ? s.values[i] : std::nullopt, a->values[i]))
                per_round.push_back(*q);
        }
        // The headline ratio is the ratio of the two medians, not the median of the per-round
        // ratios.
        const auto q = anchor_got.empty() ? std::nullopt : ratio(median(got), median(anchor_got));
        if (q)
            std::printf(" %8.3fx", *q);
        else
            std::printf(" %9s", "-");
        if (!per_round.empty()) {
            const auto [qlo, qhi] = std::minmax_element(per_round.begin(), per_round.end());
            std::printf(" %8.3fx..%.3fx", *qlo, *qhi);
        }
        std::printf("\n");
    }
    std::printf("load average now: %s\n", load_average().c_str());
    std::fflush(stdout);
}

// The processes whose parent is this one; those that have ended already
// are reaped and not named.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    const pid_t self = ::getpid();
    // Only entries of /proc whose whole name is a positive number are processes.
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        // After the last ')' come the state and then the parent pid; only direct children of this
        // process pass.
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
        // Zombies are reaped without blocking, so they are not signalled or counted as still
        // running.
        if (state == 'Z')
            ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        else
            out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

// Makes this program a subreaper at its start and ends what is left below
// it at its end.
struct descendant_keeper {
    // As a subreaper, this process receives the orphans of its children, so children() also sees
    // grandchildren left behind.
    descendant_keeper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~descendant_keeper() {
        if (const int left = end_descendants(); left > 0)
            std::fprintf(stderr, "ended %d process%s the bench had left running\n", left, left == 1 ? "" : "es");
    }
    descendant_keeper(const descendant_keeper&) = delete;
    descendant_keeper& operator=(const descendant_keeper&) = delete;
};
// Constructed before main and destroyed after main returns or exit is called, so it brackets the
// whole run.
const descendant_keeper keeper;

}  // namespace

bool smoke() {
    const char* v = std::getenv("KAVO_BENCH_SMOKE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Each pid gets SIGTERM once, when it is first seen, and is counted then. Later passes past the 3
// s grace send it SIGKILL. The loop ends when no child is left or after 8 s in all.
int end_descendants() {
    using clock = std::chrono::steady_clock;
    int ended = 0;
    // Bounded: a process that ends hands its own children to us, which the
    // next pass takes; SIGKILL after the grace cannot be refused.
    const auto grace = clock::now() + std::chrono::seconds(3);
    const auto limit = grace + std::chrono::seconds(5);
    std::vector<pid_t> signalled;
    while (clock::now() < limit) {
        const std::vector<pid_t> now = children();
        if (now.empty()) break;
        for (pid_t p : now) {
            if (std::find(signalled.begin(), signalled.end(), p) == signalled.end()) {
                signalled.push_back(p);
                ++ended;
                ::kill(p, SIGTERM);
            } else if (clock::now() >= grace) {
                ::kill(p, SIGKILL);
            }
            ::waitpid(p, nullptr, WNOHANG);
        }
        // A 10 ms pause between passes lets signalled processes end and be handed over.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Sorts its own copy of the values: {3,1,2} gives 2, and {4,1,3,2} gives (2+3)/2 = 2.5.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::optional<double> rounds_result::median(const std::string& name, const std::string& label) const {
    for (const auto& s : series) {
        // Takes the first series whose label equals `label` and whose name matches; if that series
        // has no values, it returns nullopt without looking further.
        if (s.label != label || !name_matches(s.name, name)) continue;
        std::vector<double> got;
        for (const auto& v : s.values)
            if (v) got.push_back(*v);
        if (got.empty()) return std::nullopt;
        return bench::median(got);
    }
    return std::nullopt;
}

void answer_help(int argc, char** argv, int fallback) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") != 0 && std::strcmp(argv[i], "--help") != 0) continue;
        // Uses the program's name without its directory in the usage line.
        const char* name = argc > 0 ? argv[0] : "bench";
        if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
        std::printf(
            "usage: %s [--rounds=N] [--benchmark_...]\n"
            "  --rounds=N   rounds (1 to %d; default %d, or KAVO_BENCH_ROUNDS)\n"
            "KAVO_BENCH_SMOKE=1: one round on small sizes. scripts/bench runs it (scripts/bench --help).\n",
            name, kMaxRounds, fallback);
        std::fflush(stdout);
        std::exit(0);
    }
}

int take_rounds(int* argc, char** argv, int fallback) {
    answer_help(*argc, argv, fallback);
    int rounds = fallback;
    if (smoke()) std::printf("smoke mode (KAVO_BENCH_SMOKE=1): one round, small sizes; the figures mean nothing\n");
    // atoi gives 0 for text that is not a number, which the clamp below turns into 1; a
    // "--rounds=" read later overrides this value.
    if (const char* env = std::getenv("KAVO_BENCH_ROUNDS"); env != nullptr && *env != '\0') rounds = std::atoi(env);
    int kept = 1;
    // Compacts argv in place: every argument except "--rounds=..." slides down, and argv[0] stays.
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::atoi(argv[i] + 9);
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    // Keeps argv[argc] null, as it is in main's own argv.
    argv[kept] = nullptr;
    // For example, --rounds=500 gives 100 and --rounds=0 gives 1.
    return smoke() ? 1 : std::clamp(rounds, 1, kMaxRounds);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    // Gives "unknown" when /proc/loadavg cannot be read.
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

rounds_result interleaved_rounds(int rounds, const std::vector<bench_case>& cases, bool higher_is_better) {
    rounds_result r;
    if (cases.empty()) return r;
    // The series of (case, label), made as figures first come.
    auto series_of = [&](const std::string& name, const std::string& label) -> round_series& {
        for (auto& s : r.series)
            if (s.name == name && s.label == label) return s;
        r.series.push_back({name, label, std::vector<std::optional<double>>(size_t(rounds))});
        return r.series.back();
    };
    for (int round = 0; round < rounds; ++round) {
        std::printf("\n-- round %d of %d (load %s)\n", round + 1, rounds, load_average().c_str());
        std::fflush(stdout);
        for (const auto& c : cases) {
            const figures got = c.measure();
            // A case that gives no figures prints a failure line, and its slots for this round
            // stay empty.
            if (got.empty()) std::printf("round %d: %s failed\n", round + 1, c.name.c_str());
            for (const auto& [label, value] : got) {
                // A label first seen in a later round gets a series whose earlier rounds stay
                // empty.
                series_of(c.name, label).values[size_t(round)] = value;
                std::printf("round %d: %s: %s %.4g\n", round + 1, c.name.c_str(), label.c_str(), value);
            }
            std::fflush(stdout);
        }
    }
    // A case that never gave a figure still has its line.
    for (const auto& c : cases) {
        bool seen = false;
        for (const auto& s : r.series) seen = seen || s.name == c.name;
        if (!seen) series_of(c.name, "");
    }
    // Every series in the cases' order, the anchor's first.
    std::stable_sort(r.series.begin(), r.series.end(), [&](const round_series& a, const round_series& b) {
        auto at = [&](const std::string& n) {
            for (size_t i = 0; i < cases.size(); ++i)
                if (cases[i].name == n) return i;
            return cases.size();
        };
        return at(a.name) < at(b.name);
    });
    // The anchor is always the first case.
    print_summary(r, cases.front().name, rounds, higher_is_better);
    return r;
}

}  // namespace kavo::bench
