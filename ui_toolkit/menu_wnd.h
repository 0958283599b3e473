#pragma once
// Pop-up menus. The library has none, so a menu is a top-level tool window
// (CMenuWnd) whose content is a CMenuUI of CMenuElementUI items built from a
// skin. Every open menu registers with the process-wide observer
// (menu_logic.h); a click on a leaf item closes every menu and sends
// kMenuCommand (2024) with the item's name and text to the window that
// opened the menu. A menu deletes itself when its window is destroyed.
// User-interface thread only.
#include <memory>

#include "platform/ui/duilib/UIlib.h"
#include "ui_toolkit/menu_logic.h"
#include "ui_toolkit/menu_ui.h"

namespace DuiLib {

// Makes the menu controls for the skin's "Menu" and "MenuElement".
class CMenuBuilderCallback : public IDialogBuilderCallback {
public:
    CControlUI* CreateControl(LPCTSTR pstrClass) override;
};

class CMenuWnd : public CWindowWnd, public menu_receiver {
    friend class CMenuElementUI;

public:
    // `hParent`: the window that receives kMenuCommand.
    explicit CMenuWnd(HWND hParent = nullptr);
    ~CMenuWnd() override;

    // Opens the menu: `pOwner` is the item that opens it as a submenu (null
    // for a top-level menu built from `xml`, a skin file name or an inline
    // layout, of type `pSkinType`), `point` where it opens (screen), and
    // `bUpward` puts its bottom there. The menu owns itself from here: if
    // its window cannot be made (no skin, no window), it is deleted at once.
    void Init(CMenuElementUI* pOwner, LPCTSTR xml, LPCTSTR pSkinType, POINT point, bool bUpward = false);

    CPaintManagerUI* GetManager() { return &m_pm; }
    CMenuElementUI* GetOwnerElement() const { return m_pOwner; }
    HWND GetParentWindow() const { return m_hParent; }
    // The window kMenuCommand finally reaches: the one that opened the top menu.
    HWND GetCommandTarget() const { return m_hTarget; }
    // The menu whose window `hwnd` is, or null.
    static CMenuWnd* FromHandle(HWND hwnd);

protected:
    LPCTSTR GetWindowClassName() const override { return _T("MenuWnd"); }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;
    // Runs once the content is built, before it is measured: subclasses
    // hide or mark items here.
    virtual void InitWindow() {}

private:
    LRESULT OnCreateTopLevel();
    LRESULT OnCreateSubmenu();
    void ReturnOwnerItem();
    // The owner item is going away while this submenu is open: let go of
    // its items and close.
    void DetachOwner();

    HWND m_hParent;
    HWND m_hTarget;
    POINT m_BasedPoint{};
    CDuiString m_xml;
    CDuiString m_sType;
    CPaintManagerUI m_pm;
    CMenuElementUI* m_pOwner = nullptr;
    CMenuUI* m_pLayout = nullptr;
    bool m_bUpward = false;
    bool m_bClosing = false;
    bool m_bNoContent = false;
    CMenuBuilderCallback m_callback;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The window layer as the menus reach it.
menu_windowing& menu_window_calls();

}  // namespace DuiLib
