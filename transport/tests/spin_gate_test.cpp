// When a waiting thread polls before it sleeps: only after a run of short
// waits, never on a trickle, and not again after a poll that found nothing.
#include "transport/spin_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using std::chrono::microseconds;

struct gate_case {
    const char* name;
    std::vector<int> waits_us;  // -1: a poll that finds nothing
    bool open;
};

TEST(SpinGate, OpensAfterARunOfShortWaitsOnly) {
    const int run = spin_gate::kRunToOpen;
    std::vector<int> dense(size_t(run), 40);
    std::vector<int> one_short(size_t(run - 1), 40);
    std::vector<int> broken = dense;
    broken.push_back(5000);  // a gap between blocks of a played stream
    std::vector<int> reopened = broken;
    reopened.insert(reopened.end(), size_t(run), 300);
    std::vector<int> trickle;
    for (int i = 0; i < 4 * run; ++i) trickle.push_back(i % 3 == 2 ? 16000 : 20);
    std::vector<int> failed = dense;
    failed.push_back(-1);
    const gate_case cases[] = {
        {"nothing waited yet", {}, false},
        {"a full run of short waits", dense, true},
        {"one short of a run", one_short, false},
        {"a long wait ends the run", broken, false},
        {"a new run opens it again", reopened, true},
        {"a trickle never opens it", trickle, false},
        {"a poll that finds nothing shuts it", failed, false},
    };
    for (const gate_case& c : cases) {
        spin_gate g(true);
        for (int w : c.waits_us) {
            if (w < 0)
                EXPECT_FALSE(g.Poll([] { return false; })) << c.name;
            else
                g.Waited(microseconds(w));
        }
        EXPECT_EQ(g.Open(), c.open) << c.name;
    }
}

TEST(SpinGate, PollsOnlyWhileOpenAndStopsAtTheDeadline) {
    spin_gate shut(true);
    int calls = 0;
    EXPECT_FALSE(shut.Poll([&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 0) << "a shut gate does not poll";

    spin_gate off(false);
    for (int i = 0; i < 2 * spin_gate::kRunToOpen; ++i) off.Waited(microseconds(1));
    EXPECT_FALSE(off.Open()) << "a machine with one processor never polls";

    spin_gate open(true);
    for (int i = 0; i < spin_gate::kRunToOpen; ++i) open.Waited(microseconds(1));
    calls = 0;
    EXPECT_TRUE(open.Poll([&] { return ++calls == 3; }));
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(open.Open()) << "a poll that found work keeps the run";

    // A deadline already past: one look, then the gate shuts.
    calls = 0;
    EXPECT_FALSE(open.Poll([&] { return ++calls < 0; }, spin_gate::clock::now() - microseconds(1)));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(open.Open());
}

TEST(SpinGate, PollsThatFindWorkLateOrNotAtAllCoolItDown) {
    const auto open_gate = [](spin_gate& g) {
        for (int i = 0; i < spin_gate::kRunToOpen; ++i) g.Waited(microseconds(1));
    };
    // Work that comes only well after the poll began, as on a link whose
    // packets come one by one: within a few polls the gate cools down, and
    // while it does a poll looks at nothing even after a new run of short
    // waits (the loop ends at such a poll).
    spin_gate late(true);
    int polls = 0;
    for (; polls < 20; ++polls) {
        open_gate(late);
        const auto start = spin_gate::clock::now();
        bool looked = false;
        late.Poll([&] {
            looked = true;
            return spin_gate::clock::now() - start > 3 * spin_gate::kQuick / 2;
        });
        if (!looked) break;
    }
    EXPECT_GT(polls, 0);
    EXPECT_LT(polls, 20) << "late polls never cooled the gate down";

    // Polls that find nothing count as taking the whole span.
    spin_gate idle(true);
    for (polls = 0; polls < 20; ++polls) {
        open_gate(idle);
        bool looked = false;
        idle.Poll([&] {
            looked = true;
            return false;
        });
        if (!looked) break;
    }
    EXPECT_LT(polls, 20) << "empty polls never cooled the gate down";
}

}  // namespace
