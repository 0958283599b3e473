/*
 * Implements the player's control bar, a child window docked along the host window's bottom, and
 * binds it to play_session. Four adapter classes give the session the media client, window timers,
 * the advertisement window, and the notification window with the settings file and log; the panel
 * itself serves as the session's view and screen. The constructor builds the adapters and the
 * session before creating the window, then finds the skin's controls, creates the CPlayObject and
 * starts the session. Clicks, slider changes, keys and timers all become session calls. OnDestroy
 * tears down once, from WM_DESTROY or the destructor, and Release defers deletion while a message
 * is being handled.
 */
#include "plugin/play_ctrl_panel.h"

#include <cstdlib>
#include <vector>

#include "foundation/mini_log.h"
#include "media_client/palvane.h"
#include "platform/fs/fs.h"
#include "platform/time/clock.h"
#include "platform/ui/shell/shell.h"
#include "plugin/play_object.h"
#include "plugin/player_window.h"
#include "plugin/plugin_paths.h"
#include "plugin/top_float_panel.h"
#include "ui_toolkit/hot_key.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"

using namespace DuiLib;

namespace {

// A function-local static, so one factory, set through SetAdWindowFactory, serves every panel;
// while it is empty show_ad makes no window.
ad_window_factory& ad_factory() {
    static ad_window_factory factory;
    return factory;
}

}  // namespace

// Dispatch passes timer ids to the session by value, so the id the session polls on must be the
// one the play object arms.
static_assert(CPlayObject::kPollTimer == play_session::kPollTimer, "the session polls on the play object's timer");

// The media client, through the play object for what it keeps (the
// open item, its poll and buffering figure, the advertisement description).
class CPlayCtrlPanel::panel_media final : public play_session::media {
public:
    // `play` is the panel's: set once the window exists, gone once destroyed.
    explicit panel_media(const std::unique_ptr<CPlayObject>& play) : play_(play) {}

    void media_open(const std::wstring& url, int32_t start_paused, int32_t down, int32_t mute) override {
        play_->Open(url, start_paused, down, mute);
    }
    void media_close() override { play_->Close(); }
    void arm_poll(bool on) override { on ? play_->ArmPoll() : play_->DisarmPoll(); }
    bool media_ready() override { return media_is_init() != 0; }
    bool media_playing() override { return media_is_playing() != 0; }
    int32_t media_paused() override { return media_is_pause(); }
    void media_set_paused(int32_t paused) override { media_pause(paused); }
    int32_t media_muted() override { return media_is_mute(); }
    int32_t media_set_muted(int32_t mute) override { return media_mute(mute); }
    void media_set_volume(int32_t volume) override { media_volume(volume); }
    void media_set_sound_track(int32_t track) override { ::media_set_sound_track(track); }
    void media_step(int32_t seconds, int32_t direction) override { ::media_step(seconds, direction); }
    void media_seek(int32_t seconds) override { ::media_seek(seconds); }
    // The client reports success as 0 and fills the two figures through pointers.
    bool media_time(int32_t& current, int32_t& total) override { return media_get_time(&current, &total) == 0; }
    int32_t media_error() override { return media_get_local_error_code(); }
    std::wstring media_service_report() override {
        // The buffer starts zeroed, so a client that writes nothing gives an empty report.
        wchar_t text[1024] = {};
        media_get_service_report(text, 1024);
        return text;
    }
    int32_t media_state() override { return media_get_play_state(); }
    // Answers false while play_ is null, before the constructor creates it or after OnDestroy
    // resets it.
    bool media_buffering() override { return play_ != nullptr && play_->IsBuffering(); }
    void ad_info(std::wstring& buffer_url, std::wstring& pause_url, int32_t& seconds) override {
        play_->GetAdInfo(buffer_url, pause_url, seconds);
    }

private:
    // A reference to the panel's unique_ptr, not to the object: the adapter is made before the
    // CPlayObject, so it sees the object once created and null once reset.
    const std::unique_ptr<CPlayObject>& play_;
};

// Window timers on the panel's window, on the window layer's clock.
class CPlayCtrlPanel::window_timers final : public play_session::timers {
public:
    explicit window_timers(const HWND& wnd) : wnd_(wnd) {}

