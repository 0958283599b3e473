/*
 * Runs the video window's life: CreateVideoWindow makes the window, whose WM_CREATE loads the
 * skin, then makes the control panel and caption bar and fits the window to the host above the
 * panel. HandleMessage sends keys to the panel, double-clicks to the full-screen command, pointer
 * moves to the caption bar (or to the panel in full screen) and menu-command messages to
 * OnMenuCommand. full_screen_ is state those paths share: while it is set, FitToHost and
 * PlacePanel leave the window alone and pointer moves drive the panel instead of the caption bar.
 * Teardown goes through OnDestroy, reached from WM_DESTROY and again from the destructor, and
 * alive_ lets code running inside a command find out that this object has gone.
 */
#include "plugin/dui_main_wnd.h"

#include <mutex>

#include "foundation/mini_log.h"
#include "media_client/palvane.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "platform/ui/shell/shell.h"
#include "plugin/ad_web_wnd.h"
#include "plugin/play_ctrl_panel.h"
#include "plugin/player_window.h"
#include "plugin/plugin_paths.h"
#include "plugin/top_float_panel.h"
#include "plugin/video_menu.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"
#include "ui_toolkit/menu_wnd.h"

using namespace DuiLib;

namespace {

// The caption bar shows while the pointer is within the top 40 pixels.
constexpr LPARAM kCaptionZone = 0x27FFFF;
// In full screen the panel shows while the pointer is this near the bottom.
constexpr int kBottomZone = 75;

// Logging is optional: every call site passes log_, which may be null.
void log_line(mini_log* log, const wchar_t* text) {
    if (log != nullptr) log->Write(text);
}

}  // namespace

CDuiMainWnd::CDuiMainWnd(HWND host, mini_log* log) : host_(host), log_(log) {}

// Clearing the shared flag first lets a menu command still on the stack (see kMenuCommand) and
// menus holding AliveToken see that this object is going.
CDuiMainWnd::~CDuiMainWnd() {
    *alive_ = false;
    // Destroying the window delivers WM_DESTROY, which runs OnDestroy.
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
    // Runs OnDestroy again; when the window's destruction already ran it, caption_ and panel_ are
    // empty and only created_ is cleared again.
    OnDestroy();
}

int CDuiMainWnd::CreateVideoWindow() {
    log_line(log_, L"begin create video window<<");
    if (!::IsWindow(host_)) {
        log_line(log_, L"IsWindow error<<");
        return -1;
    }
    // The resource path must be set before Create, because Create delivers WM_CREATE, which loads
    // the skin from it.
    CPaintManagerUI::SetResourcePath(kavo::platform::from_fs_name(kavo::plugin::SkinDir()).c_str());
    // The first player of the process sets up the advertisement windows for all.
    static std::once_flag ads;
    // Install runs once per process, however many players are made.
    std::call_once(ads, [] { CAdWebWnd::Install(); });
    if (Create(host_, L"", WS_CHILD | WS_VISIBLE, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT) ==
        nullptr) {
        log_line(log_, L"create video window error<<");
        return -1;
    }
    log_line(log_, L"create video window ok<<");
    // The panel is made only after the window exists, since it is handed this object.
    panel_ = std::make_unique<CPlayCtrlPanel>(host_, this, log_);
    // The caption bar asks for the title through the lambda each time it needs it, so it gets an
    // empty title whenever panel_ is null.
    caption_ = std::make_unique<CTopFloatPanel>(
        m_hWnd, [this] { return panel_ != nullptr ? panel_->GetTitle() : std::wstring(); });
    caption_->CreateBar();
    // Fitted last, once panel_ exists, so the panel's height is left free below the video.
    FitToHost();
    // created_ is set only when every step above succeeded.
    created_ = true;
    return 0;
}

int CDuiMainWnd::FitToHost() {
    RECT rc{};
    // In full screen the video window keeps the monitor; leaving refits it.
    if (m_hWnd == nullptr || full_screen_ || !::GetClientRect(host_, &rc) || rc.right - rc.left < 10) return -1;
    // Example: a 640x480 host with a 40 px panel under the video gives a 640x440 video window;
    // std::max keeps the height at 0 when the panel is taller than the host.
    const int panel_height = panel_ != nullptr && panel_under_video_ ? panel_->GetHeight() : 0;
    ::SetWindowPos(m_hWnd, HWND_TOP, 0, 0, rc.right - rc.left, std::max(0, rc.bottom - rc.top - panel_height),
                   SWP_NOACTIVATE | SWP_SHOWWINDOW | SWP_NOZORDER);
    return 0;
}

