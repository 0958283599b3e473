// The play command as a user meets it when something goes wrong: the
// installed kavo_play (and the service it starts) in a network namespace of
// the test's own. Every failure ends with status 1 (2 for a wrong command
// line) and a message naming the file and the reason, and no service that
// the command started is left running.
#include "decoder/tests/support/media_clips.h"
#include "service/service_client.h"
#include "support/shell.h"
#include "tests/support/other_user.h"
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
#include <string_view>

namespace {

// The name the service's stop event's socket ends in, in /proc/net/unix:
// the event's name past its "Global\\" prefix.
std::string stop_socket_name() {
    const std::string_view name = kavo::local_service::kStopEventName;
    return std::string(name.substr(name.find('\\') + 1));
}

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
        if (std::system("unshare -n true 2>/dev/null") != 0) KAVO_SKIP_OR_FAIL("cannot make a network namespace here");
        clip_ = clips::make_clip(clips::container::mp4);
        ASSERT_FALSE(clip_.empty()) << "ffmpeg could not make the clip";
        work_ = clips::clip_dir() / ("cmd-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(work_);
    }

    // Runs `script` (sh) in a fresh network namespace, in the work folder
    // (also its $TMPDIR), with $PLAY naming kavo_play and $CLIP the clip;
    // at its end it prints how many services still run there. Bounded by a
    // time-out.
    run_result sh(const std::string& script) {
        const std::string inner = "ip link set lo up; cd " + quote(work_.string()) +
                                  "; mkdir -p tmp; export TMPDIR=$PWD/tmp KAVO_SOUND_SINK=null PLAY=" +
                                  quote((install_ / "kavo_play").string()) + " CLIP=" + quote(clip_.string()) + "; " +
                                  script + "; rc=$?; echo \"services left: $(grep -c \"kavo[^ ]*/" +
                                  stop_socket_name() + "\" /proc/net/unix)\"; " + end_players(install_) + "; exit $rc";
        return shell::run("timeout 120 unshare -n sh -c " + quote(inner) + " 2>&1");
    }

    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path p = work_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    static bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

    // sh text: waits (at most `tenths` tenths of a second) until `file`
    // holds a line matching `pattern` (grep).
    static std::string wait_for(const std::string& file, const std::string& pattern, int tenths = 300) {
        return "for i in $(seq " + std::to_string(tenths) + "); do grep -q " + quote(pattern) + " " + file +
               " && break; sleep 0.1; done; ";
    }
    // sh text: sets $pid to the service the play writing `file` named.
    static std::string service_pid(const std::string& file) {
        return "pid=$(sed -n 's/.*quorra (pid \\([0-9]*\\)).*/\\1/p' " + file + " | head -n 1); ";
    }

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
        {"truncated file", truncated.string(), 1, "kavo_play: " + truncated.string() + ": the stream ended early, at "},
        {"malformed seek", "--seek abc $CLIP", 2,
         "kavo_play: --seek needs a whole number of seconds, 0 or more, not \"abc\""},
        {"negative seek", "$CLIP --seek -5", 2,
         "kavo_play: --seek needs a whole number of seconds, 0 or more, not \"-5\""},
        {"zero seconds", "$CLIP --seconds 0", 2, "kavo_play: --seconds needs a whole number of seconds, 1 or more"},
        {"unknown option", "$CLIP --loud", 2, "kavo_play: unknown option --loud"},
        // Nothing lies past the end: refused, not a play that "ended well".
        {"seek past the end", "$CLIP --seek 99999", 2, ": --seek 99999 is past the end: the video is 6.0 s long"},
        {"seek to the very end", "$CLIP --seek 6", 2, ": --seek 6 is past the end: the video is 6.0 s long"},
        {"no file", "--seconds 1", 2, "kavo_play: FILE is missing"},
        // Addresses the service's own parser refuses: said at once, before
        // a service is started or a gate asked.
        {"an address of another scheme", "http://example.com/x.mp4", 2,
         "kavo_play: cannot play http://example.com/x.mp4: not a qvtp:// address"},
        {"an address without its fields", "'qvtp://garbage'", 2,
         "kavo_play: cannot play qvtp://garbage: fewer than two '|'"},
        {"an address with a short info hash", "'qvtp://1|0123|film'", 2,
         "kavo_play: cannot play qvtp://1|0123|film: info hash is not 40 hexadecimal digits"},
        {"help", "-h", 0, "usage: kavo_play FILE"},
        {"help says what the status fields mean", "--help", 0, "buffering (the"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const run_result out = sh("$PLAY " + r.args);
        EXPECT_EQ(out.status, r.status) << out.output;
        EXPECT_TRUE(has(out.output, r.message)) << out.output;
        EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
        if (r.args.find("://") != std::string::npos) {
            EXPECT_FALSE(has(out.output, "the service quorra")) << out.output;
        }
    }
    // The truncated file says where it stopped: the clip is 6 s long.
    const run_result cut = sh("$PLAY " + truncated.string());
    EXPECT_TRUE(has(cut.output, "of 6 s")) << cut.output;
    EXPECT_FALSE(has(cut.output, "6 s / duration 6 s, ended")) << cut.output;
}

