#include "plugin/play_ctrl_panel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "foundation/mini_log.h"
#include "media_client/palvane.h"
#include "platform/fs/fs.h"
#include "platform/ui/shell/shell.h"
#include "plugin/dui_main_wnd.h"
#include "plugin/play_object.h"
#include "plugin/player_window.h"
#include "plugin/plugin_paths.h"
#include "plugin/top_float_panel.h"
#include "ui_toolkit/hot_key.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"

using namespace DuiLib;

namespace {

ad_window_factory& ad_factory() {
    static ad_window_factory factory;
    return factory;
}

bool is_existing_file(const std::wstring& path) {
    if (path.empty()) return false;
    struct stat st {};
    return ::stat(kavo::platform::fs_name(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The cursor rests while it stays within this distance of the last point.
constexpr int kIdleSquare = 15;
constexpr uint64_t kIdleHideMs = 3000;
constexpr UINT kIdleTimerMs = 500;
constexpr UINT kPauseAdMs = 500;
constexpr UINT kCountdownMs = 1000;

}  // namespace

CPlayCtrlPanel::CPlayCtrlPanel(HWND host, CDuiMainWnd* video, mini_log* log)
    : log_(log),
      host_(host),
      video_(video),
      settings_(std::make_unique<CSystemIniFile>(kavo::plugin::SystemIniPath())) {
    CPaintManagerUI::SetResourcePath(kavo::platform::from_fs_name(kavo::plugin::SkinDir()).c_str());
    Create(host, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
           CW_USEDEFAULT);
    if (m_hWnd == nullptr) {
        if (log_) log_->Write(L"create ctrl window error<<");
        return;
    }
    if (log_) log_->Write(L"create ctrl window ok<<");
    PlaceAlongHostBottom();
    FindControls();
    Enable(btn_stop_, false);
    Show(label_play_time_, false);
    if (log_) log_->Write(L"create play object...<<");
    HWND video_wnd = video_ != nullptr ? video_->GetHWND() : nullptr;
    play_ = std::make_unique<CPlayObject>(video_wnd, m_hWnd, log_, settings_->GetCachePath());
    CLanguage texts(kavo::plugin::LanguagePath());
    play_->SetBufferLabel(texts.GetText(L"misc", L"1000"));
    texts.ApplyToWindow(pm_, L"PlayCtrlPanel");
    if (log_) log_->Write(L"create play object ok<<");
    ::ShowWindow(m_hWnd, SW_SHOWNOACTIVATE);
    hotkey_ =
        std::make_unique<CHotKey>(reinterpret_cast<uintptr_t>(m_hWnd), kavo::plugin::HotKeyPath(), CHotKey::at_path);
    ShowMuteState(settings_->GetInt(system_ini::kSystem, system_ini::kMute, system_ini::kDefaultMute));
    if (slider_vol_ != nullptr) slider_vol_->SetValue(settings_->GetVolume());
}

CPlayCtrlPanel::~CPlayCtrlPanel() {
    *alive_ = false;
    // Deleted without its window destroyed first: close it now so the
    // media client is shut and no timer reaches a dead object.
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
    OnDestroy();
}

// ---------------------------------------------------------------- window

LRESULT CPlayCtrlPanel::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    ++message_depth_;
    const LRESULT result = Dispatch(uMsg, wParam, lParam);
    if (--message_depth_ == 0 && delete_when_idle_) delete this;
    return result;
}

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
            if (pm_.GetInitSize().cy > 0) skin_height_ = pm_.GetInitSize().cy;
            return 0;
        }
        case WM_DESTROY:
            OnDestroy();
            break;
        case WM_SIZE:
            FitControlsToWidth(LOWORD(static_cast<uintptr_t>(lParam)));
            break;
        case WM_KEYDOWN:
            OnKeyDown(wParam);
            break;
        case WM_TIMER:
            if (wParam == CPlayObject::kPollTimer || wParam == kCountdownTimer || wParam == kIdleTimer ||
                wParam == kPauseAdTimer || wParam == kClockTimer) {
                if (!full_screen_ && video_ != nullptr && video_->GetHWND() != nullptr)
                    ::ShowWindow(video_->GetHWND(), SW_SHOWNA);
                OnTimer(wParam);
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

void CPlayCtrlPanel::OnDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    if (m_hWnd != nullptr) {
        ::KillTimer(m_hWnd, kCountdownTimer);
        ::KillTimer(m_hWnd, kIdleTimer);
        ::KillTimer(m_hWnd, kPauseAdTimer);
        ::KillTimer(m_hWnd, kClockTimer);
    }
    ad_.reset();
    if (play_) {
        play_->Close();
        play_->Shutdown();
        play_.reset();
    }
    if (!cursor_shown_) {
        ::ShowCursor(TRUE);
        cursor_shown_ = true;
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
    for (CControlUI* c : yielding) Show(c, true);
    if (row == nullptr || time_box == nullptr || label_play_time_ == nullptr) return;
    // The longest the label regularly says: the time of a film of hours.
    auto* label = dynamic_cast<CLabelUI*>(label_play_time_);
    const std::vector<int> offsets = CRenderEngine::GetCaretOffsets(&pm_, CPlayObject::TimeText(35999, 35999).c_str(),
                                                                    label != nullptr ? label->GetFont() : -1);
    const RECT label_pad = label_play_time_->GetPadding();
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
    for (CControlUI* c : yielding) {
        if (room() >= needs) break;
        Show(c, false);
    }
}

void CPlayCtrlPanel::PlaceAlongHostBottom() {
    RECT rc{};
    if (m_hWnd == nullptr || !::GetClientRect(host_, &rc)) return;
    const int height = GetHeight();
    ::SetWindowPos(m_hWnd, HWND_TOP, 0, rc.bottom - height, rc.right, height, SWP_NOACTIVATE | SWP_NOZORDER);
}

void CPlayCtrlPanel::NotifyHost(WPARAM code) {
    if (notify_wnd_ != nullptr && ::IsWindow(notify_wnd_)) ::PostMessageW(notify_wnd_, kPlayerNotifyMessage, code, 0);
}

void CPlayCtrlPanel::SetNotifyWindow(HWND wnd) { notify_wnd_ = wnd; }
HWND CPlayCtrlPanel::GetNotifyWindow() const { return notify_wnd_; }

// ---------------------------------------------------------------- addresses

bool CPlayCtrlPanel::CheckUrl(const std::wstring& url) { return is_existing_file(url) || CheckPageUrl(url); }

bool CPlayCtrlPanel::CheckPageUrl(const std::wstring& url) {
    // And what the service itself will accept: the hash names its cache
    // file and goes into request paths.
    return !kavo::local_service::CheckQvtpAddress(url, kavo::local_service::qvtp_rule::service);
}

std::wstring CPlayCtrlPanel::TitleOf(const std::wstring& url) {
    if (is_existing_file(url)) {
        const size_t slash = url.find_last_of(L"/\\");
        return slash == std::wstring::npos ? url : url.substr(slash + 1);
    }
    const size_t bar = url.rfind(L'|');
    return bar == std::wstring::npos ? url : url.substr(bar + 1);
}

const wchar_t* CPlayCtrlPanel::MakerPage() { return L"https://kavo.example/"; }

void CPlayCtrlPanel::SetAdWindowFactory(ad_window_factory factory) { ad_factory() = std::move(factory); }

bool CPlayCtrlPanel::AddUrl(const std::wstring& url) {
    if (!Alive() || !CheckUrl(url) || url.size() > kMaxQueuedUrlChars || queue_.size() >= kMaxQueuedUrls) return false;
    queue_.push_back(url);
    return true;
}

int32_t CPlayCtrlPanel::GetListCount() const { return static_cast<int32_t>(queue_.size()); }
void CPlayCtrlPanel::ClearList() { queue_.clear(); }

std::wstring CPlayCtrlPanel::PopNextUrl() {
    if (queue_.empty()) return {};
    std::wstring next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

const std::wstring& CPlayCtrlPanel::GetTitle() const { return title_; }
const std::wstring& CPlayCtrlPanel::GetCurrentUrl() const { return current_url_; }

// ---------------------------------------------------------------- playing

void CPlayCtrlPanel::Play_Open(const std::wstring& url, const std::wstring& buffer_url, const std::wstring& pause_url,
                               int32_t ad_seconds, int32_t start_paused, int32_t down) {
    if (!Alive()) return;
    if (log_) log_->Write(L"begin Play_Open...<<");
    if (!CheckUrl(url)) {
        if (log_) log_->Write(L"Play_Open url format error<<");
        return;
    }
    CloseAd();
    if (media_is_init()) {
        if (log_) log_->Write(L"play_stop<<");
        StopPlay();
    }
    // What ran before is stopped: no countdown of it may resume the new item.
    ::KillTimer(m_hWnd, kCountdownTimer);
    ::KillTimer(m_hWnd, kPauseAdTimer);
    ::KillTimer(m_hWnd, kClockTimer);
    countdown_ = 0;

    title_ = TitleOf(url);
    NotifyHost(kNotifyOpened);
    if (video_ != nullptr) video_->SetPlaying(true);
    Show(btn_play_, false);
    Show(btn_pause_, true);
    Show(label_play_time_, true);
    ::SetTimer(m_hWnd, kClockTimer, kClockMs, nullptr);
    Enable(btn_stop_, true);
    Enable(btn_screen_full_, true);

    buffer_url_ = buffer_url;
    pause_url_ = pause_url;
    ad_seconds_ = ad_seconds;
    std::wstring ad_buffer, ad_pause;
    int32_t ad_time = kDefaultAdSeconds;
    play_->GetAdInfo(ad_buffer, ad_pause, ad_time);
    if (!ad_buffer.empty()) buffer_url_ = ad_buffer;
    if (!ad_pause.empty()) pause_url_ = ad_pause;
    if (ad_time > 0) ad_seconds_ = ad_time;
    if (ad_seconds_ < 1) ad_seconds_ = kDefaultAdSeconds;
    if (!buffer_url_.empty()) start_paused = 1;

    if (std::find(history_.begin(), history_.end(), url) == history_.end()) history_.push_back(url);
    if (history_index_ == -1 && !history_.empty()) history_index_ = 0;
    current_url_ = url;

    play_->Open(url, start_paused, down, settings_->GetInt(system_ini::kSystem, system_ini::kMute, 0));
    playing_ = true;

    if (!buffer_url_.empty() && ad_seconds_ != 0) {
        countdown_ = ad_seconds_;
        if (log_) log_->Write(L"ad countdown %02d<<", countdown_);
        ::SetTimer(m_hWnd, kCountdownTimer, kCountdownMs, nullptr);
        if (ad_factory() && video_ != nullptr) {
            ad_ = ad_factory()(video_->GetHWND(), buffer_url_, ad_mode::buffer);
            if (ad_) ad_->SetCountdown(countdown_);
        }
        Enable(btn_play_, false);
        Enable(btn_pause_, false);
        ::SetTimer(m_hWnd, kCountdownTimer, kCountdownMs, nullptr);
    }
    if (log_) log_->Write(L"Play_Open ok<<");
}

void CPlayCtrlPanel::StopPlay() {
    if (!Alive()) return;
    playing_ = false;
    CloseAd();
    // A countdown of the stopped item must not resume anything later.
    ::KillTimer(m_hWnd, kCountdownTimer);
    ::KillTimer(m_hWnd, kPauseAdTimer);
    ::KillTimer(m_hWnd, kClockTimer);
    countdown_ = 0;
    Enable(btn_play_, true);
    Enable(btn_pause_, true);
    play_->Close();
    if (video_ != nullptr) video_->SetPlaying(false);
    if (full_screen_) LeaveFullScreen();
    if (label_play_time_ != nullptr) {
        label_play_time_->SetText(L"");
        label_play_time_->SetVisible(false);
    }
    if (slider_play_ != nullptr) {
        slider_play_->SetValue(0);
        slider_play_->SetMaxValue(0);
        slider_play_->SetMinValue(0);
    }
    Enable(btn_stop_, false);
    Show(btn_play_, true);
    Show(btn_pause_, false);
    title_.clear();
    NotifyHost(kNotifyStopped);
}

void CPlayCtrlPanel::PlayPause() {
    if (!Alive() || !media_is_init()) return;
    media_pause(media_is_pause() != 1 ? 1 : 0);
    // The state as the client has it now: decoders answer the call itself
    // differently (the new state, or 0 for done).
    const int32_t state = media_is_pause() != 0 ? 1 : 0;
    if (state == 0) {
        Show(btn_play_, false);
        Show(btn_pause_, true);
        CloseAd();
    } else {
        Show(btn_play_, true);
        Show(btn_pause_, false);
        ::KillTimer(m_hWnd, kPauseAdTimer);
        CloseAd();
        if (!pause_url_.empty()) {
            if (ad_factory() && video_ != nullptr) ad_ = ad_factory()(video_->GetHWND(), pause_url_, ad_mode::pause);
            ::SetTimer(m_hWnd, kPauseAdTimer, kPauseAdMs, nullptr);
        }
    }
}

void CPlayCtrlPanel::CloseAd() { ad_.reset(); }

void CPlayCtrlPanel::ToggleMute() {
    if (!Alive()) return;
    const int32_t wanted = media_is_mute() != 1 ? 1 : 0;
    // The state as the client has it now (decoders answer the call itself
    // differently); without a client the choice is kept for the next open.
    const int32_t result = media_mute(wanted) < 0 ? wanted : (media_is_mute() != 0 ? 1 : 0);
    settings_->WriteInt(system_ini::kSystem, system_ini::kMute, result);
    ShowMuteState(result);
}

void CPlayCtrlPanel::ShowMuteState(int32_t mute) {
    Show(btn_volume_zero_, mute == 1);
    Show(btn_volume_, mute != 1);
}

void CPlayCtrlPanel::Step(int32_t direction) {
    if (!Alive() || !media_is_init()) return;
    if (slider_play_ != nullptr) slider_play_->SetValue(slider_play_->GetValue() + (direction == 1 ? 5 : -5));
    media_step(5, direction);
}

bool CPlayCtrlPanel::IsPlaying() const { return playing_; }
bool CPlayCtrlPanel::IsFullScreen() const { return full_screen_; }
int32_t CPlayCtrlPanel::IsPause() const { return Alive() && media_is_pause() != 0 ? 1 : 0; }
int32_t CPlayCtrlPanel::IsBuffing() const { return Alive() && media_is_init() && play_->IsBuffering() ? 1 : 0; }

// ---------------------------------------------------------------- timers

void CPlayCtrlPanel::OnTimer(UINT_PTR id) {
    if (!Alive()) return;
    switch (id) {
        case CPlayObject::kPollTimer:
            OnPoll();
            break;
        case kCountdownTimer:
            OnCountdown();
            break;
        case kIdleTimer:
            OnIdleTimer();
            break;
        case kPauseAdTimer:
            if (ad_) ad_->Reposition();
            break;
        case kClockTimer:
            OnClock();
            break;
        default:
            break;
    }
}

void CPlayCtrlPanel::OnClock() {
    // The second-long poll alone left the label up to a second and more
    // behind the picture; between polls only the label follows the time.
    if (!playing_ || label_play_time_ == nullptr || !media_is_playing() || !media_is_init()) return;
    int32_t current = 0, total = 0;
    if (media_get_time(&current, &total) != 0 || current > total) return;
    label_play_time_->SetText(play_->StatusText(current, total).c_str());
}

void CPlayCtrlPanel::OnPoll() {
    play_->DisarmPoll();
    if (media_get_local_error_code() > 0 && media_is_playing()) StopPlay();
    if (media_is_playing() && media_is_init()) {
        int32_t current = 0, total = 0;
        media_get_time(&current, &total);
        if (current <= total) {
            if (label_play_time_ != nullptr) label_play_time_->SetText(play_->StatusText(current, total).c_str());
            if (slider_play_ != nullptr) {
                slider_play_->SetMinValue(0);
                slider_play_->SetMaxValue(total);
                // A slider being dragged far from the position is left alone.
                if (std::abs(slider_play_->GetValue() - current) < 15) slider_play_->SetValue(current);
            }
            if (total != 0 && current != 0 && current >= total - 1) {
                play_->DisarmPoll();
                StopPlay();
                const std::wstring next = PopNextUrl();
                if (!next.empty()) Play_Open(next, buffer_url_, pause_url_, ad_seconds_, 0, 0);
            }
        }
    } else if (media_is_playing() && !media_is_init()) {
        if (label_play_time_ != nullptr)
            label_play_time_->SetText(CPlayObject::StateText(media_get_play_state()).c_str());
    }
    if (Alive()) play_->ArmPoll();
}

void CPlayCtrlPanel::OnCountdown() {
    if (countdown_ == 0) {
        Enable(btn_play_, true);
        Enable(btn_pause_, true);
        ::KillTimer(m_hWnd, kCountdownTimer);
        CloseAd();
        media_pause(0);
        if (log_) log_->Write(L"ad closed<<");
    }
    --countdown_;
    // The figure the advertisement shows, for those who watch from outside.
    if (log_ && countdown_ >= 0) log_->Write(L"ad countdown %02d<<", countdown_);
    if (ad_) ad_->SetCountdown(countdown_);
}

// ---------------------------------------------------------------- full screen

void CPlayCtrlPanel::EnterFullScreen() {
    if (!Alive() || full_screen_ || video_ == nullptr) return;
    video_->EnterFullScreen();
    ::SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, ::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE) | WS_EX_TOOLWINDOW);
    ::SetParent(m_hWnd, nullptr);
    ::ShowWindow(m_hWnd, SW_HIDE);
    Show(btn_screen_normal_, true);
    Show(btn_screen_full_, false);
    full_screen_ = true;
    last_move_ms_ = ::GetTickCount();
    first_move_ = true;
    cursor_near_bottom_ = false;
    ::SetTimer(m_hWnd, kIdleTimer, kIdleTimerMs, nullptr);
}

void CPlayCtrlPanel::LeaveFullScreen() {
    if (!Alive() || !full_screen_) return;
    if (video_ != nullptr) video_->LeaveFullScreen();
    ::SetWindowLongPtrW(
        m_hWnd, GWL_EXSTYLE,
        ::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_TOOLWINDOW | WS_EX_TOPMOST));
    ::SetParent(m_hWnd, host_);
    PlaceAlongHostBottom();
    ::ShowWindow(m_hWnd, SW_SHOWNOACTIVATE);
    Show(btn_screen_full_, true);
    Show(btn_screen_normal_, false);
    full_screen_ = false;
    ::KillTimer(m_hWnd, kIdleTimer);
    if (!cursor_shown_) {
        ::ShowCursor(TRUE);
        cursor_shown_ = true;
    }
}

