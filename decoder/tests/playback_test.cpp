// The decoder library through its trelk_* interface, fed from a file by
// callbacks that behave like the media client's: pictures go to a headless
// window, sound to a WAV sink.
#include "decoder/orrisk_probe.h"
#include "decoder/trelk.h"
#include "support/media_clips.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
// X's headers after ours: they define None.
#include "tests/support/x_screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace clips = kavo::testclips;

// The owner: a file served through the five callbacks. `held_back` bytes at
// the end are "not downloaded" (-1) until released, and every other read
// before the end answers 0 as a broken link would.
struct file_owner {
    std::vector<uint8_t> data;
    std::mutex lock;
    int64_t pos = 0;
    std::atomic<int64_t> available{0};
    std::atomic<bool> flaky{false};
    std::atomic<int> opens{0}, closes{0}, reads{0}, waits{0};
    bool flip = false;

    explicit file_owner(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
        available = static_cast<int64_t>(data.size());
    }
    // The decoder must be done with the owner before it goes.
    ~file_owner() { trelk_close(); }
    static file_owner* of(void* o) { return static_cast<file_owner*>(o); }
    static int32_t open(void* o, intptr_t) {
        of(o)->opens++;
        return 0;
    }
    static int32_t close(void* o) {
        of(o)->closes++;
        return 0;
    }
    static int32_t size(void* o, int64_t* s) {
        *s = static_cast<int64_t>(of(o)->data.size());
        return 0;
    }
    static int32_t read(void* o, uint8_t* buf, int32_t count) {
        file_owner& f = *of(o);
        std::lock_guard hold(f.lock);
        f.reads++;
        if (f.flaky && (f.flip = !f.flip) && f.pos < static_cast<int64_t>(f.data.size())) return 0;
        if (f.pos >= f.available && f.pos < static_cast<int64_t>(f.data.size())) {
            f.waits++;
            return -1;
        }
        const int64_t n = std::min<int64_t>(count, f.available - f.pos);
        if (n <= 0) return 0;
        std::memcpy(buf, f.data.data() + f.pos, static_cast<size_t>(n));
        f.pos += n;
        return static_cast<int32_t>(n);
    }
    static int64_t seek(void* o, int64_t p, int32_t) {
        file_owner& f = *of(o);
        std::lock_guard hold(f.lock);
        if (p < 0 || p > static_cast<int64_t>(f.data.size())) return -1;
        f.pos = p;
        return p;
    }
    void attach() { trelk_cb(this, open, close, size, read, seek); }
};

orrisk_stats stats() {
    orrisk_stats s{};
    orrisk_probe_stats(&s);
    return s;
}

struct shown_picture {
    int64_t media_ms = -1;
    clips::rgb centre{};
};
std::optional<shown_picture> picture_now() {
    int32_t w = 0, h = 0;
    int64_t at = 0;
    const int64_t need = orrisk_probe_picture(nullptr, 0, &w, &h, &at);
    if (need <= 0) return std::nullopt;
    std::vector<uint8_t> rgb(static_cast<size_t>(need));
    if (orrisk_probe_picture(rgb.data(), need, &w, &h, &at) != need) return std::nullopt;
    const size_t c = (static_cast<size_t>(h / 2) * w + w / 2) * 3;
    return shown_picture{at, {rgb[c], rgb[c + 1], rgb[c + 2]}};
}

uint32_t next_window_id() {
    static uint32_t id = 0x7e000001;
    return id++;
}

class Playback : public ::testing::TestWithParam<clips::container> {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");  // headless windows: the picture stays readable
        clip_ = clips::make_clip(GetParam());
        ASSERT_FALSE(clip_.empty()) << "ffmpeg could not make the clip";
        wav_ = clips::clip_dir() / (std::string("sound-") + clips::name_of(GetParam()) + ".wav");
        setenv("KAVO_SOUND_SINK", ("wav:" + wav_.string()).c_str(), 1);
        ASSERT_EQ(trelk_create(), 0);
    }
    void TearDown() override { trelk_close(); }

    std::filesystem::path clip_, wav_;
};

