// A plug-in library with the toolkit linked in, as the system's plug-ins
// have it: it opens its menus on windows of the program that loaded it.
#include "platform/ui/window.h"
#include "ui_toolkit/menu_wnd.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

using namespace DuiLib;

// Opens a menu at a screen point for `owner`, which receives its command;
// answers the menu's window.
PLUGIN_EXPORT HWND plugin_open_menu(HWND owner, int x, int y) {
    auto* m = new CMenuWnd(owner);
    m->Init(nullptr,
            LR"(<Window size="160,100"><Menu name="menu">
              <MenuElement name="list_play" text="Play" />
              <MenuElement name="exit_play" text="Exit" />
            </Menu></Window>)",
            L"xml", POINT{x, y});
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    CMenuWnd* open = CMenuWnd::FromHandle(m->GetHWND());
    return open == nullptr ? nullptr : open->GetHWND();
}

// Clicks the item of that name in the menu of that window, as the pointer
// would; false when there is no such menu or item.
PLUGIN_EXPORT bool plugin_click_item(HWND menu, const wchar_t* name) {
    CMenuWnd* m = CMenuWnd::FromHandle(menu);
    if (m == nullptr) return false;
    CControlUI* c = m->GetManager()->FindControl(name);
    if (c == nullptr) return false;
    RECT r = c->GetPos();
    const int x = (r.left + r.right) / 2;
    const int y = (r.top + r.bottom) / 2;
    kavo::ui::PostMouseInput(menu, WM_MOUSEMOVE, x, y, 60000);
    kavo::ui::PostMouseInput(menu, WM_LBUTTONDOWN, x, y, 60010);
    return true;
}
