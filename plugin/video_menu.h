#pragma once
// The right-click menu of the video window: the menu of "web/webmenu.xml"
// with its items adjusted to the settings, the full-screen state and to
// where the player runs (in a page, or inside the desktop player, which
// gave the panel a notification window).
#include <functional>
#include <memory>

#include "ui_toolkit/menu_wnd.h"

class CVideoMenu : public DuiLib::CMenuWnd {
public:
    // `video` the video window it is opened over, alive while `video_alive`
    // is; `full_screen` answers whether that window is in full screen.
    // `desktop_mode`: the panel has a notification window.
    CVideoMenu(HWND video, std::weak_ptr<bool> video_alive, std::function<bool()> full_screen, bool desktop_mode);

    bool IsDesktopMode() const { return desktop_mode_; }

protected:
    void InitWindow() override;

private:
    bool desktop_mode_;
    // The video window may go while the menu is open: the menu asks it
    // only while this token lives.
    std::weak_ptr<bool> video_alive_;
    std::function<bool()> full_screen_;
};
