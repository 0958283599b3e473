/*
 * Declares CControlUI, the base class every control derives from. It holds the state that layout
 * and painting share: the item rectangle set by SetPos, padding, and fixed, minimum and maximum
 * sizes. It also holds texts, colours, the background image and the visible, enabled and focus
 * flags. Subclasses take part through virtual hooks: GetInterface for typed lookup, EstimateSize
 * for layout, Event/DoEvent for input, SetAttribute for markup name/value pairs, and the separate
 * Paint* steps for drawing background colour, background image, status image, text and border.
 */
#pragma once
// The base of every control: geometry, texts, colours, images, state and
// the event and paint hooks subclasses override.
#include <map>

#include "platform/ui/duilib/UIDefine.h"
#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

namespace DuiLib {

// Derived controls each answer their own name in GetInterface and hand any other name to their
// base. A lookup such as "Label" therefore succeeds on any control that derives from the label.
class CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();

    virtual CDuiString GetName() const { return m_sName; }
    virtual void SetName(LPCTSTR pstrName) { m_sName = pstrName; }
    virtual LPCTSTR GetClass() const { return _T("ControlUI"); }
    // This control as the named interface, or null ("Control", "Label", ...).
    virtual void* GetInterface(LPCTSTR pstrName);
    // Returns 0 here. Subclasses return 1 under their own conditions: a button with keyboard
    // enabled, a progress in slider mode, an enabled edit.
    virtual UINT GetControlFlags() const { return 0; }

    virtual bool Activate();
    virtual CPaintManagerUI* GetManager() const { return m_pManager; }
    virtual void SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit = true);
    virtual CControlUI* GetParent() const { return m_pParent; }

    virtual CDuiString GetText() const { return m_sText; }
    virtual void SetText(LPCTSTR pstrText);

    DWORD GetBkColor() const { return m_dwBackColor; }
    void SetBkColor(DWORD dwBackColor);
    LPCTSTR GetBkImage() const { return m_sBkImage; }
    void SetBkImage(LPCTSTR pStrImage);
    DWORD GetBorderColor() const { return m_dwBorderColor; }
    void SetBorderColor(DWORD dwBorderColor);
    int GetBorderSize() const { return m_nBorderSize; }
    void SetBorderSize(int nSize);

    // The reference points into this control, so it reflects the next SetPos.
    virtual const RECT& GetPos() const { return m_rcItem; }
    virtual void SetPos(RECT rc, bool bNeedInvalidate = true);
    // Width, height and origin all come from m_rcItem, which starts zeroed, so they read 0 until
    // SetPos has placed the control.
    virtual int GetWidth() const { return m_rcItem.right - m_rcItem.left; }
    virtual int GetHeight() const { return m_rcItem.bottom - m_rcItem.top; }
    virtual int GetX() const { return m_rcItem.left; }
    virtual int GetY() const { return m_rcItem.top; }
    virtual RECT GetPadding() const { return m_rcPadding; }
    virtual void SetPadding(RECT rcPadding);
    virtual SIZE GetFixedXY() const { return m_cXY; }
    virtual void SetFixedXY(SIZE szXY);
    virtual int GetFixedWidth() const { return m_cxyFixed.cx; }
    virtual void SetFixedWidth(int cx);
    virtual int GetFixedHeight() const { return m_cxyFixed.cy; }
    virtual void SetFixedHeight(int cy);
    virtual int GetMinWidth() const { return m_cxyMin.cx; }
    virtual void SetMinWidth(int cx);
    virtual int GetMaxWidth() const { return m_cxyMax.cx; }
    virtual void SetMaxWidth(int cx);
    virtual int GetMinHeight() const { return m_cxyMin.cy; }
    virtual void SetMinHeight(int cy);
    virtual int GetMaxHeight() const { return m_cxyMax.cy; }
    virtual void SetMaxHeight(int cy);

    virtual CDuiString GetToolTip() const { return m_sToolTip; }
    virtual void SetToolTip(LPCTSTR pstrText) { m_sToolTip = pstrText; }
    virtual UINT_PTR GetTag() const { return m_pTag; }
    virtual void SetTag(UINT_PTR pTag) { m_pTag = pTag; }
    virtual const CDuiString& GetUserData() { return m_sUserData; }
    virtual void SetUserData(LPCTSTR pstrText) { m_sUserData = pstrText; }

    // Both the control's own flag and the internal flag must be set. Hiding through either
    // SetVisible or SetInternVisible makes the control read as invisible.
    virtual bool IsVisible() const { return m_bVisible && m_bInternVisible; }
    virtual void SetVisible(bool bVisible = true);
    virtual void SetInternVisible(bool bVisible = true);
    virtual bool IsEnabled() const { return m_bEnabled; }
    virtual void SetEnabled(bool bEnable = true);
    virtual bool IsMouseEnabled() const { return m_bMouseEnabled; }
    virtual void SetMouseEnabled(bool bEnable = true) { m_bMouseEnabled = bEnable; }
    virtual bool IsKeyboardEnabled() const { return m_bKeyboardEnabled; }
    virtual void SetKeyboardEnabled(bool bEnable = true) { m_bKeyboardEnabled = bEnable; }
    virtual bool IsFocused() const { return m_bFocused; }
    virtual void SetFocus();
    virtual bool IsFloat() const { return m_bFloat; }
    virtual void SetFloat(bool bFloat = true);
    virtual bool IsContextMenuUsed() const { return m_bMenuUsed; }
    virtual void SetContextMenuUsed(bool bMenuUsed) { m_bMenuUsed = bMenuUsed; }

    virtual CControlUI* FindControl(FINDCONTROLPROC Proc, void* pData, UINT uFlags);

    void Invalidate();
    // m_bUpdateNeeded starts true, so a new control reads as needing an update.
    bool IsUpdateNeeded() const { return m_bUpdateNeeded; }
    void NeedUpdate();
    void NeedParentUpdate();

    virtual void Init();
    virtual void DoInit() {}
    virtual void Event(TEventUI& event);
    virtual void DoEvent(TEventUI& event);

    virtual void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue);
    CControlUI* ApplyAttributeList(LPCTSTR pstrList);

    // Size wanted inside the available size; 0 on an axis means "stretch".
    virtual SIZE EstimateSize(SIZE szAvailable);

    virtual void DoPaint(HDC hDC, const RECT& rcPaint);
    virtual void PaintBkColor(HDC hDC);
    virtual void PaintBkImage(HDC hDC);
    virtual void PaintStatusImage(HDC hDC);
    virtual void PaintText(HDC hDC);
    virtual void PaintBorder(HDC hDC);

    // Draws an image description ("file.png" or "file='a.png' source='..' dest='..'") in the item.
    bool DrawImage(HDC hDC, LPCTSTR pStrImage, LPCTSTR pStrModify = nullptr);

