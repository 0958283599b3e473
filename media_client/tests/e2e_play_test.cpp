// The whole chain as a user runs it: the installed service and kavo_play
// (the media client and the decoder) in a network namespace of the test's
// own, playing clips made here. The picture is read back off screen or from
// a window on the test X server, and the sound goes to a WAV sink.
#include "decoder/tests/support/media_clips.h"
#include "support/shell.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/other_user.h"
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

// A fake play server of another user (a uid no user has) on a port of the sequence,
// started before the service: it answers as the play server would, and
// records every byte that reaches it. Our play talks to our service alone
// and sends the fake nothing; when the fake's port is all there is, the
// play fails saying so.
TEST(EndToEndTrust, APlayServerOfAnotherUserHearsNothing) {
    const char* dir = std::getenv("KAVO_INSTALL_DIR");
    if (dir == nullptr || !fs::exists(fs::path(dir) / "quorra") || !fs::exists(fs::path(dir) / "kavo_play"))
        KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR names no installed service and kavo_play");
    if (::geteuid() != 0 ||
        run("command -v setpriv >/dev/null && [ -x /usr/bin/python3 ] && unshare -n true 2>/dev/null").status != 0)
        KAVO_SKIP_OR_FAIL("needs root, setpriv, python3 and network namespaces");
    const fs::path clip = clips::make_clip(clips::container::mp4);
    ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the clip";
    const std::string fake =
        "import os, socket, sys, threading\n"
        "d, port = sys.argv[1], int(sys.argv[2])\n"
        "s = socket.socket()\n"
        "s.bind(('127.0.0.1', port))\n"
        "s.listen(16)\n"
        "open(os.path.join(d, 'listening'), 'w').close()\n"
        "lock = threading.Lock()\n"
        "def serve(c):\n"
        "    while True:\n"
        "        b = c.recv(4096)\n"
        "        if not b:\n"
        "            break\n"
        "        with lock, open(os.path.join(d, 'heard'), 'ab') as f:\n"
        "            f.write(b)\n"
        "        if len(b) >= 69:\n"
        "            c.sendall(bytes(8) + (-1).to_bytes(8, 'little', signed=True) + bytes(53))\n"
        "    c.close()\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
    const std::string u = std::to_string(kavo_test::unused_uid());
    struct trust_case {
        const char* what;
        int fake_port;
        const char* play_port;  // KAVO_PLAY_PORT, empty: unset
        int status;
        std::string says;
    } cases[] = {
        {"the fake on 9000, the service moves on to 9001", 9000, "", 0, "opened "},
        {"the fake on the only port asked for", 9001, "9001", 1,
         "held by other users and sent nothing: 9001 (user " + u + ")"},
    };
    for (const trust_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string inner =
            "ip link set lo up; d=$(mktemp -d) && chmod 777 \"$d\" || exit 90; "
            "setpriv --reuid=" +
            u + " --regid=" + u + " --clear-groups /usr/bin/python3 -c " + sh_quote(fake) + " \"$d\" " +
            std::to_string(c.fake_port) +
            " & fake=$!; i=0; while [ ! -e \"$d/listening\" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done; "
            "[ -e \"$d/listening\" ] || { echo 'the fake did not start'; exit 91; }; cd " +
            sh_quote(dir) + "; ./quorra >/dev/null 2>&1 & svc=$!; sleep 1; " +
            (*c.play_port ? std::string("KAVO_PLAY_PORT=") + c.play_port + " " : std::string("")) +
            "TMPDIR=\"$d\" KAVO_SOUND_SINK=null ./kavo_play " + sh_quote(clip.string()) +
            " --seconds 3; rc=$?; kill $svc $fake; wait $svc $fake 2>/dev/null; " + end_players() +
            "; if [ -s \"$d/heard\" ]; then echo \"the fake heard $(wc -c < \"$d/heard\") bytes\"; fi; "
            "rm -rf \"$d\"; exit $rc";
        const run_result r = run("unshare -n sh -c " + sh_quote(inner) + " 2>&1");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("the fake heard"), std::string::npos) << r.output;
    }
}

// Another player plays another resource on the same service while
// kavo_play plays: kavo_play is told and ends saying so, instead of
// starving or failing in the decoder without a reason.
TEST_P(EndToEnd, APlayReplacedByAnotherPlayerEndsSayingSo) {
    // A bare play-protocol client: the play request of another file.
    const std::string other =
        "import socket, sys\n"
        "path = sys.argv[1].encode() + b'\\0'\n"
        "head = (0x2002).to_bytes(4, 'little') + bytes(20) + len(path).to_bytes(4, 'little') + b'b' * 40 + b'\\0'\n"
        "c = socket.create_connection(('127.0.0.1', 9000), timeout=10)\n"
        "c.sendall(head + path)\n"
        "got = b''\n"
        "while len(got) < 69:\n"
        "    b = c.recv(69 - len(got))\n"
        "    if not b:\n"
        "        sys.exit(1)\n"
        "    got += b\n";
    const fs::path copy = clips::clip_dir() / ("other-" + clip_.filename().string());
    fs::copy_file(clip_, copy, fs::copy_options::overwrite_existing);
    const std::string inner =
        "ip link set lo up; out=$(mktemp) || exit 90; cd " + sh_quote(install_.string()) +
        "; ./quorra >/dev/null 2>&1 & svc=$!; sleep 1; KAVO_SOUND_SINK=null ./kavo_play " + sh_quote(clip_.string()) +
        " --seconds 8 >\"$out\" 2>&1 & player=$!; i=0; "
        "while ! grep -q '^position' \"$out\" && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done; "
        "/usr/bin/python3 -c " +
        sh_quote(other) + " " + sh_quote(copy.string()) +
        " || echo 'the other play was not answered'; wait $player; rc=$?; cat \"$out\"; rm -f \"$out\"; "
        "kill $svc; wait $svc 2>/dev/null; " +
        end_players() + "; exit $rc";
    const run_result r = run("unshare -n sh -c " + sh_quote(inner) + " 2>&1");
    fs::remove(copy);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the play was replaced by another play"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("not answered"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Containers, EndToEnd, ::testing::Values(clips::container::mp4, clips::container::mpegts),
                         [](const auto& info) { return std::string(clips::name_of(info.param)); });

}  // namespace
