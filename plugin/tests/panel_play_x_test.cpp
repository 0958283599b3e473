// The panel playing for real: the installed service quorra and the media
// client palvane (with the decoder) in a network namespace of this test's
// own, a clip made with ffmpeg opened through the panel's open-file button,
// the picture read back from the video window on the test X server, the
// time and slider following playback, pause from the real mouse, and the
// queue playing the next clip at the end.
#include <gtest/gtest.h>
// X's headers after gtest's: they define None.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "decoder/tests/support/media_clips.h"
#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "service/service_client.h"
#include "support/panel_env.h"
#include "tests/support/netns.h"
#include "tests/support/service_process.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "ui_toolkit/ini_file.h"

extern char** environ;

using namespace DuiLib;
using panel_test::player_env;
namespace clips = kavo::testclips;
namespace fs = std::filesystem;

namespace {

constexpr const char* kServiceReady = kavo::local_service::kReadyEventName;

using service = kavo_test::service_process;

// Runs the windows' messages until `done` holds, at most `seconds`.
template <class Done>
bool pump_until(const std::string& what, Done&& done, int seconds = 30) {
    return kavo_test::wait_until(
        what,
        [&] {
            player_env::pump();
            return done();
        },
        std::chrono::milliseconds(seconds * 1000), std::chrono::milliseconds(5));
}

struct rgb8 {
    int r, g, b;
};

// The test display and the installed service.
class PanelPlaying : public ::testing::Test {
protected:
    void SetUp() override {
        display = std::getenv("KAVO_TEST_DISPLAY");
        if (display == nullptr || *display == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        // The decoder draws on the display the host runs on, as a browser's
        // plug-in does; set before any thread starts.
        ::setenv("DISPLAY", display, 1);
        install = std::getenv("KAVO_INSTALL_DIR");
        if (install == nullptr || !fs::exists(fs::path(install) / "quorra"))
            KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR names no installed service");
    }
    const char* display = nullptr;
    const char* install = nullptr;
};

TEST_F(PanelPlaying, LocalClipsThroughTheServiceIntoTheVideoWindow) {
    const fs::path first = clips::make_clip(clips::container::mp4);
    const fs::path second = clips::make_clip(clips::container::mpegts);
    ASSERT_FALSE(first.empty() || second.empty()) << "ffmpeg could not make the clips";
    if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("cannot make a network namespace here");

    service quorra(fs::path(install) / "quorra");
    ASSERT_GT(quorra.pid(), 0);
    ASSERT_TRUE(kavo_test::wait_until("the service to listen",
                                      [] { return kavo::platform::named_object_exists(kServiceReady); }));

    Display* x = XOpenDisplay(display);
    ASSERT_NE(x, nullptr);
    struct closer {
        Display* x;
        ~closer() { XCloseDisplay(x); }
    } close_x{x};
    player_env env(display, 640, 408);
    CPlayCtrlPanel* panel = env.panel();
    ASSERT_NE(panel, nullptr);
    auto on_screen = [&](HWND wnd, int cx, int cy) {
        POINT pt{cx, cy};
        ClientToScreen(wnd, &pt);
        return pt;
    };
    auto screen_pixel = [&](POINT pt) {
        XImage* img = XGetImage(x, DefaultRootWindow(x), pt.x, pt.y, 1, 1, AllPlanes, ZPixmap);
        if (img == nullptr) return rgb8{-1, -1, -1};
        const unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return rgb8{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
    };
    auto mouse_click = [&](const wchar_t* control) {
        player_env::pump();
        const RECT r = panel->FindControl(control)->GetPos();
        const POINT pt = on_screen(panel->GetHWND(), (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        XTestFakeMotionEvent(x, -1, pt.x, pt.y, 0);
        XTestFakeButtonEvent(x, 1, True, 0);
        XTestFakeButtonEvent(x, 1, False, 0);
        XSync(x, False);
    };
    auto slider = static_cast<CProgressUI*>(panel->FindControl(L"sliderPlay")->GetInterface(L"Progress"));

    // The queue holds the second clip; the first is chosen in the open-file dialog.
    panel->AddUrl(kavo::platform::from_fs_name(second.native()));
    ASSERT_EQ(panel->GetListCount(), 1);
    kavo::ui::SetDialogHook([&](HWND dialog, CPaintManagerUI& pm) {
        pm.FindControl(L"fd_name")->SetText(kavo::platform::from_fs_name(first.native()).c_str());
        const RECT r = pm.FindControl(L"fd_ok")->GetPos();
        kavo::ui::PostMouseInput(dialog, WM_LBUTTONDOWN, (r.left + r.right) / 2, (r.top + r.bottom) / 2, 5000000);
        kavo::ui::PostMouseInput(dialog, WM_LBUTTONUP, (r.left + r.right) / 2, (r.top + r.bottom) / 2, 5000010);
    });
    mouse_click(L"btnOpenMini");
    ASSERT_TRUE(pump_until("the clip to open", [&] { return panel->IsPlaying(); }));
    kavo::ui::SetDialogHook(nullptr);
    EXPECT_EQ(panel->GetCurrentUrl(), kavo::platform::from_fs_name(first.native()));
    EXPECT_EQ(panel->GetTitle(), L"clip.mp4");

    // Time and slider move on.
    ASSERT_TRUE(pump_until("the time to show", [&] {
        return panel->FindControl(L"labelPlayTime")->GetText().Find(L"/00:00:06]") > 0 && slider->GetValue() >= 1;
    }));
    EXPECT_EQ(slider->GetMaxValue(), clips::clip_seconds);

    // Pause, mute and play from the mouse: the buttons follow the client.
    mouse_click(L"btnPause");
    ASSERT_TRUE(pump_until("the pause", [&] { return panel->IsPause() == 1; }));
    player_env::pump();
    EXPECT_TRUE(panel->FindControl(L"btnPlay")->IsVisible());
    const std::wstring paused_at = panel->FindControl(L"labelPlayTime")->GetText().str();
    const auto still = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < still) player_env::pump();
    EXPECT_EQ(panel->FindControl(L"labelPlayTime")->GetText().str(), paused_at) << "time moved while paused";
    mouse_click(L"btnVolume");
    ASSERT_TRUE(pump_until("the mute", [&] { return panel->FindControl(L"btnVolumeZero")->IsVisible(); }));
    EXPECT_EQ(CIniFile(env.settings_path()).GetInt(L"system", L"mute", -1), 1);
    mouse_click(L"btnVolumeZero");
    ASSERT_TRUE(pump_until("sound on", [&] { return panel->FindControl(L"btnVolume")->IsVisible(); }));
    EXPECT_EQ(CIniFile(env.settings_path()).GetInt(L"system", L"mute", -1), 0);
    mouse_click(L"btnPlay");
    ASSERT_TRUE(pump_until("playing again", [&] { return panel->IsPause() == 0; }));
    EXPECT_TRUE(panel->FindControl(L"btnPause")->IsVisible());

    // The picture: the colours of the clip's seconds in the middle of the
    // video window, while the panel below keeps its own look.
    RECT video{};
    GetClientRect(env.video()->GetHWND(), &video);
    const POINT middle = on_screen(env.video()->GetHWND(), video.right / 2, video.bottom / 2);
    const POINT under = on_screen(panel->GetHWND(), 3, panel->GetHeight() - 3);
    std::set<int> seen;
    ASSERT_TRUE(pump_until("two colours of the clip on screen", [&] {
        const rgb8 p = screen_pixel(middle);
        for (int k = 1; k < 8; ++k)
            if (clips::near({p.r, p.g, p.b}, clips::colour_of_second(k), 40)) seen.insert(k);
        return seen.size() >= 2;
    }));
    const rgb8 bar = screen_pixel(under);
    EXPECT_LT(bar.r + bar.g + bar.b, 120) << "the panel is covered";

    // At the end the queued clip follows.
    ASSERT_TRUE(pump_until("the queued clip",
                           [&] { return panel->GetCurrentUrl() == kavo::platform::from_fs_name(second.native()); }));
    EXPECT_EQ(panel->GetTitle(), L"clip.ts");
    EXPECT_EQ(panel->GetListCount(), 0);
    ASSERT_TRUE(pump_until("the queued clip's time", [&] { return slider->GetValue() >= 1; }));
    mouse_click(L"btnStop");
    ASSERT_TRUE(pump_until("the stop", [&] { return !panel->IsPlaying(); }));
    env.close();
}

// The service killed in the middle of a play: the panel stops plainly and
// says why in the chosen language (the shipped settings choose Chinese),
// the time label stops with the picture, and the play key afterwards
// answers: with no service to be had here, the client says it could not
// start one instead of waiting for it.
TEST_F(PanelPlaying, AServiceKilledDuringAPlayStopsThePlayAndSaysSo) {
    const fs::path clip = clips::make_long_gop_clip(clips::container::mp4);
    ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the clip";
    if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("cannot make a network namespace here");

    service quorra(fs::path(install) / "quorra");
    ASSERT_GT(quorra.pid(), 0);
    ASSERT_TRUE(kavo_test::wait_until("the service to listen",
                                      [] { return kavo::platform::named_object_exists(kServiceReady); }));
    player_env env(display, 640, 408);
    CPlayCtrlPanel* panel = env.panel();
    ASSERT_NE(panel, nullptr);
    CControlUI* label = panel->FindControl(L"labelPlayTime");
    auto label_text = [&] { return std::wstring(label->GetText().str()); };

    panel->Play_Open(kavo::platform::from_fs_name(clip.native()), L"", L"", 0, 0, 0);
    ASSERT_TRUE(pump_until("the time to show", [&] { return label_text().find(L"/00:01:00]") != std::wstring::npos; }));

    quorra.kill_now();
    const std::wstring ended = L"下载服务已结束，播放已停止。";
    ASSERT_TRUE(pump_until("the play to stop with its reason",
                           [&] { return !panel->IsPlaying() && label->IsVisible() && label_text() == ended; }))
        << "label: " << kavo::platform::utf8_encode(label_text());
    EXPECT_TRUE(panel->FindControl(L"btnPlay")->IsVisible());
    EXPECT_FALSE(panel->FindControl(L"btnPause")->IsVisible());
    // Stopped, not frozen: nothing moves the label on.
    const auto still = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < still) player_env::pump();
    EXPECT_EQ(label_text(), ended);
    EXPECT_FALSE(panel->IsPlaying());

    // The play key plays the address again; no service can start from the
    // client's folder here, and the panel says that rather than hang.
    EXPECT_TRUE(panel->OnKeyDown(VK_SPACE));
    EXPECT_TRUE(pump_until("the play key's answer",
                           [&] { return !panel->IsPlaying() && label_text().rfind(L"下载服务无法启动：", 0) == 0; }))
        << "label: " << kavo::platform::utf8_encode(label_text());
    env.close();
}

}  // namespace