// Plays to the end: the time advances to the duration, every picture shows
// the colour of its second, and the sound is the clip's tone.
TEST_P(Playback, PlaysToTheEndInStep) {
    file_owner owner(clips::read_file(clip_));
    owner.attach();
    ASSERT_EQ(trelk_open(L"file", reinterpret_cast<void*>(uintptr_t{next_window_id()}), 0, 0, 0, 0), 0);

    std::set<int> seconds_checked;
    int32_t last_position = -1, duration = 0;
    bool ended = kavo_test::wait_until("playback to reach the end", [&] {
        int32_t pos = 0;
        EXPECT_EQ(trelk_get_time(&pos, &duration), 0);
        EXPECT_GE(pos, last_position) << "time went back";
        last_position = pos;
        if (auto p = picture_now()) {
            const int second = static_cast<int>(p->media_ms / 1000);
            const int into = static_cast<int>(p->media_ms % 1000);
            if (into > 150 && into < 850 && second < clips::clip_seconds) {
                EXPECT_TRUE(clips::near(p->centre, clips::colour_of_second(second)))
                    << "picture at " << p->media_ms << " ms is " << p->centre.r << "," << p->centre.g << ","
                    << p->centre.b;
                seconds_checked.insert(second);
            }
        }
        return stats().state == orrisk_ended;
    });
    ASSERT_TRUE(ended) << "never reached the end";
    int32_t pos = 0;
    ASSERT_EQ(trelk_get_time(&pos, &duration), 0);
    EXPECT_EQ(duration, clips::clip_seconds);
    EXPECT_EQ(pos, duration);
    EXPECT_GE(seconds_checked.size(), 4u) << "too few pictures were seen while playing";
    const orrisk_stats st = stats();
    EXPECT_EQ(st.width, 160);
    EXPECT_EQ(st.height, 120);
    EXPECT_EQ(st.seek_decoder_open, 0) << "a play without a seek opened the seek decoder's threads";

    EXPECT_EQ(trelk_close(), 0);
    EXPECT_EQ(owner.opens, 1);
    EXPECT_EQ(owner.closes, 1);
    const auto sound = clips::read_wav(wav_);
    ASSERT_TRUE(sound.has_value()) << "no WAV written";
    EXPECT_EQ(sound->rate, 44100);
    EXPECT_NEAR(clips::dominant_frequency(*sound), clips::tone_hz, clips::tone_hz * 0.03);
    // Nearly the whole clip was heard.
    EXPECT_GT(sound->first_channel.size(), static_cast<size_t>(44100 * (clips::clip_seconds - 1)));
}