void CDuiMainWnd::PlacePanel() {
    // Skipped in full screen, where the panel is shown through ShowOverScreenBottom instead.
    if (panel_ == nullptr || panel_->GetHWND() == nullptr || full_screen_) return;
    RECT rc{};
    if (!::GetClientRect(host_, &rc)) return;
    // The client rectangle starts at 0,0, so rc.right is the width and the panel's top is
    // rc.bottom minus its height, e.g. 480 - 40 = 440.
    const int height = panel_->GetHeight();
    ::SetWindowPos(panel_->GetHWND(), HWND_TOP, 0, rc.bottom - height, rc.right, height, SWP_NOACTIVATE | SWP_NOZORDER);
}

CPlayCtrlPanel* CDuiMainWnd::GetCtrlPanel() const { return panel_.get(); }
bool CDuiMainWnd::IsCreated() const { return created_ && m_hWnd != nullptr; }
bool CDuiMainWnd::IsFullScreen() const { return full_screen_; }
HWND CDuiMainWnd::GetHostWnd() const { return host_; }

void CDuiMainWnd::SetPlaying(bool playing) {
    // The flag is stored even with no window yet, so IsPlayingShown reports it either way.
    playing_shown_ = playing;
    if (m_hWnd == nullptr) return;
    if (CControlUI* box = pm_.FindControl(L"ctlbox")) box->SetVisible(!playing);
}

void CDuiMainWnd::ShowStopReason(const std::wstring& text) {
    if (m_hWnd == nullptr) return;
    if (CControlUI* reason = pm_.FindControl(L"ctlboxReason")) {
        reason->SetText(text.c_str());
        // An empty text hides the reason box.
        reason->SetVisible(!text.empty());
    }
}

// ---------------------------------------------------------------- full screen

void CDuiMainWnd::EnterFullScreen() {
    if (m_hWnd == nullptr || full_screen_) return;
    // Takes the monitor the window is on, falling back to the primary one; when its details cannot
    // be read, the primary screen's size at 0,0 is used.
    HMONITOR mon = ::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!::GetMonitorInfoW(mon, &mi))
        mi.rcMonitor = RECT{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    // The caption bar is hidden; in full screen pointer moves show the panel instead.
    if (caption_ != nullptr) caption_->ShowBar(false);
    LONG_PTR style = ::GetWindowLongPtrW(m_hWnd, GWL_STYLE);
    // Turning the child into a popup and detaching it with SetParent(null) lets it cover the
    // monitor outside the host; the tool-window style keeps it off the taskbar.
    style = (style & ~static_cast<LONG_PTR>(WS_CHILD)) | static_cast<LONG_PTR>(WS_POPUP);
    ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, style);
    ::SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, ::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE) | WS_EX_TOOLWINDOW);
    ::SetParent(m_hWnd, nullptr);
    // The monitor's whole area: a work area's corner with the monitor's size
    // would hang off the screen where the desktop keeps panels.
    const RECT& m = mi.rcMonitor;
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, m.left, m.top, m.right - m.left, m.bottom - m.top,
                   SWP_NOACTIVATE | SWP_SHOWWINDOW);
    // Set last: FitToHost, PlacePanel and OnMouseMove change behaviour as soon as this is true.
    full_screen_ = true;
}

void CDuiMainWnd::LeaveFullScreen() {
    // Clears the topmost and tool-window bits, drops the window out of the topmost band and makes
    // it the host's child again.
    if (m_hWnd == nullptr || !full_screen_) return;
    ::SetWindowLongPtrW(
        m_hWnd, GWL_EXSTYLE,
        ::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_TOPMOST | WS_EX_TOOLWINDOW));
    ::SetWindowPos(m_hWnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::SetParent(m_hWnd, host_);
    // Cleared before FitToHost, which refuses to size the window while full_screen_ is set.
    full_screen_ = false;
    // The bar full screen showed belongs to the pointer's place there; back
    // in the page it shows again only when the pointer comes to the top.
    if (caption_ != nullptr) caption_->ShowBar(false);
    caption_shown_ = false;
    FitToHost();
    // The panel is shown again without taking focus.
    if (panel_ != nullptr && panel_->GetHWND() != nullptr) ::ShowWindow(panel_->GetHWND(), SW_SHOWNOACTIVATE);
}