void CPlayCtrlPanel::ShowOverScreenBottom() {
    if (!Alive() || video_ == nullptr) return;
    RECT rc{};
    ::GetWindowRect(video_->GetHWND(), &rc);
    const int height = GetHeight();
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, rc.left, rc.bottom - height, rc.right - rc.left, height,
                   SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void CPlayCtrlPanel::SetCursorNearBottom(bool near) { cursor_near_bottom_ = near; }

void CPlayCtrlPanel::OnIdleTimer() {
    if (!Alive() || !full_screen_) return;
    POINT pt{};
    ::GetCursorPos(&pt);
    const uint64_t now = ::GetTickCount();
    CTopFloatPanel* bar = video_ != nullptr ? video_->GetCaptionBar() : nullptr;
    if (pt.x >= last_point_.x - kIdleSquare && pt.x <= last_point_.x + kIdleSquare &&
        pt.y >= last_point_.y - kIdleSquare && pt.y <= last_point_.y + kIdleSquare) {
        const uint64_t elapsed = now - last_move_ms_;
        if (bar != nullptr) bar->ShowBar(elapsed < kIdleHideMs);
        // A pointer resting on the panel is using it: the panel stays.
        RECT own{};
        const bool over_panel = ::IsWindowVisible(m_hWnd) && ::GetWindowRect(m_hWnd, &own) && pt.x >= own.left &&
                                pt.x < own.right && pt.y >= own.top && pt.y < own.bottom;
        if (!cursor_near_bottom_ && !over_panel && elapsed >= kIdleHideMs && cursor_shown_) {
            ::ShowCursor(FALSE);
            cursor_shown_ = false;
            ::ShowWindow(m_hWnd, SW_HIDE);
        }
    } else {
        last_point_ = pt;
        last_move_ms_ = now;
        if (!cursor_shown_) {
            ::ShowCursor(TRUE);
            cursor_shown_ = true;
        }
        if (!first_move_) {
            ShowOverScreenBottom();
            if (bar != nullptr) bar->ShowBar(true);
        }
        first_move_ = false;
    }
}

// ---------------------------------------------------------------- input

void CPlayCtrlPanel::Notify(TNotifyUI& msg) {
    if (!Alive()) return;
    if (msg.sType == DUI_MSGTYPE_CLICK) {
        OnClick(msg.pSender);
    } else if (msg.sType.CompareNoCase(DUI_MSGTYPE_VALUECHANGED) == 0 && msg.pSender != nullptr) {
        if (msg.pSender->GetName().CompareNoCase(L"sliderPlay") == 0 && slider_play_ != nullptr) {
            media_seek(slider_play_->GetValue());
        } else if (msg.pSender->GetName().CompareNoCase(L"sliderVol") == 0 && slider_vol_ != nullptr) {
            const int32_t value = slider_vol_->GetValue();
            media_volume(value);
            slider_vol_->SetValue(value);
            settings_->SetVolume(value);
        }
    }
}

void CPlayCtrlPanel::OnClick(CControlUI* sender) {
    if (sender == nullptr) return;
    if (sender == btn_screen_full_) {
        EnterFullScreen();
    } else if (sender == btn_screen_normal_) {
        LeaveFullScreen();
    } else if (sender == btn_stop_) {
        StopPlay();
    } else if (sender == btn_fast_forward_) {
        Step(1);
    } else if (sender == btn_fast_backward_) {
        Step(0);
    } else if (sender == btn_previous_) {
        if (history_index_ >= 0 && !history_.empty()) {
            if (history_index_ != 0) --history_index_;
            if (history_index_ >= static_cast<int32_t>(history_.size())) history_index_ = 0;
            OpenHistory(history_index_);
        }
    } else if (sender == btn_next_) {
        if (history_index_ >= 0 && !history_.empty()) {
            if (history_index_ + 1 >= static_cast<int32_t>(history_.size()))
                history_index_ = 0;
            else
                ++history_index_;
            OpenHistory(history_index_);
        }
    } else if (sender == btn_play_) {
        if (playing_) {
            Show(btn_pause_, true);
            Show(btn_play_, false);
            PlayPause();
        } else if (current_url_.size() > 3) {
            const std::wstring url = current_url_;
            Play_Open(url, L"", L"", 0, 0, 0);
        }
    } else if (sender == btn_pause_) {
        Show(btn_play_, true);
        Show(btn_pause_, false);
        PlayPause();
    } else if (sender == btn_open_mini_) {
        OnOpenFile();
    } else if (sender == btn_volume_) {
        ToggleMute();
        Show(btn_volume_zero_, true);
        Show(btn_volume_, false);
    } else if (sender == btn_volume_zero_) {
        ToggleMute();
        Show(btn_volume_zero_, false);
        Show(btn_volume_, true);
    } else if (sender == web_url_) {
        ::ShellExecuteW(m_hWnd, L"Open", MakerPage(), nullptr, nullptr, SW_SHOWNORMAL);
    }
}

void CPlayCtrlPanel::OpenHistory(int32_t index) {
    const std::wstring url = history_[static_cast<size_t>(index)];
    Play_Open(url, L"", L"", 0, 0, 0);
}

void CPlayCtrlPanel::OnOpenFile() {
    wchar_t path[520] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFilter = L"All Files(*.*)\0*.*\0\0";
    ofn.lpstrFile = path;
    ofn.nMaxFile = 520;
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    // The dialog runs a message loop of its own, in which the host may
    // close the player and delete this panel.
    const std::shared_ptr<bool> alive = alive_;
    CLanguage(kavo::plugin::LanguagePath()).ApplyShellTexts();
    const BOOL chosen = ::GetOpenFileNameW(&ofn);
    if (!*alive || !Alive() || !chosen) return;
    Play_Open(path, L"", L"", 0, 0, 0);
}

void CPlayCtrlPanel::ChangeVolume(int32_t delta) {
    // The stored figure is whatever the settings file holds.
    const int64_t wanted = static_cast<int64_t>(settings_->GetVolume()) + delta;
    const int32_t vol = wanted > 100 ? 100 : wanted < 1 ? 0 : static_cast<int32_t>(wanted);
    media_volume(vol);
    if (slider_vol_ != nullptr) slider_vol_->SetValue(vol);
    settings_->SetVolume(vol);
}

void CPlayCtrlPanel::OnKeyDown(WPARAM vk) {
    if (!Alive() || !hotkey_) return;
    int modifiers = 0;
    if (::GetKeyState(VK_CONTROL) < 0) modifiers |= kHotKeyCtrl;
    if (::GetKeyState(VK_MENU) < 0) modifiers |= kHotKeyAlt;
    if (::GetKeyState(VK_SHIFT) < 0) modifiers |= kHotKeyShift;
    // Esc leaves full screen whatever the key table says: it is the one
    // way out every user tries first.
    if (vk == VK_ESCAPE && modifiers == 0 && full_screen_) {
        LeaveFullScreen();
        return;
    }
    const std::wstring action = hotkey_->GetActionByKey(modifiers, static_cast<int>(vk));
    if (action.size() <= 1) return;
    if (action == L"paly_label")
        PlayPause();
    else if (action == L"stop_label")
        StopPlay();
    else if (action == L"fast_label")
        Step(1);
    else if (action == L"rewind_label")
        Step(0);
    else if (action == L"fullscreen_label")
        full_screen_ ? LeaveFullScreen() : EnterFullScreen();
    else if (action == L"addvolume_label")
        ChangeVolume(10);
    else if (action == L"reducevolume_label")
        ChangeVolume(-10);
    else if (action == L"mute_label")
        ToggleMute();
    // "simple_label", "SwitchingSubtitles_label", "frontfile_label" and
    // "nextfile_label" have no effect in the plug-in.
}