// A local file plays whatever its name and whatever the locale: the name's
// bytes reach the service's file task unchanged, be they UTF-8, another
// code page's (GBK) or no text at all.
TEST_F(PlayCommand, AFileOfAnyNamePlaysUnderAnyLocale) {
    const struct {
        const char* what;
        std::string name;
    } names[] = {
        {"Chinese in UTF-8", "\xe4\xb8\xad\xe6\x96\x87 film.mp4"},
        {"Chinese in GBK", "\xd6\xd0\xce\xc4 film.mp4"},
        {"bytes that are no text", "bad \xff\xfe\x80 film.mp4"},
    };
    for (const auto& n : names) {
        fs::copy_file(clip_, work_ / n.name, fs::copy_options::overwrite_existing);
        for (const char* locale : {"C", "C.UTF-8"}) {
            SCOPED_TRACE(std::string(n.what) + " under LC_ALL=" + locale);
            const run_result out = sh(std::string("unset DISPLAY; LANG=") + locale + " LC_ALL=" + locale + " $PLAY " +
                                      quote(n.name) + " --seconds 1");
            EXPECT_EQ(out.status, 0) << out.output;
            EXPECT_TRUE(has(out.output, "opened " + n.name + " (service style ")) << out.output;
            EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
        }
    }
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

    // Off screen without --snapshot: a new file in $TMPDIR, named in the
    // output, never a file in the caller's folder.
    out = sh("unset DISPLAY; $PLAY $CLIP --seconds 2");
    EXPECT_EQ(out.status, 0) << out.output;
    const size_t at = out.output.find("snapshot " + (work_ / "tmp" / "kavo_play-").string());
    ASSERT_NE(at, std::string::npos) << out.output;
    const std::string shot = out.output.substr(at + 9, out.output.find('\n', at) - at - 9);
    EXPECT_TRUE(shot.ends_with(".png")) << shot;
    EXPECT_GT(fs::file_size(shot), 0u) << shot;
    EXPECT_FALSE(fs::exists(work_ / "kavo_play.png"));
    // A play that fails leaves no empty snapshot file behind.
    sh("unset DISPLAY; $PLAY " + file("bad.mp4", "not a video").string());
    EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "tmp"), fs::directory_iterator{}), 1);

    out = sh("$PLAY $CLIP --snapshot nowhere/shot.png --seconds 2");
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_TRUE(has(out.output, "cannot save the snapshot " + (work_ / "nowhere/shot.png").string() +
                                    ": No such file or directory"))
        << out.output;
}

// The service killed during the play is an error, and the media client's
// restart of it does not outlive the command.
TEST_F(PlayCommand, AServiceThatDiesIsAnErrorAndLeavesNothingRunning) {
    const run_result out =
        sh("$PLAY $CLIP > out.txt 2>&1 & kp=$!; " + wait_for("out.txt", "started the service", 200) +
           service_pid("out.txt") + "sleep 2; kill -9 $pid; wait $kp; rc=$?; cat out.txt; (exit $rc)");
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_TRUE(has(out.output, ") ended during the play")) << out.output;
    EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
}

