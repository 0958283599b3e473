// How the service ends, as its clients and their users see it: one that
// cannot listen ends at once and every client says why; a play whose
// output is closed ends as a signal would end it, with the service it
// started; a service started for a play ends once its last client has
// gone. Each case runs in network, PID and mount namespaces of its own,
// with a copy of the programs of its own (the service logs beside itself).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "media_client/tests/support/shell.h"
#include "tests/support/ns_shell.h"
#include "tests/support/other_user.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;

using shell::quote;
using shell::run;

// The case's shell: a clip and the programs copied to $I (with the waits
// of kShellWaits).
constexpr const char* kPrelude = R"SH(
cd "$W" && mkdir -p tmp run I || exit 90
# Linked where it can be, copied where not; the logs and state are the copy's own.
cp -al "$INSTALL"/. I/ 2>/dev/null || cp -a "$INSTALL"/. I/ || exit 90
rm -rf I/log I/state
I="$W/I"
export TMPDIR="$W/tmp" XDG_RUNTIME_DIR="$W/run" KAVO_PLAY_INSTALL="$I" KAVO_INSTALL_DIR="$I"
export KAVO_SOUND_SINK=null
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=320x180:r=25:d=60 \
  -c:v libx264 -pix_fmt yuv420p -g 50 clip.mp4 || exit 90
no_service() { ! pgrep -x quorra >/dev/null; }
# Clients connected to the play server on its first port.
clients() { [ "$(ss -Htn state established '( sport = :9000 )' | wc -l)" -ge "$1" ]; }
)SH";

// The service's log.
constexpr const char* kCoda = R"SH(
echo "--- log"; cat I/log/quorra.log 2>/dev/null
)SH";

struct end_case {
    const char* name;
    bool display;        // runs the desktop player
    bool other_user;     // a user of its own holds ports (root)
    const char* script;  // sh: what the user does
    const char* expect;  // lines the output must hold, each on its own
};

// A process of the free user $U holding every port of the play server's
// sequence on 127.0.0.1, until it is killed.
#define HOLD_ALL_PORTS                                                                                         \
    "(cd / && exec setpriv --reuid=$U --regid=$U --clear-groups /usr/bin/python3 -c '\n"                       \
    "import socket, time\n"                                                                                    \
    "held = []\n"                                                                                              \
    "for i in range(100):\n"                                                                                   \
    "    s = socket.socket(); s.bind((\"127.0.0.1\", 9000 + i * (i + 1) // 2)); s.listen(1); held.append(s)\n" \
    "print(\"held\", flush=True)\n"                                                                            \
    "time.sleep(300)') > held.txt 2>&1 & h=$!\n"                                                               \
    "within 100 'grep -q held held.txt' || cat held.txt\n"

// An X server of the case's own, at the first free display number (its
// socket is the namespaces' own), until it is killed: $n, $x.
#define OWN_X_SERVER                                                                                 \
    "mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || exit 90\n"       \
    "exec 5> xvfb.fd; Xvfb -displayfd 5 -screen 0 800x600x24 -nolisten tcp > xvfb.txt 2>&1 & x=$!\n" \
    "exec 5>&-; within 100 '[ -s xvfb.fd ]' || cat xvfb.txt; n=$(cat xvfb.fd)\n"

