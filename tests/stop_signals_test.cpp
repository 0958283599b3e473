// Stopping by signal, as a user does it: SIGINT or SIGTERM sent to the
// process of scripts/play (each mode), scripts/demo-net or morvid alone
// ends everything it started, and its temporary folders go. Each case runs
// in network, PID and mount namespaces of its own, so whatever it left
// running is seen there (and ends with the namespace).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "media_client/tests/support/shell.h"
#include "tests/support/ns_shell.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;

using shell::quote;
using shell::run;

// What the case's shell has besides the row's own lines: the clip, a
// bounded wait for a condition, and stop, which signals one process and
// waits (bounded) for it to end and prints its status. The command is
// started with SIGINT and SIGTERM at their defaults, as from a terminal
// (a shell's background job would ignore SIGINT).
constexpr const char* kPrelude = R"SH(
cd "$W" && mkdir -p tmp run || exit 90
export TMPDIR="$W/tmp" XDG_RUNTIME_DIR="$W/run" KAVO_PLAY_INSTALL="$INSTALL" KAVO_INSTALL_DIR="$INSTALL"
export KAVO_SOUND_SINK=null KAVO_SEEDERS=1
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=320x180:r=25:d=60 \
  -f lavfi -i sine=frequency=440:duration=60 -c:v libx264 -pix_fmt yuv420p -g 50 -c:a aac clip.mp4 || exit 90
start() { env --default-signal=INT,TERM "$@" > out.txt 2>&1 & p=$!; }
# Whether process $1's main thread holds signal number $2 blocked (a program that
# takes its stop signals itself blocks them first).
blocked() {
  b=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$1/status 2>/dev/null); n=$2
  [ -n "$b" ] && [ $(( (0x$b >> (n - 1)) & 1 )) -eq 1 ]
}
# A Ctrl-C at a terminal: the command leads a process group of its own, and
# SIGINT goes to the whole group (every process it started that stayed in
# it gets it too, at once).
start_group() { setsid env --default-signal=INT,TERM "$@" > out.txt 2>&1 & p=$!; }
ctrl_c() { kill -INT -$1; within 900 "ended $1"; wait $1; echo "status $?"; }
torrent() { "$INSTALL/kavo_maketorrent" clip.mp4 clip.torrent --announce http://127.0.0.1:6969/announce > /dev/null; }
)SH";

// After the row: every process still running in the namespace but this
// shell (given 5 s, for helpers that end once their parent has gone, such
// as the web engine's), and what is left in $TMPDIR.
constexpr const char* kCoda = R"SH(
echo "left in TMPDIR: [$(ls -A tmp)]"
echo "--- output"; cat out.txt
)SH";

struct stop_case {
    const char* name;    // the mode, and the signal (Int or Term)
    bool display;        // DISPLAY set (the desktop player, the page host)
    bool demo_network;   // runs the demo network (root)
    const char* needs;   // a program of the install the case needs, or ""
    const char* script;  // sh: start it, wait until it runs, signal it
    const char* status;  // the "status N" lines it must print, in order
    bool root = false;   // needs root for itself (mounts)
};

