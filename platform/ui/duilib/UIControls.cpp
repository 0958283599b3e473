/*
 * Implements the concrete controls built on CControlUI. A label draws padded, aligned text. A
 * button tracks hot, pushed and captured bits from mouse input and activates on release or on
 * Space/Enter. An option shares selection with its group through the paint manager, and a check
 * box can draw its own box. A progress bar doubles as a slider, and a single-line edit keeps a
 * caret, a selection and a horizontal scroll. Overrides handle what they know and usually delegate
 * the rest to the base. Paint overrides that change colours or padding overwrite the member, call
 * the base paint step (which reads the member) and then restore it.
 */
#include "platform/ui/duilib/UIControls.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "platform/ui/duilib/UIManager.h"
#include "platform/ui/duilib/UIRender.h"

namespace DuiLib {

namespace {
// The mark of the focused button when the keyboard brought the focus.
constexpr DWORD kFocusMarkColor = 0xFF3A7BD5;
}  // namespace

namespace {
// Parses a decimal number; null counts as "0". Any text after the digits is ignored, so "12px"
// gives 12, and a value that isn't a number gives 0.
int to_int(LPCTSTR v) { return static_cast<int>(wcstol(v ? v : L"0", nullptr, 10)); }
}  // namespace

// --- label ------------------------------------------------------------------------------

CLabelUI::CLabelUI() : m_uTextStyle(DT_VCENTER | DT_SINGLELINE) {}

// The null check keeps wcscmp off a null name. Any other name is resolved by the base.
void* CLabelUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"Label") == 0) return this;
    return CControlUI::GetInterface(n);
}

// These setters store the value and invalidate so the next paint uses it. None of them asks for a
// new layout.
void CLabelUI::SetTextStyle(UINT uStyle) {
    m_uTextStyle = uStyle;
    Invalidate();
}
void CLabelUI::SetTextColor(DWORD c) {
    m_dwTextColor = c;
    Invalidate();
}
void CLabelUI::SetDisabledTextColor(DWORD c) {
    m_dwDisabledTextColor = c;
    Invalidate();
}
void CLabelUI::SetFont(int index) {
    m_iFont = index;
    Invalidate();
}
void CLabelUI::SetTextPadding(RECT rc) {
    m_rcTextPadding = rc;
    Invalidate();
}
void CLabelUI::SetShowHtml(bool b) {
    m_bShowHtml = b;
    Invalidate();
}

// With autocalcwidth and a manager, the text is measured on a throwaway 1×1 cairo surface, because
// GetTextSize needs a drawing context. The width is the text width plus left and right padding;
// the height stays the fixed height. Example: text 80 px, padding 4/4, fixed height 24 gives {88,
// 24}. Otherwise the fixed size is returned and the available size is ignored.
SIZE CLabelUI::EstimateSize(SIZE szAvailable) {
    if (m_bAutoCalcWidth && m_pManager != nullptr) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* cr = cairo_create(s);
        SIZE t = CRenderEngine::GetTextSize(cr, m_pManager, m_sText, m_iFont, m_uTextStyle);
        // The context is destroyed before the surface it draws on.
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        return {t.cx + m_rcTextPadding.left + m_rcTextPadding.right, m_cxyFixed.cy};
    }
    (void)szAvailable;
    return m_cxyFixed;
}

// A label only records the focus flag. It doesn't repaint and doesn't pass focus changes to the
// base.
void CLabelUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_SETFOCUS || event.Type == UIEVENT_KILLFOCUS) {
        m_bFocused = event.Type == UIEVENT_SETFOCUS;
        return;
    }
    CControlUI::DoEvent(event);
}

// Name and value are copied with null mapped to empty, so the comparisons below never read a null
// pointer. Names not listed here go to CControlUI::SetAttribute.
void CLabelUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    std::wstring name(n ? n : L"");
    std::wstring val(v ? v : L"");
    // The value is matched by substring after clearing the horizontal bits, so "right bottom" sets
    // DT_RIGHT and DT_BOTTOM and drops vertical centring. A value containing both "center" and
    // "right" sets both bits.
    if (name == L"align") {
        m_uTextStyle &= ~(DT_LEFT | DT_CENTER | DT_RIGHT);
        if (val.find(L"center") != std::wstring::npos) m_uTextStyle |= DT_CENTER;
        if (val.find(L"right") != std::wstring::npos) m_uTextStyle |= DT_RIGHT;
        if (val.find(L"top") != std::wstring::npos) m_uTextStyle &= ~(DT_VCENTER | DT_BOTTOM);
        if (val.find(L"bottom") != std::wstring::npos) m_uTextStyle = (m_uTextStyle & ~DT_VCENTER) | DT_BOTTOM;
    } else if (name == L"valign") {
        // Only an exact "center" or "bottom" sets a vertical bit. Any other value, "top" included,
        // leaves both cleared.
        m_uTextStyle &= ~(DT_VCENTER | DT_BOTTOM);
        if (val == L"center")
            m_uTextStyle |= DT_VCENTER;
        else if (val == L"bottom")
            m_uTextStyle |= DT_BOTTOM;
    } else if (name == L"endellipsis") {
        if (ParseBool(v))
            m_uTextStyle |= DT_END_ELLIPSIS;
        else
            m_uTextStyle &= ~DT_END_ELLIPSIS;
    } else if (name == L"wordbreak") {
        // DT_WORDBREAK and DT_SINGLELINE are kept mutually exclusive: turning one on turns the
        // other off.
        if (ParseBool(v))
            m_uTextStyle = (m_uTextStyle & ~DT_SINGLELINE) | DT_WORDBREAK;
        else
            m_uTextStyle = (m_uTextStyle & ~DT_WORDBREAK) | DT_SINGLELINE;
    } else if (name == L"font")
        SetFont(to_int(v));
    else if (name == L"textcolor")
        SetTextColor(ParseColor(v));
    else if (name == L"disabledtextcolor")
        SetDisabledTextColor(ParseColor(v));
    else if (name == L"textpadding")
        SetTextPadding(ParseRect(v));
    else if (name == L"showhtml")
        SetShowHtml(ParseBool(v));
    else if (name == L"autocalcwidth")
        m_bAutoCalcWidth = ParseBool(v);
    else
        CControlUI::SetAttribute(n, v);
}

