// The whole chain as a user runs it: the installed service and kavo_play
// (the media client and the decoder) in a network namespace of the test's
// own, playing clips made here. The picture is read back off screen or from
// a window on the test X server, and the sound goes to a WAV sink.
#include "decoder/tests/support/media_clips.h"
#include "support/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/skip.h"

namespace {

namespace clips = kavo::testclips;
namespace fs = std::filesystem;

using shell::run;
using run_result = shell::result;
std::string sh_quote(const std::string& s) { return shell::quote(s); }

// The media client starts a hidden desktop player from the install when
// none runs: it is ended with the namespace's other programs.
std::string end_players() {
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    return src ? sh_quote(std::string(src) + "/scripts/end-desktop-players") + " ." : std::string("true");
}

class EndToEnd : public ::testing::TestWithParam<clips::container> {
protected:
    void SetUp() override {
        const char* dir = std::getenv("KAVO_INSTALL_DIR");
        if (dir == nullptr || !fs::exists(fs::path(dir) / "quorra") || !fs::exists(fs::path(dir) / "kavo_play"))
            KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR names no installed service and kavo_play");
        install_ = dir;
        if (run("unshare -n true 2>/dev/null").status != 0) KAVO_SKIP_OR_FAIL("cannot make a network namespace here");
        clip_ = clips::make_clip(GetParam());
        ASSERT_FALSE(clip_.empty()) << "ffmpeg could not make the clip";
    }

    // Runs the service and kavo_play with `args` in a fresh namespace, off
    // screen or on the X display named.
    run_result play(const std::string& args, const fs::path& wav, const std::string& display = "") {
        std::string inner = "ip link set lo up; cd " + sh_quote(install_.string()) +
                            "; ./quorra >/dev/null 2>&1 & svc=$!; sleep 1; "
                            "TMPDIR=" +
                            sh_quote(clips::clip_dir().string()) +
                            " KAVO_SOUND_SINK=" + sh_quote("wav:" + wav.string()) + " DISPLAY=" + sh_quote(display) +
                            " ./kavo_play " + sh_quote(clip_.string()) + " " + args +
                            "; rc=$?; kill $svc; wait $svc 2>/dev/null; " + end_players() + "; exit $rc";
        return run("unshare -n sh -c " + sh_quote(inner) + " 2>&1");
    }

    fs::path install_, clip_;
};

struct tick {
    int position = -1, duration = -1;
    std::string state;
};

std::vector<tick> ticks_of(const std::string& out) {
    std::vector<tick> ticks;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        tick t;
        char state[32] = {};
        if (std::sscanf(line.c_str(), "position %d s / duration %d s, %31[a-z]", &t.position, &t.duration, state) ==
            3) {
            t.state = state;
            ticks.push_back(t);
        }
    }
    return ticks;
}

// Checks each "<what> <ms> ms centre r g b" line well inside its second
// against the colour of that second; the number of lines checked.
int check_pictures(const std::string& out, const std::string& what) {
    int pictures = 0;
    const std::string pattern = what + " %lld ms centre %d %d %d";
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        long long at = 0;
        int red = 0, green = 0, blue = 0;
        if (std::sscanf(line.c_str(), pattern.c_str(), &at, &red, &green, &blue) != 4) continue;
        const int into = static_cast<int>(at % 1000);
        if (into < 100 || into > 900 || at >= clips::clip_seconds * 1000) continue;
        ++pictures;
        EXPECT_TRUE(clips::near({red, green, blue}, clips::colour_of_second(static_cast<int>(at / 1000)))) << line;
    }
    return pictures;
}

TEST_P(EndToEnd, PlaysThroughTheServiceToTheEnd) {
    const fs::path wav = clips::clip_dir() / (std::string("e2e-") + clips::name_of(GetParam()) + ".wav");
    const run_result r = play("--seconds 20", wav);
    ASSERT_EQ(r.status, 0) << r.output;
    const auto ticks = ticks_of(r.output);
    ASSERT_FALSE(ticks.empty()) << r.output;
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i].position, ticks[i - 1].position) << r.output;
    EXPECT_EQ(ticks.back().state, "ended") << r.output;
    EXPECT_EQ(ticks.back().duration, clips::clip_seconds);
    EXPECT_EQ(ticks.back().position, clips::clip_seconds);
    EXPECT_GT(ticks.size(), 3u) << "played in real time";

    // Each picture read back shows the colour of its second.
    EXPECT_GT(check_pictures(r.output, "picture"), 0) << r.output;

    const auto sound = clips::read_wav(wav);
    ASSERT_TRUE(sound.has_value()) << "no WAV written";
    EXPECT_NEAR(clips::dominant_frequency(*sound), clips::tone_hz, clips::tone_hz * 0.03);
}

// The same chain drawing into a real window: what the display shows at the
// window's centre is the colour of the second being played.
TEST_P(EndToEnd, PicturesShowInAWindowOnTheDisplay) {
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (display == nullptr || *display == '\0') KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    const fs::path wav = clips::clip_dir() / (std::string("e2e-window-") + clips::name_of(GetParam()) + ".wav");
    const run_result r = play("--seconds 20", wav, display);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_FALSE(ticks_of(r.output).empty()) << r.output;
    EXPECT_EQ(ticks_of(r.output).back().state, "ended") << r.output;
    EXPECT_GT(check_pictures(r.output, "window"), 2) << r.output;
}

TEST_P(EndToEnd, SeekLandsOnItsTarget) {
    const fs::path wav = clips::clip_dir() / "e2e-seek.wav";
    const run_result r = play("--seek 3 --seconds 4", wav);
    ASSERT_EQ(r.status, 0) << r.output;
    long long landed = -1;
    const auto at = r.output.find("seek to 3 s landed at ");
    ASSERT_NE(at, std::string::npos) << r.output;
    std::sscanf(r.output.c_str() + at, "seek to 3 s landed at %lld ms", &landed);
    // Between key frames (two seconds apart): the picture of 3 s itself.
    EXPECT_GE(landed, 3000);
    EXPECT_LT(landed, 3040);
}

INSTANTIATE_TEST_SUITE_P(Containers, EndToEnd, ::testing::Values(clips::container::mp4, clips::container::mpegts),
                         [](const auto& info) { return std::string(clips::name_of(info.param)); });

}  // namespace
