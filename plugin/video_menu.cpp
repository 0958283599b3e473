#include "plugin/video_menu.h"

#include "plugin/dui_main_wnd.h"
#include "plugin/play_ctrl_panel.h"
#include "plugin/plugin_paths.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"

using namespace DuiLib;

CVideoMenu::CVideoMenu(CDuiMainWnd* video, bool desktop_mode)
    : CMenuWnd(video != nullptr ? video->GetHWND() : nullptr),
      desktop_mode_(desktop_mode),
      video_(video),
      video_alive_(video != nullptr ? video->AliveToken() : std::weak_ptr<bool>()) {}

void CVideoMenu::InitWindow() {
    CPaintManagerUI& pm = *GetManager();
    auto show = [&pm](const wchar_t* name, bool visible) {
        if (CControlUI* c = pm.FindControl(name)) c->SetVisible(visible);
    };
    CLanguage(kavo::plugin::LanguagePath()).ApplyToWindow(pm, L"webmenu");
    for (const wchar_t* name : {L"language", L"isleft", L"isright", L"isdouble"}) show(name, false);
    CSystemIniFile settings(kavo::plugin::SystemIniPath());
    switch (settings.GetTrack()) {
        case 0:
            show(L"isdouble", true);
            break;
        case 1:
            show(L"isleft", true);
            break;
        case 2:
            show(L"isright", true);
            break;
        default:
            break;
    }
    if (settings.GetInt(system_ini::kSystem, system_ini::kMute, 0) == 0) show(L"ismute", false);
    const auto alive = video_alive_.lock();
    const CPlayCtrlPanel* panel = alive && *alive && video_ != nullptr ? video_->GetCtrlPanel() : nullptr;
    if (panel == nullptr || !panel->IsFullScreen()) show(L"isfullscreen", false);
    if (desktop_mode_) {
        show(L"app_play", false);
    } else {
        for (const wchar_t* name : {L"openLocalFile", L"openUrl", L"setting", L"download", L"about", L"line_1"})
            show(name, false);
    }
}
