// The control panel against a scripted media client, on headless windows
// with a test clock: addresses, the buttons, sliders and keys, the poll,
// the buffering rule, the advertisement countdown, history and queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "media_client/palvane.h"
#include "platform/fs/fs.h"
#include "platform/time/clock.h"
#include "platform/ui/duilib/UIlib.h"
#include "plugin/play_object.h"
#include "plugin/plugin_paths.h"
#include "support/fake_media.h"
#include "support/panel_env.h"
#include "tests/support/sandbox.h"
#include "ui_toolkit/hot_key.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"

using namespace DuiLib;
using panel_test::player_env;

namespace {

const std::wstring kHash = L"0123456789abcdef0123456789abcdef01234567";
const std::wstring kAddrA = L"qvtp://7|" + kHash + L"|Film A";
const std::wstring kAddrB = L"qvtp://8|" + kHash + L"|Film B";
const std::wstring kAddrC = L"qvtp://9|" + kHash + L"|Film C";

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// A stand-in advertisement window that reports its life and countdown.
struct ad_log {
    int made = 0;
    int closed = 0;
    int repositioned = 0;
    int last_countdown = -100;
    ad_mode mode = ad_mode::buffer;
    std::wstring url;
};
class test_ad final : public IAdWindow {
public:
    explicit test_ad(ad_log& log) : log_(log) {}
    ~test_ad() override { ++log_.closed; }
    void SetCountdown(int32_t s) override { log_.last_countdown = s; }
    void Reposition() override { ++log_.repositioned; }

private:
    ad_log& log_;
};

class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        fake_media::reset();
        kavo::ui::SetHeadlessMonitors({{{0, 0, 1280, 720}, {0, 0, 1280, 680}}});
        kavo::ui::SetClock(&clock_);
        kavo::ui::SetHeadlessCursorPos(5, 5);
        env_ = std::make_unique<player_env>();
        ASSERT_NE(panel(), nullptr);
        clip_ = env_->box() / "clip one.mp4";
        kavo_test::write_file(clip_, "not really a film");
    }
    void TearDown() override {
        env_.reset();
        CPlayCtrlPanel::SetAdWindowFactory(nullptr);
        for (int vk : {VK_CONTROL, VK_SHIFT, VK_MENU}) kavo::ui::SetKeyDown(vk, false);
        kavo::ui::SetClock(nullptr);
    }
    CPlayCtrlPanel* panel() const { return env_->panel(); }
    CControlUI* control(const wchar_t* name) const { return env_->control(name); }
    CProgressUI* slider(const wchar_t* name) const {
        return static_cast<CProgressUI*>(control(name)->GetInterface(L"Progress"));
    }
    // Moves the test clock in small steps, running what falls due.
    void run_for(uint64_t ms) {
        for (uint64_t done = 0; done < ms; done += 100) {
            clock_.Advance(std::chrono::milliseconds(100));
            player_env::pump();
        }
    }
    void open(const std::wstring& url) { panel()->Play_Open(url, L"", L"", 0, 0, 0); }
    std::vector<WPARAM> codes_to(HWND wnd) const {
        std::vector<WPARAM> out;
        for (const auto& r : panel_test::inbox())
            if (r.hwnd == wnd && r.msg == kavo::local_service::kPlayerNotifyMessage) out.push_back(r.w);
        return out;
    }
    void use_ads(ad_log& log) {
        CPlayCtrlPanel::SetAdWindowFactory([&log](HWND, const std::wstring& url, ad_mode mode) {
            ++log.made;
            log.url = url;
            log.mode = mode;
            return std::make_unique<test_ad>(log);
        });
    }
    int setting(const wchar_t* key, int def) const {
        return CIniFile(env_->settings_path()).GetInt(L"system", key, def);
    }

    kavo::manual_clock clock_{std::chrono::milliseconds(1'000'000)};
    std::unique_ptr<player_env> env_;
    std::string clip_;
};

