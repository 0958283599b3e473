#pragma once
// What the menus decide, apart from drawing: which menus a broadcast
// closes, what a chosen item sends, and where a menu window goes. The
// window system is reached through `menu_windowing`, so this runs (and is
// tested) without windows; the menu window wires it to the window layer.
#include <cstdint>
#include <string>
#include <string_view>

#include "ui_toolkit/menu_observer.h"

// The same types as the window layer's.
struct HWND__;
typedef HWND__* HWND;
typedef unsigned int UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef int BOOL;

// Sent by a menu item to the window that opened the menu: wParam points to
// the item's name, lParam to its text (wide texts valid during the call).
constexpr UINT kMenuCommand = 2024;

// The record broadcast to the open menus.
struct ContextMenuParam {
    enum : WPARAM { kCloseAll = 1, kCloseBelow = 2 };
    WPARAM wParam = 0;    // kCloseAll or kCloseBelow
    HWND hWnd = nullptr;  // kCloseBelow: the window whose menus below close
};

using menu_observer = ObserverImpl<BOOL, ContextMenuParam>;
// The one observer every open menu registers with.
menu_observer& context_menu_observer();

// The window calls the menus make.
class menu_windowing {
public:
    virtual ~menu_windowing() = default;
    // The owner of a popup, or the parent of a child; null at the top.
    virtual HWND OwnerOf(HWND hwnd) = 0;
    virtual bool IsWindow(HWND hwnd) = 0;
    virtual LRESULT Send(HWND hwnd, UINT msg, WPARAM w, LPARAM l) = 0;
    // Asks the window to close (WM_CLOSE, handled later on its thread).
    virtual void Close(HWND hwnd) = 0;
};

// An open menu as the observer sees it.
class menu_receiver : public ReceiverImpl<BOOL, ContextMenuParam> {
public:
    // `owner`: the window that receives kMenuCommand.
    menu_receiver(menu_windowing& windowing, HWND owner) : windowing_(windowing), owner_(owner) {}

    HWND OwnerWindow() const { return owner_; }
    HWND MenuWindow() const { return menu_; }
    void SetMenuWindow(HWND hwnd) { menu_ = hwnd; }

    void Register() { context_menu_observer().AddReceiver(this); }
    void Unregister() { context_menu_observer().RemoveReceiver(this); }

    // kCloseAll closes this menu; kCloseBelow closes it when the given
    // window is in its window's owner chain. Always 1.
    BOOL Receive(ContextMenuParam param) override;

    // The menu window lost the focus to `gaining`: unless that is one of
    // the open menus, every menu closes.
    void OnKillFocus(HWND gaining);
    // kMenuCommand arriving at the menu window goes on to the owner.
    LRESULT ForwardCommand(WPARAM w, LPARAM l);

    // True when `hwnd` is the window of an open menu.
    static bool IsMenuWindow(HWND hwnd);
    // Every open menu closes, newest first.
    static void CloseAll(HWND from);
    // The menus opened below `hwnd` close.
    static void CloseBelow(HWND hwnd);

    // A leaf item was clicked in the menu `menu`: every menu closes, then
    // kMenuCommand goes with the name and text to the menu window (which
    // passes it up to the window that opened the top menu), or straight to
    // `owner`, that window, when the menu window is already gone (closing
    // may end it at once). Takes copies of everything it needs first: the
    // item and its menu may not outlive the close.
    static void ChooseLeaf(menu_windowing& windowing, HWND menu, HWND owner, const std::wstring& name,
                           const std::wstring& text);

private:
    bool IsBelow(HWND ancestor);

    menu_windowing& windowing_;
    HWND owner_;
    HWND menu_ = nullptr;
};

// Screen rectangles for placing menu windows.
struct menu_rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool operator==(const menu_rect&) const = default;
};

// A top-level menu of size `cx` x `cy` opened at `x`, `y`: its top-left
// corner there, or its bottom-left corner there when it opens upward. It
// opens the other way from the point when only that way fits the work
// area, and otherwise moves into the work area (up from its bottom, down
// from its top, left from its right edge, right from its left), so it is
// whole on the screen and off the panels, wherever the point is (a tray
// at any edge of the screen).
menu_rect place_menu(int32_t x, int32_t y, int32_t cx, int32_t cy, bool upward, const menu_rect& work);

// A submenu of size `cx` x `cy` beside the menu window `holder` whose item
// `item` opened it; `open` are the rectangles of the open menus in
// registration order (the holder among them). Opens to the right at the
// item's height, keeps going the way earlier menus went (left or up), and
// is kept inside `work`.
menu_rect place_submenu(const menu_rect& holder, const menu_rect& item, int32_t cx, int32_t cy,
                        const std::vector<menu_rect>& open, const menu_rect& work);
