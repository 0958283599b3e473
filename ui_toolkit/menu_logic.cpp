#include "ui_toolkit/menu_logic.h"

#include <cassert>
#include <thread>

menu_observer& context_menu_observer() {
    static menu_observer observer;
#ifndef NDEBUG
    // Menus live on the user-interface thread; the list has no lock.
    static const std::thread::id owner = std::this_thread::get_id();
    assert(owner == std::this_thread::get_id());
#endif
    return observer;
}

bool menu_receiver::IsBelow(HWND ancestor) {
    if (ancestor == nullptr || menu_ == nullptr) return false;
    // Owner chains are short; the bound only guards against a cycle.
    HWND h = windowing_.OwnerOf(menu_);
    for (int i = 0; h != nullptr && i < 256; ++i) {
        if (h == ancestor) return true;
        h = windowing_.OwnerOf(h);
    }
    return false;
}

BOOL menu_receiver::Receive(ContextMenuParam param) {
    switch (param.wParam) {
        case ContextMenuParam::kCloseAll:
            if (menu_ != nullptr) windowing_.Close(menu_);
            break;
        case ContextMenuParam::kCloseBelow:
            if (IsBelow(param.hWnd)) windowing_.Close(menu_);
            break;
        default:
            break;
    }
    return 1;
}

bool menu_receiver::IsMenuWindow(HWND hwnd) {
    if (hwnd == nullptr) return false;
    for (auto* r : context_menu_observer().Receivers()) {
        auto* menu = dynamic_cast<menu_receiver*>(r);
        if (menu != nullptr && menu->MenuWindow() == hwnd) return true;
    }
    return false;
}

void menu_receiver::CloseAll(HWND from) { context_menu_observer().RBroadcast({ContextMenuParam::kCloseAll, from}); }

void menu_receiver::CloseBelow(HWND hwnd) { context_menu_observer().RBroadcast({ContextMenuParam::kCloseBelow, hwnd}); }

void menu_receiver::OnKillFocus(HWND gaining) {
    if (IsMenuWindow(gaining)) return;
    CloseAll(menu_);
}

LRESULT menu_receiver::ForwardCommand(WPARAM w, LPARAM l) {
    if (owner_ != nullptr && windowing_.IsWindow(owner_)) windowing_.Send(owner_, kMenuCommand, w, l);
    return 0;
}

void menu_receiver::ChooseLeaf(menu_windowing& windowing, HWND menu, HWND owner, const std::wstring& name,
                               const std::wstring& text) {
    CloseAll(menu);
    auto w = reinterpret_cast<WPARAM>(name.c_str());
    auto l = reinterpret_cast<LPARAM>(text.c_str());
    if (menu != nullptr && windowing.IsWindow(menu)) {
        windowing.Send(menu, kMenuCommand, w, l);
    } else if (owner != nullptr && windowing.IsWindow(owner)) {
        windowing.Send(owner, kMenuCommand, w, l);
    }
}

menu_rect place_menu(int32_t x, int32_t y, int32_t cx, int32_t cy, bool upward, const menu_rect& work) {
    const menu_rect down{x, y, x + cx, y + cy};
    const menu_rect up{x, y - cy, x + cx, y};
    auto fits = [&](const menu_rect& r) { return r.top >= work.top && r.bottom <= work.bottom; };
    // The way asked, else the other way from the point when only that one
    // fits; a point on a panel outside the work area (a tray at any edge)
    // fits neither, and the menu moves into the work area beside it.
    menu_rect rc = upward ? up : down;
    if (!fits(rc) && fits(upward ? down : up)) rc = upward ? down : up;
    auto shift = [](menu_rect& r, int32_t dx, int32_t dy) {
        r.left += dx;
        r.right += dx;
        r.top += dy;
        r.bottom += dy;
    };
    if (rc.bottom > work.bottom) shift(rc, 0, work.bottom - rc.bottom);
    if (rc.top < work.top) shift(rc, 0, work.top - rc.top);
    if (rc.right > work.right) shift(rc, work.right - rc.right, 0);
    if (rc.left < work.left) shift(rc, work.left - rc.left, 0);
    return rc;
}

menu_rect place_submenu(const menu_rect& holder, const menu_rect& item, int32_t cx, int32_t cy,
                        const std::vector<menu_rect>& open, const menu_rect& work) {
    const int32_t w = cx + 2;
    menu_rect rc{holder.right, item.top, holder.right + w, item.top + cy};
    // The way the chain of menus has gone so far.
    for (const menu_rect& m : open) {
        if (m == holder) break;
        if (m.left >= holder.right) {  // an earlier menu lies right of the holder: go left
            rc.right = holder.left;
            rc.left = rc.right - w;
            break;
        }
        if (m.top >= holder.bottom) {  // an earlier menu lies below the holder: go up
            rc.bottom = holder.top;
            rc.top = rc.bottom - cy;
            break;
        }
    }
    if (rc.bottom > work.bottom) {  // flip up: its bottom where its top was
        rc.bottom = rc.top;
        rc.top = rc.bottom - cy;
    }
    if (rc.right > work.right) {  // to the left of the holder, at the same height
        rc.right = holder.left;
        rc.left = rc.right - w;
    }
    if (rc.top < work.top) {
        rc.top = item.top;
        rc.bottom = rc.top + cy;
    }
    if (rc.left < work.left) {
        rc.left = holder.right;
        rc.right = rc.left + w;
    }
    return rc;
}