TEST_F(Panel, CheckUrlAcceptsFilesAndWellFormedAddressesOnly) {
    const std::wstring h39 = kHash.substr(1), h41 = kHash + L"8";
    kavo_test::sandbox box;
    const std::string file = box / "film.mkv";
    kavo_test::write_file(file, "x");
    const std::wstring wfile(file.begin(), file.end());
    const std::wstring wdir = box.wide();
    const struct {
        std::wstring url;
        bool any, page;
    } rows[] = {
        {L"qvtp://a|" + kHash + L"|name", true, true},
        {L"QVTP://a|" + kHash + L"|name", true, true},
        {L"qVtP://abc|" + kHash + L"|", true, true},
        {L"qvtp://a|" + h39 + L"|name", false, false},
        {L"qvtp://a|" + h41 + L"|name", false, false},
        {L"qvtp://|" + kHash + L"|name", false, false},
        {L"qvtp://a|" + kHash, false, false},
        {L"http://a|" + kHash + L"|name", false, false},
        {L"qvtp://a|b", false, false},
        // Forty characters, not all of them hexadecimal digits.
        {L"qvtp://a|" + kHash.substr(0, 39) + L"g|name", false, false},
        {L"qvtp://a|../../../../../../../../../../etc/passwd|name", false, false},
        {L"", false, false},
        {wfile, true, false},
        {wdir, false, false},
        {wfile + L".missing", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(CPlayCtrlPanel::CheckUrl(r.url), r.any) << narrow(r.url);
        EXPECT_EQ(CPlayCtrlPanel::CheckPageUrl(r.url), r.page) << narrow(r.url);
    }
}

TEST_F(Panel, TitlesAndTexts) {
    const std::wstring wclip(clip_.begin(), clip_.end());
    EXPECT_EQ(CPlayCtrlPanel::TitleOf(wclip), L"clip one.mp4");
    EXPECT_EQ(CPlayCtrlPanel::TitleOf(kAddrA), L"Film A");
    EXPECT_EQ(CPlayCtrlPanel::TitleOf(L"qvtp://a|b|c|last part"), L"last part");
    EXPECT_EQ(CPlayCtrlPanel::TitleOf(L"no bar at all"), L"no bar at all");

    EXPECT_EQ(CPlayObject::TimeText(0, 0), L"[00:00:00/00:00:00]");
    EXPECT_EQ(CPlayObject::TimeText(61, 3725), L"[00:01:01/01:02:05]");
    const struct {
        int32_t state;
        const wchar_t* text;
    } states[] = {{1, L"正在连接服务器..."},
                  {2, L"连接服务器失败"},
                  {3, L"请求的资源不存在"},
                  {4, L"解析服务器数据失败"},
                  {5, L"连接服务器成功"},
                  {6, L"正在连接P2P网络"},
                  {7, L"连接P2P网络失败"},
                  {8, L"连接P2P网络成功"},
                  {9, L"开始建立任务"},
                  {16, L"建立任务失败"},
                  {MEDIA_PLAY_STATE_REPLACED, L"播放已被另一播放取代"},
                  {0, L""},
                  {10, L""},
                  {-1, L""}};
    for (const auto& s : states) EXPECT_EQ(CPlayObject::StateText(s.state), s.text) << s.state;
}

TEST_F(Panel, BufferingRule) {
    auto& m = fake_media::state();
    open(kAddrA);
    m.res_style = 1;
    CPlayObject play(nullptr, nullptr, nullptr, L"");
    play.SetBufferLabel(L"缓冲中 ");
    // Nothing reported: no text, the flag stays.
    EXPECT_EQ(play.StatusText(5, 60), L"[00:00:05/00:01:00]");
    m.buffer_info = true;
    m.buffer_total = 1000;
    m.buffer_received = 0;
    EXPECT_EQ(play.StatusText(5, 60), L"缓冲中 0%");
    EXPECT_TRUE(play.IsBuffering());
    m.buffer_received = 999;
    EXPECT_EQ(play.BufferText(), L"缓冲中 99%");
    // A local file (style 0) fills without counting as buffering.
    m.res_style = 0;
    EXPECT_EQ(play.BufferText(), L"缓冲中 99%");
    EXPECT_FALSE(play.IsBuffering());
    m.res_style = 1;
    play.BufferText();
    m.buffer_info = false;
    EXPECT_EQ(play.BufferText(), L"");
    EXPECT_TRUE(play.IsBuffering()) << "no report keeps the flag";
    // Full (more than asked is full too): closed, the time shows again.
    m.buffer_info = true;
    m.buffer_received = 5000;
    EXPECT_EQ(play.StatusText(5, 60), L"[00:00:05/00:01:00]");
    EXPECT_FALSE(play.IsBuffering());
    EXPECT_EQ(fake_media::count("close_buffer_info"), 1);
    m.buffer_info = true;
    m.buffer_total = m.buffer_received = 0;
    play.SetBufferLabel(L"x");
    EXPECT_EQ(play.BufferText(), L"");
    EXPECT_FALSE(play.IsBuffering());
}

// The clock's text is the status as last asked, with the clock's time: it
// asks the service nothing.
TEST_F(Panel, TheClockTextAsksNothing) {
    auto& m = fake_media::state();
    open(kAddrA);
    CPlayObject play(nullptr, nullptr, nullptr, L"");
    play.SetBufferLabel(L"缓冲中 ");
    m.buffer_info = true;
    m.buffer_total = 1000;
    m.buffer_received = 500;
    const int asked = fake_media::count("buffer_info");
    EXPECT_EQ(play.ClockText(5, 60), L"[00:00:05/00:01:00]");
    EXPECT_EQ(play.StatusText(5, 60), L"缓冲中 50%");
    EXPECT_EQ(fake_media::count("buffer_info"), asked + 1);
    m.buffer_received = 1000;
    EXPECT_EQ(play.ClockText(6, 60), L"缓冲中 50%");
    EXPECT_EQ(play.StatusText(6, 60), L"[00:00:06/00:01:00]");
    EXPECT_EQ(play.ClockText(7, 60), L"[00:00:07/00:01:00]");
    EXPECT_EQ(fake_media::count("buffer_info"), asked + 2);
}

TEST_F(Panel, OpeningSetsTitleButtonsHistoryAndTellsTheHost) {
    HWND host = env_->make_notify_window();
    panel()->SetNotifyWindow(host);
    const std::wstring wclip(clip_.begin(), clip_.end());
    panel()->Play_Open(wclip, L"", L"", 0, 0, 1);
    player_env::pump();
    EXPECT_TRUE(panel()->IsPlaying());
    EXPECT_EQ(panel()->GetTitle(), L"clip one.mp4");
    EXPECT_EQ(panel()->GetCurrentUrl(), wclip);
    EXPECT_EQ(fake_media::state().opened_url, wclip);
    EXPECT_EQ(fake_media::state().opened_window, HandleToId(env_->video()->GetHWND()));
    EXPECT_EQ(fake_media::calls_starting("open").back(), "open " + clip_ + " paused=0 down=1 mute=0");
    EXPECT_FALSE(control(L"btnPlay")->IsVisible());
    EXPECT_TRUE(control(L"btnPause")->IsVisible());
    EXPECT_TRUE(control(L"btnStop")->IsEnabled());
    EXPECT_TRUE(control(L"labelPlayTime")->IsVisible());
    EXPECT_TRUE(env_->video()->IsPlayingShown());
    EXPECT_FALSE(env_->video()->GetPaintManager().FindControl(L"ctlbox")->IsVisible());
    EXPECT_EQ(codes_to(host), (std::vector<WPARAM>{ToWparam(kavo::local_service::player_notify::opened)}));

    // A refused address leaves everything as it was.
    panel()->Play_Open(L"qvtp://bad", L"", L"", 0, 0, 0);
    EXPECT_EQ(panel()->GetCurrentUrl(), wclip);
    EXPECT_EQ(fake_media::count("open"), 1);

    // Reopening stops first; an address already in the history stays once.
    open(kAddrA);
    panel()->Play_Open(wclip, L"", L"", 0, 0, 0);
    player_env::pump();
    EXPECT_EQ(panel()->GetHistory(), (std::vector<std::wstring>{wclip, kAddrA}));
    EXPECT_EQ(codes_to(host), (std::vector<WPARAM>{1, 2, 1, 2, 1}));
    DestroyWindow(host);
}

TEST_F(Panel, ButtonsDriveTheMediaClient) {
    open(kAddrA);
    auto& m = fake_media::state();
    env_->click(L"btnPause");
    EXPECT_EQ(fake_media::calls_starting("pause"), (std::vector<std::string>{"pause 1"}));
    EXPECT_EQ(panel()->IsPause(), 1);
    EXPECT_TRUE(control(L"btnPlay")->IsVisible());
    EXPECT_FALSE(control(L"btnPause")->IsVisible());
    env_->click(L"btnPlay");
    EXPECT_EQ(fake_media::calls_starting("pause").back(), "pause 0");
    EXPECT_EQ(panel()->IsPause(), 0);
    EXPECT_TRUE(control(L"btnPause")->IsVisible());

    slider(L"sliderPlay")->SetMaxValue(100);
    slider(L"sliderPlay")->SetValue(20);
    env_->click(L"btnFastForward");
    EXPECT_EQ(fake_media::calls_starting("step").back(), "step 5 1");
    EXPECT_EQ(slider(L"sliderPlay")->GetValue(), 25);
    env_->click(L"btnFastBackward");
    EXPECT_EQ(fake_media::calls_starting("step").back(), "step 5 0");
    EXPECT_EQ(slider(L"sliderPlay")->GetValue(), 20);

    env_->click(L"btnVolume");
    EXPECT_EQ(fake_media::calls_starting("mute").back(), "mute 1");
    EXPECT_EQ(setting(L"mute", -1), 1);
    EXPECT_TRUE(control(L"btnVolumeZero")->IsVisible());
    EXPECT_FALSE(control(L"btnVolume")->IsVisible());
    env_->click(L"btnVolumeZero");
    EXPECT_EQ(fake_media::calls_starting("mute").back(), "mute 0");
    EXPECT_EQ(setting(L"mute", -1), 0);
    EXPECT_TRUE(control(L"btnVolume")->IsVisible());

    // Sliders: a click sets the value where it lands.
    player_env::pump();
    const RECT vol = control(L"sliderVol")->GetPos();
    const int x = vol.left + (vol.right - vol.left) / 4, y = (vol.top + vol.bottom) / 2;
    HWND h = panel()->GetHWND();
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, x, y, 900000);
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, x, y, 900010);
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, x, y, 900020);
    player_env::pump();
    const int v = slider(L"sliderVol")->GetValue();
    EXPECT_GT(v, 10);
    EXPECT_LT(v, 40);
    EXPECT_EQ(fake_media::calls_starting("volume").back(), "volume " + std::to_string(v));
    EXPECT_EQ(setting(L"vol", -1), v);

    const RECT play = control(L"sliderPlay")->GetPos();
    const int px = play.left + (play.right - play.left) * 3 / 4, py = (play.top + play.bottom) / 2;
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, px, py, 910000);
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, px, py, 910010);
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, px, py, 910020);
    player_env::pump();
    const int pos = slider(L"sliderPlay")->GetValue();
    EXPECT_NEAR(pos, 75, 4);
    EXPECT_EQ(fake_media::calls_starting("seek").back(), "seek " + std::to_string(pos));

    env_->click(L"btnStop");
    EXPECT_FALSE(panel()->IsPlaying());
    EXPECT_EQ(m.playing, 0);
    EXPECT_EQ(panel()->GetTitle(), L"");
    EXPECT_FALSE(control(L"btnStop")->IsEnabled());
    EXPECT_FALSE(control(L"labelPlayTime")->IsVisible());
    EXPECT_EQ(slider(L"sliderPlay")->GetMaxValue(), 0);
    EXPECT_TRUE(env_->video()->GetPaintManager().FindControl(L"ctlbox")->IsVisible());
    // Play after a stop opens the same address again.
    env_->click(L"btnPlay");
    EXPECT_TRUE(panel()->IsPlaying());
    EXPECT_EQ(fake_media::count("open"), 2);
}