// An empty text paints nothing. A colour of 0 counts as unset at each step, so the fallback order
// is own colour, then the manager default, then a fixed colour. When disabled, the disabled colour
// replaces the colour with the same fallback chain.
void CLabelUI::PaintText(HDC hDC) {
    if (m_sText.IsEmpty()) return;
    DWORD color = m_dwTextColor != 0 ? m_dwTextColor : (m_pManager ? m_pManager->GetDefaultFontColor() : 0xFF000000);
    if (!IsEnabled())
        color = m_dwDisabledTextColor != 0 ? m_dwDisabledTextColor
                                           : (m_pManager ? m_pManager->GetDefaultDisabledColor() : 0xFFA7A6AA);
    // The text is laid out inside the item shrunk by the text padding on all four sides.
    RECT rc = m_rcItem;
    rc.left += m_rcTextPadding.left;
    rc.right -= m_rcTextPadding.right;
    rc.top += m_rcTextPadding.top;
    rc.bottom -= m_rcTextPadding.bottom;
    // The HTML path passes no font index and no link arrays. The link count it fills is discarded.
    if (m_bShowHtml) {
        int links = 0;
        CRenderEngine::DrawHtmlText(hDC, m_pManager, rc, m_sText, color, nullptr, nullptr, links, m_uTextStyle);
    } else {
        CRenderEngine::DrawTextW(hDC, m_pManager, rc, m_sText, color, m_iFont, m_uTextStyle);
    }
}

// The label's style is replaced by DT_WORDBREAK alone, so a text control drops single-line and
// vertical centring.
CTextUI::CTextUI() { m_uTextStyle = DT_WORDBREAK; }

void* CTextUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"Text") == 0) return this;
    return CLabelUI::GetInterface(n);
}

// --- button -----------------------------------------------------------------------------

CButtonUI::CButtonUI() { m_uTextStyle = DT_SINGLELINE | DT_VCENTER | DT_CENTER; }

void* CButtonUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"Button") == 0) return this;
    return CLabelUI::GetInterface(n);
}

// Returns 1 only while keyboard input is enabled.
UINT CButtonUI::GetControlFlags() const { return IsKeyboardEnabled() ? 1u : 0u; }

// If the base refuses activation, no click notification is sent.
bool CButtonUI::Activate() {
    if (!CControlUI::Activate()) return false;
    if (m_pManager != nullptr) m_pManager->SendNotify(this, DUI_MSGTYPE_CLICK);
    return true;
}

// Checking IsEnabled after the base call means that disabling clears every state bit. A disabled
// button cannot stay hot, pushed or captured.
void CButtonUI::SetEnabled(bool bEnable) {
    CControlUI::SetEnabled(bEnable);
    if (!IsEnabled()) m_uButtonState = 0;
}

void CButtonUI::DoEvent(TEventUI& event) {
    // Mouse events are any type strictly between the two range markers. With the mouse disabled,
    // they go to the parent's DoEvent, so the container handles them. With no parent, they go to
    // the label.
    if (!IsMouseEnabled() && event.Type > UIEVENT__MOUSEBEGIN && event.Type < UIEVENT__MOUSEEND) {
        if (m_pParent != nullptr)
            m_pParent->DoEvent(event);
        else
            CLabelUI::DoEvent(event);
        return;
    }
    switch (event.Type) {
        case UIEVENT_SETFOCUS:
        case UIEVENT_KILLFOCUS:
            // Focus changes repaint so the focused image, text colour or keyboard focus mark
            // follow the state.
            m_bFocused = event.Type == UIEVENT_SETFOCUS;
            Invalidate();
            return;
        case UIEVENT_KEYDOWN:
            // Only Space or Return with keyboard enabled activate. Other keys fall through to the
            // label.
            if (IsKeyboardEnabled() && (event.chKey == VK_SPACE || event.chKey == VK_RETURN)) {
                Activate();
                return;
            }
            break;
        // A double click counts as a press, so the release that follows it also activates. A press
        // outside the item or while disabled is swallowed without changing state.
        case UIEVENT_BUTTONDOWN:
        case UIEVENT_DBLCLICK:
            if (PtInRect(m_rcItem, event.ptMouse) && IsEnabled()) {
                m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
                Invalidate();
            }
            return;
        case UIEVENT_MOUSEMOVE:
            // While captured, the pushed look follows the pointer: dragging out shows normal,
            // dragging back in shows pushed.
            if ((m_uButtonState & UISTATE_CAPTURED) != 0) {
                if (PtInRect(m_rcItem, event.ptMouse))
                    m_uButtonState |= UISTATE_PUSHED;
                else
                    m_uButtonState &= ~UISTATE_PUSHED;
                Invalidate();
            }
            return;
        case UIEVENT_BUTTONUP:
            // Both bits are cleared before Activate, so whatever runs on click sees an unpushed
            // button. Press inside, drag out and release outside gives no activation.
            if ((m_uButtonState & UISTATE_CAPTURED) != 0) {
                bool inside = PtInRect(m_rcItem, event.ptMouse);
                m_uButtonState &= ~(UISTATE_PUSHED | UISTATE_CAPTURED);
                Invalidate();
                if (inside) Activate();
            }
            return;
        case UIEVENT_CONTEXTMENU:
            // The menu notification carries the event's wParam and lParam. Without the flag or a
            // manager, the event goes to the label.
            if (IsContextMenuUsed() && m_pManager != nullptr) {
                m_pManager->SendNotify(this, DUI_MSGTYPE_MENU, event.wParam, event.lParam);
                return;
            }
            break;
        case UIEVENT_MOUSEENTER:
            // Hover on a disabled button is ignored, but the event is still consumed.
            if (IsEnabled()) {
                m_uButtonState |= UISTATE_HOT;
                Invalidate();
            }
            return;
        case UIEVENT_MOUSELEAVE:
            if (IsEnabled()) {
                m_uButtonState &= ~UISTATE_HOT;
                Invalidate();
            }
            return;
        default:
            break;
    }
    CLabelUI::DoEvent(event);
}

