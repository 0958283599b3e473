#pragma once
// Helpers of the menu tests: the thread's message loop run dry, the open
// menus, and ending them all.
#include <vector>

#include "ui_toolkit/menu_wnd.h"

namespace menu_test {

inline void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

inline std::vector<DuiLib::CMenuWnd*> open_menus() {
    std::vector<DuiLib::CMenuWnd*> out;
    for (auto* r : context_menu_observer().Receivers()) {
        if (auto* m = dynamic_cast<DuiLib::CMenuWnd*>(r)) out.push_back(m);
    }
    return out;
}

// Destroys every open menu (a menu's submenus go with it).
inline void destroy_menus() {
    std::vector<HWND> windows;
    for (DuiLib::CMenuWnd* m : open_menus()) windows.push_back(m->GetHWND());
    for (HWND h : windows) {
        if (IsWindow(h)) DestroyWindow(h);
    }
    pump();
}

}  // namespace menu_test
