// The installed player on the test suite's X server, with the real player
// control, media client, decoder and service, in a network namespace of the
// test's own: `morvid -url:FILE` shows the clip's picture in its window,
// and a second `morvid -url:FILE2` brings FILE2 into that window, whatever
// bytes the files' names hold.
// The window is found through the player's shared block (its handle is
// the X window id); its pixels are read back with XGetImage.
#include <gtest/gtest.h>
// X's headers after gtest's: they define None.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "foundation/text.h"
#include "platform/ipc/named_object.h"
#include "player/install.h"
#include "player/start_up.h"
#include "player/tests/support/install_copy.h"
#include "player/tests/support/player_names_squatter.h"
#include "player/windows.h"
#include "tests/support/netns.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The share of the window's pixels that `match` accepts.
template <class Match>
double share_of(Display* d, Window w, Match match) {
    // Read from the root window, over the part of the window on the screen:
    // a window partly off the screen (or gone) is no error then.
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
    int x0 = 0, y0 = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x0, &y0, &child);
    const int x1 = std::min(x0 + a.width, DisplayWidth(d, 0)), y1 = std::min(y0 + a.height, DisplayHeight(d, 0));
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    if (x1 <= x0 || y1 <= y0) return 0;
    XImage* img = XGetImage(d, DefaultRootWindow(d), x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    long hits = 0, total = 0;
    for (int y = 0; y < y1 - y0; y += 4)
        for (int x = 0; x < x1 - x0; x += 4) {
            const unsigned long p = XGetPixel(img, x, y);
            const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
                      b = static_cast<int>(p & 0xff);
            ++total;
            if (match(r, g, b)) ++hits;
        }
    XDestroyImage(img);
    return total ? static_cast<double>(hits) / total : 0;
}

// A window that goes away between two requests is no reason to end the test.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

bool colourful(int r, int g, int b) { return std::max({r, g, b}) - std::min({r, g, b}) > 80; }
bool red(int r, int g, int b) { return r > 180 && g < 90 && b < 90; }

// A private copy of the install with the player, its service and control,
// and settings that keep the player quiet (no update, no close question)
// with the saved volume `volume`, unmuted.
bool prepare_app(const char* install, const fs::path& app, int volume = 100) {
    if (!install_copy::link_or_copy_install(install, app, [](const std::string& name) {
            return name == "morvid" || name == "quorra" || name == "kavo_regsvr" || name.rfind("lib", 0) == 0 ||
                   name == "skin" || name == "language";
        }))
        return false;
    fs::create_directories(app / "config");
    std::ofstream(app / "config/system.ini")
        << "[system]\nupdate_sytle=3\nshow_close=2\nclose_sytle=2\nvol=" << volume << "\nmute=0\n";
    return true;
}

// A clip of a blue picture and a steady 1 kHz tone (its samples peak at
// kTonePeak, a little more once through AAC).
constexpr int kTonePeak = 4096;
bool make_tone_clip(const std::string& clip, int seconds) {
    const std::string d = std::to_string(seconds);
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=blue:s=320x240:r=25:d=" + d +
                             " -f lavfi -i sine=frequency=1000:sample_rate=44100:d=" + d +
                             " -c:v libx264 -pix_fmt yuv420p -c:a aac '" + clip + "'";
    return std::system(make.c_str()) == 0;
}