SIZE CButtonUI::EstimateSize(SIZE szAvailable) { return CLabelUI::EstimateSize(szAvailable); }

void CButtonUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    std::wstring name(n ? n : L"");
    if (name == L"normalimage")
        SetNormalImage(v);
    else if (name == L"hotimage")
        SetHotImage(v);
    else if (name == L"pushedimage")
        SetPushedImage(v);
    else if (name == L"focusedimage")
        m_sFocusedImage = v;
    else if (name == L"disabledimage")
        SetDisabledImage(v);
    else if (name == L"hottextcolor")
        SetHotTextColor(ParseColor(v));
    else if (name == L"pushedtextcolor")
        SetPushedTextColor(ParseColor(v));
    else if (name == L"focusedtextcolor")
        m_dwFocusedTextColor = ParseColor(v);
    else if (name == L"hotbkcolor")
        SetHotBkColor(ParseColor(v));
    else if (name == L"pushedbkcolor")
        m_dwPushedBkColor = ParseColor(v);
    else
        CLabelUI::SetAttribute(n, v);
}

// Priority is pushed, then hot, then focused, and each applies only when its colour is nonzero.
// Example: hot and focused with no hot colour uses the focused colour. The member is overwritten
// because CLabelUI::PaintText reads it, and it is restored so the configured colour survives.
void CButtonUI::PaintText(HDC hDC) {
    DWORD saved = m_dwTextColor;
    if ((m_uButtonState & UISTATE_PUSHED) != 0 && m_dwPushedTextColor != 0)
        m_dwTextColor = m_dwPushedTextColor;
    else if ((m_uButtonState & UISTATE_HOT) != 0 && m_dwHotTextColor != 0)
        m_dwTextColor = m_dwHotTextColor;
    else if (m_bFocused && m_dwFocusedTextColor != 0)
        m_dwTextColor = m_dwFocusedTextColor;
    CLabelUI::PaintText(hDC);
    m_dwTextColor = saved;
}

// Priority is disabled, pushed, hot, then focused. Pushed and hot first fill their background
// colour, if set. If the state has no image or DrawImage returns false, the normal image is drawn
// on top of whatever was filled.
void CButtonUI::PaintStatusImage(HDC hDC) {
    if (!IsEnabled()) {
        if (!m_sDisabledImage.IsEmpty() && DrawImage(hDC, m_sDisabledImage)) return;
    } else if ((m_uButtonState & UISTATE_PUSHED) != 0) {
        if (m_dwPushedBkColor != 0) CRenderEngine::DrawColor(hDC, m_rcItem, m_dwPushedBkColor);
        if (!m_sPushedImage.IsEmpty() && DrawImage(hDC, m_sPushedImage)) return;
    } else if ((m_uButtonState & UISTATE_HOT) != 0) {
        if (m_dwHotBkColor != 0) CRenderEngine::DrawColor(hDC, m_rcItem, m_dwHotBkColor);
        if (!m_sHotImage.IsEmpty() && DrawImage(hDC, m_sHotImage)) return;
    } else if (m_bFocused && !m_sFocusedImage.IsEmpty()) {
        if (DrawImage(hDC, m_sFocusedImage)) return;
    }
    if (!m_sNormalImage.IsEmpty()) DrawImage(hDC, m_sNormalImage);
}

// --- option and check box ---------------------------------------------------------------

void CButtonUI::PaintBorder(HDC hDC) {
    // A keyboard-focus mark is added only when focused, when no focused image is set and when the
    // manager reports the focus came from the keyboard. It is a 1 px rectangle inset 2 px, skipped
    // when the inset box is 2 px or less on an axis. Example: a 6×6 item gives a 2×2 mark, so
    // nothing is drawn.
    CLabelUI::PaintBorder(hDC);
    if (!m_bFocused || !m_sFocusedImage.IsEmpty() || m_pManager == nullptr || !m_pManager->IsFocusFromKeyboard())
        return;
    RECT mark{m_rcItem.left + 2, m_rcItem.top + 2, m_rcItem.right - 2, m_rcItem.bottom - 2};
    if (mark.right - mark.left > 2 && mark.bottom - mark.top > 2)
        CRenderEngine::DrawRect(hDC, mark, 1, kFocusMarkColor);
}

// Leaving the group keeps the manager's group list from holding this option after it is destroyed.
COptionUI::~COptionUI() {
    if (!m_sGroupName.IsEmpty() && m_pManager != nullptr) m_pManager->RemoveOptionGroup(m_sGroupName, this);
}

void* COptionUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"Option") == 0) return this;
    return CButtonUI::GetInterface(n);
}

// Moving to another manager first removes the option from the old manager's group. It registers
// with the new manager only when bInit is set.
void COptionUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    if (m_pManager != nullptr && m_pManager != pManager && !m_sGroupName.IsEmpty())
        m_pManager->RemoveOptionGroup(m_sGroupName, this);
    CControlUI::SetManager(pManager, pParent, bInit);
    if (bInit && !m_sGroupName.IsEmpty() && m_pManager != nullptr) m_pManager->AddOptionGroup(m_sGroupName, this);
}

// Leaves the old group and joins the new one, each only when a manager is set and the name is
// non-empty. An empty name leaves the option ungrouped.
void COptionUI::SetGroup(LPCTSTR pStrGroupName) {
    if (m_pManager != nullptr && !m_sGroupName.IsEmpty()) m_pManager->RemoveOptionGroup(m_sGroupName, this);
    m_sGroupName = pStrGroupName;
    if (m_pManager != nullptr && !m_sGroupName.IsEmpty()) m_pManager->AddOptionGroup(m_sGroupName, this);
    Selected(m_bSelected);
}