// Stopped by SIGTERM (or Ctrl-C), a play still stops the service it
// started, and says how it ended. A Ctrl-C is said even when the SIGTERM
// the scripts pass it on as came with it. The play is held stopped while
// both are sent, so both are pending when it goes on: sent to a running
// play, the first could end it before the second was sent (a loaded
// machine may hold the sending shell that long).
TEST_F(PlayCommand, ASignalledPlayStopsTheServiceItStarted) {
    struct signal_case {
        const char* kills;
        const char* status;
        const char* said;
    };
    const signal_case cases[] = {
        {"kill -TERM $kp", "status 143", "stopped by SIGTERM\n"},
        {"kill -STOP $kp; kill -TERM $kp; kill -INT $kp; kill -CONT $kp", "status 130", "stopped by Ctrl-C (SIGINT)\n"},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.kills);
        const run_result out = sh("$PLAY $CLIP > out.txt 2>&1 & kp=$!; " + wait_for("out.txt", "^position") + c.kills +
                                  "; wait $kp; echo \"status $?\"; cat out.txt");
        EXPECT_TRUE(has(out.output, c.status)) << out.output;
        EXPECT_TRUE(has(out.output, c.said)) << out.output;
        EXPECT_TRUE(has(out.output, "that this play started")) << out.output;
        EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
    }
}

// The service plays one resource at a time. A second play while one runs
// is refused with a message naming the first, which plays on to its end
// untouched; the service the first started is stopped once it ends.
TEST_F(PlayCommand, ASecondPlayIsRefusedAndTheFirstPlaysOn) {
    const run_result out =
        sh("$PLAY $CLIP --seconds 5 > first.txt 2>&1 & kp=$!; " + wait_for("first.txt", "^position") +
           "$PLAY $CLIP --seconds 1 > second.txt 2>&1; echo \"second status $?\"; "
           "wait $kp; rc=$?; cat first.txt second.txt; (exit $rc)");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_TRUE(has(out.output, "second status 1")) << out.output;
    EXPECT_TRUE(has(out.output, "kavo_play: " + clip_.string() + ": another play (pid ")) << out.output;
    EXPECT_TRUE(has(out.output,
                    ", playing " + clip_.string() + ") uses the service quorra, which plays one resource at a time"))
        << out.output;
    EXPECT_FALSE(has(out.output, "no longer has this resource")) << out.output;
    EXPECT_FALSE(has(out.output, "ended during the play")) << out.output;
    EXPECT_TRUE(has(out.output, "position 4 s / duration 6 s, playing")) << out.output;
    EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
}

// The same holds when the second play would open the desktop player: it is
// refused before the player starts (the two once took each other's data,
// the first ended early and the service was left running).
TEST_F(PlayCommand, ASecondPlayThatWouldOpenTheDesktopPlayerIsRefused) {
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (src == nullptr || display == nullptr) KAVO_SKIP_OR_FAIL("needs KAVO_SOURCE_DIR and KAVO_TEST_DISPLAY");
    // Players are counted by a mark in their environment: other tests (and
    // people) may run players of their own on this machine meanwhile.
    const std::string mark = "KAVO_TEST_MARK=" + work_.string();
    const std::string desktop = "DISPLAY=" + quote(display) + " KAVO_PLAY_INSTALL=" + quote(install_.string()) +
                                " KAVO_TEST_MARK=" + quote(work_.string()) + " timeout 30 " +
                                quote((fs::path(src) / "scripts" / "play").string());
    const std::string count_players =
        "n=0; for p in $(pgrep -x morvid); do tr '\\0' '\\n' < /proc/$p/environ "
        "2>/dev/null | grep -qxF " +
        quote(mark) + " && n=$((n + 1)); done; echo \"players: $n\"; ";
    const run_result out =
        sh("$PLAY $CLIP --seconds 5 > first.txt 2>&1 & kp=$!; " + wait_for("first.txt", "^position") + desktop +
           " $CLIP > second.txt 2>&1; echo \"second status $?\"; " + count_players +
           "wait $kp; rc=$?; cat first.txt second.txt; (exit $rc)");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_TRUE(has(out.output, "second status 1\n")) << out.output;
    EXPECT_TRUE(has(out.output, "scripts/play: " + clip_.string() + ": another play (pid ")) << out.output;
    EXPECT_TRUE(has(out.output, "players: 0\n")) << out.output;
    EXPECT_FALSE(has(out.output, "in the desktop player morvid")) << out.output;
    EXPECT_TRUE(has(out.output, "position 4 s / duration 6 s, playing")) << out.output;
    EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
}