// A seek between key frames shows the picture of its target, and a seek
// at the very end, where no picture follows, the last one.
TEST_P(Playback, SeekShowsThePictureOfItsTarget) {
    file_owner owner(clips::read_file(clip_));
    owner.attach();
    ASSERT_EQ(trelk_open(L"file", reinterpret_cast<void*>(uintptr_t{next_window_id()}), 1, 0, 0, 0), 0);
    ASSERT_TRUE(kavo_test::wait_until("a first picture drawn", [] { return stats().frames_drawn > 0; }));
    EXPECT_EQ(trelk_is_pause(), 1) << "opened paused";

    struct seek_case {
        int target;
        bool step;         // a step forward by `target` seconds instead
        int64_t shown_ms;  // the picture shown (the last one starts a frame before the end)
    };
    const seek_case cases[] = {{3, false, 3000}, {5, false, 5000}, {2, false, 2000},
                               {1, false, 1000}, {3, true, 4000},  {6, false, 5960}};
    for (const seek_case& c : cases) {
        SCOPED_TRACE((c.step ? "step forward " : "seek to ") + std::to_string(c.target));
        const int64_t seeks = stats().seeks;
        ASSERT_EQ(c.step ? trelk_step(c.target, 1) : trelk_seek(c.target), 0);
        ASSERT_TRUE(kavo_test::wait_until("the seek and a picture after it",
                                          [&] { return stats().seeks > seeks && stats().frames_drawn > 0; }));
        int32_t pos = -1, dur = 0;
        ASSERT_EQ(trelk_get_time(&pos, &dur), 0);
        EXPECT_EQ(pos, c.shown_ms / 1000);
        auto p = picture_now();
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(stats().seek_landed_ms, p->media_ms);
        EXPECT_LT(std::llabs(p->media_ms - c.shown_ms), 40) << p->media_ms;
        EXPECT_TRUE(clips::near(p->centre, clips::colour_of_second(static_cast<int>(c.shown_ms / 1000))));
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, Playback, ::testing::Values(clips::container::mp4, clips::container::mpegts),
                         [](const auto& info) { return std::string(clips::name_of(info.param)); });

// Clips whose seeks must land exactly: the picture shown is the target's
// own, the time its second, and the sound after the last seek starts at
// the target, not at the key frame before it.
struct target_clip {
    const char* name;
    std::filesystem::path (*make)(clips::container);
    struct seek_case {
        const char* what;
        bool step;  // a step forward by `seconds` instead
        int seconds;
        int64_t target_ms;
    };
    std::vector<seek_case> cases;
    clips::rgb (*colour_at)(int64_t media_ms);
    int64_t sound_until_ms;  // played after the last seek, which is in the clip's 500 Hz part
    int seconds;             // the clip's length
};

const target_clip kTargetClips[] = {
    // Key frames ten seconds apart: a seek, a step forward of 5 s and a
    // slider dropped at 48 s.
    {"long",
     clips::make_long_gop_clip,
     {{"seek to 21 s", false, 21, 21000}, {"step forward 5 s", true, 5, 26000}, {"slider at 48 s", false, 48, 48000}},
     [](int64_t ms) { return clips::long_colour_of_second(static_cast<int>(ms / 1000)); },
     49000,
     clips::long_clip_seconds},
    // Pictures that refer to each other both ways, and pictures no other
    // refers to, which a catch-up from the key frame may skip: the target
    // is referred to by none (5 s, 7 s, 13 s), by its neighbours (6 s) or
    // is predicted (4 s). Each picture has its own colour.
    {"frames",
     clips::make_b_frames_clip,
     {{"seek to 6 s", false, 6, 6000},
      {"seek to 7 s", false, 7, 7000},
      {"seek to 5 s", false, 5, 5000},
      {"seek to 4 s", false, 4, 4000},
      {"seek to 13 s", false, 13, 13000}},
     [](int64_t ms) { return clips::frame_colour(static_cast<int>(ms * clips::frames_per_second / 1000)); },
     14000,
     clips::frames_clip_seconds},
};

class TargetSeeks : public ::testing::TestWithParam<std::tuple<target_clip, clips::container>> {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        const auto& [clip, container] = GetParam();
        clip_ = clip.make(container);
        ASSERT_FALSE(clip_.empty()) << "ffmpeg could not make the clip";
        wav_ = clips::clip_dir() / (std::string(clip.name) + "-" + clips::name_of(container) + ".wav");
        setenv("KAVO_SOUND_SINK", ("wav:" + wav_.string()).c_str(), 1);
        ASSERT_EQ(trelk_create(), 0);
        owner_ = std::make_unique<file_owner>(clips::read_file(clip_));
        owner_->attach();
        ASSERT_EQ(trelk_open(L"file", reinterpret_cast<void*>(uintptr_t{next_window_id()}), 1, 0, 0, 0), 0);
        ASSERT_TRUE(kavo_test::wait_until("a first picture drawn", [] { return stats().frames_drawn > 0; }));
    }
    void TearDown() override { owner_.reset(); }

    std::filesystem::path clip_, wav_;
    std::unique_ptr<file_owner> owner_;
};

