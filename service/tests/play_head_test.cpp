// The play head's wire layout, which the service and its clients must share
// byte for byte, and the bounded readers of its texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "service/play_head.h"

namespace {

// Returns the low n bytes of v, least significant first. For example, le(0x2004, 4) gives 04 20 00
// 00.
std::string le(uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

TEST(PlayHead, FieldsSitAtTheirOffsetsLittleEndian) {
    PLAY_HEAD h;
    h.fun = 0x2004;
    h.value = -2;
    h.pos = 0x0102030405060708;
    h.rate = 1.5;
    h.datalen = 955;
    h.SetId("0123456789abcdef0123456789abcdef01234567");

    // The double is copied bit for bit so that its eight bytes can be laid out like the integer
    // fields.
    uint64_t rate_bits;
    std::memcpy(&rate_bits, &h.rate, 8);
    // The sizes add up to 4+4+8+8+4+41 = 69: five numbers, then a 41-byte id whose last byte is 0.
    const std::string want = le(0x2004, 4) + le(static_cast<uint32_t>(-2), 4) + le(0x0102030405060708, 8) +
                             le(rate_bits, 8) + le(955, 4) + "0123456789abcdef0123456789abcdef01234567" +
                             std::string(1, '\0');
    ASSERT_EQ(want.size(), static_cast<size_t>(kPlayHeadSize));
    EXPECT_EQ(h.Bytes(), want);

    const PLAY_HEAD back = PLAY_HEAD::Parse(want.data());
    EXPECT_EQ(back.fun, h.fun);
    EXPECT_EQ(back.value, h.value);
    EXPECT_EQ(back.pos, h.pos);
    EXPECT_EQ(back.rate, h.rate);
    EXPECT_EQ(back.datalen, h.datalen);
    EXPECT_EQ(back.Id(), h.Id());
}

TEST(PlayHead, BufferInfoFieldsFollowTheHeadUncounted) {
    PLAY_BUFFER_INFO info;
    info.buffer_size = 0x11223344;
    info.buffered = 7;
    info.buffering = 1;
    const std::string bytes = info.Bytes();
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kPlayBufferInfoSize));
    // Buffer info starts with a default head whose datalen stays 0, so the 12 bytes that follow
    // are not counted in datalen.
    EXPECT_EQ(bytes.substr(0, kPlayHeadSize), PLAY_HEAD{}.Bytes());
    EXPECT_EQ(bytes.substr(kPlayHeadSize), le(0x11223344, 4) + le(7, 4) + le(1, 4));

    const PLAY_BUFFER_INFO back = PLAY_BUFFER_INFO::Parse(bytes.data());
    EXPECT_EQ(back.head.datalen, 0);
    EXPECT_EQ(back.buffer_size, info.buffer_size);
    EXPECT_EQ(back.buffered, info.buffered);
    EXPECT_EQ(back.buffering, info.buffering);
}

TEST(PlayHead, OnlyTheCodesOfTheTableAreKnown) {
    struct row {
        int32_t code;
        bool known;
    };
    // Codes on each side of every gap in the table are included, as well as zero, negative codes
    // and the largest int.
    const row rows[] = {
        {0x2000, false}, {0x2001, true}, {0x2009, true},   {0x200A, false},    {0x200F, false},
        {0x2010, true},  {0x2011, true}, {0x2012, false},  {0x2013, true},     {0x2017, true},
        {0x2018, false}, {0, false},     {-0x2001, false}, {INT32_MAX, false},
    };
    for (const auto& r : rows) EXPECT_EQ(is_known_play_cmd(r.code), r.known) << std::hex << r.code;
}

TEST(PlayHead, TextsNeverRunPastTheirBytes) {
    // An id field without a 0 byte ends at the field's end.
    PLAY_HEAD full;
    // With no 0 byte in the field, Id reads all kPlayHashSize bytes and stops at the field's end,
    // both before and after a round trip through Bytes.
    full.hash.fill('f');
    EXPECT_EQ(full.Id(), std::string(kPlayHashSize, 'f'));
    EXPECT_EQ(PLAY_HEAD::Parse(full.Bytes().data()).Id(), std::string(kPlayHashSize, 'f'));

    struct id_row {
        std::string in;
        std::string id;
    };
    const id_row ids[] = {
        {"", ""},
        {"abc", "abc"},
        {std::string(40, 'a'), std::string(40, 'a')},
        {std::string(50, 'b'), std::string(40, 'b')},  // cut so the field keeps its 0 byte
    };
    for (const auto& r : ids) {
        // Each row starts from the all-'f' field, so SetId must clear the bytes past the new id.
        // Otherwise Id would still read the old 'f's.
        PLAY_HEAD h = full;
        h.SetId(r.in);
        EXPECT_EQ(h.Id(), r.id) << r.in;
        EXPECT_EQ(h.hash.back(), '\0');
    }

    struct text_row {
        std::string payload;
        std::string text;
    };
    const text_row texts[] = {
        {"", ""},
        {std::string("abc\0def", 7), "abc"},
        {"no zero byte", "no zero byte"},
        {std::string(1, '\0'), ""},
    };
    // payload_text stops at the first 0 byte, or at the end of the payload if it has none.
    for (const auto& r : texts) EXPECT_EQ(payload_text(r.payload), r.text) << r.payload;
}

}  // namespace
