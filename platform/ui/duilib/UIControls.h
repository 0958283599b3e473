#pragma once
// Basic controls: labels, texts, buttons, options, check boxes, progress
// bars and sliders, single-line edits.
#include "platform/ui/duilib/UIControl.h"
#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

namespace DuiLib {

enum : UINT {
    UISTATE_FOCUSED = 0x1,
    UISTATE_SELECTED = 0x2,
    UISTATE_DISABLED = 0x4,
    UISTATE_HOT = 0x8,
    UISTATE_PUSHED = 0x10,
    UISTATE_READONLY = 0x20,
    UISTATE_CAPTURED = 0x40
};

class CLabelUI : public CControlUI {
public:
    CLabelUI();
    LPCTSTR GetClass() const override { return _T("LabelUI"); }
    void* GetInterface(LPCTSTR pstrName) override;

    void SetTextStyle(UINT uStyle);
    UINT GetTextStyle() const { return m_uTextStyle; }
    void SetTextColor(DWORD dwTextColor);
    DWORD GetTextColor() const { return m_dwTextColor; }
    void SetDisabledTextColor(DWORD dwTextColor);
    DWORD GetDisabledTextColor() const { return m_dwDisabledTextColor; }
    void SetFont(int index);
    int GetFont() const { return m_iFont; }
    RECT GetTextPadding() const { return m_rcTextPadding; }
    void SetTextPadding(RECT rc);
    bool IsShowHtml() const { return m_bShowHtml; }
    void SetShowHtml(bool bShowHtml = true);

