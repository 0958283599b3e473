// A "qvtp://" address played end to end on the local demo network: gate ->
// seed server -> engine (peers over the transport, a web seed) -> play
// protocol -> media client -> decoder -> output, everything in a network
// namespace of its own. Pictures are read back off screen and the sound
// goes to a WAV sink.
#include <gtest/gtest.h>

#include <sstream>

#include "decoder/tests/support/media_clips.h"
#include "support/demo_net.h"
#include "tests/support/skip.h"

namespace {

using demo_test::play_output;

class SwarmPlay : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = net_.missing(); !why.empty()) KAVO_SKIP_OR_FAIL(why);
        ASSERT_TRUE(demo_test::make_clip(clip_, net_.dir().path())) << "ffmpeg could not make the clip";
        torrent_ = net_.make_torrent(clip_.path);
        ASSERT_FALSE(torrent_.empty()) << "kavo_maketorrent could not make the torrent";
        size_ = static_cast<long long>(std::filesystem::file_size(clip_.path));
    }

    // kavo_play on the network's address with `play_args`, sound to `wav`.
    std::string play(const std::string& play_args, const std::string& wav = "/dev/null") const {
        return "KAVO_SOUND_SINK=wav:" + shell::quote(wav) + " \"$KAVO_DEMO_PLAY\" \"$KAVO_DEMO_ADDRESS\" " + play_args;
    }
    shell::result run(const std::vector<std::string>& args, const std::string& command) {
        auto r = net_.run(torrent_, clip_.path, args, command);
        last_ = r.output;
        return r;
    }
    // Played to the end: the last tick says ended at the clip's length, the
    // pictures show their seconds' colours, and all the bytes arrived.
    void ExpectPlayedWhole(const std::string& out) {
        play_output p(out);
        ASSERT_FALSE(p.ticks.empty()) << out;
        EXPECT_EQ(p.ticks.back().state, "ended") << out;
        EXPECT_EQ(p.ticks.back().duration, clip_.seconds) << out;
        EXPECT_EQ(p.ticks.back().position, clip_.seconds) << out;
        EXPECT_EQ(p.ticks.back().service_state, 9) << out;
        EXPECT_EQ(p.ticks.back().downloaded, size_) << out;
        for (size_t i = 1; i < p.ticks.size(); ++i) {
            EXPECT_GE(p.ticks[i].position, p.ticks[i - 1].position) << out;
            // Once everything is in, nothing moves: the rate says 0.
            if (p.ticks[i - 1].downloaded == size_) {
                EXPECT_EQ(p.ticks[i].rate, 0) << out;
            }
            EXPECT_GE(p.ticks[i].downloaded, p.ticks[i - 1].downloaded) << out;
        }
        // The bytes shown are real while the video plays, not 0.
        bool counted_while_playing = false;
        for (const auto& t : p.ticks)
            if (t.state == "playing" && t.downloaded > 0) counted_while_playing = true;
        EXPECT_TRUE(counted_while_playing) << out;
        int looked = 0;
        EXPECT_EQ(p.wrong_pictures(clip_.seconds, 0, looked), "") << out;
        EXPECT_GE(looked, clip_.seconds / 2) << "too few pictures were read back\n" << out;
    }

    demo_test::network net_;
    demo_test::clip clip_;
    std::string torrent_;
    long long size_ = 0;
    std::string last_;
};

TEST_F(SwarmPlay, PlaysToTheEndFromPeersAndAWebSeed) {
    const std::string wav = net_.dir() / "sound.wav";
    const auto r = run({"--seeders", "2"}, play("--seconds 90", wav));
    ASSERT_EQ(r.status, 0) << r.output;
    ExpectPlayedWhole(r.output);
    const auto sound = kavo::testclips::read_wav(wav);
    ASSERT_TRUE(sound.has_value()) << "no WAV written";
    EXPECT_NEAR(kavo::testclips::dominant_frequency(*sound), demo_test::clip::tone_hz, demo_test::clip::tone_hz * 0.03);

    // The road it took: the gate, then the torrent from the seed server.
    const std::string log = net_.service_log();
    EXPECT_NE(log.find("login gate server ok<<"), std::string::npos) << log;
    EXPECT_NE(log.find("get from chace server<<"), std::string::npos) << log;
    EXPECT_NE(kavo_test::read_file(net_.work() + "/nginx/logs/access.log").find("/seeds/" + net_.hash() + ".torrent"),
              std::string::npos);
}

// One kind of source at a time is enough to play it whole.
TEST_F(SwarmPlay, PlaysFromEachKindOfSourceAlone) {
    struct row {
        const char* what;
        std::vector<std::string> args;
    };
    for (const row& c :
         {row{"web seed only", {"--seeders", "0"}}, row{"peers only", {"--seeders", "2", "--no-webseed"}}}) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.args, play("--seconds 90"));
        ASSERT_EQ(r.status, 0) << r.output;
        ExpectPlayedWhole(r.output);
    }
}