TEST_F(Panel, ButtonsShowWhatTheSessionMadeOfTheClick) {
    // A click the session cannot act on (the item not ready yet) leaves
    // the buttons as they were instead of swapping them.
    auto& m = fake_media::state();
    open(kAddrA);
    env_->click(L"btnPause");
    ASSERT_TRUE(control(L"btnPlay")->IsVisible());
    m.ready = false;
    env_->click(L"btnPlay");
    EXPECT_EQ(fake_media::calls_starting("pause"), (std::vector<std::string>{"pause 1"}));
    EXPECT_TRUE(control(L"btnPlay")->IsVisible());
    EXPECT_FALSE(control(L"btnPause")->IsVisible());
    m.ready = true;
    env_->click(L"btnPlay");
    EXPECT_FALSE(control(L"btnPlay")->IsVisible());
    EXPECT_TRUE(control(L"btnPause")->IsVisible());
}

TEST_F(Panel, TimersLeaveTheVideoWindowAsTheHostPutIt) {
    // The video window shows when an item opens; a host that hid it
    // afterwards keeps it hidden however long the timers run.
    HWND video = env_->video()->GetHWND();
    ShowWindow(video, SW_HIDE);
    open(kAddrA);
    EXPECT_TRUE(IsWindowVisible(video));
    ShowWindow(video, SW_HIDE);
    run_for(2000);
    EXPECT_FALSE(IsWindowVisible(video));
    open(kAddrB);
    EXPECT_TRUE(IsWindowVisible(video));
}

