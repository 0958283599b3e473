#pragma once
// PCM layout of the sound reader and the in-place sample work done on push
// (volume, stereo channel mode), by the real sample format of the stream.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kavo::sound {

// One device chunk lasts this long; the device buffer holds kDeviceChunks.
inline constexpr uint32_t kChunkMilliseconds = 40;
inline constexpr uint32_t kDeviceChunks = 4;

enum class channel_mode : uint32_t {
    off = 0,
    left_to_right = 1,  // copy the left sample of each frame over the right
    right_to_left = 2,  // copy the right sample over the left
};

// Any mode value the caller gives; unknown values mean off.
channel_mode channel_mode_from(int value);

struct pcm_format {
    uint32_t channels = 0;
    uint32_t bits = 0;
    uint32_t rate = 0;

    uint32_t bytes_per_sample() const { return bits / 8; }
    uint32_t block_align() const { return channels * (bits / 8); }
    uint64_t bytes_per_second() const { return uint64_t(rate) * block_align(); }
    // Whole frames in one chunk of kChunkMilliseconds.
    uint32_t chunk_frames() const { return uint32_t(uint64_t(rate) * kChunkMilliseconds / 1000); }
    uint32_t chunk_bytes() const { return chunk_frames() * block_align(); }

    // Integer PCM of 8 (unsigned), 16, 24 or 32 (signed, little-endian) bits,
    // a sane channel count and rate, and at least one frame per chunk.
    bool playable() const;
};

// The layout pushed bytes are read with: the started format when it is
// playable, otherwise 16-bit stereo (the only layout a caller could mean
// before it told the reader anything).
pcm_format processing_layout(const pcm_format& given);

// The byte value of silence: unsigned 8-bit PCM centres on 0x80.
uint8_t silence_byte(uint32_t bits);

// Scales every sample of whole frames by volume/100 (truncating toward
// zero); volume 100 leaves the data alone, 0 makes it silence.
void apply_volume(std::span<uint8_t> frames, const pcm_format& layout, uint32_t volume);

// Copies one of the first two channels over the other in every frame;
// streams with fewer than two channels are left alone.
void apply_channel_mode(std::span<uint8_t> frames, const pcm_format& layout, channel_mode mode);

// Little-endian signed sample access for 8 (offset binary), 16, 24 and 32 bits.
int32_t read_sample(const uint8_t* p, uint32_t bits);
void write_sample(uint8_t* p, uint32_t bits, int32_t value);

}  // namespace kavo::sound
