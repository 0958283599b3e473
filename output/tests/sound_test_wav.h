/*
 * Parses a recorded file as a fixed 44-byte WAV header followed by sample data, and provides
 * helpers to synthesise a sine in a given PCM layout and to measure a signal by its zero crossings
 * or by its Goertzel power at one frequency. read_wav fills a recorded_wav whose block size and
 * bit depth then drive frames() and sample(). The header fields are kept as read, so they can be
 * checked against what the sink wrote.
 */
#pragma once
// Reads back the WAV files the sound sink records, and measures sine waves.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "output/sound_format.h"

struct recorded_wav {
    bool ok = false;
    uint32_t channels = 0, rate = 0, bits = 0, block = 0, byte_rate = 0;
    uint32_t riff_size = 0, data_size = 0;
    std::vector<uint8_t> data;

    // Only whole blocks count as frames, and a zero block from a failed parse gives 0 instead of
    // dividing by zero.
    size_t frames() const { return block ? data.size() / block : 0; }
    int32_t sample(size_t frame, uint32_t channel) const {
        // Samples are interleaved: with 16-bit stereo (block 4), frame 10, channel 1 starts at
        // byte 10*4 + 1*2 = 42.
        return kavo::sound::read_sample(&data[frame * block + channel * (bits / 8)], bits);
    }
};

inline uint32_t wav_u32(const std::vector<uint8_t>& b, size_t at) {
    // Little-endian, as WAV stores every field.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

inline recorded_wav read_wav(const std::string& path) {
    recorded_wav w;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the fixed layout is accepted, with the fmt chunk right after WAVE and the data chunk at
    // byte 36; a shorter or different file returns with ok false and every field zero.
    if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
        std::string(b.begin() + 8, b.begin() + 16) != "WAVEfmt " ||
        std::string(b.begin() + 36, b.begin() + 40) != "data")
        return w;
    w.riff_size = wav_u32(b, 4);
    w.channels = b[22] | b[23] << 8;
    w.rate = wav_u32(b, 24);
    w.byte_rate = wav_u32(b, 28);
    w.block = b[32] | b[33] << 8;
    w.bits = b[34] | b[35] << 8;
    w.data_size = wav_u32(b, 40);
    // The payload is the whole rest of the file, taken independently of data_size.
    w.data.assign(b.begin() + 44, b.end());
    // ok requires format tag 1 (integer PCM), but the other fields are filled in either way.
    w.ok = (b[20] | b[21] << 8) == 1;
    return w;
}

// PCM of a sine in the given layout, the same wave on every channel.
inline std::vector<uint8_t> make_sine(const kavo::sound::pcm_format& f, double hz, size_t frames,
                                      double amplitude = 0.5) {
    std::vector<uint8_t> out(frames * f.block_align());
    // The largest positive sample, e.g. 32767 for 16 bits.
    const double full = double((int64_t(1) << (f.bits - 1)) - 1);
    for (size_t i = 0; i < frames; ++i) {
        // For 1000 Hz at rate 48000, frame 12 is a quarter period, so v = amplitude * full.
        const double v = amplitude * full * std::sin(2 * std::numbers::pi * hz * double(i) / f.rate);
        for (uint32_t c = 0; c < f.channels; ++c)
            kavo::sound::write_sample(&out[(i * f.channels + c) * f.bytes_per_sample()], f.bits,
                                      int32_t(std::lround(v)));
    }
    return out;
}

// Frequency from the rising zero crossings between the first and the last.
inline double zero_crossing_hz(const std::vector<double>& x, uint32_t rate) {
    std::vector<double> rises;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) rises.push_back(double(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]));
    if (rises.size() < 2) return 0;
    // The number of whole periods divided by the time between the first and last crossings: 11
    // crossings spanning 480 samples at 48000 give 10 * 48000 / 480 = 1000 Hz.
    return double(rises.size() - 1) * rate / (rises.back() - rises.front());
}

// Power of one frequency (Goertzel), normalised by the length.
inline double goertzel_power(const std::vector<double>& x, uint32_t rate, double hz) {
    // The Goertzel coefficient 2cos(ω) for the target frequency.
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double p = s1 * s1 + s2 * s2 - k * s1 * s2;
    // Dividing by N² makes the result independent of length: a sine of amplitude A exactly at hz
    // gives about A²/4.
    return p / (double(x.size()) * double(x.size()));
}
