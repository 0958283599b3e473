/*
 * Checks sound_ring_buffer as a growable byte queue. Its capacity doubles and always stays above
 * the stored size. Read and write are all or nothing, read_some takes what is there, and clear
 * keeps the storage. A seeded random run compares it with a std::deque.
 */
#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "output/sound_ring.h"

namespace {

// Bytes count up from first and wrap after 255, so any reordering shows up as a break in the
// count.
std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(SoundRing, GrowsByDoublingAndKeepsOneByteFree) {
    struct growth {
        std::vector<size_t> pushes;
        size_t capacity;
    };
    // One byte is always kept free: 511 bytes fit in 512, but 512 need 1024, and so do 300 + 212.
    // A single byte still gets 512, and 100000 lands on 131072, 2 to the 17th.
    const growth cases[] = {
        {{511}, 512},       {{512}, 1024},  {{600}, 1024},  {{1}, 512},         {{300, 211}, 512},
        {{300, 212}, 1024}, {{2047}, 2048}, {{2048}, 4096}, {{100000}, 131072},
    };
    for (const auto& c : cases) {
        sound_ring_buffer ring;
        size_t total = 0;
        for (size_t n : c.pushes) {
            ASSERT_EQ(ring.write(counting(n)), 0);
            total += n;
        }
        EXPECT_EQ(ring.capacity(), c.capacity) << "first push " << c.pushes.front();
        EXPECT_EQ(ring.size(), total);
        EXPECT_LT(ring.size(), ring.capacity());
    }
}

TEST(SoundRing, GrowingAWrappedRingKeepsTheOrder) {
    sound_ring_buffer ring;
    ASSERT_EQ(ring.write(counting(400)), 0);
    std::vector<uint8_t> sink(300);
    // Reading 300 leaves counts 300 to 399, stored as values 44 to 143, beginning past the middle
    // of the 512-byte ring.
    ASSERT_EQ(ring.read(sink), 300);
    // Wraps past the end of the 512 bytes, then forces a grow while wrapped.
    ASSERT_EQ(ring.write(counting(300, 144)), 0);
    ASSERT_EQ(ring.capacity(), 512u);
    // The 400 stored bytes already wrap; adding 500 makes 900, so the ring doubles to 1024 while
    // wrapped, and the read below must still see one unbroken count.
    ASSERT_EQ(ring.write(counting(500, 188)), 0);
    ASSERT_EQ(ring.capacity(), 1024u);

    std::vector<uint8_t> all(900);
    ASSERT_EQ(ring.read(all), 900);
    EXPECT_EQ(all, counting(900, 44));  // 100 left + 300 + 500, one running count
    EXPECT_EQ(ring.size(), 0u);
}

TEST(SoundRing, RefusedReadsAndWritesChangeNothing) {
    sound_ring_buffer ring;
    ASSERT_EQ(ring.write(counting(10)), 0);
    const uint64_t writes = ring.writes();

    // An empty write, a read of 11 with only 10 stored, and an empty read each return -1. Each
    // leaves the contents, the size and the write count as they were.
    EXPECT_EQ(ring.write({}), -1);
    std::vector<uint8_t> eleven(11, 0xEE);
    EXPECT_EQ(ring.read(eleven), -1);
    EXPECT_EQ(eleven, std::vector<uint8_t>(11, 0xEE));
    EXPECT_EQ(ring.read(std::span<uint8_t>()), -1);
    EXPECT_EQ(ring.size(), 10u);
    EXPECT_EQ(ring.writes(), writes);

    std::vector<uint8_t> ten(10);
    EXPECT_EQ(ring.read(ten), 10);
    EXPECT_EQ(ten, counting(10));
}

TEST(SoundRing, ReadSomeTakesWhatIsThere) {
    sound_ring_buffer ring;
    ASSERT_EQ(ring.write(counting(7)), 0);
    std::vector<uint8_t> target(20, 0xAA);
    EXPECT_EQ(ring.read_some(target), 7u);
    EXPECT_EQ(std::vector<uint8_t>(target.begin(), target.begin() + 7), counting(7));
    EXPECT_EQ(target[7], 0xAA);
    // Unlike read, read_some on an empty ring returns 0 rather than -1.
    EXPECT_EQ(ring.read_some(target), 0u);
}

TEST(SoundRing, ClearEmptiesButKeepsCapacity) {
    sound_ring_buffer ring;
    ASSERT_EQ(ring.write(counting(3000)), 0);
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    // 3000 bytes had grown the ring to 4096, and clear keeps that storage.
    EXPECT_EQ(ring.capacity(), 4096u);
    ASSERT_EQ(ring.write(counting(5, 9)), 0);
    std::vector<uint8_t> out(5);
    ASSERT_EQ(ring.read(out), 5);
    EXPECT_EQ(out, counting(5, 9));
}

// Random writes and reads against a plain queue: the ring must hand back
// every byte once, in order, whatever the wrapping and growing.
TEST(SoundRing, MatchesAQueueUnderRandomTraffic) {
    // A fixed seed makes every run replay the same traffic.
    std::mt19937 random(20240613);
    sound_ring_buffer ring;
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 4000; ++step) {
        if (random() % 2 == 0) {
            std::vector<uint8_t> piece(1 + random() % 700);
            for (auto& b : piece) b = next++;
            ASSERT_EQ(ring.write(piece), 0);
            model.insert(model.end(), piece.begin(), piece.end());
        } else {
            std::vector<uint8_t> out(1 + random() % 900);
            const auto got = ring.read(out);
            // A read larger than what is stored must be refused whole, so the model is left
            // untouched.
            if (out.size() > model.size()) {
                ASSERT_EQ(got, -1);
                continue;
            }
            ASSERT_EQ(got, std::ptrdiff_t(out.size()));
            ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin())) << "step " << step;
            model.erase(model.begin(), model.begin() + std::ptrdiff_t(out.size()));
        }
        ASSERT_EQ(ring.size(), model.size());
        ASSERT_LT(ring.size(), ring.capacity());
    }
}

}  // namespace