    void start_timer(uint32_t id, uint32_t ms) override {
        if (wnd_ != nullptr) ::SetTimer(wnd_, id, ms, nullptr);
    }
    void stop_timer(uint32_t id) override {
        if (wnd_ != nullptr) ::KillTimer(wnd_, id);
    }
    // The window layer's clock itself: GetTickCount wraps, and an idle time
    // taken across the wrap would be taken for a long one.
    uint64_t now_ms() override { return static_cast<uint64_t>(kavo::ui::Clock().NowMs()); }

private:
    // A reference to the panel's m_hWnd, still null when the adapter is built; timers started or
    // stopped while it is null are dropped.
    const HWND& wnd_;
};

// The advertisement windows over the video, made by the factory.
class CPlayCtrlPanel::panel_ads final : public play_session::ads {
public:
    explicit panel_ads(IVideoWindow* video) : video_(video) {}

    bool shows() const { return ad_ != nullptr; }
    bool show_ad(const std::wstring& url, ad_mode mode) override {
        // Assigning a new window releases the one shown before.
        if (ad_factory() && video_ != nullptr) ad_ = ad_factory()(video_->GetVideoHWND(), url, mode);
        return ad_ != nullptr;
    }
    void ad_countdown(int32_t seconds) override {
        if (ad_) ad_->SetCountdown(seconds);
    }
    void ad_reposition() override {
        if (ad_) ad_->Reposition();
    }
    void close_ad() override { ad_.reset(); }

private:
    IVideoWindow* video_;
    std::unique_ptr<IAdWindow> ad_;
};

// The notification window (message 2025), the settings file and the log.
class CPlayCtrlPanel::panel_page final : public play_session::page {
public:
    panel_page(CSystemIniFile& settings, mini_log* log) : settings_(settings), log_(log) {}

    // Set by SetNotifyWindow; tell_page posts nothing while it is null or no longer names a
    // window.
    HWND notify_wnd = nullptr;

    void tell_page(play_session::page_event event) override {
        // Every event other than opened is reported as stopped.
        const WPARAM code = kavo::local_service::ToWparam(event == play_session::page_event::opened
                                                              ? kavo::local_service::player_notify::opened
                                                              : kavo::local_service::player_notify::stopped);
        // Posted, not sent, so the notified window handles it later and never inside this call.
        if (notify_wnd != nullptr && ::IsWindow(notify_wnd))
            ::PostMessageW(notify_wnd, kavo::local_service::kPlayerNotifyMessage, code, 0);
    }
    int32_t stored(play_session::setting which) override {
        if (which == play_session::setting::volume) return settings_.GetVolume();
        if (which == play_session::setting::track) return settings_.GetTrack();
        // Any setting other than volume and track is taken as mute, read from the system section.
        return settings_.GetInt(system_ini::kSystem, system_ini::kMute, system_ini::kDefaultMute);
    }
    void store(play_session::setting which, int32_t value) override {
        if (which == play_session::setting::volume)
            settings_.SetVolume(value);
        else if (which == play_session::setting::track)
            settings_.SetTrack(value);
        else
            settings_.WriteInt(system_ini::kSystem, system_ini::kMute, value);
    }
    void log(const std::wstring& line) override {
        // The line goes as the argument of %ls, not as the format, so a percent sign in it prints
        // as is.
        if (log_ != nullptr) log_->Write(L"%ls", line.c_str());
    }

private:
    CSystemIniFile& settings_;
    mini_log* log_;
};