// A play stops the service it started only when no other client is
// connected to it; one it found running it leaves alone.
TEST_F(PlayCommand, AServiceAnotherClientUsesIsLeftRunning) {
    if (std::system("command -v python3 >/dev/null") != 0) KAVO_SKIP_OR_FAIL("no python3 for the other client");
    // The other client asks is_init once, then holds its connection.
    const std::string client =
        "python3 -c \"\nimport socket, struct, time\n"
        "for i in range(100):\n    try:\n        s = socket.create_connection(('127.0.0.1', 9000)); break\n"
        "    except OSError: time.sleep(0.1)\n"
        "s.sendall(struct.pack('<iiqdi41s', 0x2007, 0, 0, 0.0, 0, b'0' * 40))\n"
        "s.recv(69)\nprint('client served', flush=True)\ntime.sleep(60)\n\"";
    const run_result out =
        sh("$PLAY $CLIP --seconds 4 > play.txt 2>&1 & kp=$!; " + wait_for("play.txt", "^position") + client +
           " > client.txt & cp=$!; " + wait_for("client.txt", "served", 100) +
           "wait $kp; rc=$?; cat play.txt client.txt; "
           "echo \"services after the play: $(grep -c \"kavo[^ ]*/" +
           stop_socket_name() +
           "\" /proc/net/unix)\"; "
           "kill $cp; wait $cp; " +
           service_pid("play.txt") +
           "kill $pid; for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done; (exit $rc)");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_TRUE(has(out.output, "client served")) << out.output;
    EXPECT_TRUE(has(out.output, ") running: 1 other client is connected to it")) << out.output;
    EXPECT_TRUE(has(out.output, "services after the play: 1")) << out.output;
    EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
}

// scripts/play, the command a user types: a real --help (its options and
// the status line's fields), and messages that name it.
TEST_F(PlayCommand, ScriptsPlayHelpAndMessagesNameIt) {
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string script = quote((fs::path(src) / "scripts" / "play").string());
    const std::string env = "KAVO_PLAY_INSTALL=" + quote(install_.string()) + " ";
    run_result out = shell::run(env + script + " --help 2>&1");
    EXPECT_EQ(out.status, 0) << out.output;
    for (const char* text : {"--swarm FILE", "--seek S", "--snapshot PNG", "--timing", "installing needs root or sudo",
                             "Logs: build/release-play/install/log/", "service state", "buffering (the",
                             "rate                bytes downloaded in the last second"})
        EXPECT_TRUE(has(out.output, text)) << text << "\n" << out.output;
    out = sh(env + script + " $CLIP --seek abc");
    EXPECT_EQ(out.status, 2) << out.output;
    EXPECT_TRUE(has(out.output,
                    "scripts/play: --seek needs a whole number of seconds, 0 or more, not \"abc\"\n"
                    "(scripts/play --help says more)"))
        << out.output;
    out = sh(env + script + " a.mp4 b.mp4");
    EXPECT_EQ(out.status, 2) << out.output;
    EXPECT_TRUE(has(out.output, "scripts/play: one FILE only")) << out.output;
    // A refused address is refused at once, before the demo network is
    // looked for, by any mode.
    for (const char* mode : {"", "--plugin "}) {
        SCOPED_TRACE(mode);
        out = sh(env + script + " " + mode + "'qvtp://garbage'");
        EXPECT_EQ(out.status, 2) << out.output;
        EXPECT_TRUE(has(out.output, "cannot play qvtp://garbage: fewer than two '|'")) << out.output;
        EXPECT_FALSE(has(out.output, "demo network")) << out.output;
    }
}

// A second user for a test: a uid no user of the machine has (so no
// runtime folder, no home), a folder of its own in /tmp ($U in the script,
// also its $TMPDIR), and the folder of that user's named objects that once
// lay in /tmp (/tmp/kavo-UID), which "nobody" makes first. Both folders go
// with this object, also when the script was cut off by its time-out.
class second_user {
public:
    second_user() : uid_(std::to_string(kavo_test::unused_uid())), squat_("/tmp/kavo-" + uid_) {
        char folder[] = "/tmp/kavo-test-second-XXXXXX";
        if (::mkdtemp(folder) != nullptr) folder_ = folder;
    }
    ~second_user() {
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
        fs::remove_all(squat_, ec);
    }
    second_user(const second_user&) = delete;
    second_user& operator=(const second_user&) = delete;

    // sh text: after it, "as_second CMD..." runs CMD as that user in $U
    // (holding the clip as $U/clip.mp4; HOME is $U unless UHOME is set),
    // with no runtime folder.
    std::string script() const {
        const std::string& u = uid_;
        return "U=" + folder_ + "; cp \"$CLIP\" $U/clip.mp4; chown -R " + u + ":" + u + " $U; rm -rf " + squat_ +
               "; setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 777 " + squat_ +
               "; as_second() { (cd $U && env -u XDG_RUNTIME_DIR -u DISPLAY HOME=${UHOME:-$U} TMPDIR=$U setpriv "
               "--reuid=" +
               u + " --regid=" + u + " --clear-groups \"$@\"); }; ";
    }

private:
    std::string uid_, squat_, folder_;
};

