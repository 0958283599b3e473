#pragma once
// The video window: a child of the host (the ActiveX control's window or
// the NPAPI instance's) into which the media client draws, leaving room for
// the control panel along the bottom; the caption bar is its child, shown
// when the pointer is near its top. It toggles full screen (a popup over
// the whole monitor and back into the host), opens the right-click menu and
// carries out the menu's commands. Host's user-interface thread only.
//
// Closing: the owner destroys the window (DestroyWindow(GetHWND())), which
// destroys the caption bar and the panel and deletes them, and then deletes
// this object. Menus opened from the window close with it.
#include <cstdint>
#include <memory>

#include "platform/ui/duilib/UIlib.h"
#include "plugin/play_ctrl_panel.h"

class mini_log;
class CTopFloatPanel;

class CDuiMainWnd : public DuiLib::CWindowWnd, public DuiLib::INotifyUI, public IVideoWindow {
public:
    CDuiMainWnd(HWND host, mini_log* log);
    ~CDuiMainWnd() override;

    // Creates the window in the host, then the panel and the caption bar,
    // and fits itself to the host: 0, or -1 when the host is no window or
    // the window cannot be made.
    int CreateVideoWindow();
    // Video above the panel; -1 when the host is less than 10 px wide, and
    // in full screen (the monitor is the video window's until it leaves).
    int FitToHost();
    // The panel along the bottom of the host.
    void PlacePanel();
    CPlayCtrlPanel* GetCtrlPanel() const;  // null until created, and again once destroyed
    bool IsCreated() const;
    // Stores the flag and shows the skin's "ctlbox" exactly while it is false.
    void SetPlaying(bool playing) override;
    void ShowStopReason(const std::wstring& text) override;
    void EnterFullScreen() override;
    void LeaveFullScreen() override;
    bool IsFullScreen() const;
    HWND GetHostWnd() const;

    // --- beyond the shared contract ---
    CTopFloatPanel* GetCaptionBar() const override { return caption_.get(); }
    HWND GetVideoHWND() const override { return m_hWnd; }
    bool IsCaptionBarShown() const { return caption_shown_; }
    bool IsPlayingShown() const { return playing_shown_; }
    DuiLib::CPaintManagerUI& GetPaintManager() { return pm_; }
    // Opens the right-click menu at a client point.
    void OpenMenu(POINT client_point);
    // Carries out a menu command (message 2024); false for an unknown name.
    bool OnMenuCommand(const std::wstring& name);
    // A token that lives as long as this object (menus hold it weakly).
    std::weak_ptr<bool> AliveToken() const { return alive_; }

    void Notify(DuiLib::TNotifyUI& msg) override;

protected:
    LPCTSTR GetWindowClassName() const override { return L"UIVideoWnd"; }
    UINT GetClassStyle() const override { return 2059; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    void OnDestroy();
    bool OnMouseMove(LPARAM lParam);
    // Hands a command to the panel's play session (nothing without a panel).
    void RunCommand(player_command command, command_face face);
    void StartDesktopPlayer();

    DuiLib::CPaintManagerUI pm_;
    HWND host_;
    bool full_screen_ = false;
    bool playing_shown_ = false;
    bool panel_under_video_ = true;
    mini_log* log_;
    std::unique_ptr<CPlayCtrlPanel> panel_;
    std::unique_ptr<CTopFloatPanel> caption_;
    bool created_ = false;
    bool cursor_near_bottom_ = true;
    bool caption_shown_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
