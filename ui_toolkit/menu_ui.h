#pragma once
// The controls of a pop-up menu: CMenuUI, the list a menu window shows, and
// CMenuElementUI, one item; an item holding further items opens them in a
// submenu window beside it (see menu_wnd.h).
#include "platform/ui/duilib/UIlib.h"

namespace DuiLib {

class CMenuWnd;

// Interface names the menu controls answer.
inline constexpr const wchar_t* kMenuUIInterfaceName = L"Menu";
inline constexpr const wchar_t* kMenuElementUIInterfaceName = L"MenuElement";

class CMenuUI : public CListUI {
public:
    CMenuUI();
    LPCTSTR GetClass() const override { return _T("MenuUI"); }
    void* GetInterface(LPCTSTR pstrName) override;

    // Only menu items are taken; the submenu items inside one are hidden
    // until its submenu opens.
    bool Add(CControlUI* pControl) override;
    bool AddAt(CControlUI* pControl, int iIndex) override;
    // Whether the list deletes its items with itself (a submenu's list only
    // borrows the items of the item that opened it).
    void SetAutoDestroy(bool bAuto) override;
    bool IsAutoDestroy() const override;
    // The widest visible item and the sum of their heights.
    SIZE EstimateSize(SIZE szAvailable) override;
};

class CMenuElementUI : public CListContainerElementUI {
    friend class CMenuWnd;

public:
    static constexpr int kItemHeight = 25;

    CMenuElementUI();
    ~CMenuElementUI() override;
    LPCTSTR GetClass() const override { return _T("MenuElementUI"); }
    void* GetInterface(LPCTSTR pstrName) override;

    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void DrawItemText(HDC hDC, const RECT& rcItem) override;
    // The arrow at the right of an item that opens a submenu.
    void DrawSubmenuArrow(HDC hDC, const RECT& rcItem);
    SIZE EstimateSize(SIZE szAvailable) override;
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
    void DoEvent(TEventUI& event) override;
    bool Activate() override;

    // The submenu window this item opened, or null.
    CMenuWnd* GetMenuWnd() const { return m_pWindow; }
    // The submenu items of this item (its direct children that are items).
    std::vector<CMenuElementUI*> SubItems() const;
    bool HasSubItems() const { return !SubItems().empty(); }
    static bool IsMenuElement(CControlUI* c) { return c != nullptr && c->GetInterface(kMenuElementUIInterfaceName); }

private:
    void ShowSubItems();
    void CreateMenuWnd();
    void Choose(bool send);

    CMenuWnd* m_pWindow = nullptr;
};

}  // namespace DuiLib