bool can_run_as_second_user() {
    return ::geteuid() == 0 && kavo_test::unused_uid() != 0 && std::system("command -v setpriv >/dev/null") == 0;
}

// Where the system gives a user no runtime folder, another user who made
// the folder its named objects once lay in (/tmp/kavo-UID) stopped its
// plays ("the service quorra did not start"). The user still plays.
TEST_F(PlayCommand, AFolderAnotherUserMadeFirstStopsNoPlay) {
    if (!can_run_as_second_user()) KAVO_SKIP_OR_FAIL("needs root and setpriv to run a second user");
    const run_result out = sh(second_user().script() + "as_second $PLAY $U/clip.mp4 --seconds 2");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_TRUE(has(out.output, "playing")) << out.output;
    EXPECT_FALSE(has(out.output, "did not start")) << out.output;
    EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
}

// A user with no private place for its named objects at all (no runtime
// folder, no home): each program ends with status 1 and says why and what
// to do, instead of ending quietly as if another instance ran.
TEST_F(PlayCommand, NoPrivateFolderIsSaidByEveryProgram) {
    if (!can_run_as_second_user()) KAVO_SKIP_OR_FAIL("needs root and setpriv to run a second user");
    struct row {
        const char* program;
        const char* args;
    };
    const row rows[] = {{"kavo_play", "$U/clip.mp4 --seconds 2"}, {"quorra", ""}, {"morvid", ""}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.program);
        const run_result out = sh(second_user().script() + "UHOME=/nonexistent as_second " +
                                  quote((install_ / r.program).string()) + " " + r.args + "; echo \"status $?\"");
        EXPECT_TRUE(has(out.output, "status 1\n")) << out.output;
        EXPECT_TRUE(has(out.output, "no private folder for this user's named objects")) << out.output;
        EXPECT_TRUE(has(out.output, "XDG_RUNTIME_DIR")) << out.output;
        EXPECT_FALSE(has(out.output, "did not start")) << out.output;
        EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
    }
}

// A service that cannot be started is said with the system's reason, at
// once, not as a service that "did not start" after a long wait. The
// install is a linked copy whose quorra is a file nobody may run.
TEST_F(PlayCommand, AServiceThatCannotBeStartedIsSaidWithItsReason) {
    const fs::path copy = install_.parent_path() / ("install-no-quorra-" + std::to_string(::getpid()));
    const std::string c = quote(copy.string());
    const run_result out =
        sh("rm -rf " + c + " && cp -al " + quote(install_.string()) + " " + c + " && rm -rf " + c + "/quorra " + c +
           "/log " + c + "/state " + c + "/config && cp -r " + quote((install_ / "config").string()) + " " + c +
           "/config && : > " + c + "/quorra && " + c + "/kavo_play $CLIP --seconds 2; echo \"status $?\"; rm -rf " + c);
    EXPECT_TRUE(has(out.output, "status 1\n")) << out.output;
    EXPECT_TRUE(has(out.output, ": the service quorra could not be started: Permission denied")) << out.output;
    EXPECT_TRUE(has(out.output, "services left: 0")) << out.output;
}

// Port 9000 taken by another program: the service moves on along its
// port sequence and the media client finds it there.
TEST_F(PlayCommand, PlaysWhenPortNineThousandIsTaken) {
    if (std::system("command -v python3 >/dev/null") != 0) KAVO_SKIP_OR_FAIL("no python3 for the other program");
    const run_result out =
        sh("python3 -c \"\nimport socket\ns=socket.socket(); s.bind(('127.0.0.1', 9000)); s.listen(50)\n"
           "while True:\n    c, _ = s.accept(); c.sendall(b'HTTP/1.0 400 Bad Request\\\\r\\\\n\\\\r\\\\n'); "
           "c.close()\n\" & "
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
    // A local file: all of it is there and nothing moves.
    const std::string size = std::to_string(fs::file_size(sound));
    EXPECT_TRUE(has(out.output, "rate 0 B/s, downloaded " + size + " of " + size + " bytes\n")) << out.output;
    EXPECT_FALSE(has(out.output, "buffering")) << out.output;
}

}  // namespace