TEST_F(Panel, PollShowsTimeFollowsTheSliderAndEndsItems) {
    auto& m = fake_media::state();
    HWND host = env_->make_notify_window();
    panel()->SetNotifyWindow(host);
    open(kAddrA);
    m.duration = 100;
    m.position = 10;
    run_for(1000);
    EXPECT_EQ(control(L"labelPlayTime")->GetText().str(), L"[00:00:10/00:01:40]");
    EXPECT_EQ(slider(L"sliderPlay")->GetMaxValue(), 100);
    EXPECT_EQ(slider(L"sliderPlay")->GetValue(), 10);
    // A slider dragged far from the position is not pulled back.
    slider(L"sliderPlay")->SetValue(60);
    m.position = 12;
    run_for(1000);
    EXPECT_EQ(slider(L"sliderPlay")->GetValue(), 60);
    slider(L"sliderPlay")->SetValue(20);
    run_for(1000);
    EXPECT_EQ(slider(L"sliderPlay")->GetValue(), 12);

    // While the item is not decoding yet: the service's state.
    m.ready = false;
    m.play_state = 6;
    run_for(1000);
    EXPECT_EQ(control(L"labelPlayTime")->GetText().str(), L"正在连接P2P网络");
    // Another player's play of another resource took the service: said in
    // the language's words, the player is not left waiting in silence.
    m.play_state = MEDIA_PLAY_STATE_REPLACED;
    run_for(1000);
    EXPECT_EQ(control(L"labelPlayTime")->GetText().str(), L"播放已被另一播放取代");
    EXPECT_TRUE(panel()->IsPlaying());
    m.ready = true;

    // The end plays the next queued item, with the stored advertisement.
    panel()->AddUrl(kAddrB);
    panel()->AddUrl(L"qvtp://nope");
    EXPECT_EQ(panel()->GetListCount(), 1);
    m.position = 99;
    run_for(1000);
    EXPECT_EQ(panel()->GetCurrentUrl(), kAddrB);
    EXPECT_TRUE(panel()->IsPlaying());
    EXPECT_EQ(panel()->GetTitle(), L"Film B");
    EXPECT_EQ(panel()->GetListCount(), 0);
    // With nothing queued the player stops, the host hears 2, the poll ticks on.
    m.duration = 50;
    m.position = 49;
    run_for(1000);
    EXPECT_FALSE(panel()->IsPlaying());
    EXPECT_EQ(codes_to(host).back(), ToWparam(kavo::local_service::player_notify::stopped));
    const size_t calls = m.calls.size();
    run_for(3000);
    EXPECT_EQ(m.calls.size(), calls);

    // A failure reported while playing stops.
    open(kAddrC);
    m.local_error = 3;
    run_for(1000);
    EXPECT_FALSE(panel()->IsPlaying());
    DestroyWindow(host);
}