TEST_F(SwarmPlay, SeekingForwardIntoAPartNotDownloadedShowsThatSecond) {
    // One seeder held to a task-wide upload cap (the web seed's limit is per
    // connection and it opens several), slow enough that even when a loaded
    // machine keeps the player at its first picture for seconds, the end of
    // the clip is still missing at the seek.
    const int seek_to = 12;
    const auto r = run({"--seeders", "1", "--no-webseed", "--seed-rate", "20000"},
                       play("--seek " + std::to_string(seek_to) + " --seconds 60"));
    ASSERT_EQ(r.status, 0) << r.output;
    play_output p(r.output);
    ASSERT_GE(p.seek_landed_ms, 0) << "the seek never landed\n" << r.output;
    EXPECT_NEAR(p.seek_landed_ms, seek_to * 1000, 40) << "not the picture of the target";
    // Before the seek, the sought part had not arrived.
    long long before = -1;
    for (const auto& t : p.ticks)
        if (t.line < p.seek_line) before = t.downloaded;
    EXPECT_LT(before, size_ * seek_to / clip_.seconds) << r.output;
    // The first picture after it is of the sought second, and every later
    // one shows its own second.
    const play_output::picture* first = nullptr;
    for (const auto& pic : p.pictures)
        if (pic.line > p.seek_line && pic.ms >= seek_to * 1000LL) {
            first = &pic;
            break;
        }
    ASSERT_NE(first, nullptr) << r.output;
    EXPECT_LT(first->ms, (seek_to + 2) * 1000LL) << r.output;
    // While the picture waited for the sought part, the status said so.
    bool buffering = false;
    for (const auto& t : p.ticks)
        if (t.line < first->line && t.state == "buffering") buffering = true;
    EXPECT_TRUE(buffering) << r.output;
    int looked = 0;
    EXPECT_EQ(p.wrong_pictures(clip_.seconds, first->line, looked), "") << r.output;
    EXPECT_GT(looked, 0) << r.output;
    EXPECT_EQ(p.ticks.back().state, "ended") << r.output;
}

TEST_F(SwarmPlay, ASeederKilledMidPlayIsReplacedByAnother) {
    // Peers only and slowed, so the play is still downloading when one of
    // the two seeders goes without a word.
    const auto r = run({"--seeders", "2", "--no-webseed", "--seed-rate", "40000"},
                       play("--seconds 120") +
                           " & p=$!; sleep 5; kill -KILL ${KAVO_DEMO_SEEDERS%% *}; "
                           "echo killed a seeder; wait $p");
    ASSERT_EQ(r.status, 0) << r.output;
    const size_t kill_at = r.output.find("killed a seeder");
    ASSERT_NE(kill_at, std::string::npos) << r.output;
    play_output before(r.output.substr(0, kill_at));
    ASSERT_FALSE(before.ticks.empty()) << r.output;
    EXPECT_LT(before.ticks.back().downloaded, size_) << "the download was over before the kill\n" << r.output;
    ExpectPlayedWhole(r.output);
}