// The WAV sink's file: what it holds, and the peak of its 16-bit samples
// from byte `from` of the data on (to the end, or to byte `to`).
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
size_t wav_data_start(const std::string& bytes) {
    const size_t data = bytes.find("data");
    return data == std::string::npos ? bytes.size() : data + 8;
}
int wav_peak(const std::string& bytes, size_t from = 0, size_t to = std::string::npos) {
    int peak = -1;
    const size_t end = std::min(bytes.size(), to == std::string::npos ? bytes.size() : wav_data_start(bytes) + to);
    for (size_t at = wav_data_start(bytes) + from; at + 1 < end; at += 2) {
        const auto sample =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}
// 16-bit stereo at 44.1 kHz.
constexpr size_t kWavBytesPerSecond = 44100 * 4;

// Ends the player `pid` (reaped), then the service of `app` on its stop
// event, then whatever of the copy still runs; drops the player's block.
void end_player_and_service(const fs::path& app, pid_t pid) {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    kavo::platform::named_event::Set(kavo::local_service::kStopEventName);
    EXPECT_TRUE(kavo_test::wait_until("the service to end", [&] {
        return morvid::ProcessesIn(utf8_to_wide(app.string() + "/"), L"quorra").empty();
    }));
    for (const wchar_t* name : {L"morvid", L"quorra"}) morvid::KillProcessesIn(utf8_to_wide(app.string() + "/"), name);
    ::unlink(kavo::platform::shared_mapping::file_path(morvid::kInstanceShareName).c_str());
}

// The window of the player `pid` from its shared block, or 0 before it
// wrote it (a block a killed player of an earlier namespace left counts not).
Window player_window(pid_t player) {
    auto share = kavo::platform::shared_mapping::Open(morvid::kInstanceShareName, morvid::kInstanceShareSize);
    uint32_t id = 0, pid = 0;
    if (share) {
        std::memcpy(&id, static_cast<uint8_t*>(share->data()) + morvid::kShareWindowOffset, 4);
        std::memcpy(&pid, static_cast<uint8_t*>(share->data()) + morvid::kSharePidOffset, 4);
    }
    return pid == static_cast<uint32_t>(player) ? id : 0;
}

// The installed player on the test's display, in a network namespace of
// the test's own.
class PlayOnX : public ::testing::Test {
protected:
    void SetUp() override {
        display = std::getenv("KAVO_TEST_DISPLAY");
        if (display == nullptr || *display == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        install = std::getenv("KAVO_INSTALL_DIR");
        if (install == nullptr || !fs::exists(fs::path(install) / "morvid") ||
            !fs::exists(fs::path(install) / "libnpmorvid.so"))
            KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR names no install with morvid and its control");
        if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("no private network namespace");
    }
    const char* display = nullptr;
    const char* install = nullptr;
};

TEST_F(PlayOnX, TheFirstStartPlaysItsFileAndASecondStartHandsItsOwnOver) {
    // Where the test may run a second user, that user takes every name the
    // player uses first: none of it may keep the player from playing, nor
    // hear what it forwards.
    std::optional<kavo_test::player_names_squatter> stranger;
    if (::geteuid() == 0) {
        stranger.emplace();
        ASSERT_TRUE(stranger->ready());
    }

    kavo_test::sandbox box("morvid-x");
    const fs::path app = box.path() / "app";
    ASSERT_TRUE(install_copy::link_or_copy_install(install, app, [](const std::string& name) {
        return name == "morvid" || name == "quorra" || name == "kavo_regsvr" || name.rfind("lib", 0) == 0 ||
               name == "skin" || name == "language";
    }));
    fs::create_directories(app / "config");
    std::ofstream(app / "config/system.ini") << "[system]\nupdate_sytle=3\nshow_close=2\nclose_sytle=2\n";
    // Names in Chinese with an emoji, and in Japanese with a byte that is
    // not UTF-8: both reach the player through -url:, the second through
    // the running player's shared block, and open.
    const std::string clip = box / "pattern \xE5\xBD\xB1\xE7\x89\x87 \xF0\x9F\x8E\xAC.mp4";
    const std::string red_clip = box / "red \xE6\x98\xA0\xE7\x94\xBB\xFF.mp4";
    for (const auto& [source, file] :
         {std::pair{"testsrc2=s=640x360:r=25:d=20", clip}, std::pair{"color=c=red:s=640x360:r=25:d=20", red_clip}}) {
        const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i " + std::string(source) +
                                " -c:v libx264 -pix_fmt yuv420p '" + file + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    ::setenv("DISPLAY", display, 1);
    // Ended and reaped whichever way the test leaves.
    struct ended_at_exit {
        pid_t pid;
        void end() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~ended_at_exit() { end(); }
    } player{spawn({(app / "morvid").string(), "-url:" + clip})};
    ASSERT_GT(player.pid, 0);
    Display* d = XOpenDisplay(display);
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);
    Window window = 0;
    const bool shown = kavo_test::wait_until(
        "the clip's picture in the player's window",
        [&] {
            window = player_window(player.pid);
            return window != 0 && share_of(d, window, colourful) > 0.2;
        },
        std::chrono::milliseconds(60000), std::chrono::milliseconds(50));
    if (!shown) {
        XWindowAttributes a{};
        const bool known = window != 0 && XGetWindowAttributes(d, window, &a);
        ADD_FAILURE() << "window " << window << (known ? "" : " unknown") << ", map state " << a.map_state << ", "
                      << a.width << "x" << a.height << "+" << a.x << "+" << a.y << ", colourful share "
                      << share_of(d, window, colourful);
    }

    // A second start hands its file to the running player and ends.
    const pid_t second = spawn({(app / "morvid").string(), "-url:" + red_clip});
    int status = -1;
    EXPECT_TRUE(kavo_test::wait_until("the second start to end",
                                      [&] { return ::waitpid(second, &status, WNOHANG) == second; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(kavo_test::wait_until(
        "the second file's picture in the same window", [&] { return share_of(d, window, red) > 0.2; },
        std::chrono::milliseconds(60000), std::chrono::milliseconds(50)));
    XCloseDisplay(d);

    // The player is ended and reaped first (so nothing of it reacts to the
    // service's end), then the service ends on its stop event.
    player.end();
    kavo::platform::named_event::Set(kavo::local_service::kStopEventName);
    EXPECT_TRUE(kavo_test::wait_until("the service to end", [&] {
        return morvid::ProcessesIn(utf8_to_wide(app.string() + "/"), L"quorra").empty();
    }));
    // Whatever of this install still runs (nothing, when all went well) goes too.
    for (const wchar_t* name : {L"morvid", L"quorra"}) morvid::KillProcessesIn(utf8_to_wide(app.string() + "/"), name);
    if (stranger) {
        EXPECT_EQ(stranger->finish(), 0) << "what reached the other user, bit by bit";
    }
    // A killed player leaves its shared block behind.
    ::unlink(kavo::platform::shared_mapping::file_path(morvid::kInstanceShareName).c_str());
}

// The volume the user saved plays from the first sample in the desktop
// player too: at vol=20 the sound the player writes (the WAV sink) for a
// clip of a steady tone peaks at a fifth of the tone's.
TEST_F(PlayOnX, TheSavedVolumeHoldsFromTheFirstSample) {
    kavo_test::sandbox box("morvid-volume");
    const std::string clip = box / "tone.mp4";
    ASSERT_TRUE(make_tone_clip(clip, 20));
    ::setenv("DISPLAY", display, 1);
    // The peak of the first seconds of sound the player writes at `volume`.
    const auto peak_at = [&](int volume) {
        const fs::path app = box.path() / ("app" + std::to_string(volume));
        EXPECT_TRUE(prepare_app(install, app, volume));
        const std::string wav = (app / "sound.wav").string();
        ::setenv("KAVO_SOUND_SINK", ("wav:" + wav).c_str(), 1);
        pid_t pid = spawn({(app / "morvid").string(), "-url:" + clip});
        ::unsetenv("KAVO_SOUND_SINK");
        // Three seconds of sound, or what came in a minute.
        EXPECT_TRUE(kavo_test::wait_until(
            "three seconds of sound",
            [&] {
                std::error_code ec;
                const auto size = fs::file_size(wav, ec);
                return !ec && size > 44 + 3 * kWavBytesPerSecond;
            },
            std::chrono::milliseconds(60000), std::chrono::milliseconds(100)));
        end_player_and_service(app, pid);
        return wav_peak(read_file(wav));
    };
    // A fifth of the tone's peak, give or take the coding.
    const int low = peak_at(20);
    EXPECT_GT(low, kTonePeak * 12 / 100) << "peak " << low;
    EXPECT_LT(low, kTonePeak * 30 / 100) << "peak " << low;
}

// Mute and unmute from the player's key, read back from the sound the
// player writes: with the saved volume 20, muting silences the sink, and
// unmuting brings the sound back at the saved fifth, never at full level.
TEST_F(PlayOnX, MuteSilencesTheSoundAndUnmuteBringsBackTheSavedVolume) {
    kavo_test::sandbox box("morvid-mute");
    const std::string clip = box / "tone.mp4";
    ASSERT_TRUE(make_tone_clip(clip, 90));
    ::setenv("DISPLAY", display, 1);
    const fs::path app = box.path() / "app";
    ASSERT_TRUE(prepare_app(install, app, 20));
    const std::string wav = (app / "sound.wav").string();
    ::setenv("KAVO_SOUND_SINK", ("wav:" + wav).c_str(), 1);
    const pid_t pid = spawn({(app / "morvid").string(), "-url:" + clip});
    ::unsetenv("KAVO_SOUND_SINK");
    ASSERT_GT(pid, 0);
    struct ended_at_exit {
        const fs::path& app;
        pid_t pid;
        ~ended_at_exit() { end_player_and_service(app, pid); }
    } ended{app, pid};
    Display* d = XOpenDisplay(display);
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);
    Window window = 0;
    ASSERT_TRUE(kavo_test::wait_until(
        "two seconds of sound and the player's window",
        [&] {
            window = player_window(pid);
            return window != 0 && read_file(wav).size() > 44 + 2 * kWavBytesPerSecond;
        },
        std::chrono::milliseconds(60000), std::chrono::milliseconds(100)));
    const size_t half = kWavBytesPerSecond / 2;
    const auto data_size = [&](const std::string& bytes) { return bytes.size() - wav_data_start(bytes); };
    {
        const std::string bytes = read_file(wav);
        const int playing = wav_peak(bytes, data_size(bytes) - half);
        EXPECT_GT(playing, kTonePeak * 12 / 100) << "peak before the first press " << playing;
        EXPECT_LT(playing, kTonePeak * 30 / 100) << "peak before the first press " << playing;
    }

    const KeyCode m = XKeysymToKeycode(d, XK_m);
    ASSERT_NE(m, 0);
    struct step {
        const char* what;
        int least, most;  // the peak of the last half second, once it settled
    };
    for (const step& s : {step{"muted", -1, 16}, step{"unmuted", kTonePeak * 12 / 100, kTonePeak * 30 / 100},
                          step{"muted again", -1, 16}}) {
        const size_t pressed_at = data_size(read_file(wav));
        XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
        XTestFakeKeyEvent(d, m, True, CurrentTime);
        XTestFakeKeyEvent(d, m, False, CurrentTime);
        XSync(d, False);
        int last = -1;
        const bool settled = kavo_test::wait_until(
            s.what,
            [&] {
                const std::string bytes = read_file(wav);
                const size_t size = data_size(bytes);
                if (size < pressed_at + 2 * half) return false;
                last = wav_peak(bytes, size - half);
                return last >= s.least && last <= s.most;
            },
            std::chrono::milliseconds(15000), std::chrono::milliseconds(100));
        EXPECT_TRUE(settled) << s.what << ": peak of the last half second " << last;
        // Nothing after the press is louder than the saved volume.
        const int after = wav_peak(read_file(wav), pressed_at);
        EXPECT_LT(after, kTonePeak * 30 / 100) << s.what << ": peak since the press " << after;
    }
    XCloseDisplay(d);
}

}  // namespace
