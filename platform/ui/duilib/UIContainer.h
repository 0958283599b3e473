#pragma once
// Containers: a plain container, vertical and horizontal layouts and the
// tab layout that shows one child at a time.
#include <vector>

#include "platform/ui/duilib/UIControl.h"
#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

namespace DuiLib {

class IContainerUI {
public:
    virtual ~IContainerUI() = default;
    virtual CControlUI* GetItemAt(int iIndex) const = 0;
    virtual int GetItemIndex(CControlUI* pControl) const = 0;
    virtual bool SetItemIndex(CControlUI* pControl, int iIndex) = 0;
    virtual int GetCount() const = 0;
    virtual bool Add(CControlUI* pControl) = 0;
    virtual bool AddAt(CControlUI* pControl, int iIndex) = 0;
    virtual bool Remove(CControlUI* pControl, bool bDoNotDestroy = false) = 0;
    virtual bool RemoveAt(int iIndex, bool bDoNotDestroy = false) = 0;
    virtual void RemoveAll() = 0;
};

class CContainerUI : public CControlUI, public IContainerUI {
public:
    CContainerUI() = default;
    ~CContainerUI() override;

    LPCTSTR GetClass() const override { return _T("ContainerUI"); }
    void* GetInterface(LPCTSTR pstrName) override;

    // Out-of-range indexes give null / false.
    CControlUI* GetItemAt(int iIndex) const override;
    int GetItemIndex(CControlUI* pControl) const override;
    bool SetItemIndex(CControlUI* pControl, int iIndex) override;
    int GetCount() const override { return static_cast<int>(m_items.size()); }
    bool Add(CControlUI* pControl) override;
    bool AddAt(CControlUI* pControl, int iIndex) override;
    bool Remove(CControlUI* pControl, bool bDoNotDestroy = false) override;
    bool RemoveAt(int iIndex, bool bDoNotDestroy = false) override;
    void RemoveAll() override;

    void DoEvent(TEventUI& event) override;
    void SetVisible(bool bVisible = true) override;
    void SetInternVisible(bool bVisible = true) override;
    void SetMouseEnabled(bool bEnable = true) override;

    virtual RECT GetInset() const { return m_rcInset; }
    virtual void SetInset(RECT rcInset);
    virtual int GetChildPadding() const { return m_iChildPadding; }
    virtual void SetChildPadding(int iPadding);
    virtual bool IsAutoDestroy() const { return m_bAutoDestroy; }
    virtual void SetAutoDestroy(bool bAuto) { m_bAutoDestroy = bAuto; }
    virtual bool IsDelayedDestroy() const { return m_bDelayedDestroy; }
    virtual void SetDelayedDestroy(bool bDelayed) { m_bDelayedDestroy = bDelayed; }
    virtual bool IsMouseChildEnabled() const { return m_bMouseChildEnabled; }
    virtual void SetMouseChildEnabled(bool bEnable = true) { m_bMouseChildEnabled = bEnable; }

    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit = true) override;
    CControlUI* FindControl(FINDCONTROLPROC Proc, void* pData, UINT uFlags) override;

    // The vertical scroll bar: with it enabled, a layout whose children are
    // taller than its inset shows a bar along its right edge (the children
    // get the width that is left); the wheel, a drag of the thumb and a
    // click on the track (a page towards the click) scroll it.
    bool IsVScrollEnabled() const { return m_bVScroll; }
    void EnableScrollBar(bool bEnableVertical = true, bool bEnableHorizontal = false);
    // Whether the bar shows now (enabled and the content overflows).
    bool IsVScrollBarShown() const { return m_bVScrollShown; }
    int GetScrollPos() const { return m_iScrollY; }
    // 0 when nothing overflows.
    int GetScrollRange() const;
    // Kept within 0 and the range.
    void SetScrollPos(int y);
    // Scrolls as little as shows the child whole (or its top when it is
    // taller than the view).
    void EnsureVisible(CControlUI* pControl);
    // The bar's track and thumb in client coordinates (empty when hidden).
    RECT GetScrollBarRect() const;
    RECT GetScrollThumbRect() const;
    void SetScrollBarWidth(int cx);

protected:
    void SetFloatPos(int iIndex);
    // The inset rectangle, less the scroll bar when it shows.
    RECT InsetRect() const;
    // Lays the children out in a column (vertical) or a row, with a scroll
    // bar when a column overflows and one is enabled.
    void LayoutLine(bool vertical);
    void LayoutLineOnce(bool vertical);

    std::vector<CControlUI*> m_items;
    RECT m_rcInset{};
    int m_iChildPadding = 0;
    bool m_bAutoDestroy = true;
    bool m_bDelayedDestroy = true;
    bool m_bMouseChildEnabled = true;
    bool m_bVScroll = false;
    bool m_bVScrollShown = false;
    int m_iScrollY = 0;
    int m_iContentHeight = 0;
    int m_iScrollBarWidth = 10;
    int m_iThumbGrab = -1;  // where the thumb was grabbed while it is dragged
};

class CVerticalLayoutUI : public CContainerUI {
public:
    LPCTSTR GetClass() const override { return _T("VerticalLayoutUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
};

class CHorizontalLayoutUI : public CContainerUI {
public:
    LPCTSTR GetClass() const override { return _T("HorizontalLayoutUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
};

class CTabLayoutUI : public CContainerUI {
public:
    LPCTSTR GetClass() const override { return _T("TabLayoutUI"); }
    void* GetInterface(LPCTSTR pstrName) override;

    bool Add(CControlUI* pControl) override;
    bool AddAt(CControlUI* pControl, int iIndex) override;
    bool Remove(CControlUI* pControl, bool bDoNotDestroy = false) override;
    void RemoveAll() override;
    int GetCurSel() const { return m_iCurSel; }
    // False for an index out of range; "tabselect" is sent on a change.
    virtual bool SelectItem(int iIndex);
    virtual bool SelectItem(CControlUI* pControl);
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;

protected:
    int m_iCurSel = -1;
};

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