TEST_P(TargetSeeks, ShowThePictureOfTheirTargetAndPlayTheSoundFromThere) {
    const target_clip& clip = std::get<0>(GetParam());
    for (const auto& c : clip.cases) {
        SCOPED_TRACE(c.what);
        const int64_t seeks = stats().seeks;
        ASSERT_EQ(c.step ? trelk_step(c.seconds, 1) : trelk_seek(c.seconds), 0);
        ASSERT_TRUE(kavo_test::wait_until("the seek and a picture after it",
                                          [&] { return stats().seeks > seeks && stats().frames_drawn > 0; }));
        auto p = picture_now();
        ASSERT_TRUE(p.has_value());
        EXPECT_GE(p->media_ms, c.target_ms);
        EXPECT_LT(p->media_ms, c.target_ms + 40) << "more than a frame after the target";
        EXPECT_EQ(stats().seek_landed_ms, p->media_ms);
        const clips::rgb want = clip.colour_at(c.target_ms);
        EXPECT_TRUE(clips::near(p->centre, want)) << "shown " << p->centre.r << "," << p->centre.g << "," << p->centre.b
                                                  << ", the target's " << want.r << "," << want.g << "," << want.b;
        int32_t pos = -1, dur = 0;
        ASSERT_EQ(trelk_get_time(&pos, &dur), 0);
        EXPECT_EQ(pos, c.target_ms / 1000);
    }
    if (std::string(clip.name) == "long") {
        EXPECT_EQ(stats().seek_decoder_open, 1) << "a seek a second past its key frame decoded on one thread";
    }

    // Sound from the last target on: silence, 1000 Hz, or the 500 Hz of
    // the seconds between the key frame and the target, in tenths of a
    // second.
    ASSERT_EQ(trelk_pause(0), 0);
    ASSERT_TRUE(kavo_test::wait_until("playback to pass the sound's end",
                                      [&] { return stats().position_ms >= clip.sound_until_ms; }));
    ASSERT_EQ(trelk_close(), 0);
    const auto sound = clips::read_wav(wav_);
    ASSERT_TRUE(sound.has_value()) << "no WAV written";
    int low = 0, high = 0;
    const size_t tenth = static_cast<size_t>(sound->rate / 10);
    for (size_t at = 0; at + tenth <= sound->first_channel.size(); at += tenth) {
        clips::pcm part{sound->rate, 1, {}};
        part.first_channel.assign(sound->first_channel.begin() + static_cast<std::ptrdiff_t>(at),
                                  sound->first_channel.begin() + static_cast<std::ptrdiff_t>(at + tenth));
        const double hz = clips::dominant_frequency(part);
        if (std::abs(hz - 500) < 25) ++low;
        if (std::abs(hz - 1000) < 50) ++high;
    }
    EXPECT_LE(low, 1) << "sound from before the target was played";
    EXPECT_GE(high, 5) << "too little sound after the seek";
}

// A long way from the key frame is decoded several pictures at once, which
// holds pictures back in the decoder until more went in: at the end of the
// stream they all come out, to the last one.
TEST_P(TargetSeeks, PlayToTheLastPictureAfterALongSeek) {
    const target_clip& clip = std::get<0>(GetParam());
    const int64_t seeks = stats().seeks;
    ASSERT_EQ(trelk_seek(clip.seconds - 2), 0);
    ASSERT_TRUE(kavo_test::wait_until("the seek and a picture after it",
                                      [&] { return stats().seeks > seeks && stats().frames_drawn > 0; }));
    ASSERT_EQ(trelk_pause(0), 0);
    ASSERT_TRUE(kavo_test::wait_until("the end", [] { return stats().state == orrisk_ended; }));
    // Every picture of the last two seconds, the last 40 ms before the end.
    EXPECT_EQ(stats().frames_drawn, 2 * clips::frames_per_second);
    EXPECT_GE(stats().last_frame_ms, clip.seconds * 1000 - 40);
    EXPECT_EQ(stats().ended_early, 0);
}