    SIZE EstimateSize(SIZE szAvailable) override;
    void DoEvent(TEventUI& event) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintText(HDC hDC) override;

protected:
    DWORD m_dwTextColor = 0;
    DWORD m_dwDisabledTextColor = 0;
    int m_iFont = -1;
    UINT m_uTextStyle;
    RECT m_rcTextPadding{};
    bool m_bShowHtml = false;
    bool m_bAutoCalcWidth = false;
};

class CTextUI : public CLabelUI {
public:
    CTextUI();
    LPCTSTR GetClass() const override { return _T("TextUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
};

class CButtonUI : public CLabelUI {
public:
    CButtonUI();
    LPCTSTR GetClass() const override { return _T("ButtonUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;

    bool Activate() override;
    void SetEnabled(bool bEnable = true) override;
    void DoEvent(TEventUI& event) override;

    void SetNormalImage(LPCTSTR s) {
        m_sNormalImage = s;
        Invalidate();
    }
    void SetHotImage(LPCTSTR s) {
        m_sHotImage = s;
        Invalidate();
    }
    void SetPushedImage(LPCTSTR s) {
        m_sPushedImage = s;
        Invalidate();
    }
    void SetDisabledImage(LPCTSTR s) {
        m_sDisabledImage = s;
        Invalidate();
    }
    void SetHotTextColor(DWORD c) { m_dwHotTextColor = c; }
    void SetPushedTextColor(DWORD c) { m_dwPushedTextColor = c; }
    void SetHotBkColor(DWORD c) { m_dwHotBkColor = c; }
    UINT GetButtonState() const { return m_uButtonState; }

    SIZE EstimateSize(SIZE szAvailable) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintText(HDC hDC) override;
    void PaintStatusImage(HDC hDC) override;
    // The border, and a focus mark when the keyboard brought the focus
    // here and the skin gives no focused image.
    void PaintBorder(HDC hDC) override;

protected:
    UINT m_uButtonState = 0;
    DWORD m_dwHotTextColor = 0;
    DWORD m_dwPushedTextColor = 0;
    DWORD m_dwFocusedTextColor = 0;
    DWORD m_dwHotBkColor = 0;
    DWORD m_dwPushedBkColor = 0;
    CDuiString m_sNormalImage, m_sHotImage, m_sPushedImage, m_sFocusedImage, m_sDisabledImage;
};

class COptionUI : public CButtonUI {
public:
    ~COptionUI() override;
    LPCTSTR GetClass() const override { return _T("OptionUI"); }
    void* GetInterface(LPCTSTR pstrName) override;

    void SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit = true) override;
    bool Activate() override;
    void SetEnabled(bool bEnable = true) override;

    LPCTSTR GetGroup() const { return m_sGroupName; }
    void SetGroup(LPCTSTR pStrGroupName = nullptr);
    bool IsSelected() const { return m_bSelected; }
    // Selecting one option of a group unselects the others; "selectchanged" on a change.
    virtual void Selected(bool bSelected);
    void SetSelectedImage(LPCTSTR s) {
        m_sSelectedImage = s;
        Invalidate();
    }
    void SetSelectedTextColor(DWORD c) { m_dwSelectedTextColor = c; }
    void SetSelectedBkColor(DWORD c) { m_dwSelectedBkColor = c; }

    SIZE EstimateSize(SIZE szAvailable) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintStatusImage(HDC hDC) override;
    void PaintText(HDC hDC) override;

protected:
    bool m_bSelected = false;
    CDuiString m_sGroupName;
    DWORD m_dwSelectedBkColor = 0;
    DWORD m_dwSelectedTextColor = 0;
    CDuiString m_sSelectedImage;
};

class CCheckBoxUI : public COptionUI {
public:
    LPCTSTR GetClass() const override { return _T("CheckBoxUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    void SetCheck(bool bCheck) { Selected(bCheck); }
    bool GetCheck() const { return IsSelected(); }
    void PaintStatusImage(HDC hDC) override;
    // Beside a box of its own drawing the label starts just right of the
    // box, whatever alignment and padding the skin gave it.
    void PaintText(HDC hDC) override;

private:
    bool DrawsOwnBox() const { return m_sNormalImage.IsEmpty() && m_sSelectedImage.IsEmpty(); }
    RECT BoxRect() const;
};

// A bar with a value between a minimum and a maximum. As a slider
// (slider="true", or CSliderUI) the user drags it: "valuechanged" when the
// button is released, "movevaluechanged" while dragging. The wheel and,
// when focused, the arrows (Page Up/Down five times as far, Home and End
// to the ends) move it by a twentieth of its range, "valuechanged" when
// the value changes.
class CProgressUI : public CLabelUI {
public:
    CProgressUI();
    LPCTSTR GetClass() const override { return _T("ProgressUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;

    bool IsHorizontal() const { return m_bHorizontal; }
    void SetHorizontal(bool bHorizontal = true);
    int GetMinValue() const { return m_nMin; }
    void SetMinValue(int nMin);
    int GetMaxValue() const { return m_nMax; }
    void SetMaxValue(int nMax);
    int GetValue() const { return m_nValue; }
    // Kept within the minimum and the maximum.
    void SetValue(int nValue);
    void SetForeImage(LPCTSTR s) {
        m_sForeImage = s;
        Invalidate();
    }
    bool IsSlider() const { return m_bSlider; }
    void SetSlider(bool b) { m_bSlider = b; }
    bool IsDragging() const { return (m_uButtonState & UISTATE_CAPTURED) != 0; }

    void DoEvent(TEventUI& event) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintStatusImage(HDC hDC) override;

protected:
    int ValueAt(POINT pt) const;
    // Moves the value by steps of a twentieth of the range.
    void StepValue(int steps);
    bool m_bHorizontal = true;
    bool m_bSlider = false;
    int m_nMax = 100;
    int m_nMin = 0;
    int m_nValue = 0;
    UINT m_uButtonState = 0;
    DWORD m_dwForeColor = 0xFF3A7BD5;
    DWORD m_dwThumbColor = 0xFFFFFFFF;
    int m_nThumbSize = 10;
    CDuiString m_sForeImage;
};

class CSliderUI : public CProgressUI {
public:
    CSliderUI() { m_bSlider = true; }
    LPCTSTR GetClass() const override { return _T("SliderUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
};

// A single-line edit drawn by the library itself (no native edit window):
// a caret and a selection (anchor to caret) moved by the arrows, Home and
// End (with Shift they extend the selection), Ctrl+A, a click (Shift+click
// and dragging extend, a double click selects all); typed characters,
// Backspace and Delete replace the selection. Text wider than the field
// scrolls to keep the caret in view. "textchanged" on every change and
// "return" on Enter.
class CEditUI : public CLabelUI {
public:
    CEditUI();
    LPCTSTR GetClass() const override { return _T("EditUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;

    // Puts the caret at the end and selects nothing.
    void SetText(LPCTSTR pstrText) override;
    void SetMaxChar(UINT uMax) { m_uMaxChar = uMax; }
    UINT GetMaxChar() const { return m_uMaxChar; }
    void SetReadOnly(bool bReadOnly) { m_bReadOnly = bReadOnly; }
    bool IsReadOnly() const { return m_bReadOnly; }
    void SetPasswordMode(bool bPasswordMode) { m_bPasswordMode = bPasswordMode; }
    bool IsPasswordMode() const { return m_bPasswordMode; }
    // The field's own background; without one set here or by the skin's
    // bkcolor, white.
    void SetNativeEditBkColor(DWORD c) {
        m_dwEditbkColor = c;
        m_bNativeBkSet = true;
    }
    int GetCaret() const { return m_iCaret; }
    // Selects from nStartChar (the anchor) to nEndChar (the caret), both
    // kept within the text; -1 as the end means the end of the text.
    void SetSel(long nStartChar, long nEndChar);
    void SetSelAll() { SetSel(0, -1); }
    void SetSelNone() { SetSel(m_iCaret, m_iCaret); }
    // The selection as [start, end), start <= end; empty when they are equal.
    void GetSel(long& nStartChar, long& nEndChar) const;
    CDuiString GetSelText() const;
    // Replaces the selection (or inserts at the caret) with the text, as
    // far as the maximum length allows.
    void ReplaceSel(LPCTSTR lpszReplace);
    // The caret position nearest to the client x coordinate.
    int CaretFromX(int x) const;

    void DoEvent(TEventUI& event) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintText(HDC hDC) override;
    void PaintBorder(HDC hDC) override;

protected:
    RECT TextRect() const;
    std::wstring ShownText() const;
    // Removes the selection and answers whether there was one.
    bool EraseSelection(std::wstring& t);
    void MoveCaret(int to, bool extend);
    void Changed(const std::wstring& t);

    UINT m_uMaxChar = 255;
    bool m_bReadOnly = false;
    bool m_bPasswordMode = false;
    bool m_bDragging = false;
    int m_iCaret = 0;
    int m_iAnchor = 0;
    int m_iScrollX = 0;
    DWORD m_dwEditbkColor = 0xFFFFFFFF;
    DWORD m_dwFocusBorderColor = 0xFF3A7BD5;
    bool m_bNativeBkSet = false;
    DWORD m_dwSelectBkColor = 0xFF3A7BD5;
    DWORD m_dwSelectTextColor = 0xFFFFFFFF;
};

// The rich edit of the skins is the same single-line edit under its own class name.
class CRichEditUI : public CEditUI {
public:
    LPCTSTR GetClass() const override { return _T("RichEditUI"); }
    void* GetInterface(LPCTSTR pstrName) override;
};

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
