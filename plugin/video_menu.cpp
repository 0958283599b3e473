/*
 * Adjusts the menu just before it shows: it applies the language strings, then hides or shows
 * items from the system ini track and mute values, the video window's full-screen state and
 * desktop mode.
 */
#include "plugin/video_menu.h"

#include "plugin/plugin_paths.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"

using namespace DuiLib;

CVideoMenu::CVideoMenu(HWND video, std::weak_ptr<bool> video_alive, std::function<bool()> full_screen,
                       bool desktop_mode)
    : CMenuWnd(video),
      desktop_mode_(desktop_mode),
      video_alive_(std::move(video_alive)),
      full_screen_(std::move(full_screen)) {}

void CVideoMenu::InitWindow() {
    CPaintManagerUI& pm = *GetManager();
    auto show = [&pm](const wchar_t* name, bool visible) {
        if (CControlUI* c = pm.FindControl(name)) c->SetVisible(visible);
    };
    CLanguage(kavo::plugin::LanguagePath()).ApplyToWindow(pm, L"webmenu");
    for (const wchar_t* name : {L"language", L"isleft", L"isright", L"isdouble"}) show(name, false);
    CSystemIniFile settings(kavo::plugin::SystemIniPath());
    // Track 0 marks "isdouble", 1 marks "isleft" and 2 marks "isright"; any other value leaves all
    // three hidden, as set just above.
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
    // The callback runs only while the token lives and holds true, so a gone or dead video window
    // counts as not full screen.
    if (!alive || !*alive || !full_screen_ || !full_screen_()) show(L"isfullscreen", false);
    if (desktop_mode_) {
        show(L"app_play", false);
    } else {
        // Outside desktop mode, the file, URL, setting, download and about items and the separator
        // are hidden.
        for (const wchar_t* name : {L"openLocalFile", L"openUrl", L"setting", L"download", L"about", L"line_1"})
            show(name, false);
    }
}
