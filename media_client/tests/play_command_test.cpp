// The play command as a user meets it when something goes wrong: the
// installed kavo_play (and the service it starts) in a network namespace of
// the test's own. Every failure ends with status 1 (2 for a wrong command
// line) and a message naming the file and the reason, and no service that
// the command started is left running.
#include "decoder/tests/support/media_clips.h"
#include "support/shell.h"
#include "tests/support/skip.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace clips = kavo::testclips;
namespace fs = std::filesystem;

using shell::quote;
using run_result = shell::result;

// The media client starts a hidden desktop player from the install when
// none runs: it is ended with the namespace's other programs.
std::string end_players(const fs::path& install) {
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    return src ? quote(std::string(src) + "/scripts/end-desktop-players") + " " + quote(install.string())
               : std::string("true");
}

class PlayCommand : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("KAVO_INSTALL_DIR");
        if (dir == nullptr || !fs::exists(fs::path(dir) / "quorra") || !fs::exists(fs::path(dir) / "kavo_play"))
            KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR names no installed service and kavo_play");
        install_ = dir;
        if (std::system("unshare -n true 2>/dev/null") != 0)
            KAVO_SKIP_OR_FAIL("cannot make a network namespace here");
        clip_ = clips::make_clip(clips::container::mp4);
        ASSERT_FALSE(clip_.empty()) << "ffmpeg could not make the clip";
        work_ = clips::clip_dir() / ("cmd-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(work_);
    }

    // Runs `script` (sh) in a fresh network namespace, in the work folder,
    // with $PLAY naming kavo_play and $CLIP the clip; at its end it prints
    // how many services still run there. Bounded by a time-out.
    run_result sh(const std::string& script) {
        const std::string inner = "ip link set lo up; cd " + quote(work_.string()) +
                                  "; export KAVO_SOUND_SINK=null PLAY=" + quote((install_ / "kavo_play").string()) +
                                  " CLIP=" + quote(clip_.string()) + "; " + script +
                                  "; rc=$?; echo \"services left: $(grep -c \"@kavo/$(id -u)/F95CBA8A\" /proc/net/unix)\"; " +
                                  end_players(install_) + "; exit $rc";
        return shell::run("timeout 120 unshare -n sh -c " + quote(inner) + " 2>&1");
    }

    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path p = work_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    static bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

    fs::path install_, clip_, work_;
};