const end_case kCases[] = {
    // The play says which ports are held and by whom well before its start
    // wait's bound; the service's log says it too, as the cause of its end.
    {"HeldPortsPlay", false, true,
     HOLD_ALL_PORTS
     "timeout -k 5 20 env -u DISPLAY I/kavo_play clip.mp4 > out.txt 2>&1; echo \"status $?\"; cat out.txt; "
     "kill $h; wait $h",
     "status 1\n"
     "|ended before its play server was ready: 100 of the 100 ports of the play-port sequence\n"
     "|by user $U (100 ports: 9000, 9001, 9003, 9006, 9010, ... 13950)\n"
     "|end quorra: no port to listen on\n"},
    // The desktop player says it where it was started from, and goes on.
    {"HeldPortsMorvid", true, true,
     HOLD_ALL_PORTS
     "I/morvid > out.txt 2>&1 & p=$!; within 200 \"grep -q 'by user $U' out.txt\"; stop TERM $p; cat out.txt; "
     "kill $h; wait $h",
     "status 0\n"
     "|morvid: the service quorra ended before its play server was ready: 100 of the 100 ports\n"},
    // The plug-in in a page host: the page's player stops within 10 s of
    // the page's open, the page reads it as stopped, and the panel's time
    // label says why: the held ports and their user (read in full from its
    // tooltip, the pointer crossing the video to rest on it). The host is
    // on an X server of the case's own (a shared screen's windows and
    // pointer are other tests' too). The hidden desktop player the plug-in
    // starts beside it is stopped at the end and must end at once.
    {"HeldPortsPlugin", false, true,
     HOLD_ALL_PORTS OWN_X_SERVER
     "DISPLAY=:$n I/kavo_nphost --size 640x400 "
     "'OpenURL \"qvtp://1|0123456789abcdef0123456789abcdef01234567|clip.mp4\"' ':until-stopped 10' IsPlaying "
     "':point 10 10' ':wait 0.5' ':point 300 375' ':tooltip 5' > out.txt 2>&1; echo \"host status $?\"; "
     "cat out.txt; for m in $(pgrep -x morvid); do kill $m; within 100 \"ended $m\"; done; kill $h $x; wait $h $x",
     "host status 0\n"
     "|stopped after \n"
     "IsPlaying -> 0\n"
     "tooltip 下载服务无法启动： the service quorra ended before its play server was ready: 100 of the 100 ports of "
     "the play-port sequence (127.0.0.1, 9000 to 13950) are held: by user $U (100 ports: 9000, 9001, 9003, 9006, "
     "9010, ... 13950) (log/quorra.log beside it says why)\n"},
    // `play FILE | head -2`: the play ends when the reader has gone, as on
    // a SIGPIPE, and stops the service it started (asked, not left to end
    // by itself).
    {"ClosedOutput", false, false,
     "(env -u DISPLAY \"$SRC/scripts/play\" clip.mp4; echo \"status $?\" > status.txt) | head -2 > head.txt; "
     "within 600 '[ -s status.txt ]'; cat status.txt; within 100 no_service && echo 'no service runs'",
     "status 141\nno service runs\n|end quorra: asked by its stop event\n"},
    // The play starts the service, an idle desktop player connects to it,
    // the play ends and leaves it to that player; once that player has
    // gone the service ends by itself.
    {"LastClientGone", true, false,
     "env -u DISPLAY I/kavo_play clip.mp4 --seconds 20 > play.txt 2>&1 & k=$!; "
     "within 600 \"grep -q '^position' play.txt\"; n=$(ss -Htn state established '( sport = :9000 )' | wc -l); "
     "I/morvid > out.txt 2>&1 & p=$!; within 600 'clients $((n + 1))'; "
     "wait $k; echo \"play status $?\"; grep 'left the service' play.txt; stop TERM $p; "
     "within 150 no_service && echo 'no service runs'",
     "play status 0\n|left the service quorra\nstatus 0\nno service runs\n|end quorra: its last client has gone\n"},
};

class ServiceEnd : public ::testing::TestWithParam<end_case> {};

TEST_P(ServiceEnd, TheUserIsToldAndNothingIsLeftRunning) {
    const end_case& c = GetParam();
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
    const char* install = std::getenv("KAVO_INSTALL_DIR");
    if (install == nullptr || !fs::exists(fs::path(install) / "kavo_play") ||
        (c.display && !fs::exists(fs::path(install) / "morvid")))
        KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR has not the programs");
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (c.display && (display == nullptr || *display == '\0')) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    if (run("unshare -n -p -f --mount-proc true 2>&1").status != 0)
        KAVO_SKIP_OR_FAIL("cannot make network and PID namespaces here");
    if (c.other_user && (::geteuid() != 0 || run("command -v setpriv && test -x /usr/bin/python3").status != 0))
        KAVO_SKIP_OR_FAIL("acting as another user needs root, setpriv and python3");
    if (run("command -v ffmpeg >/dev/null").status != 0) KAVO_SKIP_OR_FAIL("ffmpeg is not installed (scripts/deps)");
    if (std::string(c.script).find("Xvfb") != std::string::npos && run("command -v Xvfb >/dev/null").status != 0)
        KAVO_SKIP_OR_FAIL("Xvfb is not installed (scripts/deps)");

    kavo_test::sandbox box("svcend");
    ::chmod(box.str().c_str(), 0755);
    const uid_t holder = kavo_test::unused_uid();
    if (c.other_user && holder == 0) KAVO_SKIP_OR_FAIL("no uid is free for another user");
    const std::string uid = std::to_string(holder);
    const std::string env = "W=" + quote(box.str()) + " SRC=" + quote(src) + " INSTALL=" + quote(install) +
                            " U=" + uid + (c.display ? " DISPLAY=" + quote(display) : std::string(" DISPLAY="));
    const std::string script = std::string(kavo_test::kShellPrivateNamespace) + kPrelude + kavo_test::kShellWaits +
                               c.script + "\n" + kavo_test::kShellLeftRunning + kCoda;
    const shell::result out =
        run("env " + env + " timeout -k 10 300 unshare -n -p -f --kill-child --mount-proc sh -c " + quote(script) +
            " 2>&1");
    EXPECT_EQ(out.status, 0) << out.output;
    // Lines starting with "|" are found anywhere in a line; others are
    // whole lines. "$U" is the holder's user.
    std::string expect = c.expect;
    for (size_t at; (at = expect.find("$U")) != std::string::npos;) expect.replace(at, 2, uid);
    for (size_t from = 0; from < expect.size();) {
        const size_t end = expect.find('\n', from);
        std::string want = expect.substr(from, end - from);
        from = end + 1;
        if (want[0] == '|')
            want = want.substr(1);
        else
            want = "\n" + want + "\n";
        EXPECT_NE(("\n" + out.output).find(want), std::string::npos) << "missing: " << want << "\n" << out.output;
    }
    EXPECT_EQ(out.output.find("not within"), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find("left running:"), std::string::npos) << out.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<end_case>& i) { return std::string(i.param.name); });

}  // namespace