// The settings file opens in the initializer list because panel_page, made below, binds to it.
CPlayCtrlPanel::CPlayCtrlPanel(HWND host, IVideoWindow* video, mini_log* log)
    : log_(log),
      host_(host),
      video_(video),
      settings_(std::make_unique<CSystemIniFile>(kavo::plugin::SystemIniPath())) {
    media_ = std::make_unique<panel_media>(play_);
    timers_ = std::make_unique<window_timers>(m_hWnd);
    ads_ = std::make_unique<panel_ads>(video_);
    page_ = std::make_unique<panel_page>(*settings_, log_);
    play_session::view& view = *this;
    play_session::screen& screen = *this;
    // session_ exists from here on, so members that call it without a check never find it null.
    session_ = std::make_unique<play_session>(*media_, *timers_, view, screen, *ads_, *page_);
    // Set before Create, since WM_CREATE loads the skin.
    CPaintManagerUI::SetResourcePath(kavo::platform::from_fs_name(kavo::plugin::SkinDir()).c_str());
    Create(host, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
           CW_USEDEFAULT);
    // On failure the panel stays without controls, a CPlayObject or a started session.
    if (m_hWnd == nullptr) {
        if (log_) log_->Write(L"create ctrl window error<<");
        return;
    }
    if (log_) log_->Write(L"create ctrl window ok<<");
    // Uses the height WM_CREATE read from the skin.
    PlaceAlongHostBottom();
    FindControls();
    // Nothing plays yet: stop is disabled and the time label hidden until show_opened.
    Enable(btn_stop_, false);
    Show(label_play_time_, false);
    if (log_) log_->Write(L"create play object...<<");
    HWND video_wnd = video_ != nullptr ? video_->GetVideoHWND() : nullptr;
    play_ = std::make_unique<CPlayObject>(video_wnd, m_hWnd, log_, settings_->GetCachePath());
    CLanguage texts(kavo::plugin::LanguagePath());
    // An empty text from the language file leaves show_state and show_stop_reason on their other
    // wording.
    play_->SetBufferLabel(texts.GetText(L"misc", L"1000"));
    replaced_label_ = texts.GetText(L"misc", L"1001");
    service_ended_label_ = texts.GetText(L"misc", L"1002");
    service_not_started_label_ = texts.GetText(L"misc", L"1003");
    texts.ApplyToWindow(pm_, L"PlayCtrlPanel");
    // Started only once play_ exists, since the media adapter calls through it.
    session_->start();
    if (log_) log_->Write(L"create play object ok<<");
    ::ShowWindow(m_hWnd, SW_SHOWNOACTIVATE);
    // Made last; OnKeyDown does nothing until it exists.
    hotkey_ =
        std::make_unique<CHotKey>(reinterpret_cast<uintptr_t>(m_hWnd), kavo::plugin::HotKeyPath(), CHotKey::at_path);
}

// Marking the panel dead first lets an open-file dialog still running in OnOpenFile see it when
// the dialog returns.
CPlayCtrlPanel::~CPlayCtrlPanel() {
    *alive_ = false;
    // Deleted without its window destroyed first: close it now so the
    // media client is shut and no timer reaches a dead object.
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
    // If WM_DESTROY already ran it, this call returns at once on destroyed_.
    OnDestroy();
}

// ---------------------------------------------------------------- window

LRESULT CPlayCtrlPanel::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // Counts nested messages, including those of a dialog's own loop, so that a Release during any
    // of them defers the delete until the outermost one returns.
    ++message_depth_;
    const LRESULT result = Dispatch(uMsg, wParam, lParam);
    // Nothing of the panel may be touched after this delete, so the result was taken into a local
    // first.
    if (--message_depth_ == 0 && delete_when_idle_) delete this;
    return result;
}

// Deletes at once when no message of this panel is running, else leaves the delete to
// HandleMessage.
void CPlayCtrlPanel::Release() {
    if (message_depth_ > 0)
        delete_when_idle_ = true;
    else
        delete this;
}

LRESULT CPlayCtrlPanel::Dispatch(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
        case WM_CREATE: {
            kavo::plugin::LoadSkin(pm_, m_hWnd, L"web/PlayCtrlPanel.xml", this);
            pm_.SetClickFocusesButtons(false);
            // A skin with no initial height leaves skin_height_ as it was.
            if (pm_.GetInitSize().cy > 0) skin_height_ = pm_.GetInitSize().cy;
            return 0;
        }
        case WM_DESTROY:
            // Breaks rather than returns so the common handler and CWindowWnd still see
            // WM_DESTROY.
            OnDestroy();
            break;
        case WM_SIZE:
            // The low word of lParam is the new client width.
            FitControlsToWidth(LOWORD(static_cast<uintptr_t>(lParam)));
            break;
        case WM_KEYDOWN:
            // Unhandled keys go on to the common and default handling.
            if (OnKeyDown(wParam)) return 0;
            break;
        case WM_TIMER:
            // Only the panel's own timer ids go to the session; any other id falls through to the
            // common and default handling.
            if (wParam == CPlayObject::kPollTimer || wParam == kCountdownTimer || wParam == kIdleTimer ||
                wParam == kPauseAdTimer || wParam == kClockTimer) {
                // These ids return 0 even when the panel is no longer alive, so a timer arriving
                // then never reaches the session.
                if (Alive()) session_->on_timer(static_cast<uint32_t>(wParam));
                return 0;
            }
            break;
        default:
            break;
    }
    LRESULT lRes = 0;
    if (kavo::plugin::HandleCommon(pm_, uMsg, wParam, lParam, lRes)) return lRes;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