INSTANTIATE_TEST_SUITE_P(Clips, TargetSeeks,
                         ::testing::Combine(::testing::ValuesIn(kTargetClips),
                                            ::testing::Values(clips::container::mp4, clips::container::mpegts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    clips::name_of(std::get<1>(info.param));
                         });

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        setenv("KAVO_SOUND_SINK", "null", 1);
        clip_ = clips::make_clip(clips::container::mp4);
        ASSERT_FALSE(clip_.empty());
        ASSERT_EQ(trelk_create(), 0);
    }
    void TearDown() override { trelk_close(); }
    static void* window() { return reinterpret_cast<void*>(uintptr_t{next_window_id()}); }
    std::filesystem::path clip_;
};

// Bytes that are not there yet are waited for: open returns at once, the
// first picture comes when they arrive, and a broken link answering 0
// before the end does not end playback.
TEST_F(Lifecycle, WaitsForBytesThatAreNotThereYet) {
    file_owner owner(clips::read_file(clip_));
    owner.available = 0;
    owner.flaky = true;
    owner.attach();
    ASSERT_EQ(trelk_open(L"slow", window(), 0, 0, 1, 0), 0);
    ASSERT_TRUE(kavo_test::wait_until("the decoder waiting for data", [&] { return owner.waits > 5; }));
    EXPECT_EQ(stats().state, orrisk_opening);
    EXPECT_EQ(stats().frames_drawn, 0);
    owner.available = static_cast<int64_t>(owner.data.size());
    ASSERT_TRUE(kavo_test::wait_until("a first picture drawn", [] { return stats().frames_drawn > 0; }));
    EXPECT_EQ(stats().state, orrisk_playing);
    const int64_t seeks = stats().seeks;
    trelk_seek(4);
    ASSERT_TRUE(kavo_test::wait_until("the seek", [&] { return stats().seeks > seeks; }));
    ASSERT_TRUE(kavo_test::wait_until("the end of playback", [] { return stats().state == orrisk_ended; }));
    EXPECT_EQ(trelk_is_mute(), 1) << "opened muted";
}

// Closing stops a stream that waits for data, sends the stop once however
// often or from however many threads it is called, and re-opening ends the
// old stream without a stop that would hit the new resource.
TEST_F(Lifecycle, CloseAndReopen) {
    file_owner first(clips::read_file(clip_));
    first.available = 100;  // stuck early in the file
    first.attach();
    ASSERT_EQ(trelk_open(L"first", window(), 0, 0, 0, 0), 0);
    ASSERT_TRUE(kavo_test::wait_until("the decoder asking for data", [&] { return first.waits > 0; }));

    file_owner second(clips::read_file(clip_));
    second.attach();
    ASSERT_EQ(trelk_open(L"second", window(), 0, 0, 0, 0), 0);
    ASSERT_TRUE(kavo_test::wait_until("a first picture drawn", [] { return stats().frames_drawn > 0; }));
    EXPECT_EQ(first.closes, 0);
    EXPECT_EQ(second.closes, 0);
    const int first_reads = first.reads;

    std::vector<std::thread> closers;
    std::atomic<int> results{0};
    for (int i = 0; i < 4; ++i) closers.emplace_back([&] { results += trelk_close() == 0 ? 1 : 0; });
    for (auto& t : closers) t.join();
    EXPECT_EQ(results, 4);
    EXPECT_EQ(second.closes, 1);
    EXPECT_EQ(first.closes, 0);
    EXPECT_EQ(first.reads, first_reads) << "the old stream read on after it was replaced";

    // Nothing open: the calls that need a stream say so.
    int32_t pos = 0, dur = 0;
    EXPECT_LT(trelk_get_time(&pos, &dur), 0);
    EXPECT_LT(trelk_seek(1), 0);
    EXPECT_LT(trelk_pause(1), 0);
    EXPECT_EQ(trelk_close(), 0);
    EXPECT_EQ(second.closes, 1);
}