// An unchanged value returns at once. This ends the mutual deselection below and avoids duplicate
// notifications.
void COptionUI::Selected(bool bSelected) {
    if (m_bSelected == bSelected) return;
    m_bSelected = bSelected;
    if (m_pManager != nullptr) {
        if (!m_sGroupName.IsEmpty() && m_bSelected) {
            if (auto* group = m_pManager->GetOptionGroup(m_sGroupName)) {
                // A copy of the member list is iterated, so group changes made while deselecting
                // cannot disturb the loop.
                std::vector<CControlUI*> members = *group;
                for (CControlUI* c : members) {
                    // Members are resolved through GetInterface, so anything that isn't an option
                    // is skipped. The other members' deselect notifications go out before this
                    // option's own.
                    auto* o = static_cast<COptionUI*>(c->GetInterface(L"Option"));
                    if (o != nullptr && o != this) o->Selected(false);
                }
            }
        }
        // The change is notified whenever a manager is set, grouped or not, and in either
        // direction.
        m_pManager->SendNotify(this, DUI_MSGTYPE_SELECTCHANGED);
    }
    Invalidate();
}

bool COptionUI::Activate() {
    if (!CControlUI::Activate()) return false;
    // A grouped option stays selected when clicked again; a lone one toggles.
    if (!m_sGroupName.IsEmpty())
        Selected(true);
    else
        Selected(!m_bSelected);
    // The click is sent after the selection change, and only when the base allowed activation.
    if (m_pManager != nullptr) m_pManager->SendNotify(this, DUI_MSGTYPE_CLICK);
    return true;
}

void COptionUI::SetEnabled(bool bEnable) { CButtonUI::SetEnabled(bEnable); }

SIZE COptionUI::EstimateSize(SIZE szAvailable) { return CButtonUI::EstimateSize(szAvailable); }

// "selected" deselects the other group members only if the group and a manager are already set
// when it is applied. Attribute order matters.
void COptionUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    std::wstring name(n ? n : L"");
    if (name == L"group")
        SetGroup(v);
    else if (name == L"selected")
        Selected(ParseBool(v));
    else if (name == L"selectedimage")
        SetSelectedImage(v);
    else if (name == L"selectedtextcolor")
        SetSelectedTextColor(ParseColor(v));
    else if (name == L"selectedbkcolor")
        SetSelectedBkColor(ParseColor(v));
    else
        CButtonUI::SetAttribute(n, v);
}

// Selection takes precedence: the selected background colour, then the selected image. If there is
// no selected image or drawing it fails, the button's own state painting continues over the
// colour.
void COptionUI::PaintStatusImage(HDC hDC) {
    if (m_bSelected) {
        if (m_dwSelectedBkColor != 0) CRenderEngine::DrawColor(hDC, m_rcItem, m_dwSelectedBkColor);
        if (!m_sSelectedImage.IsEmpty() && DrawImage(hDC, m_sSelectedImage)) return;
    }
    CButtonUI::PaintStatusImage(hDC);
}

// The selected colour goes in first. The button's pushed, hot and focused colours then still win
// when nonzero. Example: selected and hot with a hot colour paints the hot colour.
void COptionUI::PaintText(HDC hDC) {
    DWORD saved = m_dwTextColor;
    if (m_bSelected && m_dwSelectedTextColor != 0) m_dwTextColor = m_dwSelectedTextColor;
    CButtonUI::PaintText(hDC);
    m_dwTextColor = saved;
}

void* CCheckBoxUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"CheckBox") == 0) return this;
    return COptionUI::GetInterface(n);
}

// A square of at most 14 px, 2 px from the left, centred vertically. Height 24 gives size 14 with
// top offset 5. Height 10 gives size 10 with offset 0.
RECT CCheckBoxUI::BoxRect() const {
    int size = std::min(14, GetHeight());
    RECT box{m_rcItem.left + 2, m_rcItem.top + (GetHeight() - size) / 2, 0, 0};
    box.right = box.left + size;
    box.bottom = box.top + size;
    return box;
}

void CCheckBoxUI::PaintText(HDC hDC) {
    if (!DrawsOwnBox()) {
        COptionUI::PaintText(hDC);
        return;
    }
    const RECT saved_padding = m_rcTextPadding;
    const UINT saved_style = m_uTextStyle;
    // Text starts 6 px right of the box. For a 14 px box: 2 + 14 + 6 = 22 px of left padding.
    // Centre and right are cleared so the text sits next to the box. Padding and style are
    // restored afterwards.
    m_rcTextPadding.left = BoxRect().right - m_rcItem.left + 6;
    m_uTextStyle &= ~static_cast<UINT>(DT_CENTER | DT_RIGHT);
    COptionUI::PaintText(hDC);
    m_rcTextPadding = saved_padding;
    m_uTextStyle = saved_style;
}

void CCheckBoxUI::PaintStatusImage(HDC hDC) {
    if (!DrawsOwnBox()) {
        COptionUI::PaintStatusImage(hDC);
        return;
    }
    // Without skin images: a drawn box at the left, ticked when selected.
    const RECT box = BoxRect();
    // A white box with a 1 px border, blue while hot and grey otherwise. When selected, a blue
    // square inset 3 px is drawn inside it, which is 8×8 for a 14 px box.
    CRenderEngine::DrawColor(hDC, box, 0xFFFFFFFF);
    CRenderEngine::DrawRect(hDC, box, 1, (m_uButtonState & UISTATE_HOT) ? 0xFF3A7BD5 : 0xFF808080);
    if (m_bSelected) {
        RECT in{box.left + 3, box.top + 3, box.right - 3, box.bottom - 3};
        CRenderEngine::DrawColor(hDC, in, 0xFF3A7BD5);
    }
}

// --- progress and slider ----------------------------------------------------------------

CProgressUI::CProgressUI() { m_uTextStyle = DT_SINGLELINE | DT_CENTER | DT_VCENTER; }

void* CProgressUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"Progress") == 0) return this;
    return CLabelUI::GetInterface(n);
}

// Returns 1 only in slider mode.
UINT CProgressUI::GetControlFlags() const { return m_bSlider ? 1u : 0u; }

void CProgressUI::SetHorizontal(bool b) {
    m_bHorizontal = b;
    Invalidate();
}