// A play the service could not serve says why in the panel's label and,
// whole, in the video window's idle box, which has room for a long reason
// (every held port and its user); the next play takes it away.
TEST_F(Panel, AStopReasonIsShownWholeOverTheVideo) {
    auto& m = fake_media::state();
    CControlUI* reason = env_->video()->GetPaintManager().FindControl(L"ctlboxReason");
    ASSERT_NE(reason, nullptr);
    EXPECT_FALSE(reason->IsVisible());
    std::wstring ports;
    for (int p = 9000; p < 9100; ++p) ports += (ports.empty() ? L"" : L", ") + std::to_wstring(p);
    const std::wstring report =
        L"the service quorra ended: all play ports are held: by user 4321 (100 ports: " + ports + L")";
    open(kAddrA);
    m.local_error = MEDIA_ERROR_SERVICE_NOT_STARTED;
    m.service_report = report;
    run_for(1000);
    EXPECT_FALSE(panel()->IsPlaying());
    EXPECT_TRUE(env_->video()->GetPaintManager().FindControl(L"ctlbox")->IsVisible());
    EXPECT_TRUE(reason->IsVisible());
    const std::wstring shown = reason->GetText().str();
    EXPECT_NE(shown.find(report), std::wstring::npos) << narrow(shown);
    EXPECT_EQ(shown, std::wstring(control(L"labelPlayTime")->GetText().str()));

    m.local_error = 0;
    m.service_report.clear();
    open(kAddrB);
    player_env::pump();
    EXPECT_FALSE(reason->IsVisible());
}

// The time label follows the picture within a quarter of a second, not
// only at the second-long polls; stopped, it is left alone.
TEST_F(Panel, TheTimeFollowsThePictureBetweenPolls) {
    auto& m = fake_media::state();
    open(kAddrA);
    m.duration = 100;
    m.position = 10;
    run_for(1000);
    EXPECT_EQ(control(L"labelPlayTime")->GetText().str(), L"[00:00:10/00:01:40]");
    for (int second = 11; second < 14; ++second) {
        m.position = second;
        run_for(300);
        EXPECT_EQ(control(L"labelPlayTime")->GetText().str(), L"[00:00:" + std::to_wstring(second) + L"/00:01:40]");
    }
    panel()->StopPlay();
    m.position = 20;
    run_for(300);
    EXPECT_EQ(control(L"labelPlayTime")->GetText().str(), L"");
}

