#pragma once
// The right-click menu of the video window: the menu of "web/webmenu.xml"
// with its items adjusted to the settings, the full-screen state and to
// where the player runs (in a page, or inside the desktop player, which
// gave the panel a notification window).
#include <memory>

#include "ui_toolkit/menu_wnd.h"

class CDuiMainWnd;

class CVideoMenu : public DuiLib::CMenuWnd {
public:
    // `desktop_mode`: the panel has a notification window.
    CVideoMenu(CDuiMainWnd* video, bool desktop_mode);

    bool IsDesktopMode() const { return desktop_mode_; }

protected:
    void InitWindow() override;

private:
    bool desktop_mode_;
    // The video window may go while the menu is open: the menu looks at it
    // only while this token lives.
    CDuiMainWnd* video_;
    std::weak_ptr<bool> video_alive_;
};
