// The packet pool's limits, taken one record at a time or in batches.
#include "transport/packet_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A pool of 16: sends stop at 14 records out, holding received packets at
// 12, receiving at 16. Batches count exactly like single takes.
TEST(PacketPool, BatchesKeepTheLimitsOfSingleTakes) {
    struct row {
        const char* name;
        size_t taken_first;  // records out (by GetMany) before the checks
        size_t batch_gets;   // what a further GetMany of 8 gives
        bool send_gets;      // whether GetForSend gives one more
        size_t send_batch;   // what a GetManyForSend of 8 gives
        bool scarce;
    };
    const row rows[] = {
        {"empty", 0, 8, true, 8, false},
        {"below the hold reserve", 11, 5, true, 3, false},
        {"at the hold reserve", 12, 4, true, 2, true},
        {"at the send reserve", 14, 2, false, 0, true},
        {"exhausted", 16, 0, false, 0, true},
    };
    for (const row& r : rows) {
        packet_pool pool(16);
        std::vector<packet_record*> out(16, nullptr);
        ASSERT_EQ(pool.GetMany(out.data(), r.taken_first), r.taken_first) << r.name;
        EXPECT_EQ(pool.Scarce(), r.scarce) << r.name;
        packet_record* send = pool.GetForSend();
        EXPECT_EQ(send != nullptr, r.send_gets) << r.name;
        pool.Put(send);
        packet_record* sends[8] = {};
        EXPECT_EQ(pool.GetManyForSend(sends, 8), r.send_batch) << r.name;
        pool.PutMany(sends, 8);
        packet_record* more[8] = {};
        EXPECT_EQ(pool.GetMany(more, 8), r.batch_gets) << r.name;
        EXPECT_EQ(pool.InUse(), r.taken_first + r.batch_gets) << r.name;
        // A single take agrees with the batch: one more only below the limit.
        packet_record* one = pool.Get();
        EXPECT_EQ(one == nullptr, r.taken_first + r.batch_gets == 16) << r.name;
        pool.Put(one);
        // All back at once, with nulls among them: the pool is whole again and
        // reuses what it made.
        out.insert(out.end(), more, more + 8);
        out.push_back(nullptr);
        pool.PutMany(out.data(), out.size());
        EXPECT_EQ(pool.InUse(), 0u) << r.name;
        const size_t made = pool.Allocated();
        packet_record* again[16] = {};
        EXPECT_EQ(pool.GetMany(again, 16), 16u) << r.name;
        EXPECT_EQ(pool.Allocated(), 16u) << r.name;
        EXPECT_GE(made, r.taken_first + r.batch_gets) << r.name;
        pool.PutMany(again, 16);
    }
}

}  // namespace