// Order matters: the session is shut before the objects it drives are closed and freed, and the
// play object closes its item and shuts down before it is deleted.
void CPlayCtrlPanel::OnDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    session_->shut();
    ads_->close_ad();
    if (play_) {
        play_->Close();
        play_->Shutdown();
        play_.reset();
    }
    hotkey_.reset();
    // The controls go with the paint manager; nothing may reach them now.
    btn_screen_full_ = btn_screen_normal_ = btn_previous_ = btn_next_ = nullptr;
    btn_fast_backward_ = btn_fast_forward_ = btn_play_ = btn_pause_ = btn_stop_ = nullptr;
    btn_volume_ = btn_volume_zero_ = btn_open_mini_ = label_play_time_ = web_url_ = nullptr;
    slider_play_ = slider_vol_ = nullptr;
}

void CPlayCtrlPanel::FindControls() {
    auto find = [this](const wchar_t* name) { return pm_.FindControl(name); };
    auto progress = [this](const wchar_t* name) -> CProgressUI* {
        CControlUI* c = pm_.FindControl(name);
        // A control that does not answer the Progress interface gives null, as a missing name
        // does.
        return c != nullptr ? static_cast<CProgressUI*>(c->GetInterface(L"Progress")) : nullptr;
    };
    btn_screen_full_ = find(L"btnScreenFull");
    btn_screen_normal_ = find(L"btnScreenNormal");
    btn_previous_ = find(L"btnPrevious");
    btn_next_ = find(L"btnNext");
    btn_fast_backward_ = find(L"btnFastBackward");
    btn_fast_forward_ = find(L"btnFastForward");
    btn_play_ = find(L"btnPlay");
    btn_pause_ = find(L"btnPause");
    btn_stop_ = find(L"btnStop");
    btn_volume_ = find(L"btnVolume");
    btn_volume_zero_ = find(L"btnVolumeZero");
    btn_open_mini_ = find(L"btnOpenMini");
    slider_play_ = progress(L"sliderPlay");
    slider_vol_ = progress(L"sliderVol");
    label_play_time_ = find(L"labelPlayTime");
    web_url_ = find(L"web_url");
}

CControlUI* CPlayCtrlPanel::FindControl(const wchar_t* name) const {
    // After OnDestroy the lookup answers null.
    if (destroyed_) return nullptr;
    return pm_.FindControl(name);
}

void CPlayCtrlPanel::Show(CControlUI* c, bool show) {
    if (c != nullptr) c->SetVisible(show);
}

void CPlayCtrlPanel::Enable(CControlUI* c, bool enable) {
    if (c != nullptr) c->SetEnabled(enable);
}

int32_t CPlayCtrlPanel::GetHeight() const { return skin_height_; }

void CPlayCtrlPanel::FitControlsToWidth(int width) {
    // A small host keeps the playback buttons, full screen and the whole
    // time in sight: the maker's link, the volume slider, previous and next
    // give way in that order, as far as the time needs their room.
    CControlUI* row = pm_.FindControl(L"buttonRow");
    CControlUI* time_box = pm_.FindControl(L"timeBox");
    CControlUI* const yielding[] = {web_url_, slider_vol_, btn_previous_, btn_next_};
    // All four show again first, so a host that grew wider gets them back.
    for (CControlUI* c : yielding) Show(c, true);
    if (row == nullptr || time_box == nullptr || label_play_time_ == nullptr) return;
    // The longest the label regularly says: the time of a film of hours.
    auto* label = dynamic_cast<CLabelUI*>(label_play_time_);
    // The last caret offset is the text's width in the label's font, or in the default font (-1)
    // when the control is not a CLabelUI; 35999 s is 9 h 59 min 59 s.
    const std::vector<int> offsets = CRenderEngine::GetCaretOffsets(&pm_, CPlayObject::TimeText(35999, 35999).c_str(),
                                                                    label != nullptr ? label->GetFont() : -1);
    const RECT label_pad = label_play_time_->GetPadding();
    // The label's side padding and 2 pixels more: a 60-pixel text with padding 4 and 4 needs 70.
    const int needs = offsets.back() + label_pad.left + label_pad.right + 2;
    // The row laid out at this width tells what the time box gets.
    auto room = [&] {
        RECT rc = row->GetPos();
        rc.left = 0;
        rc.right = width;
        row->SetPos(rc, false);
        const RECT got = time_box->GetPos();
        return static_cast<int>(got.right - got.left);
    };
    // Stops at the first layout that fits, so controls later in the list stay shown; if none fits,
    // all four end hidden.
    for (CControlUI* c : yielding) {
        if (room() >= needs) break;
        Show(c, false);
    }
}

