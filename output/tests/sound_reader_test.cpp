/*
 * Drives ds_sounder through a hand-advanced clock and a sink that records what it plays into a WAV
 * file, then checks that recording byte by byte. The fixture starts a reader and waits for its
 * feeder to sleep. It then lets 40 ms chunk periods pass one at a time and destroys the reader
 * before reading the file. The expected recordings show four chunks of silence before any pushed
 * sound and one chunk taken per period. A partial chunk is held for one period and then played
 * padded with silence.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <numeric>
#include <vector>

#include "output/sound_reader.h"
#include "sound_test_wav.h"
#include "tests/support/sandbox.h"

using namespace kavo::sound;
using namespace std::chrono_literals;

namespace {

constexpr size_t kChunk = 7056;  // 40 ms of 44.1 kHz 16-bit stereo

// A device that opens but refuses to be set up, to see its code returned.
class refusing_sink final : public sink {
public:
    explicit refusing_sink(int code) : code_(code) {}
    // Hands its fixed code back from open, which Start is expected to pass through unchanged.
    int open(const pcm_format&, uint32_t) override { return code_; }
    room wait_room() override { return room::stopped; }
    bool write(std::span<const uint8_t>) override { return true; }
    void interrupt() override {}
    void close() override {}

private:
    int code_;
};

// 16-bit stereo frames whose samples count up from `first`, so every byte's
// place in the stream can be checked on the way out.
std::vector<uint8_t> counting_frames(size_t frames, int first = 1) {
    std::vector<uint8_t> out(frames * 4);
    for (size_t i = 0; i < frames * 2; ++i) write_sample(&out[i * 2], 16, int16_t(first + int(i)));
    return out;
}

class SoundReader : public ::testing::Test {
protected:
    // Every test writes its recording into the sandbox directory under one fixed name.
    void SetUp() override { wav_path_ = box_.str() + "/reader.wav"; }

    // A reader whose device is the recording sink on the test clock.
    std::unique_ptr<ds_sounder> make_reader() {
        return std::make_unique<ds_sounder>([this] { return make_timed_sink(clock_, wav_path_); });
    }

    // Defaults are 16-bit stereo at 44.1 kHz, whose chunk is kChunk. Waiting until the feeder
    // sleeps makes sure its start-up work is done before the test moves time.
    std::unique_ptr<ds_sounder> start(int channels = 2, int bits = 16, int rate = 44100) {
        auto reader = make_reader();
        EXPECT_EQ(reader->Start(channels, bits, rate), 0);
        EXPECT_TRUE(clock_.WaitUntilAsleep());
        return reader;
    }

    // Lets n chunk durations pass, one at a time, each fully handled.
    void play_chunks(int n, std::chrono::nanoseconds chunk = 40ms) {
        for (int i = 0; i < n; ++i) {
            // Waiting after every step, rather than advancing n periods at once, lets the feeder
            // handle each deadline separately.
            clock_.Advance(chunk);
            ASSERT_TRUE(clock_.WaitUntilAsleep());
        }
    }

    // What the device played, once the reader is gone.
    recorded_wav finish(std::unique_ptr<ds_sounder> reader) {
        // The reader is destroyed before the file is read, so the device is finished with it.
        reader.reset();
        return read_wav(wav_path_);
    }

    static std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
        // A start past the end gives an empty slice and the length is clamped to the end, so a
        // short recording shows up as a mismatch instead of an out-of-range access.
        if (from >= v.size()) return {};
        return std::vector<uint8_t>(v.begin() + std::ptrdiff_t(from),
                                    v.begin() + std::ptrdiff_t(std::min(v.size(), from + n)));
    }

    // The test clock starts at 1000 s, not at zero.
    kavo::manual_clock clock_{std::chrono::seconds(1000)};
    kavo_test::sandbox box_{"sound"};
    std::string wav_path_;
};

TEST_F(SoundReader, StartResults) {
    {
        // A factory that returns no device makes Start fail with -1. A push is still accepted but
        // counts for no time, since no format was taken.
        ds_sounder no_device([] { return std::unique_ptr<sink>(); });
        EXPECT_EQ(no_device.Start(2, 16, 44100), -1);
        ASSERT_EQ(no_device.Push(counting_frames(4410)), 0);
        EXPECT_EQ(no_device.QueuedMilliseconds(), 0) << "no device got the format";
        EXPECT_EQ(no_device.Start(2, 16, 44100), -1) << "nothing was kept";
    }
    // A code from the device's open comes back from Start as is. Afterwards Start answers -100,
    // because the handle keeps that device.
    for (int code : {-3, -6}) {
        ds_sounder refused([code] { return std::make_unique<refusing_sink>(code); });
        EXPECT_EQ(refused.Start(2, 16, 44100), code);
        EXPECT_EQ(refused.Start(2, 16, 44100), -100) << "the device stays with the handle";
    }
    struct bad_format {
        int channels, bits, rate;
    };
    // Each bad format is refused with -3 and still blocks a second Start. A rate of 10 Hz gives
    // 0.4 frames, not one whole frame, per 40 ms chunk.
    for (const auto& f : {bad_format{2, 12, 44100}, bad_format{0, 16, 44100}, bad_format{2, 16, 0},
                          bad_format{-2, 16, 44100}, bad_format{2, 16, 10}}) {
        auto reader = make_reader();
        EXPECT_EQ(reader->Start(f.channels, f.bits, f.rate), -3) << f.channels << "/" << f.bits << "/" << f.rate;
        EXPECT_EQ(reader->Start(2, 16, 44100), -100);
        EXPECT_FALSE(reader->started());
    }
    auto reader = start();
    EXPECT_TRUE(reader->started());
    EXPECT_EQ(reader->chunk_bytes(), kChunk);
    EXPECT_EQ(reader->Start(2, 16, 44100), -100);
    EXPECT_EQ(reader->Start(1, 8, 8000), -100);
    // The refused start changed nothing: the time still uses 176400 bytes/s.
    ASSERT_EQ(reader->Push(counting_frames(4410)), 0);
    // 4410 frames of 4 bytes is 17640 bytes, and 17640 at 176400 bytes per second is 100 ms.
    EXPECT_EQ(reader->QueuedMilliseconds(), 100);
}

TEST_F(SoundReader, QueuedTimeIsSixtyFourBit) {
    auto idle = make_reader();
    ASSERT_EQ(idle->Push(counting_frames(4410)), 0);
    EXPECT_EQ(idle->QueuedMilliseconds(), 0) << "no start asked for yet";

    auto reader = start();
    struct queued {
        size_t bytes;
        int ms;
    };
    // Past 4,294,967 queued bytes a 32-bit product wraps (about 24 s here).
    const queued cases[] = {
        {17640, 100}, {176, 0}, {176400, 1000}, {4294968, 24347}, {44100u * 4 * 30, 30000}, {44100u * 4 * 600, 600000}};
    // 176 bytes is about 0.998 ms and truncates to 0. 4294968 times 1000 passes 2^32, and 4294968
    // / 176.4 truncates to 24347.
    for (const auto& c : cases) {
        // Clearing first makes each case measure only its own push.
        reader->Clear();
        ASSERT_EQ(reader->Push(std::vector<uint8_t>(c.bytes)), 0);
        EXPECT_EQ(reader->QueuedMilliseconds(), c.ms) << c.bytes << " bytes";
    }
    reader->Clear();
    EXPECT_EQ(reader->QueuedMilliseconds(), 0);
}

TEST_F(SoundReader, PlaysSilenceFirstThenOneChunkPerChunkDuration) {
    auto reader = start();
    // Ten chunks, which is 400 ms at 176400 bytes per second.
    const auto sound = counting_frames(kChunk / 4 * 10);
    ASSERT_EQ(reader->Push(sound), 0);
    EXPECT_EQ(reader->QueuedMilliseconds(), 400);

    play_chunks(0);
    EXPECT_EQ(reader->QueuedMilliseconds(), 400) << "nothing is taken before a chunk has played";
    // One millisecond short of a period takes nothing; the 40th millisecond takes exactly one
    // chunk.
    clock_.Advance(39ms);
    ASSERT_TRUE(clock_.WaitUntilAsleep());
    EXPECT_EQ(reader->QueuedMilliseconds(), 400);
    clock_.Advance(1ms);
    ASSERT_TRUE(clock_.WaitUntilAsleep());
    EXPECT_EQ(reader->QueuedMilliseconds(), 360);
    for (int left = 320; left >= 0; left -= 40) {
        play_chunks(1);
        EXPECT_EQ(reader->QueuedMilliseconds(), left);
    }
    // An empty ring plays silence and keeps its place.
    play_chunks(2);
    // Sound pushed after the ring ran dry plays in the very next chunk, because a full chunk is
    // not held back.
    ASSERT_EQ(reader->Push(counting_frames(kChunk / 4, 5000)), 0);
    play_chunks(1);

    const recorded_wav out = finish(std::move(reader));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.channels, 2u);
    EXPECT_EQ(out.rate, 44100u);
    EXPECT_EQ(out.bits, 16u);
    EXPECT_EQ(out.data_size, out.data.size());
    ASSERT_EQ(out.data.size(), kChunk * 17);  // 4 prefilled + 13 played
    // Expected layout: 4 silent chunks, the 10 pushed chunks at indexes 4 to 13, 2 silent ones,
    // and the late chunk at index 16.
    EXPECT_EQ(slice(out.data, 0, 4 * kChunk), std::vector<uint8_t>(4 * kChunk, 0)) << "starts as silence";
    EXPECT_EQ(slice(out.data, 4 * kChunk, sound.size()), sound);
    EXPECT_EQ(slice(out.data, 14 * kChunk, 2 * kChunk), std::vector<uint8_t>(2 * kChunk, 0));
    EXPECT_EQ(slice(out.data, 16 * kChunk, kChunk), counting_frames(kChunk / 4, 5000));
}

TEST_F(SoundReader, TheShortEndOfAStreamPlaysPadded) {
    auto reader = start();
    const auto sound = counting_frames(kChunk / 4 * 5 / 2);  // two and a half chunks
    ASSERT_EQ(reader->Push(sound), 0);
    play_chunks(2);
    // Two played chunks leave half a chunk, 3528 bytes, which is 20 ms.
    EXPECT_EQ(reader->QueuedMilliseconds(), 20);
    // Nothing arrived while the last full chunk played: the half chunk is
    // the end of the stream and plays now.
    play_chunks(1);
    EXPECT_EQ(reader->QueuedMilliseconds(), 0);
    play_chunks(1);

    const recorded_wav out = finish(std::move(reader));
    // 4 silent, 2 full, the padded half chunk, and 1 more silent chunk make 8.
    ASSERT_EQ(out.data.size(), kChunk * 8);
    EXPECT_EQ(slice(out.data, 4 * kChunk, sound.size()), sound);
    // After the sound comes the half chunk of padding plus the wholly silent last chunk.
    EXPECT_EQ(slice(out.data, 4 * kChunk + sound.size(), kChunk + kChunk / 2),
              std::vector<uint8_t>(kChunk + kChunk / 2, 0));
}

TEST_F(SoundReader, AStreamStillArrivingIsNotBrokenByPadding) {
    auto reader = start();
    const auto sound = counting_frames(kChunk / 4 * 2);
    // Half-chunk pieces arrive one per period, so a chunk is complete only every second period.
    const size_t half = kChunk / 2;
    ASSERT_EQ(reader->Push(slice(sound, 0, half)), 0);
    play_chunks(1);
    ASSERT_EQ(reader->Push(slice(sound, half, half)), 0);
    play_chunks(1);
    ASSERT_EQ(reader->Push(slice(sound, kChunk, half)), 0);
    play_chunks(1);
    ASSERT_EQ(reader->Push(slice(sound, kChunk + half, half)), 0);
    play_chunks(1);
    EXPECT_EQ(reader->QueuedMilliseconds(), 0);

    const recorded_wav out = finish(std::move(reader));
    // Silence while the first chunk filled up, then the sound without gaps.
    EXPECT_EQ(slice(out.data, 4 * kChunk, kChunk), std::vector<uint8_t>(kChunk, 0));
    EXPECT_EQ(slice(out.data, 5 * kChunk, kChunk), slice(sound, 0, kChunk));
    // The third half waits one period alone, but the fourth joins it before it would play padded,
    // so no silence falls inside the chunk.
    EXPECT_EQ(slice(out.data, 6 * kChunk, kChunk), std::vector<uint8_t>(kChunk, 0));
    EXPECT_EQ(slice(out.data, 7 * kChunk, kChunk), slice(sound, kChunk, kChunk));
}

TEST_F(SoundReader, EightBitSilenceIsTheMiddleValue) {
    auto reader = start(1, 8, 8000);  // 320-byte chunks
    ASSERT_EQ(reader->chunk_bytes(), 320u);
    const std::vector<uint8_t> sound(100, 0xC0);
    ASSERT_EQ(reader->Push(sound), 0);
    play_chunks(3);

    const recorded_wav out = finish(std::move(reader));
    // 4 silent chunks, one period while the 100 bytes wait, the padded chunk and 1 more silent
    // chunk make 7 chunks of 320.
    ASSERT_EQ(out.data.size(), 320u * 7);
    EXPECT_EQ(slice(out.data, 0, 4 * 320), std::vector<uint8_t>(4 * 320, 0x80));
    EXPECT_EQ(slice(out.data, 4 * 320, 320), std::vector<uint8_t>(320, 0x80)) << "tail waits one chunk";
    EXPECT_EQ(slice(out.data, 5 * 320, 100), sound);
    // The 220 padding bytes and the final chunk are 0x80 as well, not zero.
    EXPECT_EQ(slice(out.data, 5 * 320 + 100, 220 + 320), std::vector<uint8_t>(540, 0x80));
}

// Volume and channel mode work on a copy, by the started format, and frames
// split across pushes come out as if pushed whole.
TEST_F(SoundReader, PushesAreProcessedByFrameWithoutTouchingTheCaller) {
    struct pushing {
        int channels, bits;
        uint32_t volume;
        int mode;
        std::vector<size_t> pieces;  // sizes the stream is pushed in
    };
    const pushing cases[] = {
        {2, 16, 50, 1, {1, 2, 3, 5, 7, 1000, 11}},
        {2, 16, 100, 2, {3, 3, 3, 3, 3}},
        {2, 24, 30, 1, {5, 7, 1, 601}},
        {1, 8, 50, 1, {1, 1, 1, 1}},
        {2, 32, 75, 2, {6, 2, 9, 400}},
        {2, 8, 0, 0, {3, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.channels << "ch " << c.bits << "bit vol " << c.volume << " mode " << c.mode);
        // The fixture reuses one path, so removing the file gives each case a fresh recording.
        std::filesystem::remove(wav_path_);
        auto reader = start(c.channels, c.bits, 8000);
        const pcm_format f{uint32_t(c.channels), uint32_t(c.bits), 8000};
        ASSERT_EQ(reader->SetVolume(c.volume), c.volume);
        reader->SetChannels(c.mode);

        // The first case sums to 1029 bytes. With 4-byte frames only 1028 are whole, so one byte
        // is held back and never queued.
        size_t total = 0;
        for (size_t n : c.pieces) total += n;
        std::vector<uint8_t> stream(total);
        for (size_t i = 0; i < total; ++i) stream[i] = uint8_t(i * 37 + 11);
        const auto original = stream;
        size_t at = 0;
        for (size_t n : c.pieces) {
            ASSERT_EQ(reader->Push(std::span(stream).subspan(at, n)), 0);
            at += n;
        }
        EXPECT_EQ(stream, original) << "the caller's bytes were changed";

        auto expected = original;
        const size_t whole = total / f.block_align() * f.block_align();
        expected.resize(whole);
        // The expected bytes run through the same helpers, on a copy trimmed to whole frames.
        apply_volume(expected, f, c.volume);
        apply_channel_mode(expected, f, channel_mode_from(c.mode));
        EXPECT_EQ(reader->ring().size(), whole) << "only whole frames are queued";

        // Less than a chunk, pushed after the start: it waits one chunk for
        // more, then plays as the end of the stream.
        ASSERT_LT(whole, f.chunk_bytes());
        // Four silent chunks and one period of waiting come first, so the padded chunk lands at
        // index 5.
        play_chunks(3);
        const recorded_wav out = finish(std::move(reader));
        EXPECT_EQ(slice(out.data, 5 * f.chunk_bytes(), whole), expected);
    }
}

TEST_F(SoundReader, ClearDropsQueuedSoundAndASplitFrame) {
    auto reader = start();
    ASSERT_EQ(reader->Push(counting_frames(1000)), 0);
    const auto frame = counting_frames(kChunk / 4, 300);
    ASSERT_EQ(reader->Push(std::span(frame).first(3)), 0);  // a frame cut short
    reader->Clear();
    EXPECT_EQ(reader->QueuedMilliseconds(), 0);
    EXPECT_EQ(reader->ring().size(), 0u);
    // Had the three stray bytes survived the clear, this chunk would be queued behind them and
    // every sample shifted out of frame.
    ASSERT_EQ(reader->Push(frame), 0);
    play_chunks(1);

    const recorded_wav out = finish(std::move(reader));
    EXPECT_EQ(slice(out.data, 4 * kChunk, kChunk), frame) << "frames stay aligned after a clear";
}

TEST_F(SoundReader, VolumeAndModeSettings) {
    auto reader = make_reader();
    // Values above 100 are refused and the call returns the volume in force. So 150 leaves the
    // starting 100, 101 leaves 30, and UINT_MAX leaves 0.
    EXPECT_EQ(reader->SetVolume(150), 100u);
    EXPECT_EQ(reader->SetVolume(30), 30u);
    EXPECT_EQ(reader->SetVolume(101), 30u);
    EXPECT_EQ(reader->SetVolume(0), 0u);
    EXPECT_EQ(reader->SetVolume(UINT_MAX), 0u);
    EXPECT_EQ(reader->SetVolume(100), 100u);
}

TEST_F(SoundReader, PushingWhilePlayingLosesNothing) {
    auto reader = start();
    // No sample is zero, so whatever silence the feeder put between the
    // pieces can be taken out again.
    std::vector<uint8_t> sound(kChunk * 40);
    // Samples cycle from 1 to 30000 and are never zero, over 40 chunks.
    for (size_t i = 0; i < sound.size() / 2; ++i) write_sample(&sound[i * 2], 16, int32_t(1 + i % 30000));
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        // 999 is not a multiple of 2 or 4, so almost every push splits a sample and a frame.
        for (size_t at = 0; at < sound.size(); at += 999) reader->Push(slice(sound, at, 999));
        done = true;
    });
    // Time moves while the pusher is still running, so the feeder takes from the ring between and
    // during pushes.
    while (!done) {
        clock_.Advance(40ms);
        ASSERT_TRUE(clock_.WaitUntilAsleep());
    }
    pusher.join();
    // Forty-five more periods drain what is left, including a partial chunk that waits out its
    // extra period.
    play_chunks(45);
    EXPECT_EQ(reader->QueuedMilliseconds(), 0);

    const recorded_wav out = finish(std::move(reader));
    std::vector<uint8_t> heard;
    // Skipping the 4 silent chunks and every zero sample leaves exactly the pushed stream, but
    // only if nothing was lost, duplicated or reordered.
    for (size_t at = 4 * kChunk; at + 2 <= out.data.size(); at += 2)
        if (read_sample(&out.data[at], 16) != 0) heard.insert(heard.end(), {out.data[at], out.data[at + 1]});
    EXPECT_EQ(heard, sound);
}

}  // namespace
