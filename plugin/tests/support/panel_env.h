#pragma once
// What the panel and window tests stand on: a plug-in folder of the test's
// own (the built skin, the shipped language files and settings copied into
// a sandbox, a stand-in desktop player that records its arguments), a host
// window like the one a browser or the desktop player gives the plug-in,
// and the video window with its panel made in it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/window.h"
#include "plugin/dui_main_wnd.h"
#include "plugin/play_ctrl_panel.h"
#include "tests/support/sandbox.h"

namespace DuiLib {
class CControlUI;
}

namespace panel_test {

// A message a test window received (posted 2025 codes and the like).
struct received {
    HWND hwnd;
    UINT msg;
    WPARAM w;
    LPARAM l;
};
std::vector<received>& inbox();

class player_env {
public:
    // `display`: an X display name, or empty for headless windows.
    explicit player_env(const std::string& display = "", int host_w = 640, int host_h = 400);
    ~player_env();

    kavo_test::sandbox& box() { return box_; }
    HWND host() const { return host_; }
    CDuiMainWnd* video() const { return video_.get(); }
    CPlayCtrlPanel* panel() const { return video_ ? video_->GetCtrlPanel() : nullptr; }
    // A window standing for the desktop player's (SetMode); it collects 2025.
    HWND make_notify_window();

    // Runs the messages that are waiting.
    static void pump();
    // The control of the panel with that name (test fails when missing).
    DuiLib::CControlUI* control(const wchar_t* name) const;
    // Clicks a control of the panel with the mouse, as input would.
    void click(const wchar_t* name);
    // Closes as the owners do: destroy the video window, then delete it.
    void close();
    // The file the stand-in desktop player writes its arguments to, one a line.
    std::string player_args_file() const { return box_ / "morvid.args"; }
    // The settings file of the plug-in.
    std::wstring settings_path() const;

private:
    kavo_test::sandbox box_;
    HWND host_ = nullptr;
    std::unique_ptr<CDuiMainWnd> video_;
    DWORD input_time_ = 100000;
};

// A small clip of `seconds` (colours change each second) made with ffmpeg;
// empty when ffmpeg is missing.
std::string make_clip(const std::string& dir, const std::string& name, int seconds);

}  // namespace panel_test