void CPlayCtrlPanel::PlaceAlongHostBottom() {
    RECT rc{};
    if (m_hWnd == nullptr || !::GetClientRect(host_, &rc)) return;
    // Full client width at the bottom: a 600-pixel client and a 40-pixel skin put the panel's top
    // at 560.
    const int height = GetHeight();
    ::SetWindowPos(m_hWnd, HWND_TOP, 0, rc.bottom - height, rc.right, height, SWP_NOACTIVATE | SWP_NOZORDER);
}

void CPlayCtrlPanel::SetNotifyWindow(HWND wnd) { page_->notify_wnd = wnd; }
HWND CPlayCtrlPanel::GetNotifyWindow() const { return page_->notify_wnd; }
bool CPlayCtrlPanel::HasAdWindow() const { return ads_->shows(); }

// ---------------------------------------------------------------- addresses

bool CPlayCtrlPanel::CheckUrl(const std::wstring& url) { return play_session::check_url(url); }
bool CPlayCtrlPanel::CheckPageUrl(const std::wstring& url) { return play_session::check_page_url(url); }
std::wstring CPlayCtrlPanel::TitleOf(const std::wstring& url) { return play_session::title_of(url); }

const wchar_t* CPlayCtrlPanel::MakerPage() { return L"https://kavo.example/"; }

// Replaces the factory for every panel, those already made included.
void CPlayCtrlPanel::SetAdWindowFactory(ad_window_factory factory) { ad_factory() = std::move(factory); }

bool CPlayCtrlPanel::AddUrl(const std::wstring& url) { return Alive() && session_->add_url(url); }
int32_t CPlayCtrlPanel::GetListCount() const { return session_->list_count(); }
void CPlayCtrlPanel::ClearList() { session_->clear_list(); }
std::wstring CPlayCtrlPanel::PopNextUrl() { return session_->pop_next_url(); }
const std::wstring& CPlayCtrlPanel::GetTitle() const { return session_->title(); }
const std::wstring& CPlayCtrlPanel::GetCurrentUrl() const { return session_->current_url(); }

// ---------------------------------------------------------------- playing

void CPlayCtrlPanel::Play_Open(const std::wstring& url, const std::wstring& buffer_url, const std::wstring& pause_url,
                               int32_t ad_seconds, int32_t start_paused, int32_t down) {
    command_answer ignored;
    // The session takes the three addresses and six numbers as one command; the advertisement
    // seconds and the start-paused and down flags fill the last three numbers.
    if (Alive())
        session_->run(player_command::open_url_ex,
                      {{url, buffer_url, pause_url}, {0, 0, 0, ad_seconds, start_paused, down}}, ignored);
}

void CPlayCtrlPanel::StopPlay() { Run(player_command::stop); }
void CPlayCtrlPanel::PlayPause() { Run(player_command::play); }
void CPlayCtrlPanel::ToggleMute() { Run(player_command::toggle_mute); }
void CPlayCtrlPanel::Step(int32_t direction) {
    // Any direction other than 1 steps back.
    Run(direction == 1 ? player_command::step_forward : player_command::step_back);
}

void CPlayCtrlPanel::Run(player_command command, command_face face) {
    if (Alive()) session_->run(command, face);
}

