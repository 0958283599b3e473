#pragma once
// Clips made by ffmpeg for playback tests, and checks of what came out:
// each second of a clip has its own flat colour and the sound is one sine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace kavo::testclips {

constexpr int tone_hz = 1000;
constexpr int clip_seconds = 6;
constexpr int key_every_seconds = 2;

// Colour of second k: bit 0 red, bit 1 green, bit 2 blue.
struct rgb {
    int r, g, b;
};
inline rgb colour_of_second(int k) { return {(k & 1) ? 255 : 0, (k & 2) ? 255 : 0, (k & 4) ? 255 : 0}; }
inline bool near(const rgb& a, const rgb& b, int tolerance = 60) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

enum class container { mp4, mpegts };
inline const char* name_of(container c) { return c == container::mp4 ? "mp4" : "ts"; }

// One folder for the clips of the whole test program (made once, removed
// as the program ends).
inline std::filesystem::path clip_dir() {
    static const kavo_test::sandbox box("clips");
    return box.path();
}

// H.264 + AAC at 25 pictures a second, 160x120, a key frame every
// `key_seconds`; MP4 with its index first. `colour` is geq's expressions of
// the time T (or the picture number N), `sound` an ffmpeg sound source
// lasting `seconds`, `x264` the encoder's settings.
inline std::filesystem::path encode_clip(const std::string& name, container c, int seconds, int key_seconds,
                                         const std::string& colour, const std::string& sound,
                                         const std::string& x264 = "-preset ultrafast") {
    const auto path = clip_dir() / (name + "." + name_of(c));
    if (std::filesystem::exists(path)) return path;
    const std::string length = std::to_string(seconds);
    const std::string video = "nullsrc=s=160x120:r=25:d=" + length + ",format=gbrp,geq=" + colour;
    const int gop = 25 * key_seconds;
    std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"" + video + "\" -f lavfi -i \"" + sound +
                      "\" -c:v libx264 " + x264 + " -pix_fmt yuv420p -g " + std::to_string(gop) + " -keyint_min " +
                      std::to_string(gop) + " -sc_threshold 0 -c:a aac -b:a 96k ";
    cmd += c == container::mp4 ? "-movflags +faststart " : "-f mpegts ";
    cmd += "'" + path.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    return path;
}

// The short clip: colour_of_second, the tone, a key frame every two seconds.
inline std::filesystem::path make_clip(container c) {
    return encode_clip(
        "clip", c, clip_seconds, key_every_seconds,
        "r='255*mod(floor(T),2)':g='255*mod(floor(T/2),2)':b='255*mod(floor(T/4),2)'",
        "sine=frequency=" + std::to_string(tone_hz) + ":sample_rate=44100:duration=" + std::to_string(clip_seconds));
}

// A minute with a key frame every ten seconds, as films are often cut.
// Neighbouring seconds differ in colour, and so do the seconds the tests
// seek to (21, 26, 48) and the key frames before them; the tone is 1000 Hz but 500 Hz from 40 s to 48 s, so sound
// from the key frame at 40 s on is heard as such.
constexpr int long_clip_seconds = 60;
constexpr int long_key_every_seconds = 10;
inline rgb long_colour_of_second(int k) { return {(k % 2) ? 255 : 0, (k / 3 % 2) ? 255 : 0, (k / 5 % 2) ? 255 : 0}; }
inline std::filesystem::path make_long_gop_clip(container c) {
    return encode_clip(
        "long", c, long_clip_seconds, long_key_every_seconds,
        "r='255*mod(floor(T),2)':g='255*mod(floor(T/3),2)':b='255*mod(floor(T/5),2)'",
        "aevalsrc='0.5*sin(2*PI*t*(1000-500*between(t,40,47.999)))':s=44100:d=" + std::to_string(long_clip_seconds));
}

// Twenty seconds with a key frame every ten whose pictures refer to each
// other both ways, in a fixed pattern from each key frame on: of every
// four pictures the 1st and 3rd are referred to by none, the 2nd by its
// neighbours, the 4th (predicted) by those around it. Each picture has a
// colour of its own among eight in turn (frame_colour), so a picture one
// off shows another. The tone is 1000 Hz but 500 Hz from the key frame at
// 10 s to 13 s.
constexpr int frames_clip_seconds = 20;
constexpr int frames_per_second = 25;
inline rgb frame_colour(int frame) { return {(frame & 1) ? 255 : 0, (frame & 2) ? 255 : 0, (frame & 4) ? 255 : 0}; }
inline std::filesystem::path make_b_frames_clip(container c) {
    return encode_clip(
        "frames", c, frames_clip_seconds, long_key_every_seconds,
        "r='255*mod(N,2)':g='255*mod(floor(N/2),2)':b='255*mod(floor(N/4),2)'",
        "aevalsrc='0.5*sin(2*PI*t*(1000-500*between(t,10,12.999)))':s=44100:d=" + std::to_string(frames_clip_seconds),
        "-preset veryfast -x264-params bframes=3:b-adapt=0:b-pyramid=normal");
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 16-bit PCM of a WAV file: the first channel's samples and the rate.
struct pcm {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> first_channel;
};
inline std::optional<pcm> read_wav(const std::filesystem::path& p) {
    const auto bytes = read_file(p);
    if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF") return std::nullopt;
    auto u16 = [&](size_t at) { return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    pcm out;
    int bits = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(&bytes[at], &bytes[at] + 4);
        const size_t len = u32(at + 4);
        const size_t body = at + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            out.channels = static_cast<int>(u16(body + 2));
            out.rate = static_cast<int>(u32(body + 4));
            bits = static_cast<int>(u16(body + 14));
        } else if (id == "data" && bits == 16 && out.channels > 0) {
            const size_t end = std::min(bytes.size(), body + len);
            const size_t frame = 2 * static_cast<size_t>(out.channels);
            for (size_t i = body; i + frame <= end; i += frame)
                out.first_channel.push_back(static_cast<int16_t>(u16(i)));
        }
        at = body + len + (len & 1);
    }
    if (out.rate == 0) return std::nullopt;
    return out;
}

// Frequency of the tone, from the spans between upward zero crossings.
// When the decoder falls behind (a loaded machine), the sound device plays
// silence meanwhile and the recording holds gaps; a gap only makes a few
// spans long, which the median leaves out, while a wrong rate or pitch moves
// every span. 0 when no steady tone is there.
inline double dominant_frequency(const pcm& s) {
    std::vector<double> spans;
    size_t last_cross = 0;
    for (size_t i = 1; i < s.first_channel.size(); ++i) {
        if (s.first_channel[i - 1] >= 0 || s.first_channel[i] < 0) continue;
        if (last_cross != 0) spans.push_back(double(i - last_cross));
        last_cross = i;
    }
    if (spans.size() < 10) return 0;
    std::vector<double> sorted = spans;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0;
    size_t steady = 0;
    for (double d : spans)
        if (d > 0.75 * median && d < 1.25 * median) {
            sum += d;
            ++steady;
        }
    if (steady * 2 < spans.size()) return 0;
    return double(s.rate) * double(steady) / sum;
}

}  // namespace kavo::testclips