// Files that cannot be played, and wrong command lines: each ends with its
// status and a message that names the file and says why.
TEST_F(PlayCommand, EachFailureEndsWithItsReason) {
    std::string clip_bytes;
    {
        std::ifstream in(clip_, std::ios::binary);
        clip_bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string noise(60000, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path random = file("random.bin", noise);
    const fs::path empty = file("empty.mp4", "");
    const fs::path truncated = file("truncated.mp4", clip_bytes.substr(0, clip_bytes.size() * 6 / 10));
    fs::create_directories(work_ / "folder.mp4");
    struct row {
        const char* name;
        std::string args;
        int status;
        std::string message;
    };
    const row rows[] = {
        {"missing path", "missing.mp4", 1, "kavo_play: cannot play missing.mp4: No such file or directory"},
        {"folder", "folder.mp4", 1, "kavo_play: cannot play folder.mp4: it is a folder, not a file"},
        {"random bytes", random.string(), 1,
         "kavo_play: " + random.string() + ": cannot play it: Invalid data found when processing input"},
        {"empty file", empty.string(), 1, "kavo_play: " + empty.string() + ": cannot play it: the stream is empty"},
        {"truncated file", truncated.string(), 1,
         "kavo_play: " + truncated.string() + ": the stream ended early, at "},
        {"malformed seek", "--seek abc $CLIP", 2, "kavo_play: --seek needs a whole number of seconds, 0 or more, not \"abc\""},
        {"negative seek", "$CLIP --seek -5", 2, "kavo_play: --seek needs a whole number of seconds, 0 or more, not \"-5\""},
        {"zero seconds", "$CLIP --seconds 0", 2, "kavo_play: --seconds needs a whole number of seconds, 1 or more"},
        {"unknown option", "$CLIP --loud", 2, "kavo_play: unknown option --loud"},
        {"no file", "--seconds 1", 2, "kavo_play: FILE is missing"},
        {"help", "-h", 0, "usage: kavo_play FILE"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const run_result out = sh("$PLAY " + r.args);
        EXPECT_EQ(out.status, r.status) << out.output;
        EXPECT_TRUE(has(out.output, r.message)) << out.output;
        EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
    }
    // The truncated file says where it stopped: the clip is 6 s long.
    const run_result cut = sh("$PLAY " + truncated.string());
    EXPECT_TRUE(has(cut.output, "of 6 s")) << cut.output;
    EXPECT_FALSE(has(cut.output, "6 s / duration 6 s, ended")) << cut.output;
}

// A resource address reaches the service's torrent task; whatever state it
// ends in here (no gate is configured), the command ends on a failure
// that names the address.
TEST_F(PlayCommand, AResourceThatCannotBeFetchedEndsInAFailure) {
    const std::string address = "qvtp://1|0123456789abcdef0123456789abcdef01234567|film";
    const run_result out = sh("$PLAY " + quote(address));
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_TRUE(has(out.output, "kavo_play: " + address + ": ")) << out.output;
    EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
}

// Options come in any order; a snapshot path is the caller's (relative to
// where the command runs), and one that cannot be written is an error.
TEST_F(PlayCommand, OptionsInAnyOrderAndSnapshotsWhereTheCallerIs) {
    run_result out = sh("$PLAY --seconds 2 --snapshot shot.png $CLIP");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_TRUE(fs::exists(work_ / "shot.png")) << out.output;
    EXPECT_TRUE(has(out.output, "started the service quorra (pid ")) << out.output;
    EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;

    out = sh("$PLAY $CLIP --snapshot nowhere/shot.png --seconds 2");
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_TRUE(has(out.output, "cannot save the snapshot " + (work_ / "nowhere/shot.png").string() +
                                    ": No such file or directory"))
        << out.output;
}

// The service killed during the play is an error, and the media client's
// restart of it does not outlive the command.
TEST_F(PlayCommand, AServiceThatDiesIsAnErrorAndLeavesNothingRunning) {
    const run_result out = sh(
        "$PLAY $CLIP > out.txt 2>&1 & kp=$!; "
        "for i in $(seq 200); do grep -q 'started the service' out.txt && break; sleep 0.1; done; "
        "pid=$(sed -n 's/.*quorra (pid \\([0-9]*\\)).*/\\1/p' out.txt | head -n 1); "
        "sleep 2; kill -9 $pid; wait $kp; rc=$?; cat out.txt; (exit $rc)");
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_TRUE(has(out.output, ") ended during the play")) << out.output;
    EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
}

// The service plays one resource at a time: a second play ends the first
// with a message instead of freezing it. A service that ran already is
// used, said so, and left running.
TEST_F(PlayCommand, ASecondPlayEndsTheFirstWithAMessage) {
    const run_result out = sh(
        "$PLAY $CLIP > first.txt 2>&1 & kp=$!; "
        "for i in $(seq 200); do grep -q '^position' first.txt && break; sleep 0.1; done; "
        "$PLAY $CLIP --seconds 1 > second.txt 2>&1; "
        "wait $kp; rc=$?; cat first.txt second.txt; (exit $rc)");
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_TRUE(has(out.output, "the service no longer has this resource (it was stopped, or another play replaced it)"))
        << out.output;
    EXPECT_TRUE(has(out.output, "using the service quorra already running (pid ")) << out.output;
    EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
}

// Port 9000 taken by another program: the service moves on along its
// port sequence and the media client finds it there.
TEST_F(PlayCommand, PlaysWhenPortNineThousandIsTaken) {
    if (std::system("command -v python3 >/dev/null") != 0) KAVO_SKIP_OR_FAIL("no python3 for the other program");
    const run_result out = sh(
        "python3 -c \"\nimport socket\ns=socket.socket(); s.bind(('127.0.0.1', 9000)); s.listen(50)\n"
        "while True:\n    c, _ = s.accept(); c.sendall(b'HTTP/1.0 400 Bad Request\\\\r\\\\n\\\\r\\\\n'); c.close()\n\" & "
        "sleep 1; $PLAY $CLIP --seconds 2; rc=$?; kill $!; (exit $rc)");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_TRUE(has(out.output, "playing")) << out.output;
    const std::string log = [&] {
        std::ifstream in(install_ / "log" / "palvane.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The log is shared with other runs of this install; it says what
    // happened when this run was the last.
    if (has(log, "play server found at port")) {
        EXPECT_TRUE(has(log, "port 9000 answers, but not as the play server<<")) << log;
    }
}

// Without a sound device the sound falls back to a silent sink: said once
// in our words, with ALSA's own error printing kept quiet.
TEST_F(PlayCommand, NoSoundDeviceIsSaidOnceInOurWords) {
    const run_result out = sh("unset KAVO_SOUND_SINK; $PLAY $CLIP --seconds 2");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_FALSE(has(out.output, "ALSA lib")) << out.output;
    const size_t first = out.output.find("no sound device");
    if (first == std::string::npos) GTEST_SKIP() << "this machine has a sound device";
    EXPECT_EQ(out.output.find("no sound device", first + 1), std::string::npos) << out.output;
}

// Sound alone with a seek: the status line still comes every second, and
// the seek says where it landed.
TEST_F(PlayCommand, SoundOnlyWithASeekStillReportsEverySecond) {
    const fs::path sound = work_ / "tone.m4a";
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=8 -c:a aac " +
                             quote(sound.string());
    ASSERT_EQ(std::system(make.c_str()), 0);
    const run_result out = sh("$PLAY " + sound.string() + " --seek 3 --seconds 4");
    EXPECT_EQ(out.status, 0) << out.output;
    int lines = 0;
    for (size_t at = out.output.find("position "); at != std::string::npos; at = out.output.find("position ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4) << out.output;
    EXPECT_TRUE(has(out.output, "seek to 3 s landed at ")) << out.output;
}

}  // namespace