// ---------------------------------------------------------------- messages

LRESULT CDuiMainWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
        // Arrives during Create, before CreateVideoWindow goes on to make the panel.
        case WM_CREATE: {
            LONG_PTR style = ::GetWindowLongPtrW(m_hWnd, GWL_STYLE);
            style &= ~static_cast<LONG_PTR>(WS_CAPTION);
            // Drops any caption and keeps sibling and child windows, such as the caption bar, out
            // of this window's painting.
            style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
            ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, style);
            CPaintManagerUI::SetResourceInstance(CPaintManagerUI::GetInstance());
            kavo::plugin::LoadSkin(pm_, m_hWnd, L"web/PlayerWnd.xml", this);
            pm_.SetClickFocusesButtons(false);
            // Applied after LoadSkin, since it works on the controls the skin made.
            CLanguage(kavo::plugin::LanguagePath()).ApplyToWindow(pm_, L"PlayerWnd");
            return 0;
        }
        case WM_DESTROY:
            // break, not return: the message still goes on to HandleCommon and the base handler.
            OnDestroy();
            break;
        case WM_KEYDOWN:
            // Keys the panel does not take go on to the common handling.
            if (panel_ != nullptr && panel_->OnKeyDown(wParam)) return 0;
            break;
        case WM_LBUTTONDBLCLK:
            // Goes through RunCommand, so it does nothing without a panel.
            RunCommand(player_command::full_screen, command_face::double_click);
            return 0;
        case WM_MOUSEMOVE:
            // A move OnMouseMove handles ends here with 0; others go on.
            if (OnMouseMove(lParam)) return 0;
            break;
        case kMenuCommand: {
            // A command may run a message box, in whose loop the host can
            // close the player and delete this object.
            const std::shared_ptr<bool> alive = alive_;
            // wParam carries a pointer to the command's wide-character name; a zero wParam runs
            // nothing.
            if (wParam != 0) OnMenuCommand(reinterpret_cast<const wchar_t*>(wParam));
            // The local copy keeps the flag readable even if this object was deleted during the
            // command; then no member may be touched, so it returns at once.
            if (!*alive) return 0;
            break;
        }
        default:
            break;
    }
    LRESULT lRes = 0;
    // Messages not settled above go first to the skin's common handling, then to the base window.
    if (kavo::plugin::HandleCommon(pm_, uMsg, wParam, lParam, lRes)) return lRes;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

void CDuiMainWnd::OnDestroy() {
    // Menus opened here close with the window: the window system makes
    // them owned by the host's top-level window, which outlives the player.
    if (m_hWnd != nullptr) {
        // All matching menus are collected before any is destroyed, so no destruction happens
        // while the receivers are walked.
        std::vector<HWND> menus;
        for (auto* r : context_menu_observer().Receivers())
            if (auto* menu = dynamic_cast<CMenuWnd*>(r); menu != nullptr && menu->GetCommandTarget() == m_hWnd)
                menus.push_back(menu->GetHWND());
        for (HWND menu : menus)
            if (::IsWindow(menu)) ::DestroyWindow(menu);
    }
    if (caption_ != nullptr) {
        log_line(log_, L"delete panel window<<");
        // The bar's window is destroyed before the object is released.
        if (caption_->GetHWND() != nullptr && ::IsWindow(caption_->GetHWND())) ::DestroyWindow(caption_->GetHWND());
        caption_.reset();
    }
    if (panel_ != nullptr) {
        log_line(log_, L"delete ctrl window<<");
        // After the window goes, ownership leaves the unique_ptr and the object is handed to its
        // own Release instead of being deleted here.
        if (panel_->GetHWND() != nullptr && ::IsWindow(panel_->GetHWND())) ::DestroyWindow(panel_->GetHWND());
        // The window is gone and the media client shut; the object may still
        // be on the stack below a modal dialog it opened.
        panel_.release()->Release();
    }
    // Cleared on every path, so IsCreated turns false once teardown has run.
    created_ = false;
}

