// Linked into every benchmark: the machine's load average when it starts
// and when it ends, so a figure measured on a busy machine says so (the
// anchor runs in the same program and sees the same load).
#include <unistd.h>

#include <cstdio>

#include "bench/support/rounds.h"

namespace {

struct load_report {
    load_report() { Print("start"); }
    ~load_report() { Print("end"); }
    static void Print(const char* when) {
        std::printf("load average at %s: %s (1, 5, 15 min; %ld processors)\n", when,
                    kavo::bench::load_average().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
        std::fflush(stdout);
    }
};

const load_report report;

}  // namespace
