/*
 * Checks the PCM format helpers: the frame, per-second and 40 ms chunk sizes derived from
 * channels, bits and rate, and which formats count as playable. It also checks how samples of each
 * width are packed into bytes and back, and how volume and channel-mode processing rewrite a byte
 * buffer in place. The two helpers below turn value lists into packed sample bytes and back, so
 * each case can be written as plain numbers.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "output/sound_format.h"

using namespace kavo::sound;

namespace {

// Packs each value as one sample of bits/8 bytes, back to back with no frame grouping, so channel
// order is simply the order of the values.
std::vector<uint8_t> samples_of(uint32_t bits, std::initializer_list<int32_t> values) {
    std::vector<uint8_t> out(values.size() * (bits / 8));
    size_t at = 0;
    for (int32_t v : values) {
        write_sample(&out[at], bits, v);
        at += bits / 8;
    }
    return out;
}

// Unpacks whole samples only: the loop stops once fewer than bits/8 bytes remain, so a trailing
// partial sample is left out of the result.
std::vector<int32_t> values_of(uint32_t bits, const std::vector<uint8_t>& bytes) {
    std::vector<int32_t> out;
    for (size_t at = 0; at + bits / 8 <= bytes.size(); at += bits / 8) out.push_back(read_sample(&bytes[at], bits));
    return out;
}

TEST(SoundFormat, ChunkAndRateFigures) {
    struct figures {
        pcm_format f;
        uint32_t block;
        uint64_t per_second;
        uint32_t chunk;
    };
    // Block is channels times bits/8, per_second is block times rate, and chunk is the whole
    // frames in 40 ms. For 2 ch, 16 bit, 44100 Hz that is 4 bytes, 176400 bytes and 1764 frames of
    // 4 bytes, 7056.
    const figures cases[] = {
        {{2, 16, 44100}, 4, 176400, 7056},
        {{1, 8, 8000}, 1, 8000, 320},
        {{2, 24, 48000}, 6, 288000, 11520},
        {{6, 32, 96000}, 24, 2304000, 92160},
        // 40 ms of 44099 Hz is 1763.96 frames: the chunk holds whole frames.
        {{2, 16, 44099}, 4, 176396, 7052},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.f.block_align(), c.block);
        EXPECT_EQ(c.f.bytes_per_second(), c.per_second);
        EXPECT_EQ(c.f.chunk_bytes(), c.chunk) << c.f.rate;
        EXPECT_TRUE(c.f.playable());
    }
    // Refused in turn: a 12-bit width, zero channels, zero rate, zero bits, 33 channels and 64
    // bits.
    for (const pcm_format bad : {pcm_format{2, 12, 44100}, pcm_format{0, 16, 44100}, pcm_format{2, 16, 0},
                                 pcm_format{2, 0, 44100}, pcm_format{33, 16, 44100}, pcm_format{2, 64, 44100}})
        EXPECT_FALSE(bad.playable()) << bad.channels << "/" << bad.bits << "/" << bad.rate;
}

TEST(SoundFormat, SamplesRoundTripAtTheirLimits) {
    for (uint32_t bits : {8u, 16u, 24u, 32u}) {
        // Shifting 1 by 31 does not fit a positive int32_t, so the 32-bit limits come from
        // INT32_MIN and INT32_MAX instead.
        const int32_t lo = bits == 32 ? INT32_MIN : -(1 << (bits - 1));
        const int32_t hi = bits == 32 ? INT32_MAX : (1 << (bits - 1)) - 1;
        for (int32_t v : {lo, lo + 1, -1, 0, 1, hi - 1, hi})
            EXPECT_EQ(values_of(bits, samples_of(bits, {v})), std::vector<int32_t>{v}) << bits << " bits " << v;
    }
    // Unsigned 8-bit: 0x80 is the middle, 0x00 the bottom.
    EXPECT_EQ(samples_of(8, {0, -128, 127}), (std::vector<uint8_t>{0x80, 0x00, 0xFF}));
}

TEST(SoundFormat, VolumeScalesEachSampleOfItsRealFormat) {
    struct scaling {
        uint32_t bits;
        uint32_t volume;
        std::initializer_list<int32_t> in;
        std::initializer_list<int32_t> out;
    };
    // Scaling truncates toward zero: 1001 at 50 gives 500 and -1001 gives -500, while 32767 at 99
    // is 32439.33, cut to 32439. INT32_MAX at 99 expects exactly 2126008810, although its product
    // with 99 lies beyond the 32-bit range.
    const scaling cases[] = {
        {16, 50, {1001, -1001, 32767, -32768}, {500, -500, 16383, -16384}},
        {16, 99, {32767, -32768, 1, -1}, {32439, -32440, 0, 0}},
        {16, 100, {1001, -1001}, {1001, -1001}},
        {16, 0, {1001, -32768}, {0, 0}},
        {8, 50, {127, -128, 3, -3}, {63, -64, 1, -1}},
        {8, 0, {127, -128}, {0, 0}},
        {24, 50, {8388607, -8388608, 1001}, {4194303, -4194304, 500}},
        {32, 50, {INT32_MAX, INT32_MIN, 1001}, {1073741823, -1073741824, 500}},
        {32, 99, {INT32_MAX}, {2126008810}},
    };
    for (const auto& c : cases) {
        const pcm_format mono{1, c.bits, 8000};
        auto bytes = samples_of(c.bits, c.in);
        apply_volume(bytes, mono, c.volume);
        EXPECT_EQ(values_of(c.bits, bytes), std::vector<int32_t>(c.out)) << c.bits << " bits at " << c.volume;
    }
    // Silence of unsigned 8-bit sound is 0x80, not the bottom of the range.
    std::vector<uint8_t> eight{0x00, 0xFF, 0x10};
    apply_volume(eight, pcm_format{1, 8, 8000}, 0);
    EXPECT_EQ(eight, (std::vector<uint8_t>{0x80, 0x80, 0x80}));
}

TEST(SoundFormat, VolumeLeavesATrailingPartialFrameAlone) {
    auto bytes = samples_of(16, {1000, 1000, 1000});
    bytes.push_back(0x7F);
    apply_volume(bytes, pcm_format{2, 16, 8000}, 50);
    // Seven bytes in 4-byte stereo frames: the first frame's two samples are halved, but the third
    // sample and the stray byte make no whole frame and keep their values.
    EXPECT_EQ(values_of(16, bytes), (std::vector<int32_t>{500, 500, 1000}));
    EXPECT_EQ(bytes.back(), 0x7F);
}

TEST(SoundFormat, ChannelModesCopyOneSideOverTheOther) {
    struct copying {
        uint32_t channels;
        int mode;
        std::initializer_list<int32_t> in;
        std::initializer_list<int32_t> out;
    };
    // Mode 1 copies each frame's first channel over its second, and mode 2 the second over the
    // first. Any other value, and a single channel, leave the bytes as they are.
    const copying cases[] = {
        {2, 1, {100, -100, 7, 9}, {100, 100, 7, 7}},
        {2, 2, {100, -100, 7, 9}, {-100, -100, 9, 9}},
        {2, 0, {100, -100}, {100, -100}},
        {2, 3, {100, -100}, {100, -100}},  // unknown modes are off
        {2, -1, {100, -100}, {100, -100}},
        {1, 1, {100, -100, 5}, {100, -100, 5}},          // mono has nothing to copy
        {3, 1, {1, 2, 3, 4, 5, 6}, {1, 1, 3, 4, 4, 6}},  // only the front pair
        {3, 2, {1, 2, 3, 4, 5, 6}, {2, 2, 3, 5, 5, 6}},
    };
    for (uint32_t bits : {8u, 16u, 24u, 32u}) {
        for (const auto& c : cases) {
            const pcm_format f{c.channels, bits, 8000};
            auto bytes = samples_of(bits, c.in);
            apply_channel_mode(bytes, f, channel_mode_from(c.mode));
            EXPECT_EQ(values_of(bits, bytes), std::vector<int32_t>(c.out))
                << bits << " bits, " << c.channels << " channels, mode " << c.mode;
        }
    }
}

TEST(SoundFormat, UnknownLayoutsAreReadAsSixteenBitStereo) {
    // A default format falls back to 4-byte frames and a 12-bit one to 16 bits, while a valid
    // 8-bit mono layout keeps its 1-byte frame.
    EXPECT_EQ(processing_layout(pcm_format{}).block_align(), 4u);
    EXPECT_EQ(processing_layout(pcm_format{2, 12, 44100}).bits, 16u);
    const pcm_format eight{1, 8, 22050};
    EXPECT_EQ(processing_layout(eight).block_align(), 1u);
}

}  // namespace
