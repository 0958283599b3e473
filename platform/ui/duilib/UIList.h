#pragma once
// Lists: a vertical body of items under a (possibly hidden) header, with
// selection, activation, a text callback for the text elements, and the
// item kinds the windows use.
#include "platform/ui/duilib/UIContainer.h"
#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

namespace DuiLib {

enum { UILIST_MAX_COLUMNS = 32 };

struct TListInfoUI {
    int nColumns = 0;
    RECT rcColumn[UILIST_MAX_COLUMNS]{};
    int nFont = -1;
    UINT uTextStyle = DT_VCENTER | DT_SINGLELINE;
    RECT rcTextPadding{4, 0, 4, 0};
    DWORD dwTextColor = 0xFF000000;
    DWORD dwBkColor = 0;
    DWORD dwSelectedTextColor = 0xFF000000;
    DWORD dwSelectedBkColor = 0xFFC1E3FF;
    DWORD dwHotTextColor = 0xFF000000;
    DWORD dwHotBkColor = 0xFFE9F5FF;
    DWORD dwDisabledTextColor = 0xFFCCCCCC;
    DWORD dwDisabledBkColor = 0;
    DWORD dwLineColor = 0;
    bool bShowHtml = false;
    bool bMultiExpandable = false;
};

class IListCallbackUI {
public:
    virtual ~IListCallbackUI() = default;
    // The text of a cell; null counts as empty.
    virtual LPCTSTR GetItemText(CControlUI* pList, int iItem, int iSubItem) = 0;
};

class IListOwnerUI {
public:
    virtual ~IListOwnerUI() = default;
    virtual TListInfoUI* GetListInfo() = 0;
    virtual int GetCurSel() const = 0;
    virtual bool SelectItem(int iIndex, bool bTakeFocus = false) = 0;
    virtual void DoEvent(TEventUI& event) = 0;
};

class IListUI : public IListOwnerUI {
public:
    virtual IListCallbackUI* GetTextCallback() const = 0;
    virtual void SetTextCallback(IListCallbackUI* pCallback) = 0;
};

class IListItemUI {
public:
    virtual ~IListItemUI() = default;
    virtual int GetIndex() const = 0;
    virtual void SetIndex(int iIndex) = 0;
    virtual IListOwnerUI* GetOwner() = 0;
    virtual void SetOwner(CControlUI* pOwner) = 0;
    virtual bool IsSelected() const = 0;
    virtual bool Select(bool bSelect = true) = 0;
    virtual bool IsExpanded() const = 0;
    virtual bool Expand(bool bExpand = true) = 0;
    virtual void DrawItemText(HDC hDC, const RECT& rcItem) = 0;
};

class CListHeaderUI : public CHorizontalLayoutUI {
public:
    LPCTSTR GetClass() const override { return _T("ListHeaderUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    SIZE EstimateSize(SIZE szAvailable) override;
};

class CListUI;

class CListBodyUI : public CVerticalLayoutUI {
public:
    explicit CListBodyUI(CListUI* pOwner) : m_pOwner(pOwner) {}
    void DoEvent(TEventUI& event) override;

protected:
    CListUI* m_pOwner;
};

class CListUI : public CVerticalLayoutUI, public IListUI {
public:
    CListUI();
    LPCTSTR GetClass() const override { return _T("ListUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override { return 0; }

    CListHeaderUI* GetHeader() const { return m_pHeader; }
    CContainerUI* GetList() const { return m_pList; }
    TListInfoUI* GetListInfo() override { return &m_ListInfo; }

    // Items live in the body; indexes are the body's. Out of range: null / false.
    CControlUI* GetItemAt(int iIndex) const override;
    int GetItemIndex(CControlUI* pControl) const override;
    bool SetItemIndex(CControlUI* pControl, int iIndex) override;
    int GetCount() const override;
    bool Add(CControlUI* pControl) override;
    bool AddAt(CControlUI* pControl, int iIndex) override;
    bool Remove(CControlUI* pControl, bool bDoNotDestroy = false) override;
    bool RemoveAt(int iIndex, bool bDoNotDestroy = false) override;
    void RemoveAll() override;

    int GetCurSel() const override { return m_iCurSel; }
    // The index of the item last activated (double click or Enter), -1 when none.
    int GetCurSelActivate() const { return m_iCurSelActivate; }
    void SetCurSelActivate(int i) { m_iCurSelActivate = i; }
    bool SelectItem(int iIndex, bool bTakeFocus = false) override;
    IListCallbackUI* GetTextCallback() const override { return m_pCallback; }
    void SetTextCallback(IListCallbackUI* pCallback) override { m_pCallback = pCallback; }

    void SetItemFont(int index) { m_ListInfo.nFont = index; }
    void SetItemTextColor(DWORD c) { m_ListInfo.dwTextColor = c; }
    void SetItemShowHtml(bool b) { m_ListInfo.bShowHtml = b; }
    bool IsItemShowHtml() const { return m_ListInfo.bShowHtml; }

    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
    void DoEvent(TEventUI& event) override;
    // The keys a list acts on itself: Up, Down, Home and End move the
    // selection, Enter activates the selected item.
    static bool UsesKey(WPARAM vk);
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void EnableScrollBar(bool bEnableVertical = true, bool bEnableHorizontal = false);
    // Scrolls the body so the item shows; selecting an item does this.
    void EnsureVisible(int iIndex);

protected:
    void Reindex(int from);
    int m_iCurSel = -1;
    int m_iCurSelActivate = -1;
    CListBodyUI* m_pList;
    CListHeaderUI* m_pHeader;
    TListInfoUI m_ListInfo;
    IListCallbackUI* m_pCallback = nullptr;
};

// What every list item shares over the control it is (a plain control or a
// container): index, owner, selection, hover, activation by double click or
// Enter, a press selecting it ("itemclick"), keys and the wheel going on to
// the list, and the item background.
template <class Base>
class CListItemUI : public Base, public IListItemUI {
public:
    void* GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override { return UIFLAG_TABSTOP; }

    int GetIndex() const override { return m_iIndex; }
    void SetIndex(int iIndex) override { m_iIndex = iIndex; }
    IListOwnerUI* GetOwner() override { return m_pOwner; }
    void SetOwner(CControlUI* pOwner) override;
    // A hidden item is no longer selected.
    void SetVisible(bool bVisible = true) override;
    void SetEnabled(bool bEnable = true) override;
    bool IsSelected() const override { return m_bSelected; }
    bool Select(bool bSelect = true) override;
    bool IsExpanded() const override { return false; }
    bool Expand(bool = true) override { return false; }
    bool Activate() override;
    void DoEvent(TEventUI& event) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DrawItemBk(HDC hDC, const RECT& rcItem);

protected:
    // The background (and the text) within the paint rectangle; false when
    // the item lies outside it.
    bool PaintItem(HDC hDC, const RECT& rcPaint, bool withText);

    int m_iIndex = -1;
    bool m_bSelected = false;
    UINT m_uButtonState = 0;
    IListOwnerUI* m_pOwner = nullptr;
};

extern template class CListItemUI<CControlUI>;
extern template class CListItemUI<CContainerUI>;

class CListElementUI : public CListItemUI<CControlUI> {
public:
    LPCTSTR GetClass() const override { return _T("ListElementUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
};

class CListLabelElementUI : public CListElementUI {
public:
    LPCTSTR GetClass() const override { return _T("ListLabelElementUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    SIZE EstimateSize(SIZE szAvailable) override;
    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void DrawItemText(HDC hDC, const RECT& rcItem) override;
};

// A row whose cell texts come from the list's text callback (or its own
// text when the list has none).
class CListTextElementUI : public CListLabelElementUI {
public:
    LPCTSTR GetClass() const override { return _T("ListTextElementUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    void SetOwner(CControlUI* pOwner) override;
    CDuiString GetCellText(int iSubItem);
    SIZE EstimateSize(SIZE szAvailable) override;
    void DrawItemText(HDC hDC, const RECT& rcItem) override;

protected:
    IListUI* m_pListOwner = nullptr;
};

// A row that is itself a container of controls.
class CListContainerElementUI : public CListItemUI<CContainerUI> {
public:
    LPCTSTR GetClass() const override { return _T("ListContainerElementUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void DrawItemText(HDC hDC, const RECT& rcItem) override;
};

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
