/*
 * Base control holding a rectangle, padding, fixed/min/max sizes, colours, visibility and flags,
 * with the manager and parent it is attached to. Appearance setters call Invalidate to repaint the
 * control's own visible area, while size, padding, float and visibility setters call
 * NeedParentUpdate so that the parent lays it out again. Events reach DoEvent, which handles focus
 * and the context menu and passes everything else up the parent chain. Attributes arrive as
 * name/value strings, singly or as a quoted list, and map onto the setters.
 */
#include "platform/ui/duilib/UIControl.h"

#include <cwchar>

#include "platform/ui/duilib/UIManager.h"
#include "platform/ui/duilib/UIRender.h"

namespace DuiLib {

CControlUI::CControlUI() = default;

CControlUI::~CControlUI() {
    // The manager is told before destruction so that it can drop any references it keeps to this
    // control.
    if (m_pManager != nullptr) m_pManager->ControlRemoved(this);
}

void* CControlUI::GetInterface(LPCTSTR pstrName) {
    if (pstrName != nullptr && wcscmp(pstrName, L"Control") == 0) return this;
    return nullptr;
}

bool CControlUI::Activate() { return IsVisible() && IsEnabled(); }

void CControlUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    m_pManager = pManager;
    m_pParent = pParent;
    // Init runs only when asked for and when the control has a parent.
    if (bInit && m_pParent) Init();
}

void CControlUI::SetText(LPCTSTR pstrText) {
    if (m_sText == (pstrText ? pstrText : L"")) return;
    m_sText = pstrText;
    Invalidate();
}

void CControlUI::SetBkColor(DWORD c) {
    if (m_dwBackColor == c) return;
    m_dwBackColor = c;
    Invalidate();
}
void CControlUI::SetBkImage(LPCTSTR s) {
    m_sBkImage = s;
    Invalidate();
}
void CControlUI::SetBorderColor(DWORD c) {
    m_dwBorderColor = c;
    Invalidate();
}
void CControlUI::SetBorderSize(int n) {
    m_nBorderSize = n;
    Invalidate();
}

void CControlUI::SetPos(RECT rc, bool bNeedInvalidate) {
    // An inverted rectangle collapses to zero width or height.
    if (rc.right < rc.left) rc.right = rc.left;
    if (rc.bottom < rc.top) rc.bottom = rc.top;
    RECT old = m_rcItem;
    m_rcItem = rc;
    // A new position counts as a finished layout pass for this control.
    m_bUpdateNeeded = false;
    if (bNeedInvalidate && m_pManager != nullptr && IsVisible()) {
        RECT u;
        // The union repaints both the area the control left and the area it now covers.
        UnionRect(&u, old, rc);
        m_pManager->Invalidate(u);
    }
}

void CControlUI::SetPadding(RECT rc) {
    m_rcPadding = rc;
    NeedParentUpdate();
}
void CControlUI::SetFixedXY(SIZE sz) {
    m_cXY = sz;
    NeedParentUpdate();
}
void CControlUI::SetFixedWidth(int cx) {
    // Negative sizes are ignored and leave the previous value in place.
    if (cx < 0) return;
    m_cxyFixed.cx = cx;
    NeedParentUpdate();
}
void CControlUI::SetFixedHeight(int cy) {
    if (cy < 0) return;
    m_cxyFixed.cy = cy;
    NeedParentUpdate();
}
void CControlUI::SetMinWidth(int cx) {
    if (cx < 0) return;
    m_cxyMin.cx = cx;
    NeedParentUpdate();
}
void CControlUI::SetMaxWidth(int cx) {
    if (cx < 0) return;
    m_cxyMax.cx = cx;
    NeedParentUpdate();
}
void CControlUI::SetMinHeight(int cy) {
    if (cy < 0) return;
    m_cxyMin.cy = cy;
    NeedParentUpdate();
}
void CControlUI::SetMaxHeight(int cy) {
    if (cy < 0) return;
    m_cxyMax.cy = cy;
    NeedParentUpdate();
}

void CControlUI::SetVisible(bool bVisible) {
    if (m_bVisible == bVisible) return;
    bool v = IsVisible();
    m_bVisible = bVisible;
    // A control being hidden loses focus, including the manager's focus pointer.
    if (m_bFocused && !bVisible) m_bFocused = false;
    if (!bVisible && m_pManager && m_pManager->GetFocus() == this) m_pManager->SetFocus(nullptr);
    // The parent lays out again only when the effective visibility changes, not just the own flag.
    if (IsVisible() != v) NeedParentUpdate();
}