// Raising the minimum above the maximum raises the maximum too, and the value is pulled into
// range. Range 0..100 with value 10: SetMinValue(50) gives value 50, and SetMinValue(150) gives
// max and value 150.
void CProgressUI::SetMinValue(int nMin) {
    m_nMin = nMin;
    if (m_nMax < m_nMin) m_nMax = m_nMin;
    m_nValue = std::clamp(m_nValue, m_nMin, m_nMax);
    Invalidate();
}

// The maximum never drops below the minimum, and the value is clamped again.
void CProgressUI::SetMaxValue(int nMax) {
    m_nMax = std::max(nMax, m_nMin);
    m_nValue = std::clamp(m_nValue, m_nMin, m_nMax);
    Invalidate();
}

// Clamps to the range. It sends no notification, so callers that need one send it themselves.
void CProgressUI::SetValue(int nValue) {
    nValue = std::clamp(nValue, m_nMin, m_nMax);
    if (nValue == m_nValue) return;
    m_nValue = nValue;
    Invalidate();
}

// The thumb centre travels over the track length minus the thumb size. The offset is measured from
// the centre's position at the minimum; for vertical it is measured from the bottom, so moving up
// increases the value. Adding span/2 rounds to the nearest value. Example: width 110, thumb 10,
// range 0..100, pointer 60 px in: span 100, off 55, result (5500 + 50) / 100 = 55.
int CProgressUI::ValueAt(POINT pt) const {
    long range = static_cast<long>(m_nMax) - m_nMin;
    if (range <= 0) return m_nMin;
    long span, off;
    if (m_bHorizontal) {
        // The span is at least 1, so the division below never divides by zero.
        span = std::max(1, GetWidth() - m_nThumbSize);
        off = pt.x - m_rcItem.left - m_nThumbSize / 2;
    } else {
        span = std::max(1, GetHeight() - m_nThumbSize);
        off = m_rcItem.bottom - pt.y - m_nThumbSize / 2;
    }
    off = std::clamp(off, 0L, span);
    return static_cast<int>(m_nMin + (off * range + span / 2) / span);
}

void CProgressUI::StepValue(int steps) {
    // One step is a twentieth of the range, at least 1: 0..100 steps by 5, and 0..10 steps by 1.
    // The target is computed in long long, so Home/End's huge step counts clamp to the ends
    // instead of overflowing. VALUECHANGED is sent only if the value moved.
    int step = std::max(1, (m_nMax - m_nMin) / 20);
    long long target = static_cast<long long>(m_nValue) + static_cast<long long>(steps) * step;
    int old = m_nValue;
    SetValue(static_cast<int>(std::clamp<long long>(target, m_nMin, m_nMax)));
    if (m_nValue != old && m_pManager) m_pManager->SendNotify(this, DUI_MSGTYPE_VALUECHANGED);
}

void CProgressUI::DoEvent(TEventUI& event) {
    // A plain progress bar takes no input of its own.
    if (!m_bSlider) {
        CLabelUI::DoEvent(event);
        return;
    }
    switch (event.Type) {
        case UIEVENT_BUTTONDOWN:
        case UIEVENT_DBLCLICK:
            // A press jumps the value to the pointer and starts capture. "movevaluechanged" is
            // sent even if the value didn't change. The final VALUECHANGED comes on release.
            if (IsEnabled()) {
                m_uButtonState |= UISTATE_CAPTURED;
                SetValue(ValueAt(event.ptMouse));
                if (m_pManager) m_pManager->SendNotify(this, _T("movevaluechanged"));
            }
            return;
        case UIEVENT_MOUSEMOVE:
            // A release this slider never saw ends the drag where it was.
            if ((event.wKeyState & MK_LBUTTON) == 0 && (m_uButtonState & UISTATE_CAPTURED) != 0) {
                m_uButtonState &= ~UISTATE_CAPTURED;
                if (m_pManager) m_pManager->SendNotify(this, DUI_MSGTYPE_VALUECHANGED);
            }
            // While captured, each move that changes the value sends "movevaluechanged". Moves
            // that land on the same value send nothing.
            if ((m_uButtonState & UISTATE_CAPTURED) != 0) {
                int v = ValueAt(event.ptMouse);
                if (v != m_nValue) {
                    SetValue(v);
                    if (m_pManager) m_pManager->SendNotify(this, _T("movevaluechanged"));
                }
            }
            return;
        case UIEVENT_BUTTONUP:
            // The release point sets the final value, and VALUECHANGED is sent even if it equals
            // the previous one.
            if ((m_uButtonState & UISTATE_CAPTURED) != 0) {
                m_uButtonState &= ~UISTATE_CAPTURED;
                SetValue(ValueAt(event.ptMouse));
                if (m_pManager) m_pManager->SendNotify(this, DUI_MSGTYPE_VALUECHANGED);
            }
            return;
        case UIEVENT_SCROLLWHEEL:
            // The wheel delta is the signed high word of wParam. Any positive delta is one step up
            // and anything else one step down, whatever its size.
            if (IsEnabled()) StepValue(static_cast<int16_t>(HIWORD(event.wParam)) > 0 ? 1 : -1);
            return;
        case UIEVENT_KEYDOWN:
            if (!IsEnabled()) return;
            // Left/Down and Right/Up move one step, PageUp +5 and PageDown -5. Home and End pass
            // half the int range so the clamp lands on min or max. Other keys leave the outer
            // switch and are dropped, not passed to the label.
            switch (event.chKey) {
                case VK_LEFT:
                case VK_DOWN:
                    StepValue(-1);
                    return;
                case VK_RIGHT:
                case VK_UP:
                    StepValue(1);
                    return;
                case VK_PRIOR:
                    StepValue(5);
                    return;
                case VK_NEXT:
                    StepValue(-5);
                    return;
                case VK_HOME:
                    StepValue(INT_MIN / 2);
                    return;
                case VK_END:
                    StepValue(INT_MAX / 2);
                    return;
                default:
                    break;
            }
            break;
        // Hover is tracked even while disabled.
        case UIEVENT_MOUSEENTER:
            m_uButtonState |= UISTATE_HOT;
            Invalidate();
            return;
        case UIEVENT_MOUSELEAVE:
            m_uButtonState &= ~UISTATE_HOT;
            Invalidate();
            return;
        default:
            CLabelUI::DoEvent(event);
    }
}

