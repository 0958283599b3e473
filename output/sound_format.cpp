/*
 * Reads and writes little-endian integer PCM samples and edits pushed bytes in place for volume
 * and stereo channel copying. processing_layout picks the layout these edits use: the given format
 * when it is playable, or else 16-bit stereo at the given rate. apply_volume and
 * apply_channel_mode both step through whole frames only, so a trailing partial frame is never
 * touched. Volume decodes each sample to a signed 32-bit value, scales it in 64 bits, clamps it to
 * the range of the sample width and encodes it back.
 */
#include "output/sound_format.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kavo::sound {

channel_mode channel_mode_from(int value) {
    switch (value) {
        case 1:
            return channel_mode::left_to_right;
        case 2:
            return channel_mode::right_to_left;
        default:
            return channel_mode::off;
    }
}

bool pcm_format::playable() const {
    const bool known_bits = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    // chunk_frames() > 0 needs rate * 40 / 1000 to be at least 1; at the lowest accepted rate of
    // 1000 that is 40 frames.
    return known_bits && channels >= 1 && channels <= 32 && rate >= 1000 && rate <= 768000 && chunk_frames() > 0;
}

pcm_format processing_layout(const pcm_format& given) {
    if (given.playable()) return given;
    return pcm_format{2, 16, given.rate};
}

uint8_t silence_byte(uint32_t bits) { return bits == 8 ? 0x80 : 0x00; }

int32_t read_sample(const uint8_t* p, uint32_t bits) {
    switch (bits) {
        case 8:
            return int32_t(p[0]) - 128;
        case 16:
            return int16_t(uint16_t(p[0] | p[1] << 8));
        case 24: {
            const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            // For example 0x800000 becomes 0x80000000 and shifts back to -8388608.
            return int32_t(u << 8) >> 8;  // sign-extend the top byte
        }
        default: {
            const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            return int32_t(u);
        }
    }
}

void write_sample(uint8_t* p, uint32_t bits, int32_t value) {
    const uint32_t u = uint32_t(value);
    switch (bits) {
        case 8:
            // The sum is cut to 8 bits, so -128 writes 0x00 and 127 writes 0xFF.
            p[0] = uint8_t(value + 128);
            return;
        case 16:
            p[0] = uint8_t(u);
            p[1] = uint8_t(u >> 8);
            return;
        case 24:
            p[0] = uint8_t(u);
            p[1] = uint8_t(u >> 8);
            p[2] = uint8_t(u >> 16);
            return;
        default:
            p[0] = uint8_t(u);
            p[1] = uint8_t(u >> 8);
            p[2] = uint8_t(u >> 16);
            p[3] = uint8_t(u >> 24);
            return;
    }
}

namespace {

int64_t sample_min(uint32_t bits) { return -(int64_t(1) << (bits - 1)); }
int64_t sample_max(uint32_t bits) { return (int64_t(1) << (bits - 1)) - 1; }

size_t whole_frames_bytes(size_t size, const pcm_format& layout) {
    const uint32_t block = layout.block_align();
    // For 10 bytes of 16-bit stereo (block 4) this gives 8.
    return block == 0 ? 0 : size / block * block;
}

}  // namespace

void apply_volume(std::span<uint8_t> frames, const pcm_format& layout, uint32_t volume) {
    // Volumes above 100 also leave the data alone instead of amplifying it.
    if (volume >= 100) return;
    const size_t used = whole_frames_bytes(frames.size(), layout);
    if (volume == 0) {
        std::memset(frames.data(), silence_byte(layout.bits), used);
        return;
    }
    const uint32_t step = layout.bytes_per_sample();
    const int64_t lo = sample_min(layout.bits);
    const int64_t hi = sample_max(layout.bits);
    for (size_t at = 0; at < used; at += step) {
        // 64-bit product: a 32-bit sample times 99 does not fit in 32 bits.
        const int64_t scaled = int64_t(read_sample(&frames[at], layout.bits)) * volume / 100;
        write_sample(&frames[at], layout.bits, int32_t(std::clamp(scaled, lo, hi)));
    }
}

void apply_channel_mode(std::span<uint8_t> frames, const pcm_format& layout, channel_mode mode) {
    if (mode == channel_mode::off || layout.channels < 2) return;
    const uint32_t step = layout.bytes_per_sample();
    const uint32_t block = layout.block_align();
    const size_t used = whole_frames_bytes(frames.size(), layout);
    for (size_t at = 0; at < used; at += block) {
        uint8_t* left = &frames[at];
        uint8_t* right = left + step;
        if (mode == channel_mode::left_to_right)
            std::memcpy(right, left, step);
        else
            std::memcpy(left, right, step);
    }
}

}  // namespace kavo::sound