TEST_F(Panel, HistoryPreviousAndNext) {
    open(kAddrA);
    open(kAddrB);
    open(kAddrA);
    EXPECT_EQ(panel()->GetHistory(), (std::vector<std::wstring>{kAddrA, kAddrB}));
    EXPECT_EQ(panel()->GetHistoryIndex(), 0);
    const struct {
        const wchar_t* button;
        int index;
        std::wstring url;
    } steps[] = {
        {L"btnNext", 1, kAddrB}, {L"btnNext", 0, kAddrA},     {L"btnPrevious", 0, kAddrA},
        {L"btnNext", 1, kAddrB}, {L"btnPrevious", 0, kAddrA},
    };
    for (const auto& s : steps) {
        env_->click(s.button);
        EXPECT_EQ(panel()->GetHistoryIndex(), s.index);
        EXPECT_EQ(panel()->GetCurrentUrl(), s.url);
        EXPECT_EQ(fake_media::state().opened_url, s.url);
    }
    panel()->AddUrl(kAddrC);
    panel()->AddUrl(kAddrB);
    EXPECT_EQ(panel()->PopNextUrl(), kAddrC);
    panel()->ClearList();
    EXPECT_EQ(panel()->GetListCount(), 0);
    EXPECT_EQ(panel()->PopNextUrl(), L"");
}

// The buffer advertisement lasts the stored seconds, 15 when the service
// has no description, and the description's time when it has one above 0.
TEST_F(Panel, BufferAdvertisementCountdown) {
    const struct {
        int32_t seconds;
        std::string description;
        int expect_ticks;  // ticks until the advertisement closes
    } rows[] = {
        {30, "", 16},
        {30,
         "d6:ad_bufd8:showtimei0e3:url4:http"
         "ee",
         31},
        {0, "d6:ad_bufd8:showtimei0eee", 16},
        {30, "d6:ad_bufd8:showtimei5e3:url8:http://xee", 6},
    };
    for (const auto& r : rows) {
        ad_log ads;
        use_ads(ads);
        fake_media::state().ad_info = r.description;
        panel()->Play_Open(kAddrA, L"http://ad", L"", r.seconds, 0, 0);
        EXPECT_EQ(ads.made, 1);
        EXPECT_EQ(fake_media::calls_starting("open").back().find("paused=1") != std::string::npos, true);
        EXPECT_FALSE(control(L"btnPlay")->IsEnabled());
        int ticks = 0;
        while (ads.closed == 0 && ticks < 60) {
            run_for(1000);
            ++ticks;
        }
        EXPECT_EQ(ticks, r.expect_ticks) << r.description;
        EXPECT_EQ(fake_media::calls_starting("pause").back(), "pause 0");
        EXPECT_TRUE(control(L"btnPlay")->IsEnabled());
        panel()->StopPlay();
        fake_media::state().calls.clear();
    }
}