void CControlUI::SetInternVisible(bool bVisible) {
    m_bInternVisible = bVisible;
    // Setting this flag does not trigger a relayout; the parent container calls it to pass its
    // visibility down.
    if (!bVisible && m_pManager && m_pManager->GetFocus() == this) m_pManager->SetFocus(nullptr);
}

void CControlUI::SetEnabled(bool bEnable) {
    if (m_bEnabled == bEnable) return;
    m_bEnabled = bEnable;
    Invalidate();
}

void CControlUI::SetFocus() {
    if (m_pManager != nullptr) m_pManager->SetFocus(this);
}

void CControlUI::SetFloat(bool bFloat) {
    if (m_bFloat == bFloat) return;
    m_bFloat = bFloat;
    NeedParentUpdate();
}

CControlUI* CControlUI::FindControl(FINDCONTROLPROC Proc, void* pData, UINT uFlags) {
    if ((uFlags & UIFIND_VISIBLE) != 0 && !IsVisible()) return nullptr;
    if ((uFlags & UIFIND_ENABLED) != 0 && !IsEnabled()) return nullptr;
    // A hit test needs the point inside the rectangle and mouse input enabled; pData is the POINT.
    if ((uFlags & UIFIND_HITTEST) != 0 && (!PtInRect(m_rcItem, *static_cast<POINT*>(pData)) || !m_bMouseEnabled))
        return nullptr;
    return Proc(this, pData);
}

void CControlUI::Invalidate() {
    if (!IsVisible() || m_pManager == nullptr) return;
    RECT invalidate = m_rcItem;
    // Only what the parents show of this control needs painting.
    for (CControlUI* p = GetParent(); p != nullptr; p = p->GetParent()) {
        // Each ancestor's rectangle trims the area, and a control fully outside any ancestor
        // repaints nothing.
        if (!IntersectRect(&invalidate, invalidate, p->GetPos())) return;
    }
    m_pManager->Invalidate(invalidate);
}

void CControlUI::NeedUpdate() {
    // Hidden controls neither mark themselves for update nor request a repaint.
    if (!IsVisible()) return;
    m_bUpdateNeeded = true;
    Invalidate();
    if (m_pManager != nullptr) m_pManager->NeedUpdate();
}

void CControlUI::NeedParentUpdate() {
    if (GetParent()) {
        // The parent owns this control's position, so the parent is the one laid out and
        // repainted.
        GetParent()->NeedUpdate();
        GetParent()->Invalidate();
    } else {
        NeedUpdate();
    }
    if (m_pManager != nullptr) m_pManager->NeedUpdate();
}

void CControlUI::Init() { DoInit(); }

void CControlUI::Event(TEventUI& event) { DoEvent(event); }

void CControlUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_SETFOCUS) {
        m_bFocused = true;
        Invalidate();
        return;
    }
    if (event.Type == UIEVENT_KILLFOCUS) {
        m_bFocused = false;
        Invalidate();
        return;
    }
    // A context-menu event becomes a menu notification only if the control uses menus; otherwise
    // it bubbles up like other events.
    if (event.Type == UIEVENT_CONTEXTMENU && IsContextMenuUsed() && m_pManager != nullptr) {
        m_pManager->SendNotify(this, DUI_MSGTYPE_MENU, event.wParam, event.lParam);
        return;
    }
    // Unhandled events go up to the parent, so a container sees its children's events.
    if (m_pParent != nullptr) m_pParent->DoEvent(event);
}

void CControlUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    std::wstring name(n ? n : L"");
    if (v == nullptr) v = L"";
    if (name == L"pos") {
        RECT rc = ParseRect(v);
        // pos="10,20,110,70" gives offset (10,20), width 100 and height 50; a negative left or top
        // takes the right or bottom value as the offset instead.
        SIZE szXY = {rc.left >= 0 ? rc.left : rc.right, rc.top >= 0 ? rc.top : rc.bottom};
        SetFixedXY(szXY);
        SetFixedWidth(rc.right - rc.left);
        SetFixedHeight(rc.bottom - rc.top);
    } else if (name == L"padding")
        SetPadding(ParseRect(v));
    else if (name == L"bkcolor" || name == L"bkcolor1")
        SetBkColor(ParseColor(v));
    else if (name == L"bordercolor")
        SetBorderColor(ParseColor(v));
    else if (name == L"bordersize")
        SetBorderSize(static_cast<int>(wcstol(v, nullptr, 10)));
    else if (name == L"bkimage")
        SetBkImage(v);
    else if (name == L"width")
        SetFixedWidth(static_cast<int>(wcstol(v, nullptr, 10)));
    else if (name == L"height")
        SetFixedHeight(static_cast<int>(wcstol(v, nullptr, 10)));
    else if (name == L"minwidth")
        SetMinWidth(static_cast<int>(wcstol(v, nullptr, 10)));
    else if (name == L"minheight")
        SetMinHeight(static_cast<int>(wcstol(v, nullptr, 10)));
    else if (name == L"maxwidth")
        SetMaxWidth(static_cast<int>(wcstol(v, nullptr, 10)));
    else if (name == L"maxheight")
        SetMaxHeight(static_cast<int>(wcstol(v, nullptr, 10)));
    else if (name == L"name")
        SetName(v);
    else if (name == L"text")
        SetText(v);
    else if (name == L"tooltip")
        SetToolTip(v);
    else if (name == L"userdata")
        SetUserData(v);
    else if (name == L"enabled")
        SetEnabled(ParseBool(v));
    else if (name == L"mouse")
        SetMouseEnabled(ParseBool(v));
    else if (name == L"keyboard")
        SetKeyboardEnabled(ParseBool(v));
    else if (name == L"visible")
        SetVisible(ParseBool(v));
    else if (name == L"float")
        SetFloat(ParseBool(v));
    else if (name == L"menu")
        SetContextMenuUsed(ParseBool(v));
}

// Pairs are applied in order until the first malformed one, and earlier pairs stay applied: a="1"
// b=2 applies only a. Names end at '=' or a space.
CControlUI* CControlUI::ApplyAttributeList(LPCTSTR pstrList) {
    // name="value" pairs; quotes of either kind, a value may hold the other kind.
    if (pstrList == nullptr) return this;
    const wchar_t* p = pstrList;
    while (*p) {
        while (*p == L' ' || *p == L'\t' || *p == L'\r' || *p == L'\n') ++p;
        std::wstring name;
        while (*p && *p != L'=' && *p != L' ') name += *p++;
        while (*p == L' ') ++p;
        if (*p != L'=') break;
        ++p;
        while (*p == L' ') ++p;
        if (*p != L'"' && *p != L'\'') break;
        wchar_t q = *p++;
        std::wstring value;
        while (*p && *p != q) value += *p++;
        if (*p != q) break;
        ++p;
        SetAttribute(name.c_str(), value.c_str());
    }
    return this;
}

// The fixed size serves as the estimate; a zero along a layout's axis makes the child stretch.
SIZE CControlUI::EstimateSize(SIZE) { return m_cxyFixed; }

void CControlUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    RECT clip;
    if (!IntersectRect(&clip, rcPaint, m_rcItem)) return;
    // Every paint step is clipped to the part of the control inside the dirty area and drawn in a
    // fixed order, with text above images and the border last.
    cairo_save(hDC);
    cairo_rectangle(hDC, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
    cairo_clip(hDC);
    PaintBkColor(hDC);
    PaintBkImage(hDC);
    PaintStatusImage(hDC);
    PaintText(hDC);
    PaintBorder(hDC);
    cairo_restore(hDC);
}

void CControlUI::PaintBkColor(HDC hDC) {
    // A zero colour means no background fill.
    if (m_dwBackColor != 0) CRenderEngine::DrawColor(hDC, m_rcItem, m_dwBackColor);
}

void CControlUI::PaintBkImage(HDC hDC) {
    if (!m_sBkImage.IsEmpty()) DrawImage(hDC, m_sBkImage);
}

void CControlUI::PaintStatusImage(HDC) {}
void CControlUI::PaintText(HDC) {}

void CControlUI::PaintBorder(HDC hDC) {
    // A border is drawn only with both a colour and a positive size.
    if (m_dwBorderColor != 0 && m_nBorderSize > 0)
        CRenderEngine::DrawRect(hDC, m_rcItem, m_nBorderSize, m_dwBorderColor);
}

bool CControlUI::DrawImage(HDC hDC, LPCTSTR pStrImage, LPCTSTR pStrModify) {
    // The image string is drawn across the whole control rectangle.
    return CRenderEngine::DrawImageString(hDC, m_pManager, m_rcItem, m_rcItem, pStrImage, pStrModify);
}

}  // namespace DuiLib