// "value" is clamped against the min and max current at that moment, so a value applied before a
// larger max can be cut short. "thumbsize" takes the first field of a rect-style value, and
// negatives become 0.
void CProgressUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    std::wstring name(n ? n : L"");
    if (name == L"hor")
        SetHorizontal(ParseBool(v));
    else if (name == L"min")
        SetMinValue(to_int(v));
    else if (name == L"max")
        SetMaxValue(to_int(v));
    else if (name == L"value")
        SetValue(to_int(v));
    else if (name == L"foreimage")
        SetForeImage(v);
    else if (name == L"forecolor")
        m_dwForeColor = ParseColor(v);
    else if (name == L"thumbcolor")
        m_dwThumbColor = ParseColor(v);
    else if (name == L"thumbsize")
        m_nThumbSize = std::max(0, static_cast<int>(ParseRect(v).left));
    else if (name == L"slider")
        m_bSlider = ParseBool(v);
    else
        CLabelUI::SetAttribute(n, v);
}

void CProgressUI::PaintStatusImage(HDC hDC) {
    long range = static_cast<long>(m_nMax) - m_nMin;
    // Example: range 0..200, value 50 gives frac 0.25. On a 120 px wide horizontal bar, the filled
    // part is 30 px from the left; a vertical bar fills from the bottom.
    double frac = range > 0 ? static_cast<double>(m_nValue - m_nMin) / range : 0.0;
    RECT fore = m_rcItem;
    if (m_bHorizontal)
        fore.right = fore.left + static_cast<int>((GetWidth()) * frac);
    else
        fore.top = fore.bottom - static_cast<int>(GetHeight() * frac);
    // The fore image is drawn for the whole item but clipped to the filled part, so only that part
    // shows. The save/restore pair removes the clip again.
    if (!m_sForeImage.IsEmpty()) {
        cairo_save(hDC);
        cairo_rectangle(hDC, fore.left, fore.top, fore.right - fore.left, fore.bottom - fore.top);
        cairo_clip(hDC);
        DrawImage(hDC, m_sForeImage);
        cairo_restore(hDC);
    } else {
        CRenderEngine::DrawColor(hDC, fore, m_dwForeColor);
    }
    if (m_bSlider && m_nThumbSize > 0) {
        RECT thumb;
        if (m_bHorizontal) {
            // The thumb slides over the length minus its size, matching ValueAt, so at frac 1 it
            // ends flush with the far edge. Example: width 110, thumb 10, frac 0.55 puts the thumb
            // at left + 55.
            int x = m_rcItem.left + static_cast<int>((GetWidth() - m_nThumbSize) * frac);
            thumb = {x, m_rcItem.top, x + m_nThumbSize, m_rcItem.bottom};
        } else {
            int y = m_rcItem.bottom - m_nThumbSize - static_cast<int>((GetHeight() - m_nThumbSize) * frac);
            thumb = {m_rcItem.left, y, m_rcItem.right, y + m_nThumbSize};
        }
        CRenderEngine::DrawColor(hDC, thumb, m_dwThumbColor);
        CRenderEngine::DrawRect(hDC, thumb, 1, 0xFF606060);
    }
}

void* CSliderUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"Slider") == 0) return this;
    return CProgressUI::GetInterface(n);
}

// --- edit -------------------------------------------------------------------------------

CEditUI::CEditUI() {
    // Defaults for an edit: single line, 4/2 px text padding and a 1 px grey border.
    m_uTextStyle = DT_SINGLELINE | DT_VCENTER;
    m_rcTextPadding = {4, 2, 4, 2};
    m_dwBorderColor = 0xFFA0A0A0;
    m_nBorderSize = 1;
}

void* CEditUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"Edit") == 0) return this;
    return CLabelUI::GetInterface(n);
}

// Returns 1 only while enabled.
UINT CEditUI::GetControlFlags() const { return IsEnabled() ? 1u : 0u; }

void CEditUI::SetText(LPCTSTR pstrText) {
    CDuiString t(pstrText);
    // Text is cut to m_uMaxChar. The caret and anchor move to the end with no selection, and the
    // scroll resets. Unlike typing, no TEXTCHANGED is sent.
    if (static_cast<UINT>(t.GetLength()) > m_uMaxChar) t = t.Left(static_cast<int>(m_uMaxChar));
    CControlUI::SetText(t);
    m_iCaret = m_iAnchor = m_sText.GetLength();
    m_iScrollX = 0;
}

// A negative or too-large position means the end of the text, so SetSel(0, -1) selects everything.
// The start becomes the anchor and the end the caret, so the caret may sit before the anchor.
// Example: length 5, SetSel(2, 99) gives anchor 2, caret 5.
void CEditUI::SetSel(long nStartChar, long nEndChar) {
    long len = m_sText.GetLength();
    auto fit = [len](long v) { return static_cast<int>(v < 0 || v > len ? len : v); };
    m_iAnchor = fit(nStartChar);
    m_iCaret = fit(nEndChar);
    Invalidate();
}

// Reports the selection in ascending order, whichever of the anchor and caret comes first.
void CEditUI::GetSel(long& nStartChar, long& nEndChar) const {
    nStartChar = std::min(m_iAnchor, m_iCaret);
    nEndChar = std::max(m_iAnchor, m_iCaret);
}

CDuiString CEditUI::GetSelText() const {
    long a = 0, b = 0;
    GetSel(a, b);
    return m_sText.Mid(static_cast<int>(a), static_cast<int>(b - a));
}

// The selection is clamped to t's length. The caret and anchor collapse to its start even when
// nothing is erased. Returns true only when characters were removed.
bool CEditUI::EraseSelection(std::wstring& t) {
    long a = 0, b = 0;
    GetSel(a, b);
    a = std::clamp<long>(a, 0, static_cast<long>(t.size()));
    b = std::clamp<long>(b, a, static_cast<long>(t.size()));
    m_iCaret = m_iAnchor = static_cast<int>(a);
    if (a == b) return false;
    t.erase(static_cast<size_t>(a), static_cast<size_t>(b - a));
    return true;
}