const stop_case kCases[] = {
    {"PlayFileInt", false, false, "kavo_play",
     "start \"$SRC/scripts/play\" clip.mp4; within 600 \"grep -q '^position' out.txt\"; stop INT $p", "status 130\n"},
    {"PlayFileMorvidTerm", true, false, "morvid",
     "start \"$SRC/scripts/play\" clip.mp4; within 600 'pgrep -x quorra >/dev/null'; stop TERM $p", "status 0\n"},
    {"PlayAddressIntNetTerm", false, true, "kavo_play",
     "torrent; env --default-signal=INT,TERM \"$SRC/scripts/demo-net\" --torrent clip.torrent --data clip.mp4 "
     "--seeders 1 > net.txt 2>&1 & net=$!; within 1200 \"grep -q 'play it with' net.txt\"; "
     "a=$(sed -n \"s/.*play it with:  scripts\\/play '\\(.*\\)'$/\\1/p\" net.txt); "
     "start \"$SRC/scripts/play\" \"$a\"; within 600 \"grep -q '^position' out.txt\"; stop INT $p; "
     "stop TERM $net; cat net.txt",
     "status 130\nstatus 143\n"},
    {"PlaySwarmInt", false, true, "kavo_play",
     "start \"$SRC/scripts/play\" --swarm clip.mp4; within 1200 \"grep -q '^position' out.txt\"; stop INT $p",
     "status 130\n"},
    {"PlaySwarmMorvidTerm", true, true, "morvid",
     "start \"$SRC/scripts/play\" --swarm clip.mp4; "
     "within 1200 \"grep -q 'demo-net: up' out.txt && pgrep -x morvid >/dev/null\"; stop TERM $p",
     "status 143\n"},
    {"PlayPluginTerm", false, true, "kavo_nphost",
     "start \"$SRC/scripts/play\" --plugin clip.mp4; within 1200 \"grep -q '^playing 1' out.txt\"; stop TERM $p",
     "status 143\n"},
    {"PlayPageInt", true, true, "kavo_browser",
     "start \"$SRC/scripts/play\" --page clip.mp4; "
     "within 1200 \"grep -q '^opening ' out.txt && pgrep -x kavo_browser >/dev/null\"; stop INT $p",
     "status 130\n"},
    // Ctrl-C at the terminal ends it all quietly: no program that got the
    // SIGINT itself ends on an abort, and the play says what stopped it.
    {"PlaySwarmCtrlC", false, true, "kavo_play",
     "start_group \"$SRC/scripts/play\" --swarm clip.mp4; within 1200 \"grep -q '^position' out.txt\"; ctrl_c $p",
     "status 130\n"},
    {"DemoNetCtrlC", false, true, "quorra",
     "torrent; start_group \"$SRC/scripts/demo-net\" --torrent clip.torrent --data clip.mp4 --seeders 1; "
     "within 1200 \"grep -q 'play it with' out.txt\"; ctrl_c $p",
     "status 130\n"},
    {"DemoNetTerm", false, true, "quorra",
     "torrent; start \"$SRC/scripts/demo-net\" --torrent clip.torrent --data clip.mp4 --seeders 1 -- "
     "sh -c 'echo command runs; exec sleep 600'; within 1200 \"grep -q 'command runs' out.txt\"; stop TERM $p",
     "status 143\n"},
    {"MorvidInt", true, false, "morvid",
     "start \"$INSTALL/morvid\"; within 600 'pgrep -x quorra >/dev/null'; stop INT $p", "status 0\n"},
    // A service the player found running (here from a folder of its own, as
    // the demo network runs it) outlives the player: it is not the player's.
    {"MorvidTermKeepsAServiceItFound", true, false, "morvid",
     "mkdir svc && cp \"$INSTALL\"/quorra \"$INSTALL\"/lib*.so svc/ || exit 90; "
     "(cd svc && exec ./quorra) >/dev/null 2>&1 & q=$!; "
     "within 600 \"grep -qs 'listen port' svc/log/quorra.log\"; "
     "start \"$INSTALL/morvid\"; within 600 \"blocked $p 15\"; stop TERM $p; "
     "sleep 3; ended $q || echo 'the service was kept'; kill $q; wait $q",
     "status 0\nthe service was kept\n"},
    // Root without its private folder (/run read-only here): the player
    // says why and what to do, in a box a signal ends as its OK would, and
    // with no box at all when it starts hidden.
    {"MorvidNoPrivateFolderBoxTerm", true, false, "morvid",
     "mount -t tmpfs -o ro tmpfs /run || exit 90; start \"$INSTALL/morvid\"; "
     "within 600 \"grep -q 'cannot start' out.txt\"; sleep 1; stop TERM $p; "
     "grep -q 'mkdir -m 700 /run/kavo' out.txt && echo 'how to make it'",
     "status 1\nhow to make it\n", true},
    {"MorvidNoPrivateFolderBoxCtrlC", true, false, "morvid",
     "mount -t tmpfs -o ro tmpfs /run || exit 90; start_group \"$INSTALL/morvid\"; "
     "within 600 \"grep -q 'cannot start' out.txt\"; sleep 1; ctrl_c $p",
     "status 1\n", true},
    {"MorvidNoPrivateFolderHidden", true, false, "morvid",
     "mount -t tmpfs -o ro tmpfs /run || exit 90; start \"$INSTALL/morvid\" -hide; within 300 \"ended $p\"; "
     "wait $p; echo \"status $?\"; grep -q 'cannot start' out.txt && echo 'said why'",
     "status 1\nsaid why\n", true},
};

class Stop : public ::testing::TestWithParam<stop_case> {};

TEST_P(Stop, EndsWhatItStartedAndItsFolders) {
    const stop_case& c = GetParam();
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
    const char* install = std::getenv("KAVO_INSTALL_DIR");
    if (install == nullptr || !fs::exists(fs::path(install) / c.needs))
        KAVO_SKIP_OR_FAIL(std::string("KAVO_INSTALL_DIR has no ") + c.needs);
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (c.display && (display == nullptr || *display == '\0')) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    if (run("unshare -n -p -f --mount-proc true 2>&1").status != 0)
        KAVO_SKIP_OR_FAIL("cannot make network and PID namespaces here");
    if (c.demo_network && ::geteuid() != 0) KAVO_SKIP_OR_FAIL("the demo network needs root");
    if (c.root && ::geteuid() != 0) KAVO_SKIP_OR_FAIL("the case needs root");
    if (run("command -v ffmpeg >/dev/null").status != 0) KAVO_SKIP_OR_FAIL("ffmpeg is not installed (scripts/deps)");

    kavo_test::sandbox box("stop");
    const std::string env = "W=" + quote(box.str()) + " SRC=" + quote(src) + " INSTALL=" + quote(install) +
                            (c.display ? " DISPLAY=" + quote(display) : std::string(" DISPLAY="));
    const std::string script = std::string(kavo_test::kShellPrivateNamespace) + kPrelude + kavo_test::kShellWaits +
                               (c.display ? "" : "unset DISPLAY\n") + c.script + "\n" + kavo_test::kShellLeftRunning +
                               kCoda;
    // Bounded as a whole too; the namespace's processes end with its first.
    const shell::result out =
        run("env " + env + " timeout -k 10 400 unshare -n -p -f --kill-child --mount-proc sh -c " + quote(script) +
            " 2>&1");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_NE(out.output.find(c.status), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find("not within"), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find("left running:"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("left in TMPDIR: []"), std::string::npos) << out.output;
    // What a stop says: no abort of a program it started, and after a
    // Ctrl-C the Ctrl-C, not the SIGTERM the scripts pass on.
    EXPECT_EQ(out.output.find("Aborted"), std::string::npos) << out.output;
    if (std::string_view(c.name).ends_with("CtrlC")) {
        EXPECT_EQ(out.output.find("stopped by SIGTERM"), std::string::npos) << out.output;
    }
}

INSTANTIATE_TEST_SUITE_P(BySignal, Stop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<stop_case>& i) { return std::string(i.param.name); });

}  // namespace
