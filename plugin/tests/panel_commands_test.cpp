// Every way of asking the player for a command (a key, the right-click
// menu, a panel button, a double-click, the ActiveX control) reaches the
// same row of the player's command table on the play session, and the
// control carries out an address asked for before its window exists as it
// would have at once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/activex/web_player_wnd.h"
#include "plugin/player_commands.h"
#include "support/fake_media.h"
#include "support/panel_env.h"

using panel_test::player_env;

namespace {

// Forty hexadecimal characters, the length the page-address check in the panel tests accepts, so
// the address below passes it.
const std::wstring kHash = L"0123456789abcdef0123456789abcdef01234567";
const std::wstring kAddr = L"qvtp://7|" + kHash + L"|Film A";

// Each wide character becomes one char by plain conversion; this holds up here only because the
// addresses compared are ASCII.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        fake_media::reset();
        env_ = std::make_unique<player_env>();
        ASSERT_NE(panel(), nullptr);
    }
    void TearDown() override {
        env_.reset();
        // Releases Ctrl so that no later test begins with the modifier still reported as down.
        kavo::ui::SetKeyDown(VK_CONTROL, false);
    }
    CPlayCtrlPanel* panel() const { return env_->panel(); }
    void open() {
        panel()->Play_Open(kAddr, L"", L"", 0, 0, 0);
        player_env::pump();
    }

    std::unique_ptr<player_env> env_;
};

TEST_F(Commands, EveryFaceOfTheUserReachesTheSessionsRow) {
    using C = player_command;
    using F = command_face;
    // Builds a row's press: Ctrl is reported down only around the one OnKeyDown call, so 'S' with
    // ctrl=true reaches stop while an unmodified key press is unaffected.
    auto key = [this](int vk, bool ctrl) {
        return [this, vk, ctrl] {
            kavo::ui::SetKeyDown(VK_CONTROL, ctrl);
            EXPECT_TRUE(panel()->OnKeyDown(static_cast<WPARAM>(vk)));
            kavo::ui::SetKeyDown(VK_CONTROL, false);
        };
    };
    auto menu = [this](const wchar_t* name) {
        return [this, name] { EXPECT_TRUE(env_->video()->OnMenuCommand(name)); };
    };
    auto button = [this](const wchar_t* name) { return [this, name] { env_->click(name); }; };
    const struct {
        const char* what;
        std::function<void()> press;
        C command;
        F face;
    } rows[] = {
        {"key space", key(VK_SPACE, false), C::play, F::key},
        {"key ctrl+s", key('S', true), C::stop, F::key},
        {"key right", key(VK_RIGHT, false), C::step_forward, F::key},
        {"key left", key(VK_LEFT, false), C::step_back, F::key},
        {"key return", key(VK_RETURN, false), C::full_screen, F::key},
        {"key up", key(VK_UP, false), C::volume_up, F::key},
        {"key m", key('M', false), C::toggle_mute, F::key},
        {"menu play", menu(L"play"), C::play, F::menu},
        {"menu stop", menu(L"stop"), C::stop, F::menu},
        {"menu fast", menu(L"fast"), C::step_forward, F::menu},
        {"menu rewind", menu(L"rewind"), C::step_back, F::menu},
        {"menu fullscreen", menu(L"fullscreen"), C::full_screen, F::menu},
        {"menu mute", menu(L"mute"), C::toggle_mute, F::menu},
        {"menu left track", menu(L"left_track"), C::sound_track, F::menu},
        {"button pause", button(L"btnPause"), C::play, F::button},
        {"button stop", button(L"btnStop"), C::stop, F::button},
        {"button fast", button(L"btnFastForward"), C::step_forward, F::button},
        {"button rewind", button(L"btnFastBackward"), C::step_back, F::button},
        {"button full screen", button(L"btnScreenFull"), C::full_screen, F::button},
        {"button mute", button(L"btnVolume"), C::toggle_mute, F::button},
        {"double-click",
         [this] {
             // A double-click at client point (20,20) of the video window; the pump lets whatever
             // the message handler posts run before the session's last run is read.
             SendMessageW(env_->video()->GetHWND(), WM_LBUTTONDBLCLK, 0, MAKELPARAM(20, 20));
             player_env::pump();
         },
         C::full_screen, F::double_click},
    };
    // Rows run in order on the same panel, each checked against the session's record of the most
    // recent command and the face it came through.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The return, fullscreen and button rows leave the panel full screen; leaving it first
        // makes every row start windowed, so each full-screen request is asked from the same
        // state.
        if (panel()->IsFullScreen()) panel()->LeaveFullScreen();
        // Opening again before each press means a stop row never leaves the next row acting on a
        // stopped item.
        open();
        r.press();
        EXPECT_EQ(panel()->Session().last_run(), (play_session::ran{r.command, r.face}));
    }
    // The track item gives the client its channel, through the same row.
    EXPECT_EQ(fake_media::calls_starting("track "), std::vector<std::string>{"track 1"});
}