// A stopped or replaced item must not be resumed later by the countdown of
// the advertisement that ran when it was opened.
TEST_F(Panel, StaleCountdownResumesNothing) {
    const struct {
        const char* what;
        bool ready;
        std::function<void(CPlayCtrlPanel*)> then;
    } rows[] = {
        {"stop", true, [](CPlayCtrlPanel* p) { p->StopPlay(); }},
        {"reopen while decoding", true, [](CPlayCtrlPanel* p) { p->Play_Open(kAddrB, L"", L"", 0, 0, 0); }},
        {"reopen while connecting", false, [](CPlayCtrlPanel* p) { p->Play_Open(kAddrB, L"", L"", 0, 0, 0); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fake_media::state().ready_on_open = r.ready;
        panel()->Play_Open(kAddrA, L"http://ad", L"", 20, 0, 0);
        run_for(3000);
        r.then(panel());
        // The user pauses the new item; nothing may resume it behind their back.
        fake_media::state().paused = 1;
        fake_media::state().calls.clear();
        run_for(25000);
        EXPECT_EQ(fake_media::count("pause"), 0);
        EXPECT_EQ(fake_media::state().paused, 1);
        EXPECT_EQ(panel()->GetCountdown(), 0);
        panel()->StopPlay();
    }
}

TEST_F(Panel, PauseAdvertisementFollowsPause) {
    ad_log ads;
    use_ads(ads);
    fake_media::state().ad_info = "d8:ad_paused3:url8:http://pee";
    open(kAddrA);
    EXPECT_EQ(ads.made, 0);
    env_->click(L"btnPause");
    EXPECT_EQ(ads.made, 1);
    EXPECT_EQ(ads.mode, ad_mode::pause);
    EXPECT_EQ(ads.url, L"http://p");
    run_for(1000);
    EXPECT_GE(ads.repositioned, 2);
    env_->click(L"btnPlay");
    EXPECT_EQ(ads.closed, 1);
}

TEST_F(Panel, HotKeysFromTheTable) {
    open(kAddrA);
    HWND video = env_->video()->GetHWND();
    auto key = [&](int vk, std::initializer_list<int> mods = {}) {
        for (int m : mods) kavo::ui::SetKeyDown(m, true);
        SendMessageW(video, WM_KEYDOWN, static_cast<WPARAM>(vk), 0);
        for (int m : mods) kavo::ui::SetKeyDown(m, false);
    };
    CSystemIniFile(env_->settings_path()).SetVolume(95);
    key(VK_SPACE);
    EXPECT_EQ(fake_media::calls_starting("pause").back(), "pause 1");
    key(VK_RIGHT);
    EXPECT_EQ(fake_media::calls_starting("step").back(), "step 5 1");
    key(VK_LEFT);
    EXPECT_EQ(fake_media::calls_starting("step").back(), "step 5 0");
    key(VK_UP);
    EXPECT_EQ(setting(L"vol", -1), 100) << "capped";
    EXPECT_EQ(slider(L"sliderVol")->GetValue(), 100);
    for (int i = 0; i < 10; ++i) key(VK_DOWN);
    EXPECT_EQ(setting(L"vol", -1), 0);
    EXPECT_EQ(fake_media::calls_starting("volume").back(), "volume 0");
    // A stored volume at the ends of the number range still steps within 0..100.
    CSystemIniFile(env_->settings_path()).SetVolume(INT32_MAX);
    key(VK_UP);
    EXPECT_EQ(setting(L"vol", -1), 100);
    CSystemIniFile(env_->settings_path()).SetVolume(INT32_MIN);
    key(VK_DOWN);
    EXPECT_EQ(setting(L"vol", -1), 0);
    key('M');
    EXPECT_EQ(fake_media::calls_starting("mute").back(), "mute 1");
    key(VK_RETURN);
    EXPECT_TRUE(panel()->IsFullScreen());
    key(VK_RETURN);
    EXPECT_FALSE(panel()->IsFullScreen());
    // S alone is nothing; Ctrl+S stops.
    key('S');
    EXPECT_TRUE(panel()->IsPlaying());
    key('S', {VK_CONTROL});
    EXPECT_FALSE(panel()->IsPlaying());
}

// The idle time of full screen is read on the whole clock: a still pointer
// keeps the panel for the idle time even when the 32-bit tick count wraps
// meanwhile.
TEST_F(Panel, FullScreenIdleTimeAcrossTheTickCountWrap) {
    // The display counter of the cursor, left as it was.
    auto cursor_count = [] {
        const int n = ::ShowCursor(TRUE) - 1;
        ::ShowCursor(FALSE);
        return n;
    };
    clock_.Set(std::chrono::milliseconds((int64_t{1} << 32) - 1000));
    player_env::pump();
    open(kAddrA);
    const int shown = cursor_count();
    panel()->EnterFullScreen();
    ASSERT_TRUE(panel()->IsFullScreen());
    run_for(2000);
    EXPECT_EQ(cursor_count(), shown) << "2 s of a 3 s idle time, across the wrap";
    run_for(2000);
    EXPECT_EQ(cursor_count(), shown - 1) << "idle time over: the cursor hides";
    panel()->LeaveFullScreen();
    EXPECT_EQ(cursor_count(), shown);
}

TEST_F(Panel, ShippedSettingsHoldTheDefaults) {
    CHotKey keys(0, kavo::plugin::HotKeyPath(), CHotKey::at_path);
    EXPECT_EQ(keys.Entries(), CHotKey::Defaults());
    CSystemIniFile ini(kavo::plugin::SystemIniPath());
    EXPECT_EQ(ini.GetVolume(), 100);
    EXPECT_EQ(ini.GetTrack(), 0);
    EXPECT_EQ(ini.GetInt(L"system", L"mute", -1), 0);
    // Both languages carry every text the windows look up.
    for (const char* lang : {"ChineseSimplified", "English"}) {
        CLanguage texts(kavo::platform::from_fs_name(kavo::plugin::PluginDir() + "language/" + lang + ".xml"));
        EXPECT_FALSE(texts.GetText(L"misc", L"1000").empty()) << lang;
        EXPECT_FALSE(texts.GetText(L"misc", L"1001").empty()) << lang;
        EXPECT_FALSE(texts.GetText(L"webmenu", L"app_play").empty()) << lang;
        EXPECT_EQ(texts.Items(L"webmenu").size(), 17u) << lang;
    }
}

// The panel's window goes with the video window: the media client is shut
// down there and nothing reaches it afterwards.
TEST_F(Panel, ClosingShutsTheMediaClientDown) {
    open(kAddrA);
    env_->close();
    run_for(5000);
    const auto& calls = fake_media::state().calls;
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "close");
    EXPECT_EQ(calls.back(), "deinit");
    EXPECT_EQ(fake_media::count("dead"), 0);
}

}  // namespace