bool CPlayCtrlPanel::IsPlaying() const { return session_->playing(); }
bool CPlayCtrlPanel::IsFullScreen() const { return session_->full_screen(); }
// IsPause and IsBuffing answer 0 once the panel is not alive; IsPlaying and IsFullScreen ask the
// session in any case.
int32_t CPlayCtrlPanel::IsPause() const { return Alive() && session_->paused() ? 1 : 0; }
int32_t CPlayCtrlPanel::IsBuffing() const { return Alive() && session_->buffering() ? 1 : 0; }

// ---------------------------------------------------------------- full screen

void CPlayCtrlPanel::EnterFullScreen() {
    if (Alive()) session_->enter_full_screen();
}

void CPlayCtrlPanel::LeaveFullScreen() {
    if (Alive()) session_->leave_full_screen();
}

void CPlayCtrlPanel::ShowOverScreenBottom() {
    if (!Alive() || video_ == nullptr) return;
    RECT rc{};
    ::GetWindowRect(video_->GetVideoHWND(), &rc);
    // Screen coordinates serve directly, since full screen leaves the panel without a parent;
    // topmost keeps it over the full-screen video.
    const int height = GetHeight();
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, rc.left, rc.bottom - height, rc.right - rc.left, height,
                   SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void CPlayCtrlPanel::SetCursorNearBottom(bool near) { session_->set_cursor_near_bottom(near); }

void CPlayCtrlPanel::OnIdleTimer() {
    if (Alive()) session_->on_idle_timer();
}

// ---------------------------------------------------------------- the session's view

void CPlayCtrlPanel::show_opened() {
    // An empty text clears a stop reason that show_stop_reason left over the video.
    if (video_ != nullptr) video_->ShowStopReason(L"");
    Show(btn_play_, false);
    Show(btn_pause_, true);
    Show(label_play_time_, true);
    Enable(btn_stop_, true);
    Enable(btn_screen_full_, true);
}

void CPlayCtrlPanel::show_stopped() {
    if (label_play_time_ != nullptr) {
        label_play_time_->SetText(L"");
        label_play_time_->SetVisible(false);
    }
    if (slider_play_ != nullptr) {
        // Value and range all go to 0, so the slider stays empty until show_position sets a new
        // maximum.
        slider_play_->SetValue(0);
        slider_play_->SetMaxValue(0);
        slider_play_->SetMinValue(0);
    }
    Enable(btn_stop_, false);
    Show(btn_play_, true);
    Show(btn_pause_, false);
}

void CPlayCtrlPanel::show_paused(bool paused) {
    Show(btn_play_, paused);
    Show(btn_pause_, !paused);
}

void CPlayCtrlPanel::enable_play_buttons(bool enable) {
    Enable(btn_play_, enable);
    Enable(btn_pause_, enable);
}

void CPlayCtrlPanel::show_status(int32_t current, int32_t total) {
    if (label_play_time_ != nullptr) label_play_time_->SetText(play_->StatusText(current, total).c_str());
}

void CPlayCtrlPanel::show_time(int32_t current, int32_t total) {
    if (label_play_time_ != nullptr) label_play_time_->SetText(play_->ClockText(current, total).c_str());
}

void CPlayCtrlPanel::show_state(int32_t state) {
    if (label_play_time_ == nullptr) return;
    // Only this state tells the user something they did elsewhere: it
    // follows the chosen language.
    const bool own = state == MEDIA_PLAY_STATE_REPLACED && !replaced_label_.empty();
    label_play_time_->SetText(own ? replaced_label_.c_str() : CPlayObject::StateText(state).c_str());
}

void CPlayCtrlPanel::show_stop_reason(int32_t error, const std::wstring& report) {
    if (label_play_time_ == nullptr) return;
    std::wstring text;
    // Only these two errors give a reason; any other leaves the label unchanged.
    if (error == MEDIA_ERROR_SERVICE_ENDED) {
        text = service_ended_label_.empty() ? L"The download service ended; the play stopped." : service_ended_label_;
    } else if (error == MEDIA_ERROR_SERVICE_NOT_STARTED) {
        text =
            service_not_started_label_.empty() ? L"The download service could not start." : service_not_started_label_;
        // The service's own report is added only when it did not start.
        if (!report.empty()) text += L" " + report;
    }
    if (text.empty()) return;
    // Stays until the next play: the user must see why the picture stopped.
    label_play_time_->SetText(text.c_str());
    label_play_time_->SetToolTip(text.c_str());
    label_play_time_->SetVisible(true);
    // The label is as wide as the panel leaves it: the whole reason (held
    // ports and their users) is shown over the video too.
    if (video_ != nullptr) video_->ShowStopReason(text);
}

void CPlayCtrlPanel::show_position(int32_t current, int32_t total) {
    if (slider_play_ == nullptr) return;
    // Example: position 100 with the slider at 110 moves it to 100; with the slider dragged to 200
    // it stays.
    slider_play_->SetMinValue(0);
    slider_play_->SetMaxValue(total);
    // A slider being dragged far from the position is left alone.
    if (std::abs(slider_play_->GetValue() - current) < 15) slider_play_->SetValue(current);
}

void CPlayCtrlPanel::move_position(int32_t seconds) {
    // Moves the slider by the step at once; the next show_position corrects it if it lies within
    // 15 of the real position.
    if (slider_play_ != nullptr) slider_play_->SetValue(slider_play_->GetValue() + seconds);
}

void CPlayCtrlPanel::show_mute(int32_t mute) {
    // Only 1 counts as muted; any other value shows the normal volume button.
    Show(btn_volume_zero_, mute == 1);
    Show(btn_volume_, mute != 1);
}

void CPlayCtrlPanel::show_volume(int32_t volume) {
    if (slider_vol_ != nullptr) slider_vol_->SetValue(volume);
}

void CPlayCtrlPanel::set_video_playing(bool playing) {
    if (video_ == nullptr) return;
    video_->SetPlaying(playing);
    // What starts to play is seen (full screen shows the window itself).
    if (playing && !IsFullScreen() && video_->GetVideoHWND() != nullptr)
        ::ShowWindow(video_->GetVideoHWND(), SW_SHOWNA);
}

bool CPlayCtrlPanel::enter_full_screen() {
    if (video_ == nullptr) return false;
    // Leaves the host for full screen: the tool-window style keeps it off the taskbar,
    // SetParent(nullptr) makes it top-level, and it is hidden here until show_panel_over_bottom
    // shows it over the video's bottom.
    video_->EnterFullScreen();
    ::SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, ::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE) | WS_EX_TOOLWINDOW);
    ::SetParent(m_hWnd, nullptr);
    ::ShowWindow(m_hWnd, SW_HIDE);
    Show(btn_screen_normal_, true);
    Show(btn_screen_full_, false);
    return true;
}