TEST_F(SwarmPlay, StopEventMidDownloadThenRestartResumesFromDisk) {
    // One slow seeder. The service is told to stop while the play still
    // downloads, once the engine has saved its piece states with a piece in
    // them (it saves every 15 s from the task's start, which a loaded
    // machine delays; the stop ends the process without a last save); all
    // sources go; the restarted service still has the start on disk.
    const std::string saved_a_piece =
        "od -An -v -tu1 -j44 \"$KAVO_DEMO_WORK\"/service/state/*.state 2>/dev/null | tr -s ' ' '\\n' | grep -qx 1";
    const std::string command = play("--seconds 90") + " & p=$!; for i in $(seq 600); do " + saved_a_piece +
                                " && break; sleep 0.1; done; " + saved_a_piece +
                                " || echo no piece state saved; "
                                "\"$KAVO_DEMO_NET\" service-stop; echo service stopped; "
                                "wait $p; kill -KILL $KAVO_DEMO_SEEDERS $KAVO_DEMO_WEBSEED; "
                                "\"$KAVO_DEMO_NET\" service-start && echo service restarted && " +
                                play("--seconds 12");
    const auto r = run({"--seeders", "1", "--no-webseed", "--seed-rate", "20000"}, command);
    const size_t second = r.output.find("service restarted");
    ASSERT_NE(second, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("no piece state saved"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("did not end on its stop event"), std::string::npos) << r.output;
    EXPECT_NE(kavo_test::read_file(net_.work() + "/service/log/quorra.log.prev").find("end quorra...<<"),
              std::string::npos);

    play_output first(r.output.substr(0, second)), again(r.output.substr(second));
    ASSERT_FALSE(first.ticks.empty()) << r.output;
    long long had = 0;
    for (const auto& t : first.ticks) had = std::max(had, t.downloaded);
    EXPECT_GT(had, 0) << r.output;
    EXPECT_LT(had, size_) << "the download was over before the stop\n" << r.output;
    // With no source left, what the restarted service has is what was on
    // disk, and it plays.
    ASSERT_FALSE(again.ticks.empty()) << r.output;
    long long resumed = -1;
    for (const auto& t : again.ticks) resumed = std::max(resumed, t.downloaded);
    EXPECT_GT(resumed, 0) << r.output;
    EXPECT_GT(again.ticks.back().position, 0) << r.output;
    int looked = 0;
    EXPECT_EQ(again.wrong_pictures(clip_.seconds, 0, looked), "") << r.output;
    EXPECT_GT(looked, 0) << r.output;
}

// Run without a command, the network stays up until it is signalled;
// SIGTERM (as a service manager or `kill` sends it) stops everything it
// started, down to its own sleep.
TEST_F(SwarmPlay, DemoNetStoppedBySigtermLeavesNothingBehind) {
    const std::string work = net_.dir() / "sigterm";
    const std::string out = net_.dir() / "sigterm.out";
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
    const std::string script = std::string(src) + "/scripts/demo-net";
    const auto r = shell::run("setsid " + shell::quote(script) + " --install " + shell::quote(net_.install().string()) +
                              " --work " + shell::quote(work) + " --torrent " + shell::quote(torrent_) + " --data " +
                              shell::quote(clip_.path.string()) + " --seeders 1 > " + shell::quote(out) +
                              " 2>&1 & p=$!; "
                              "for i in $(seq 1200); do grep -q 'stops the network' " +
                              shell::quote(out) +
                              " && break; "
                              "kill -0 $p 2>/dev/null || break; sleep 0.1; done; "
                              "kill -TERM $p; wait $p; echo \"status $?\"; sleep 0.5; "
                              "echo \"left: $(ps -o pid=,args= -s $p | tr '\\n' ';')\"; "
                              // Whatever is left was started by this test: it is ended here.
                              "for q in $(ps -o pid= -s $p); do kill -KILL $q; done; true");
    const std::string log = kavo_test::read_file(out);
    EXPECT_NE(log.find("stops the network"), std::string::npos) << log << r.output;
    EXPECT_NE(r.output.find("status 143"), std::string::npos) << r.output << log;
    EXPECT_NE(r.output.find("left: \n"), std::string::npos) << r.output << log;
}

// A torrent that names no tracker: the seeders could never be found, so
// the network says what is missing instead of starting.
TEST_F(SwarmPlay, DemoNetSaysWhenTheTorrentNamesNoTracker) {
    const std::string bare = net_.dir() / "bare.torrent";
    const auto made = shell::run(shell::quote((net_.install() / "kavo_maketorrent").string()) + " " +
                                 shell::quote(clip_.path.string()) + " " + shell::quote(bare));
    ASSERT_EQ(made.status, 0) << made.output;
    const auto r = net_.run(bare, clip_.path, {"--seeders", "1"}, "echo came up");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("names no tracker (no announce address)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--announce http://127.0.0.1:6969/announce"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("came up"), std::string::npos) << r.output;
}

// The newcomer's command: scripts/play --swarm FILE makes the torrent,
// starts the network and plays the address, off screen with a snapshot,
// and in a window on a display.
TEST_F(SwarmPlay, ScriptsPlaySwarmPlaysAFileAsAnAddress) {
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
    const std::string script = std::string(src) + "/scripts/play";
    const std::string snapshot = net_.dir() / "last.png";
    const auto command = [&](const std::string& display, const std::string& extra) {
        return "cd " + shell::quote(net_.dir().str()) +
               " && KAVO_PLAY_INSTALL=" + shell::quote(net_.install().string()) +
               " KAVO_SEEDERS=1 KAVO_SOUND_SINK=wav:/dev/null DISPLAY=" + shell::quote(display) + " " +
               shell::quote(script) + " --swarm " + shell::quote(clip_.path.string()) + " --seconds 4 " + extra +
               " 2>&1";
    };
    auto r = shell::run(command("", "--snapshot last.png"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("qvtp://1|"), std::string::npos) << r.output;
    play_output p(r.output);
    ASSERT_FALSE(p.ticks.empty()) << r.output;
    EXPECT_EQ(p.ticks.back().service_state, 9) << r.output;
    // Every status line names the peers: the seeder and the player at least.
    int peers = 0;
    const auto at = r.output.rfind(", peers ");
    ASSERT_NE(at, std::string::npos) << r.output;
    std::sscanf(r.output.c_str() + at, ", peers %d (tracker)", &peers);
    EXPECT_GE(peers, 1) << r.output;
    EXPECT_GT(std::filesystem::file_size(snapshot), 0u);

    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (display == nullptr || *display == '\0') KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    r = shell::run(command(display, ""));
    ASSERT_EQ(r.status, 0) << r.output;
    // What the display shows at the window's centre is the second's colour.
    int shown = 0;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        long long ms = 0;
        int red = 0, green = 0, blue = 0;
        if (std::sscanf(line.c_str(), "window %lld ms centre %d %d %d", &ms, &red, &green, &blue) != 4 ||
            ms % 1000 < 150 || ms % 1000 > 850)
            continue;
        ++shown;
        EXPECT_EQ(demo_test::colour_bits(red, green, blue),
                  demo_test::colour_bits_of_second(static_cast<int>(ms / 1000)))
            << line;
    }
    EXPECT_GT(shown, 0) << r.output;
}

}  // namespace
