// Two task threads exchange streams through the seeded lossy network in
// virtual time: whatever is lost, duplicated, reordered or delayed, every
// byte arrives once, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "transport/testing/vt_exchange.h"

namespace {

struct lossy_case {
    const char* name;
    impairment imp;
    uint64_t bytes;
    // Top the send buffers up from the sent callback in the middle of a
    // pass, as the engine does: the room acknowledgements free goes out at
    // once.
    bool feed_on_sent;
};

TEST(VtExchange, StreamsArriveByteExactThroughImpairments) {
    const lossy_case cases[] = {
        {"clean", {}, 8u << 20, false},
        {"loss 1%", {0.01, 0, 0, 2, 0, 5}, 1u << 20, false},
        {"loss 5% delay 20ms", {0.05, 0, 0, 20, 0, 5}, 256u << 10, false},
        {"duplicates 10%", {0, 0.10, 0, 1, 0, 5}, 4u << 20, false},
        {"reorder 20% jitter", {0, 0, 0.20, 1, 3, 7}, 4u << 20, false},
        {"everything", {0.02, 0.05, 0.10, 3, 4, 9}, 1u << 20, false},
        {"clean, fed on sent", {}, 4u << 20, true},
        {"everything, fed on sent", {0.02, 0.05, 0.10, 3, 4, 9}, 1u << 20, true},
        {"loss 10% delay 10ms, fed on sent", {0.10, 0.02, 0.05, 10, 5, 10}, 128u << 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt_exchange_options opt;
        opt.seed = 11;
        opt.imp = c.imp;
        opt.bytes_ab = c.bytes;
        opt.bytes_ba = c.bytes / 4;
        opt.feed_on_sent = c.feed_on_sent;
        const vt_exchange_result r = run_vt_exchange(opt);
        ASSERT_TRUE(r.connected) << r.failure;
        EXPECT_TRUE(r.complete) << r.failure << " A->B " << r.received_ab << " B->A " << r.received_ba;
        EXPECT_TRUE(r.intact);
        if (c.imp.loss > 0) {
            EXPECT_GT(r.net.lost, 0u);
            EXPECT_GT(r.resends, 0u);
        }
        if (c.imp.duplicate > 0) {
            EXPECT_GT(r.net.duplicated, 0u);
        }
        if (c.imp.reorder > 0) {
            EXPECT_GT(r.net.reordered, 0u);
        }
        std::printf("%-20s %8.1f virtual s, %llu packets, %llu resends\n", c.name, r.virtual_ms / 1000.0,
                    (unsigned long long)r.packets, (unsigned long long)r.resends);
    }
}

// The full 256 MiB: seconds of real time, since resend waits are virtual.
TEST(VtExchange, Whole256MiBThroughLossDuplicationReorderingAndDelay) {
    vt_exchange_options opt;
    opt.seed = 5;
    opt.imp = {0.003, 0.01, 0.02, 2, 2, 5};
    opt.bytes_ab = 256ull << 20;
    opt.virtual_limit_ms = 24ll * 3600 * 1000;
    const vt_exchange_result r = run_vt_exchange(opt);
    ASSERT_TRUE(r.connected) << r.failure;
    EXPECT_TRUE(r.complete) << r.failure << " got " << r.received_ab;
    EXPECT_TRUE(r.intact);
    EXPECT_GT(r.resends, 0u);
    std::printf("256 MiB: %.1f virtual s, %llu resends, %llu lost, %llu duplicated, %llu reordered\n",
                r.virtual_ms / 1000.0, (unsigned long long)r.resends, (unsigned long long)r.net.lost,
                (unsigned long long)r.net.duplicated, (unsigned long long)r.net.reordered);
}

}  // namespace