// The service keeps the read position of a resource that is played again,
// and the stream a re-open replaces may have read on: the new stream still
// starts at the first byte.
TEST_F(Lifecycle, OpensFromTheStartWhereverTheServiceLeftTheStream) {
    file_owner owner(clips::read_file(clip_));
    owner.pos = static_cast<int64_t>(owner.data.size() / 2);
    owner.attach();
    ASSERT_EQ(trelk_open(L"again", window(), 1, 0, 1, 0), 0);
    ASSERT_TRUE(kavo_test::wait_until("a picture or a failure",
                                      [] { return stats().frames_drawn > 0 || stats().state == orrisk_failed; }));
    EXPECT_EQ(stats().state, orrisk_playing);
    EXPECT_EQ(stats().last_frame_ms, 0);
}

TEST_F(Lifecycle, SettingsRefuseValuesOutOfRange) {
    struct setting_case {
        int32_t (*call)(int32_t);
        int32_t value;
        bool ok;
    };
    const setting_case cases[] = {
        {trelk_volume, 0, true},          {trelk_volume, 100, true},        {trelk_volume, 101, false},
        {trelk_volume, -1, false},        {trelk_set_sound_track, 2, true}, {trelk_set_sound_track, 3, false},
        {trelk_set_sound_track, 0, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(c.value) >= 0, c.ok) << c.value;
    EXPECT_EQ(trelk_mute(1), 0);
    EXPECT_EQ(trelk_is_mute(), 1);
    EXPECT_EQ(trelk_mute(0), 0);
    EXPECT_EQ(trelk_is_mute(), 0);
}

// Paused on a real window, the picture comes back by itself after
// something painted over it, as a closed pause advertisement does.
TEST(HeldPicture, ComesBackAfterTheWindowWasPaintedOver) {
    const char* name = std::getenv("KAVO_TEST_DISPLAY");
    if (name == nullptr || *name == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    setenv("DISPLAY", name, 1);
    setenv("KAVO_SOUND_SINK", "null", 1);
    Display* d = XOpenDisplay(name);
    ASSERT_NE(d, nullptr);
    const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, 0, 0);
    XMapRaised(d, w);
    XSync(d, False);
    const auto clip = clips::make_clip(clips::container::mp4);
    ASSERT_FALSE(clip.empty());
    ASSERT_EQ(trelk_create(), 0);
    {
        file_owner owner(clips::read_file(clip));
        owner.attach();
        ASSERT_EQ(trelk_open(L"file", reinterpret_cast<void*>(static_cast<uintptr_t>(w)), 1, 0, 0, 0), 0);
        ASSERT_TRUE(kavo_test::wait_until("a first picture drawn", [] { return stats().frames_drawn > 0; }));
        // Second 2 is green (second 0 is black, like the hole itself).
        ASSERT_EQ(trelk_seek(2), 0);
        const clips::rgb green = clips::colour_of_second(2);
        auto centre = [&] {
            const uint32_t p = kavo_test::screen_rgb(d, w, 160, 120);
            return clips::rgb{static_cast<int>(p >> 16), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
        };
        ASSERT_TRUE(kavo_test::wait_until("the paused picture", [&] { return clips::near(centre(), green); }));
        EXPECT_EQ(trelk_is_pause(), 1);
        GC gc = XCreateGC(d, w, 0, nullptr);
        XSetForeground(d, gc, BlackPixel(d, DefaultScreen(d)));
        XFillRectangle(d, w, gc, 0, 0, 320, 240);
        XFreeGC(d, gc);
        XSync(d, False);
        EXPECT_TRUE(
            kavo_test::wait_until("the picture back over the hole", [&] { return clips::near(centre(), green); }));
        trelk_close();
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

}  // namespace
