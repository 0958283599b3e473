#pragma once
// The playback control panel: a child window along the bottom of the host
// with the playback buttons, the two sliders and the time label. It is the
// view of a play session (plugin/play_session.h), which holds the rules of
// what plays: the panel hands clicks, keys and timers to the session, shows
// what the session tells its view, and gives it the media client (through
// its play object), timers, advertisements and the notification window
// (message 2025) as separate roles. Host's user-interface thread only.
//
// Lifetime: made by the video window right after its own window and
// destroyed with it. Once the panel's window is destroyed the media client
// is shut down; every public call after that does nothing (queries answer
// as idle), so an owner racing the close cannot reach a dead client.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/duilib/UIlib.h"
#include "plugin/ad_window.h"
#include "plugin/play_session.h"
#include "plugin/video_window.h"
#include "service/service_client.h"

class mini_log;
class CHotKey;
class CPlayObject;
class CSystemIniFile;

// The notification window hears kavo::local_service::kPlayerNotifyMessage,
// its codes kavo::local_service::player_notify (service/service_client.h).

// The panel is the session's view and screen; the session's other roles
// are small parts of it (the media client through the play object, the
// window's timers, the advertisement windows, the page and the settings).
class CPlayCtrlPanel : public DuiLib::CWindowWnd,
                       public DuiLib::INotifyUI,
                       private play_session::view,
                       private play_session::screen {
public:
    static constexpr UINT_PTR kCountdownTimer = play_session::kCountdownTimer;
    static constexpr UINT_PTR kIdleTimer = play_session::kIdleTimer;
    static constexpr UINT_PTR kPauseAdTimer = play_session::kPauseAdTimer;
    static constexpr UINT_PTR kClockTimer = play_session::kClockTimer;
    static constexpr UINT kClockMs = play_session::kClockMs;
    static constexpr int32_t kDefaultAdSeconds = play_session::kDefaultAdSeconds;
    static constexpr size_t kMaxQueuedUrls = play_session::kMaxQueuedUrls;
    static constexpr size_t kMaxQueuedUrlChars = play_session::kMaxQueuedUrlChars;

    // Creates its window at once as a child of `host` (see IsCreated).
    CPlayCtrlPanel(HWND host, IVideoWindow* video, mini_log* log);
    ~CPlayCtrlPanel() override;

    // Opens an address (ignored when CheckUrl refuses it): stops what plays,
    // sets the title, history and current address, opens the item and
    // starts the poll, and the buffer advertisement when one is stored.
    void Play_Open(const std::wstring& url, const std::wstring& buffer_url, const std::wstring& pause_url,
                   int32_t ad_seconds, int32_t start_paused, int32_t down);
    // Queues an address CheckUrl accepts, while the queue has room and the
    // address is not too long (kMaxQueuedUrls, kMaxQueuedUrlChars); false
    // when it was dropped.
    bool AddUrl(const std::wstring& url);
    void PlayPause();
    void StopPlay();
    void Step(int32_t direction);  // 1 forward, 0 back
    void ToggleMute();
    // A key pressed in the player's windows. True when it is the player's
    // (a key of the hot-key table, or Esc in full screen), whether or not
    // anything plays: then no control of the panel or the host sees it, so
    // the control a click landed on last never takes the key instead.
    bool OnKeyDown(WPARAM vk);
    void EnterFullScreen();
    void LeaveFullScreen();
    bool IsPlaying() const;  // playing flag
    bool IsFullScreen() const;
    int32_t IsPause() const;    // 1 when media_is_pause() != 0
    int32_t IsBuffing() const;  // media_is_init() && play object's buffering flag
    int32_t GetListCount() const;
    void ClearList();
    // Removes and answers the first queued address (empty when none).
    std::wstring PopNextUrl();
    const std::wstring& GetTitle() const;
    const std::wstring& GetCurrentUrl() const;
    void SetNotifyWindow(HWND wnd);  // SetMode
    HWND GetNotifyWindow() const;
    int32_t GetHeight() const;  // the skin's height of the panel

    // An existing file (not a folder), or a "qvtp://" address with a first
    // field of at least one character and a second field of 40 hexadecimal
    // digits (one the service's play_address reads without error).
    static bool CheckUrl(const std::wstring& url);
    // Page script may open only network addresses (the qvtp:// rule of
    // CheckUrl), never local files: the NPAPI script object and the ActiveX
    // control in a page call this before Play_Open / AddUrl and refuse (script
    // false / do nothing) when it answers false.
    static bool CheckPageUrl(const std::wstring& url);

    // --- beyond the shared contract ---
    bool IsCreated() const { return m_hWnd != nullptr && !destroyed_; }
    // The rules of what plays, for those that drive them directly.
    play_session& Session() { return *session_; }
    DuiLib::CPaintManagerUI& GetPaintManager() { return pm_; }
    // The control of the skin with that name, or null.
    DuiLib::CControlUI* FindControl(const wchar_t* name) const;
    const std::vector<std::wstring>& GetHistory() const { return session_->history(); }
    int32_t GetHistoryIndex() const { return session_->history_index(); }
    int32_t GetCountdown() const { return session_->countdown(); }
    bool HasAdWindow() const;
    // The idle rule of full screen (timer 2213); public for the video window.
    void OnIdleTimer();
    // Mouse over the video window in full screen near the bottom.
    void SetCursorNearBottom(bool near);
    // Shows the panel over the bottom of the screen (full screen).
    void ShowOverScreenBottom();
    bool IsCursorHidden() const { return session_->cursor_hidden(); }
    // The title of an address: the file name of an existing file, else the
    // text after the last '|' (the whole text when it has none).
    static std::wstring TitleOf(const std::wstring& url);
    // The maker's page "web_url" opens.
    static const wchar_t* MakerPage();
    // Makes the advertisement windows (null: none; the default).
    static void SetAdWindowFactory(ad_window_factory factory);
    // Deletes the panel, or, while one of its own messages is still being
    // handled further up the stack (a click that opened a modal dialog in
    // which the host closed the player), once that message is done.
    void Release();

    void Notify(DuiLib::TNotifyUI& msg) override;

protected:
    LPCTSTR GetWindowClassName() const override { return L"UIControlWnd"; }
    UINT GetClassStyle() const override { return 2059; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    class panel_media;
    class window_timers;
    class panel_ads;
    class panel_page;

    // play_session::view
    void show_opened() override;
    void show_stopped() override;
    void show_paused(bool paused) override;
    void enable_play_buttons(bool enable) override;
    void show_status(int32_t current, int32_t total) override;
    void show_time(int32_t current, int32_t total) override;
    void show_state(int32_t state) override;
    void show_stop_reason(int32_t error, const std::wstring& report) override;
    void show_position(int32_t current, int32_t total) override;
    void move_position(int32_t seconds) override;
    void show_mute(int32_t mute) override;
    void show_volume(int32_t volume) override;
    void set_video_playing(bool playing) override;
    // play_session::screen
    bool enter_full_screen() override;
    void leave_full_screen() override;
    play_session::point cursor_pos() override;
    void show_cursor(bool show) override;
    void show_caption_bar(bool show) override;
    bool pointer_over_panel(play_session::point pt) override;
    void hide_panel() override;
    void show_panel_over_bottom() override;

    LRESULT Dispatch(UINT uMsg, WPARAM wParam, LPARAM lParam);
    // A command of the player's table on the session (nothing once closed).
    void Run(player_command command, command_face face = command_face::npapi);
    void FindControls();
    void OnClick(DuiLib::CControlUI* sender);
    void OnOpenFile();
    void PlaceAlongHostBottom();
    void FitControlsToWidth(int width);
    void OnDestroy();
    bool Alive() const { return play_ != nullptr; }
    static void Show(DuiLib::CControlUI* c, bool show);
    static void Enable(DuiLib::CControlUI* c, bool enable);

    std::unique_ptr<CHotKey> hotkey_;
    std::unique_ptr<CPlayObject> play_;
    DuiLib::CPaintManagerUI pm_;
    mini_log* log_;
    HWND host_;
    IVideoWindow* video_;
    std::unique_ptr<CSystemIniFile> settings_;
    // The language's text for a play replaced by another (misc 1001).
    std::wstring replaced_label_;
    // The language's texts for a play the service's end stopped (misc
    // 1002) and for a service that could not start (misc 1003).
    std::wstring service_ended_label_;
    std::wstring service_not_started_label_;

    DuiLib::CControlUI* btn_screen_full_ = nullptr;
    DuiLib::CControlUI* btn_screen_normal_ = nullptr;
    DuiLib::CControlUI* btn_previous_ = nullptr;
    DuiLib::CControlUI* btn_next_ = nullptr;
    DuiLib::CControlUI* btn_fast_backward_ = nullptr;
    DuiLib::CControlUI* btn_fast_forward_ = nullptr;
    DuiLib::CControlUI* btn_play_ = nullptr;
    DuiLib::CControlUI* btn_pause_ = nullptr;
    DuiLib::CControlUI* btn_stop_ = nullptr;
    DuiLib::CControlUI* btn_volume_ = nullptr;
    DuiLib::CControlUI* btn_volume_zero_ = nullptr;
    DuiLib::CControlUI* btn_open_mini_ = nullptr;
    DuiLib::CProgressUI* slider_play_ = nullptr;
    DuiLib::CProgressUI* slider_vol_ = nullptr;
    DuiLib::CControlUI* label_play_time_ = nullptr;
    DuiLib::CControlUI* web_url_ = nullptr;

    std::unique_ptr<panel_media> media_;
    std::unique_ptr<window_timers> timers_;
    std::unique_ptr<panel_ads> ads_;
    std::unique_ptr<panel_page> page_;
    std::unique_ptr<play_session> session_;
    bool destroyed_ = false;
    int32_t skin_height_ = 48;
    int message_depth_ = 0;
    bool delete_when_idle_ = false;
    // Cleared when the panel object goes: code that ran a nested message
    // loop (the open-file dialog) checks it before touching the panel again.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