void CPlayCtrlPanel::leave_full_screen() {
    // Undoes enter_full_screen, also clearing the topmost style that ShowOverScreenBottom's
    // HWND_TOPMOST gave, then docks the panel in the host again.
    if (video_ != nullptr) video_->LeaveFullScreen();
    ::SetWindowLongPtrW(
        m_hWnd, GWL_EXSTYLE,
        ::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_TOOLWINDOW | WS_EX_TOPMOST));
    ::SetParent(m_hWnd, host_);
    PlaceAlongHostBottom();
    ::ShowWindow(m_hWnd, SW_SHOWNOACTIVATE);
    Show(btn_screen_full_, true);
    Show(btn_screen_normal_, false);
}

play_session::point CPlayCtrlPanel::cursor_pos() {
    POINT pt{};
    ::GetCursorPos(&pt);
    return {pt.x, pt.y};
}

// ShowCursor moves a display counter, so each hide needs a matching show before the cursor appears
// again.
void CPlayCtrlPanel::show_cursor(bool show) { ::ShowCursor(show ? TRUE : FALSE); }

void CPlayCtrlPanel::show_caption_bar(bool show) {
    if (CTopFloatPanel* bar = video_ != nullptr ? video_->GetCaptionBar() : nullptr) bar->ShowBar(show);
}

bool CPlayCtrlPanel::pointer_over_panel(play_session::point pt) {
    RECT own{};
    // Right and bottom edges are outside; a hidden panel never counts as under the pointer.
    return ::IsWindowVisible(m_hWnd) && ::GetWindowRect(m_hWnd, &own) && pt.x >= own.left && pt.x < own.right &&
           pt.y >= own.top && pt.y < own.bottom;
}

