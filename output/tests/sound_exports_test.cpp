/*
 * Tests the C sound-reader exports: null handles, a reader before its start, the choice of sink
 * through KAVO_SOUND_SINK, and a tone recorded through the WAV sink and compared with what was
 * pushed. sink_choice sets the variable for one scope, and each case creates and starts its reader
 * inside that scope. reader_handle calls DeleteSoundReader when it goes out of scope, so a failed
 * assertion still frees the reader. StartSoundReader answers 0 when it starts, -1 when no device
 * opens, -3 when the recording cannot be created, and -100 on a second start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "output/sound_api.h"
#include "sound_test_wav.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;

namespace {

// Sets KAVO_SOUND_SINK for one test and puts the old value back.
class sink_choice {
public:
    // The old value is kept only if the variable was set, so that the destructor can tell "unset"
    // from "set".
    explicit sink_choice(const std::string& value) {
        if (const char* old = std::getenv("KAVO_SOUND_SINK")) old_ = old;
        setenv("KAVO_SOUND_SINK", value.c_str(), 1);
    }
    ~sink_choice() {
        if (old_)
            setenv("KAVO_SOUND_SINK", old_->c_str(), 1);
        else
            unsetenv("KAVO_SOUND_SINK");
    }

private:
    // Empty when the variable was unset before the test.
    std::optional<std::string> old_;
};

struct handle_deleter {
    void operator()(void* h) const { DeleteSoundReader(h); }
};
using reader_handle = std::unique_ptr<void, handle_deleter>;

// EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that returns
// a value.
reader_handle create() {
    reader_handle h(CreateSoundReader());
    EXPECT_NE(h, nullptr);
    return h;
}

// Every call except delete refuses a null handle with -1; deleting null returns 0.
TEST(SoundExports, NullHandles) {
    EXPECT_EQ(DeleteSoundReader(nullptr), 0);
    EXPECT_EQ(StartSoundReader(nullptr, 2, 16, 44100), -1);
    EXPECT_EQ(SetChannels(nullptr, 1), -1);
    EXPECT_EQ(ClearSoundReader(nullptr), -1);
    EXPECT_EQ(GetSoundReaderTime(nullptr), -1);
    const uint8_t bytes[4] = {};
    EXPECT_EQ(PushSoundReaderData(nullptr, bytes, 4), -1);
    EXPECT_EQ(SetSoundReaderVolume(nullptr, 50), -1);
}

TEST(SoundExports, ANewReaderBeforeItsStart) {
    auto h = create();
    EXPECT_EQ(GetSoundReaderTime(h.get()), 0);
    // The return is the volume after the call: 150 gives 100, but UINT_MAX leaves the earlier 50
    // unchanged.
    EXPECT_EQ(SetSoundReaderVolume(h.get(), 150), 100);
    EXPECT_EQ(SetSoundReaderVolume(h.get(), 50), 50);
    EXPECT_EQ(SetSoundReaderVolume(h.get(), UINT_MAX), 50);
    EXPECT_EQ(SetChannels(h.get(), 1), 0);
    EXPECT_EQ(SetChannels(h.get(), 99), 0);
    EXPECT_EQ(ClearSoundReader(h.get()), 0);

    std::vector<uint8_t> bytes(1764, 0x11);
    // Before a start, data is accepted with 0 and never counted; zero or negative lengths do
    // nothing, and only a null pointer with a positive length is refused with -1.
    EXPECT_EQ(PushSoundReaderData(h.get(), bytes.data(), int(bytes.size())), 0);
    EXPECT_EQ(PushSoundReaderData(h.get(), bytes.data(), 0), 0);
    EXPECT_EQ(PushSoundReaderData(h.get(), bytes.data(), -5), 0);
    EXPECT_EQ(PushSoundReaderData(h.get(), nullptr, 0), 0);
    EXPECT_EQ(PushSoundReaderData(h.get(), nullptr, 16), -1);
    EXPECT_EQ(bytes, std::vector<uint8_t>(1764, 0x11)) << "volume 50 must work on a copy";
    EXPECT_EQ(GetSoundReaderTime(h.get()), 0) << "no start asked for";
}

TEST(SoundExports, SinkChoiceByEnvironment) {
    struct choice {
        const char* value;
        int first_start;
    };
    const choice cases[] = {
        {"null", 0},     {"alsa:kavo-no-such-device", -1},          {"wav:", -1},
        {"speaker", -1}, {"wav:/nonexistent-kavo-dir/out.wav", -3},  // the recording cannot be created
    };
    for (const auto& c : cases) {
        sink_choice env(c.value);
        auto h = create();
        EXPECT_EQ(StartSoundReader(h.get(), 2, 16, 44100), c.first_start) << c.value;
        // 17640 bytes at 2 channels, 16 bits and 44100 Hz are 4410 frames of 4 bytes, which is 100
        // ms; hence the bound on the reported time.
        std::vector<uint8_t> bytes(17640);
        ASSERT_EQ(PushSoundReaderData(h.get(), bytes.data(), int(bytes.size())), 0);
        const int ms = GetSoundReaderTime(h.get());
        // After -1 the reader has no format, so the push adds no time and a new start fails again;
        // the -3 case takes the else branch, because its format stands although the file could not
        // be made.
        if (c.first_start == -1) {
            EXPECT_EQ(ms, 0) << c.value << ": no device, no format";
            EXPECT_EQ(StartSoundReader(h.get(), 2, 16, 44100), -1) << c.value;
        } else {
            EXPECT_GT(ms, 0) << c.value;
            EXPECT_LE(ms, 100) << c.value;
            EXPECT_EQ(StartSoundReader(h.get(), 2, 16, 44100), -100) << c.value;
        }
    }
}

// ALSA's own "null" device swallows sound; where the library's configuration
// provides it, the ALSA path opens, plays and stops through it.
TEST(SoundExports, AlsaNullDevice) {
    sink_choice env("alsa:null");
    auto h = create();
    const int started = StartSoundReader(h.get(), 2, 16, 48000);
    if (started == -1) KAVO_SKIP_OR_FAIL("no ALSA null device here");
    ASSERT_EQ(started, 0);
    // 48000 frames of 4 bytes per second, divided by ten, gives 19200 bytes, which is 100 ms.
    std::vector<uint8_t> bytes(48000 * 4 / 10);
    ASSERT_EQ(PushSoundReaderData(h.get(), bytes.data(), int(bytes.size())), 0);
    EXPECT_EQ(StartSoundReader(h.get(), 2, 16, 48000), -100);
    // release hands the pointer over so that the delete's result can be checked and the deleter
    // does not delete it a second time.
    EXPECT_EQ(DeleteSoundReader(h.release()), 0);
}

// A sine pushed through the real-time WAV sink comes out whole: the same
// samples, the same frequency, the same length, after a silent start.
TEST(SoundExports, SineThroughTheWavSink) {
    struct tone {
        uint32_t channels, bits, rate;
        double hz;
        uint32_t volume;
    };
    const tone cases[] = {
        {2, 16, 44100, 1000, 100},
        {1, 16, 48000, 440, 100},
        {2, 8, 22050, 300, 100},
        {2, 24, 48000, 2500, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << "ch " << c.bits << "bit " << c.rate << "Hz tone " << c.hz);
        kavo_test::sandbox box("sound");
        const std::string path = box.str() + "/sine.wav";
        sink_choice env("wav:" + path);
        const kavo::sound::pcm_format f{c.channels, c.bits, c.rate};
        // At 44100 Hz this is 13230 + 17 = 13247 frames.
        const size_t frames = c.rate * 3 / 10 + 17;  // 0.3 s and a short last chunk
        const auto sine = make_sine(f, c.hz, frames, 0.8);

        auto h = create();
        ASSERT_EQ(StartSoundReader(h.get(), int(c.channels), int(c.bits), int(c.rate)), 0);
        ASSERT_EQ(SetSoundReaderVolume(h.get(), c.volume), int(c.volume));
        // Pieces that split frames, as a decoder's output might.
        for (size_t at = 0; at < sine.size(); at += 1001) {
            const int n = int(std::min<size_t>(1001, sine.size() - at));
            ASSERT_EQ(PushSoundReaderData(h.get(), sine.data() + at, n), 0);
        }
        // The padded last chunk has left the ring, and a stop lets the
        // feeder hand it to the device first.
        ASSERT_TRUE(kavo_test::wait_until("the sound ring to drain", [&] { return GetSoundReaderTime(h.get()) <= 0; }));
        ASSERT_EQ(GetSoundReaderTime(h.get()), 0);
        // Deleting the reader ends the recording before read_wav opens it.
        h.reset();

        const recorded_wav out = read_wav(path);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.channels, c.channels);
        EXPECT_EQ(out.rate, c.rate);
        EXPECT_EQ(out.bits, c.bits);
        EXPECT_EQ(out.block, f.block_align());
        EXPECT_EQ(out.byte_rate, f.bytes_per_second());
        EXPECT_EQ(out.data_size, out.data.size());
        // 36 is the 44-byte canonical header less the 8 bytes of the RIFF id and size.
        EXPECT_EQ(out.riff_size, out.data.size() + 36);
        ASSERT_EQ(out.data.size() % f.chunk_bytes(), 0u);

        const uint8_t quiet = kavo::sound::silence_byte(c.bits);
        // Four chunks of silence come before the first pushed sample.
        const size_t lead = 4 * f.chunk_bytes();
        ASSERT_GE(out.data.size(), lead + sine.size());
        EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.begin() + lead), std::vector<uint8_t>(lead, quiet));

        // The sound starts on a chunk boundary after the lead-in; find it.
        size_t first = out.frames(), last = 0;
        for (size_t i = 0; i < out.frames(); ++i)
            if (out.sample(i, 0) != 0) {
                first = std::min(first, i);
                last = i;
            }
        ASSERT_LT(first, out.frames());
        const size_t start_frame = first - 1;  // a sine's first sample is 0
        EXPECT_EQ(start_frame % f.chunk_frames(), 0u);
        // Two frames of slack, for samples at the ends that round to zero.
        EXPECT_NEAR(double(last - start_frame + 1), double(frames), 2.0) << "length in frames";

        std::vector<double> left;
        for (size_t i = start_frame; i < start_frame + frames; ++i) {
            left.push_back(out.sample(i, 0));
            if (c.channels == 2) {
                ASSERT_EQ(out.sample(i, 1), out.sample(i, 0)) << "frame " << i;
            }
        }
        EXPECT_NEAR(zero_crossing_hz(left, c.rate), c.hz, c.hz * 0.005);
        const double at_tone = goertzel_power(left, c.rate, c.hz);
        // The power at the tone must exceed the power 25% above and below it by a factor of 1000.
        EXPECT_GT(at_tone, 1000 * goertzel_power(left, c.rate, c.hz * 1.25));
        EXPECT_GT(at_tone, 1000 * goertzel_power(left, c.rate, c.hz * 0.75));

        // Peak level follows the volume.
        double peak = 0;
        for (double v : left) peak = std::max(peak, std::abs(v));
        // This is the largest positive sample, for example 32767 at 16 bits; at volume 50 the
        // expected peak ratio is 0.8 × 50 / 100 = 0.4.
        const double full = double((int64_t(1) << (c.bits - 1)) - 1);
        EXPECT_NEAR(peak / full, 0.8 * c.volume / 100, 0.02);

        // Only at full volume must the bytes match exactly, since volume 50 scales every sample.
        if (c.volume == 100) {
            const std::vector<uint8_t> played(
                out.data.begin() + std::ptrdiff_t(start_frame * f.block_align()),
                out.data.begin() + std::ptrdiff_t(start_frame * f.block_align() + sine.size()));
            EXPECT_EQ(played, sine) << "bit-exact at full volume";
        }
    }
}

}  // namespace
