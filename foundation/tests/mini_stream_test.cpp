#include "foundation/mini_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The invariant every operation keeps.
void expect_sound(const mini_stream& s) {
    EXPECT_GT(s.capacity(), s.length());
    EXPECT_EQ(s.data()[s.length()], 0);
    EXPECT_GE(s.read_pos(), 0);
    EXPECT_LE(s.read_pos(), s.length());
}

std::string content(const mini_stream& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

TEST(MiniStream, ConstructorsLeaveATerminatedBuffer) {
    mini_stream empty;
    EXPECT_EQ(empty.capacity(), 1024);
    EXPECT_EQ(empty.length(), 0);
    expect_sound(empty);

    std::array<uint8_t, 20> hash{};
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
    mini_stream h(hash);
    EXPECT_EQ(h.length(), 20);
    EXPECT_EQ(h.capacity(), 1044);
    EXPECT_EQ(std::memcmp(h.data(), hash.data(), 20), 0);
    expect_sound(h);
}

// Writes grow by the write's size rounded up to the step, whenever the data
// and its terminator would not fit.
TEST(MiniStream, WriteGrowsInWholeSteps) {
    struct row {
        std::vector<int> writes;
        int capacity;
    };
    const row rows[] = {
        {{1022}, 1024},  // 1022 + 1 < 1024 free: fits with its terminator
        {{1023}, 2048},  // 1023 + 1 is not less than 1024 free
        {{1024}, 2048}, {{1025}, 3072}, {{500, 500, 23}, 2048}, {{0, 0}, 1024}, {{3000}, 4096},
    };
    for (const row& r : rows) {
        mini_stream s;
        std::string expected;
        for (int n : r.writes) {
            std::string chunk(static_cast<size_t>(n), static_cast<char>('a' + expected.size() % 26));
            ASSERT_EQ(s.Write(chunk.data(), n), n);
            expected += chunk;
            expect_sound(s);
        }
        EXPECT_EQ(s.capacity(), r.capacity) << ::testing::PrintToString(r.writes);
        EXPECT_EQ(content(s), expected);
        EXPECT_EQ(std::strlen(s.data()), expected.size());  // reads as text
    }
}

TEST(MiniStream, ReadTakesFromThePositionUntilEmpty) {
    mini_stream s;
    s.Write("hello world", 11);
    char buf[16] = {};
    EXPECT_EQ(s.Read(buf, 5), 5);
    EXPECT_EQ(std::string_view(buf, 5), "hello");
    EXPECT_EQ(s.Read(buf, 0), 0);
    EXPECT_EQ(s.Read(buf, 100), 6);  // only what is left
    EXPECT_EQ(std::string_view(buf, 6), " world");
    EXPECT_EQ(s.Read(buf, 4), 0);
    EXPECT_EQ(s.read_pos(), 11);
    expect_sound(s);
}

TEST(MiniStream, ConsumeKeepsTheInvariant) {
    struct row {
        int read;  // bytes taken with Read before the consume
        int consume;
        std::string_view rest;
        int read_pos;
    };
    const row rows[] = {
        {0, 4, "456789", 0},      {2, 4, "456789", 2},
        {8, 4, "456789", 6},                       // the read position comes back with the length
        {10, 9, "9", 1},          {3, 10, "", 0},  // the whole length resets
        {3, 11, "", 0},                            // more than there is resets too
        {3, INT_MAX, "", 0},      {3, 0, "0123456789", 3},
        {3, -5, "0123456789", 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.consume);
        mini_stream s;
        s.Write("0123456789", 10);
        char buf[16];
        s.Read(buf, r.read);
        s.Consume(r.consume);
        EXPECT_EQ(content(s), r.rest);
        EXPECT_EQ(s.read_pos(), r.read_pos);
        expect_sound(s);
        // Appending after a consume continues right behind the rest.
        s.Write("xy", 2);
        EXPECT_EQ(std::string(s.data()), std::string(r.rest) + "xy");
    }
}

TEST(MiniStream, BadCountsChangeNothing) {
    mini_stream s;
    s.Write("abc", 3);
    char buf[4];
    EXPECT_EQ(s.Write("zz", -1), -1);
    EXPECT_EQ(s.Write(nullptr, 2), -1);
    EXPECT_EQ(s.Read(buf, -1), -1);
    EXPECT_EQ(s.Read(nullptr, 2), -1);
    EXPECT_FALSE(s.Grow(-1));
    // A size past the 32-bit range is refused before anything is allocated.
    EXPECT_EQ(s.Write("zz", INT_MAX), -1);
    EXPECT_EQ(s.Write("zz", INT_MAX - 3), -1);
    EXPECT_FALSE(s.Grow(INT_MAX));
    EXPECT_EQ(content(s), "abc");
    EXPECT_EQ(s.capacity(), 1024);
    EXPECT_EQ(s.read_pos(), 0);
    expect_sound(s);
}

TEST(MiniStream, ResetAndCopyAreIndependent) {
    mini_stream a;
    a.Write("payload", 7);
    char c;
    a.Read(&c, 1);
    mini_stream b(a);
    a.Reset();
    EXPECT_EQ(a.length(), 0);
    EXPECT_EQ(a.read_pos(), 0);
    expect_sound(a);
    EXPECT_EQ(content(b), "payload");
    EXPECT_EQ(b.read_pos(), 1);
    mini_stream d;
    d = b;
    b.Consume(3);
    EXPECT_EQ(content(d), "payload");
    expect_sound(d);
}

}  // namespace