// Play from a script and play from the user share the same command row but differ on a stopped
// item: only the user's play opens the address again, counted by the fake client's "open " calls.
TEST_F(Commands, TheUsersPlayOpensAStoppedItemAgainAndScriptsDoesNot) {
    open();
    panel()->StopPlay();
    ASSERT_FALSE(panel()->IsPlaying());
    const int opens = fake_media::count("open ");
    command_answer answer;
    // The npapi face stands for a script asking; the answer it fills is not checked here, only
    // that no open follows.
    panel()->Session().run(player_command::play, {}, answer, command_face::npapi);
    EXPECT_EQ(fake_media::count("open "), opens);
    EXPECT_TRUE(env_->video()->OnMenuCommand(L"play"));
    EXPECT_EQ(fake_media::count("open "), opens + 1);
    EXPECT_TRUE(panel()->IsPlaying());
}

// The control hosted in a window of the test's own, activated with no
// size (no panel yet) or with one.
class Control : public ::testing::Test {
protected:
    void SetUp() override {
        fake_media::reset();
        env_ = std::make_unique<player_env>();
        // The test holds its own reference through AddRef and drops it with Release in TearDown,
        // after deactivation.
        control_ = new CWebPlayerWnd();
        control_->AddRef();
        host_ = env_->make_notify_window();
        ShowWindow(host_, SW_SHOWNA);
        const RECT none{0, 0, 0, 0};
        // An empty rectangle activates the control without a size, so no panel exists until size()
        // sets real rectangles.
        ASSERT_EQ(control_->InPlaceActivate(host_, &none), S_OK);
        player_env::pump();
    }
    void TearDown() override {
        control_->InPlaceDeactivate();
        control_->Release();
        DestroyWindow(host_);
        player_env::pump();
        env_.reset();
    }
    void size() {
        const RECT rc{0, 0, 640, 400};
        ASSERT_EQ(control_->SetObjectRects(&rc), S_OK);
        player_env::pump();
    }

    std::unique_ptr<player_env> env_;
    CWebPlayerWnd* control_ = nullptr;
    HWND host_ = nullptr;
};

// The first pass sizes the control before asking and records each row's open call; the second asks
// before any size and must produce the identical call once the window appears.
TEST_F(Control, AnAddressAskedForBeforeTheWindowOpensAsItWouldAtOnce) {
    const struct {
        const char* what;
        std::function<HRESULT(IWebPlayerWnd*, BSTR)> ask;
    } rows[] = {
        {"OpenURL", [](IWebPlayerWnd* c, BSTR url) { return c->OpenURL(url); }},
        // Start paused and down set: the page's film starts all the same.
        {"OpenURLEx", [](IWebPlayerWnd* c, BSTR url) { return c->OpenURLEx(url, nullptr, nullptr, 5, 1, 1); }},
        {"OpenURLEx at a position",
         [](IWebPlayerWnd* c, BSTR url) { return c->OpenURLEx(url, nullptr, nullptr, 5, 7, 0); }},
    };
    BSTR url = SysAllocString(kAddr.c_str());
    std::vector<std::string> at_once;
    for (bool before : {false, true}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (before ? " before the window" : " at once"));
            // Each row rebuilds the control and resets the fake client, so the count of opens
            // starts at zero for every row.
            TearDown();
            SetUp();
            if (!before) size();
            ASSERT_EQ(r.ask(control_, url), S_OK);
            if (before) {
                // Asked before the window exists, the address is held back: nothing reaches the
                // client until size() runs.
                EXPECT_EQ(fake_media::count("open "), 0);
                size();
            }
            const std::vector<std::string> opens = fake_media::calls_starting("open ");
            ASSERT_EQ(opens.size(), 1u);
            // Both OpenURLEx rows pass paused and down flags, yet the open still reads paused=0
            // down=0 mute=0.
            EXPECT_EQ(opens[0], "open " + narrow(kAddr) + " paused=0 down=0 mute=0");
            // &r - rows is the row's index; the first pass pushed its lines in the same row order,
            // so index i there matches row i here.
            if (before)
                EXPECT_EQ(opens[0], at_once[&r - rows]);
            else
                at_once.push_back(opens[0]);
        }
    }
    // Freed only after both passes, since every row of both passes used the same BSTR.
    SysFreeString(url);
}

}  // namespace