namespace {

// Two players in one page share the process's media client: closing one
// leaves the client to the other.
TEST_F(Panel, TwoPlayersShareTheMediaClient) {
    HWND host2 = CreateWindowExW(0, L"PanelTestHost", L"second", WS_POPUP | WS_VISIBLE, 700, 20, 320, 240, nullptr,
                                 nullptr, nullptr, nullptr);
    auto second = std::make_unique<CDuiMainWnd>(host2, nullptr);
    ASSERT_EQ(second->CreateVideoWindow(), 0);
    second->GetCtrlPanel()->Play_Open(kAddrB, L"", L"", 0, 0, 0);
    DestroyWindow(second->GetHWND());
    second.reset();
    DestroyWindow(host2);
    player_env::pump();
    EXPECT_EQ(fake_media::state().init_calls, 1);
    EXPECT_EQ(fake_media::state().deinit_calls, 0);
    open(kAddrA);
    EXPECT_EQ(fake_media::count("dead"), 0);
    EXPECT_EQ(fake_media::state().opened_url, kAddrA);
    env_->close();
    EXPECT_EQ(fake_media::state().deinit_calls, 1);
}

TEST_F(Panel, AnotherPlayerOfTheProcessNeverEndsThisOnesItem) {
    // The media client is one per process: a player of another page (or
    // tab) that comes and goes, or stops, leaves what this one opened
    // playing; what it opened itself it closes.
    open(kAddrA);
    ASSERT_EQ(fake_media::state().playing, 1);
    const int closes = fake_media::count("close");
    HWND host2 = CreateWindowExW(0, L"PanelTestHost", L"second", WS_POPUP | WS_VISIBLE, 700, 20, 320, 240, nullptr,
                                 nullptr, nullptr, nullptr);
    auto second = std::make_unique<CDuiMainWnd>(host2, nullptr);
    ASSERT_EQ(second->CreateVideoWindow(), 0);
    second->GetCtrlPanel()->StopPlay();
    DestroyWindow(second->GetHWND());
    second.reset();
    player_env::pump();
    EXPECT_EQ(fake_media::count("close"), closes);
    EXPECT_EQ(fake_media::state().playing, 1);
    EXPECT_EQ(fake_media::state().opened_url, kAddrA);
    panel()->StopPlay();
    EXPECT_EQ(fake_media::count("close"), closes + 1);
    EXPECT_EQ(fake_media::state().playing, 0);
    DestroyWindow(host2);
}

}  // namespace

namespace {

// An owner may still call the panel between the destruction of its window
// and its own clean-up: every call is then a no-op that reaches neither a
// freed play object nor the shut media client.
TEST_F(Panel, CallsAfterTheWindowIsGoneDoNothing) {
    open(kAddrA);
    panel()->AddUrl(kAddrB);
    DestroyWindow(panel()->GetHWND());
    player_env::pump();
    ASSERT_EQ(fake_media::state().calls.back(), "deinit");
    const size_t calls = fake_media::state().calls.size();
    const struct {
        const char* what;
        std::function<void(CPlayCtrlPanel*)> call;
    } rows[] = {
        {"Play_Open", [](CPlayCtrlPanel* p) { p->Play_Open(kAddrC, L"http://ad", L"", 5, 0, 0); }},
        {"AddUrl", [](CPlayCtrlPanel* p) { p->AddUrl(kAddrC); }},
        {"PlayPause", [](CPlayCtrlPanel* p) { p->PlayPause(); }},
        {"StopPlay", [](CPlayCtrlPanel* p) { p->StopPlay(); }},
        {"Step", [](CPlayCtrlPanel* p) { p->Step(1); }},
        {"ToggleMute", [](CPlayCtrlPanel* p) { p->ToggleMute(); }},
        {"OnKeyDown", [](CPlayCtrlPanel* p) { p->OnKeyDown(VK_SPACE); }},
        {"EnterFullScreen", [](CPlayCtrlPanel* p) { p->EnterFullScreen(); }},
        {"LeaveFullScreen", [](CPlayCtrlPanel* p) { p->LeaveFullScreen(); }},
        {"queries",
         [](CPlayCtrlPanel* p) {
             EXPECT_EQ(p->IsPause(), 0);
             EXPECT_EQ(p->IsBuffing(), 0);
             EXPECT_FALSE(p->IsFullScreen());
             EXPECT_EQ(p->FindControl(L"btnPlay"), nullptr);
         }},
    };
    for (const auto& r : rows) {
        r.call(panel());
        EXPECT_EQ(fake_media::state().calls.size(), calls) << r.what;
    }
    EXPECT_EQ(panel()->GetListCount(), 1);
    EXPECT_EQ(panel()->PopNextUrl(), kAddrB);
    run_for(3000);
    EXPECT_EQ(fake_media::count("dead"), 0);
}

}  // namespace