// Typed edits commit through here. It writes m_sText directly, so callers must already have
// applied the m_uMaxChar limit.
void CEditUI::Changed(const std::wstring& t) {
    m_sText = t;
    Invalidate();
    if (m_pManager) m_pManager->SendNotify(this, DUI_MSGTYPE_TEXTCHANGED);
}

void CEditUI::ReplaceSel(LPCTSTR lpszReplace) {
    std::wstring t = m_sText.str();
    bool erased = EraseSelection(t);
    std::wstring add = lpszReplace != nullptr ? lpszReplace : L"";
    // The insertion is cut to the room left under m_uMaxChar after erasing. Example: limit 5, text
    // "abcd", no selection, inserting "xyz" inserts only "x". Nothing erased and nothing to add
    // means a repaint without a notification.
    size_t room = t.size() < m_uMaxChar ? m_uMaxChar - t.size() : 0;
    if (add.size() > room) add.resize(room);
    if (!erased && add.empty()) {
        Invalidate();
        return;
    }
    // m_iCaret is the selection start left by EraseSelection, so the new text replaces the
    // selection.
    t.insert(static_cast<size_t>(m_iCaret), add);
    m_iCaret = m_iAnchor = m_iCaret + static_cast<int>(add.size());
    Changed(t);
}

// Clamps to the text. With extend set, the anchor stays put and the selection grows from it.
void CEditUI::MoveCaret(int to, bool extend) {
    m_iCaret = std::clamp(to, 0, m_sText.GetLength());
    if (!extend) m_iAnchor = m_iCaret;
    Invalidate();
}

RECT CEditUI::TextRect() const {
    return RECT{m_rcItem.left + m_rcTextPadding.left, m_rcItem.top + m_rcTextPadding.top,
                m_rcItem.right - m_rcTextPadding.right, m_rcItem.bottom - m_rcTextPadding.bottom};
}

// Password mode shows one '*' per character, so caret indices still match positions in m_sText.
std::wstring CEditUI::ShownText() const {
    return m_bPasswordMode ? std::wstring(static_cast<size_t>(m_sText.GetLength()), L'*') : m_sText.str();
}

// Picks the caret index whose offset lies nearest to x, measured from the scrolled text start. On
// a tie the lower index wins.
int CEditUI::CaretFromX(int x) const {
    std::wstring shown = ShownText();
    std::vector<int> offsets = CRenderEngine::GetCaretOffsets(m_pManager, shown.c_str(), m_iFont);
    int rel = x - (TextRect().left - m_iScrollX);
    int best = 0;
    for (int i = 1; i < static_cast<int>(offsets.size()); ++i) {
        if (std::abs(offsets[static_cast<size_t>(i)] - rel) < std::abs(offsets[static_cast<size_t>(best)] - rel))
            best = i;
    }
    return best;
}

void CEditUI::DoEvent(TEventUI& event) {
    // Shift is read from the global key state when the event is handled.
    bool shift = ::GetKeyState(VK_SHIFT) < 0;
    switch (event.Type) {
        case UIEVENT_SETFOCUS:
            m_bFocused = true;
            Invalidate();
            return;
        case UIEVENT_KILLFOCUS:
            m_bFocused = false;
            // Losing focus also ends any drag.
            m_bDragging = false;
            Invalidate();
            return;
        case UIEVENT_BUTTONDOWN:
            if (!IsEnabled()) return;
            // A click moves the caret and starts a drag. Shift, from either the key state or the
            // event's flags, extends the selection instead of collapsing it.
            MoveCaret(CaretFromX(event.ptMouse.x), shift || (event.wKeyState & MK_SHIFT) != 0);
            m_bDragging = true;
            return;
        case UIEVENT_DBLCLICK:
            if (IsEnabled()) SetSelAll();
            return;
        case UIEVENT_MOUSEMOVE:
            // A release this edit never saw (the capture went elsewhere) ends the drag.
            if ((event.wKeyState & MK_LBUTTON) == 0) m_bDragging = false;
            if (m_bDragging) MoveCaret(CaretFromX(event.ptMouse.x), true);
            return;
        case UIEVENT_BUTTONUP:
            m_bDragging = false;
            return;
        case UIEVENT_CHAR: {
            // Read-only or disabled fields ignore characters. Control characters below space and
            // DEL are dropped; Backspace, Delete and Return are handled in KEYDOWN. Each printable
            // character replaces the selection.
            if (m_bReadOnly || !IsEnabled()) return;
            wchar_t c = event.chKey;
            if (c < 0x20 || c == 0x7F) return;
            wchar_t one[2] = {c, 0};
            ReplaceSel(one);
            return;
        }
        case UIEVENT_KEYDOWN: {
            bool ctrl = ::GetKeyState(VK_CONTROL) < 0;
            // The selection and a copy of the text are captured first. Edits are made on the copy
            // and committed through Changed.
            long a = 0, b = 0;
            GetSel(a, b);
            bool selected = a != b;
            std::wstring t = m_sText.str();
            switch (event.chKey) {
                case VK_BACK:
                case VK_DELETE:
                    if (m_bReadOnly || !IsEnabled()) return;
                    // A selection is erased as a whole. Otherwise Backspace removes the character
                    // before the caret and Delete the one at it. Backspace at position 0 or Delete
                    // at the end changes nothing.
                    if (!EraseSelection(t)) {
                        int at = event.chKey == VK_BACK ? m_iCaret - 1 : m_iCaret;
                        if (at < 0 || at >= static_cast<int>(t.size())) return;
                        t.erase(static_cast<size_t>(at), 1);
                        m_iCaret = m_iAnchor = at;
                    }
                    Changed(t);
                    return;
                case VK_LEFT:
                    // Without Shift a selection collapses to its start.
                    MoveCaret(selected && !shift ? static_cast<int>(a) : m_iCaret - 1, shift);
                    return;
                case VK_RIGHT:
                    // Without Shift, a selection collapses to its end.
                    MoveCaret(selected && !shift ? static_cast<int>(b) : m_iCaret + 1, shift);
                    return;
                case VK_HOME:
                    MoveCaret(0, shift);
                    return;
                case VK_END:
                    MoveCaret(static_cast<int>(t.size()), shift);
                    return;
                // Only Ctrl+A acts here. The letter itself arrives as a CHAR event.
                case 'A':
                    if (ctrl) SetSelAll();
                    return;
                // Return sends RETURN. Every other key is swallowed here rather than passed to the
                // label.
                case VK_RETURN:
                    if (m_pManager) m_pManager->SendNotify(this, DUI_MSGTYPE_RETURN);
                    return;
                default:
                    return;
            }
        }
        // Events the edit doesn't handle go to the label.
        default:
            CLabelUI::DoEvent(event);
    }
}

void CEditUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    std::wstring name(n ? n : L"");
    if (name == L"readonly")
        SetReadOnly(ParseBool(v));
    else if (name == L"password")
        SetPasswordMode(ParseBool(v));
    else if (name == L"maxchar")
        SetMaxChar(static_cast<UINT>(std::max(0, to_int(v))));
    else if (name == L"nativebkcolor")
        SetNativeEditBkColor(ParseColor(v));
    else if (name == L"selectbkcolor")
        m_dwSelectBkColor = ParseColor(v);
    else if (name == L"selecttextcolor")
        m_dwSelectTextColor = ParseColor(v);
    else
        CLabelUI::SetAttribute(n, v);
}

void CEditUI::PaintText(HDC hDC) {
    // The native white shows only where the skin gave the edit no colour of
    // its own: painting it over a skin's dark background hid its light text.
    if (m_dwBackColor == 0 || m_bNativeBkSet) CRenderEngine::DrawColor(hDC, m_rcItem, m_dwEditbkColor);
    std::wstring shown = ShownText();
    // A disabled edit always uses a fixed grey, not m_dwDisabledTextColor.
    DWORD color = IsEnabled() ? (m_dwTextColor ? m_dwTextColor : 0xFF000000) : 0xFFA0A0A0;
    RECT rc = TextRect();
    // With no room for text, only the background has been painted: no text and no caret.
    if (rc.right <= rc.left) return;
    std::vector<int> offsets = CRenderEngine::GetCaretOffsets(m_pManager, shown.c_str(), m_iFont);
    // Both indices are clamped to the shown length before they index the offsets.
    int caret = std::clamp(m_iCaret, 0, static_cast<int>(shown.size()));
    int anchor = std::clamp(m_iAnchor, 0, static_cast<int>(shown.size()));
    // Scroll as little as keeps the caret inside the field, and no further
    // than the text's end needs.
    int width = rc.right - rc.left;
    int cx = offsets[static_cast<size_t>(caret)];
    // An unfocused field always shows its text from the start.
    if (!m_bFocused) m_iScrollX = 0;
    // Example: width 100, caret at x 150, scroll 0. Since 150 > 99, the scroll becomes 51 and the
    // caret shows at the last column. Moving the caret back to x 20 sets the scroll to 20.
    if (cx - m_iScrollX > width - 1) m_iScrollX = cx - (width - 1);
    if (cx - m_iScrollX < 0) m_iScrollX = cx;
    // The clamp stops the scroll past the text's end. The +1 keeps a column free for a caret after
    // the last character.
    m_iScrollX = std::clamp(m_iScrollX, 0, std::max(0, offsets.back() + 1 - width));
    int x0 = rc.left - m_iScrollX;
    // The clip keeps scrolled text off the padding and border.
    cairo_save(hDC);
    cairo_rectangle(hDC, rc.left, rc.top, width, rc.bottom - rc.top);
    cairo_clip(hDC);
    RECT text{x0, rc.top, rc.right, rc.bottom};
    CRenderEngine::DrawTextW(hDC, m_pManager, text, shown.c_str(), color, m_iFont, DT_SINGLELINE | DT_VCENTER);
    if (m_bFocused && anchor != caret) {
        // The selected run in the selection colours, whatever the field's
        // own colours are, so it shows on light and dark skins alike.
        int from = offsets[static_cast<size_t>(std::min(anchor, caret))];
        int to = offsets[static_cast<size_t>(std::max(anchor, caret))];
        // The selected run is filled, then the whole text is drawn again in the selection colour
        // but clipped to that run. Only the selected glyphs change colour.
        RECT sel{x0 + from, rc.top + 1, x0 + to, rc.bottom - 1};
        CRenderEngine::DrawColor(hDC, sel, m_dwSelectBkColor);
        cairo_save(hDC);
        cairo_rectangle(hDC, sel.left, sel.top, sel.right - sel.left, sel.bottom - sel.top);
        cairo_clip(hDC);
        CRenderEngine::DrawTextW(hDC, m_pManager, text, shown.c_str(), m_dwSelectTextColor, m_iFont,
                                 DT_SINGLELINE | DT_VCENTER);
        cairo_restore(hDC);
    }
    if (m_bFocused) {
        // The caret is 1 px wide in the text colour and is kept inside the right edge.
        int x = std::min(x0 + cx, static_cast<int>(rc.right - 1));
        CRenderEngine::DrawColor(hDC, RECT{x, rc.top + 2, x + 1, rc.bottom - 2}, color);
    }
    cairo_restore(hDC);
}

void CEditUI::PaintBorder(HDC hDC) {
    // Replaces the base border entirely. The focus colour is used while focused, and a colour of 0
    // or a size of 0 draws no border.
    DWORD c = m_bFocused ? m_dwFocusBorderColor : m_dwBorderColor;
    if (c != 0 && m_nBorderSize > 0) CRenderEngine::DrawRect(hDC, m_rcItem, m_nBorderSize, c);
}

void* CRichEditUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"RichEdit") == 0) return this;
    return CEditUI::GetInterface(n);
}

}  // namespace DuiLib