protected:
    // Both stay null until SetManager is called. Derived controls check m_pManager before sending
    // any notification.
    CPaintManagerUI* m_pManager = nullptr;
    CControlUI* m_pParent = nullptr;
    CDuiString m_sName;
    bool m_bUpdateNeeded = true;
    bool m_bMenuUsed = false;
    // The box given by the last SetPos. Geometry getters and every paint step in the derived
    // controls read it.
    RECT m_rcItem{};
    RECT m_rcPadding{};
    SIZE m_cXY{};
    // A 0 on an axis means "no fixed size". CLabelUI::EstimateSize returns this value as is, so
    // that 0 becomes the stretch request described at EstimateSize.
    SIZE m_cxyFixed{};
    SIZE m_cxyMin{};
    // 9999 acts as the default upper bound on both axes.
    SIZE m_cxyMax{9999, 9999};
    bool m_bVisible = true;
    bool m_bInternVisible = true;
    bool m_bEnabled = true;
    bool m_bMouseEnabled = true;
    bool m_bKeyboardEnabled = true;
    bool m_bFocused = false;
    bool m_bFloat = false;
    bool m_bSetPos = false;
    CDuiString m_sText;
    CDuiString m_sToolTip;
    TCHAR m_chShortcut = 0;
    CDuiString m_sUserData;
    UINT_PTR m_pTag = 0;
    // 0 means "no colour set". CEditUI paints its native background only while this is 0, unless a
    // native colour was set explicitly.
    DWORD m_dwBackColor = 0;
    DWORD m_dwBorderColor = 0;
    // A border is drawn only when this is above 0. CEditUI starts it at 1.
    int m_nBorderSize = 0;
    CDuiString m_sBkImage;
};

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