void CPlayCtrlPanel::hide_panel() { ::ShowWindow(m_hWnd, SW_HIDE); }
void CPlayCtrlPanel::show_panel_over_bottom() { ShowOverScreenBottom(); }

// ---------------------------------------------------------------- input

void CPlayCtrlPanel::Notify(TNotifyUI& msg) {
    if (!Alive()) return;
    if (msg.sType == DUI_MSGTYPE_CLICK) {
        OnClick(msg.pSender);
    } else if (msg.sType.CompareNoCase(DUI_MSGTYPE_VALUECHANGED) == 0 && msg.pSender != nullptr) {
        if (msg.pSender->GetName().CompareNoCase(L"sliderPlay") == 0 && slider_play_ != nullptr) {
            session_->seek(slider_play_->GetValue());
        } else if (msg.pSender->GetName().CompareNoCase(L"sliderVol") == 0 && slider_vol_ != nullptr) {
            session_->set_volume(slider_vol_->GetValue());
        }
    }
}

void CPlayCtrlPanel::OnClick(CControlUI* sender) {
    if (sender == nullptr) return;
    const command_face button = command_face::button;
    if (sender == btn_screen_full_) {
        // Each screen button acts only in its own mode, so a click that does not fit the current
        // mode does nothing.
        if (!IsFullScreen()) Run(player_command::full_screen, button);
    } else if (sender == btn_screen_normal_) {
        if (IsFullScreen()) Run(player_command::full_screen, button);
    } else if (sender == btn_stop_) {
        Run(player_command::stop, button);
    } else if (sender == btn_fast_forward_) {
        Run(player_command::step_forward, button);
    } else if (sender == btn_fast_backward_) {
        Run(player_command::step_back, button);
    } else if (sender == btn_previous_) {
        session_->previous();
    } else if (sender == btn_next_) {
        session_->next();
    } else if (sender == btn_play_ || sender == btn_pause_) {
        // The buttons show what the session makes of the click.
        Run(player_command::play, button);
    } else if (sender == btn_open_mini_) {
        OnOpenFile();
    } else if (sender == btn_volume_ || sender == btn_volume_zero_) {
        Run(player_command::toggle_mute, button);
    } else if (sender == web_url_) {
        ::ShellExecuteW(m_hWnd, L"Open", MakerPage(), nullptr, nullptr, SW_SHOWNORMAL);
    }
}

void CPlayCtrlPanel::OnOpenFile() {
    wchar_t path[520] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hWnd;
    // Pairs of display name and pattern, the list ended by an extra NUL.
    ofn.lpstrFilter = L"All Files(*.*)\0*.*\0\0";
    ofn.lpstrFile = path;
    // The buffer's size in wide characters, matching path.
    ofn.nMaxFile = 520;
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    // The dialog runs a message loop of its own, in which the host may
    // close the player and delete this panel.
    const std::shared_ptr<bool> alive = alive_;
    CLanguage(kavo::plugin::LanguagePath()).ApplyShellTexts();
    const BOOL chosen = ::GetOpenFileNameW(&ofn);
    // alive is read first: if the panel was deleted during the dialog, only this local shared_ptr
    // is still valid.
    if (!*alive || !Alive() || !chosen) return;
    Play_Open(path, L"", L"", 0, 0, 0);
}

bool CPlayCtrlPanel::OnKeyDown(WPARAM vk) {
    if (!Alive() || !hotkey_) return false;
    // Keys saved in the settings since the last press act at once.
    hotkey_->Refresh();
    int modifiers = 0;
    if (::GetKeyState(VK_CONTROL) < 0) modifiers |= kHotKeyCtrl;
    if (::GetKeyState(VK_MENU) < 0) modifiers |= kHotKeyAlt;
    if (::GetKeyState(VK_SHIFT) < 0) modifiers |= kHotKeyShift;
    // Escape alone in full screen means leaving it and skips the key map.
    const bool leaves_full_screen = vk == VK_ESCAPE && modifiers == 0 && IsFullScreen();
    const std::wstring action =
        leaves_full_screen ? std::wstring() : hotkey_->GetActionByKey(modifiers, static_cast<int>(vk));
    session_->key(leaves_full_screen, action);
    // An action of one character or none counts as not handled, and the key goes on to the default
    // handling.
    return leaves_full_screen || action.size() > 1;
}