bool CDuiMainWnd::OnMouseMove(LPARAM lParam) {
    // Negative lParam values are left to the default handling.
    if (lParam < 0) return false;
    if (!full_screen_) {
        // y sits above x in lParam, so any x passes while y stays in the zone: x 500, y 39 gives
        // 0x2701F4, inside; y 40 gives 0x280000, outside.
        if (lParam <= kCaptionZone) {
            if (caption_ != nullptr) caption_->ShowBar(true);
            caption_shown_ = true;
            return true;
        }
        if (caption_ != nullptr) caption_->ShowBar(false);
        caption_shown_ = false;
        // Returns false so the move still reaches HandleCommon.
        return false;
    }
    if (panel_ == nullptr) return false;
    RECT rc{};
    ::GetClientRect(m_hWnd, &rc);
    // Example: with a client height of 1080, any y of 1005 or more counts as near the bottom.
    if (GET_Y_LPARAM(lParam) >= rc.bottom - kBottomZone) {
        panel_->ShowOverScreenBottom();
        cursor_near_bottom_ = true;
        // The panel is told of each change, on entering and on leaving the zone alike.
        panel_->SetCursorNearBottom(true);
        return true;
    }
    cursor_near_bottom_ = false;
    panel_->SetCursorNearBottom(false);
    return false;
}

// ---------------------------------------------------------------- menu

void CDuiMainWnd::Notify(TNotifyUI& msg) {
    // Only the menu notification is handled; msg.ptMouse is a client point.
    if (msg.sType == DUI_MSGTYPE_MENU) OpenMenu(msg.ptMouse);
}

void CDuiMainWnd::OpenMenu(POINT client_point) {
    if (m_hWnd == nullptr) return;
    // desktop is true when the panel has a live notify window, the one the host commands in
    // OnMenuCommand are posted to.
    const bool desktop = panel_ != nullptr && ::IsWindow(panel_->GetNotifyWindow());
    auto* menu = new CVideoMenu(
        m_hWnd, alive_, [this] { return panel_ != nullptr && panel_->IsFullScreen(); }, desktop);
    POINT pt = client_point;
    ::ClientToScreen(m_hWnd, &pt);
    // The menu owns itself from here (deleted when its window goes).
    menu->Init(nullptr, L"web/webmenu.xml", L"xml", pt);
}

void CDuiMainWnd::RunCommand(player_command command, command_face face) {
    if (panel_ != nullptr) panel_->Session().run(command, face);
}

bool CDuiMainWnd::OnMenuCommand(const std::wstring& name) {
    // Names of host commands, each mapped to the notification code posted to the panel's notify
    // window.
    static const struct {
        const wchar_t* name;
        kavo::local_service::player_notify code;
    } host_commands[] = {{L"openLocalFile", kavo::local_service::player_notify::open_local_file},
                         {L"openUrl", kavo::local_service::player_notify::open_url},
                         {L"setting", kavo::local_service::player_notify::setting},
                         {L"download", kavo::local_service::player_notify::download},
                         {L"about", kavo::local_service::player_notify::about}};
    for (const auto& c : host_commands) {
        if (name != c.name) continue;
        // Posted, not sent, so the host handles it after this returns; a known name counts as
        // handled even when there is no window to post to.
        if (panel_ != nullptr && ::IsWindow(panel_->GetNotifyWindow()))
            ::PostMessageW(panel_->GetNotifyWindow(), kavo::local_service::kPlayerNotifyMessage,
                           kavo::local_service::ToWparam(c.code), 0);
        return true;
    }
    // The player's own items run on the session as its keys do.
    if (panel_ != nullptr ? panel_->Session().menu(name) : FindMenuCommand(name) != nullptr) return true;
    // app_play is the one item acted on here; any other name returns false.
    if (name == L"app_play")
        StartDesktopPlayer();
    else
        return false;
    return true;
}

void CDuiMainWnd::StartDesktopPlayer() {
    // Nothing happens with no panel or no current address.
    if (panel_ == nullptr || panel_->GetCurrentUrl().empty()) return;
    // The address is copied before the stop command runs.
    const std::wstring url = panel_->GetCurrentUrl();
    // Playback stops before the desktop player is started.
    RunCommand(player_command::stop, command_face::menu);
    // The address is one element of the argument vector, whatever spaces,
    // quotes or case it holds.
    const std::string program = kavo::plugin::DesktopPlayerPath();
    const pid_t pid = kavo::platform::spawn_process(program, {kavo::platform::fs_name(L"-url:" + url)});
    // Zero or a negative id means no process was started; the message names the program's path.
    if (pid <= 0) {
        std::wstring text = L"无法启动播放器 Cannot start the player:\n" + kavo::platform::from_fs_name(program);
        ::MessageBoxW(m_hWnd, text.c_str(), L"kavo", MB_OK | MB_ICONERROR);
    }
}
