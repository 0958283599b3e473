#include "ui_toolkit/menu_ui.h"

#include <algorithm>

#include "ui_toolkit/menu_logic.h"

namespace DuiLib {

namespace {

// Text is measured on a scratch surface: the menu has no paint context
// while it sizes itself.
SIZE measure_text(CPaintManagerUI* pm, LPCTSTR text, int font, bool html) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    RECT rc{0, 0, 9999, 9999};
    if (html) {
        int links = 0;
        CRenderEngine::DrawHtmlText(cr, pm, rc, text, 0, nullptr, nullptr, links, DT_SINGLELINE | DT_CALCRECT);
    } else {
        CRenderEngine::DrawTextW(cr, pm, rc, text, 0, font, DT_SINGLELINE | DT_CALCRECT);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return {rc.right - rc.left, rc.bottom - rc.top};
}

// The submenu items inside `item`, hidden until its submenu opens.
void hide_sub_items(CControlUI* item) {
    auto* container = static_cast<IContainerUI*>(item->GetInterface(L"IContainer"));
    if (container == nullptr) return;
    for (int i = 0; i < container->GetCount(); ++i) {
        CControlUI* c = container->GetItemAt(i);
        if (CMenuElementUI::IsMenuElement(c)) c->SetInternVisible(false);
    }
}

}  // namespace

// --- CMenuUI ---------------------------------------------------------------------------

CMenuUI::CMenuUI() {
    if (GetHeader() != nullptr) GetHeader()->SetVisible(false);
}

void* CMenuUI::GetInterface(LPCTSTR pstrName) {
    if (pstrName != nullptr && wcscmp(pstrName, kMenuUIInterfaceName) == 0) return static_cast<CMenuUI*>(this);
    return CListUI::GetInterface(pstrName);
}

bool CMenuUI::Add(CControlUI* pControl) {
    if (!CMenuElementUI::IsMenuElement(pControl)) return false;
    hide_sub_items(pControl);
    return CListUI::Add(pControl);
}

bool CMenuUI::AddAt(CControlUI* pControl, int iIndex) {
    if (!CMenuElementUI::IsMenuElement(pControl)) return false;
    hide_sub_items(pControl);
    return CListUI::AddAt(pControl, iIndex);
}

// The items live in the list's body; the list's own parts (header, body)
// are always its own to delete.
void CMenuUI::SetAutoDestroy(bool bAuto) {
    if (m_pList != nullptr) m_pList->SetAutoDestroy(bAuto);
}

bool CMenuUI::IsAutoDestroy() const { return m_pList == nullptr || m_pList->IsAutoDestroy(); }

SIZE CMenuUI::EstimateSize(SIZE szAvailable) {
    int cx = 0;
    int cy = 0;
    for (int i = 0; i < GetCount(); ++i) {
        CControlUI* c = GetItemAt(i);
        if (c == nullptr || !c->IsVisible()) continue;
        SIZE sz = c->EstimateSize(szAvailable);
        cy += sz.cy;
        cx = std::max<int>(cx, sz.cx);
    }
    RECT inset = GetInset();
    return {cx + inset.left + inset.right, cy + inset.top + inset.bottom};
}

// --- CMenuElementUI --------------------------------------------------------------------
// (What an item does with its submenu window is in menu_wnd.cpp, beside
// that window.)

CMenuElementUI::CMenuElementUI() {
    m_cxyFixed.cy = kItemHeight;
    m_bMouseChildEnabled = false;
}

void* CMenuElementUI::GetInterface(LPCTSTR pstrName) {
    if (pstrName != nullptr && wcscmp(pstrName, kMenuElementUIInterfaceName) == 0) {
        return static_cast<CMenuElementUI*>(this);
    }
    return CListContainerElementUI::GetInterface(pstrName);
}

std::vector<CMenuElementUI*> CMenuElementUI::SubItems() const {
    std::vector<CMenuElementUI*> out;
    for (CControlUI* c : m_items) {
        if (IsMenuElement(c)) out.push_back(static_cast<CMenuElementUI*>(c->GetInterface(kMenuElementUIInterfaceName)));
    }
    return out;
}

void CMenuElementUI::ShowSubItems() {
    for (CMenuElementUI* sub : SubItems()) {
        sub->SetInternVisible(true);
        // Their own submenu items stay hidden until those open.
        hide_sub_items(sub);
    }
}

void CMenuElementUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    RECT clip;
    if (!IntersectRect(&clip, rcPaint, m_rcItem)) return;
    cairo_save(hDC);
    cairo_rectangle(hDC, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
    cairo_clip(hDC);
    DrawItemBk(hDC, m_rcItem);
    DrawItemText(hDC, m_rcItem);
    if (HasSubItems()) DrawSubmenuArrow(hDC, m_rcItem);
    cairo_restore(hDC);
    // Decorations inside the item; its submenu items are drawn by the submenu.
    for (CControlUI* c : m_items) {
        if (!IsMenuElement(c) && c->IsVisible()) c->DoPaint(hDC, rcPaint);
    }
}

void CMenuElementUI::DrawItemText(HDC hDC, const RECT& rcItem) {
    if (m_sText.IsEmpty() || m_pOwner == nullptr) return;
    TListInfoUI* info = m_pOwner->GetListInfo();
    DWORD color = info->dwTextColor;
    if (!IsEnabled())
        color = info->dwDisabledTextColor;
    else if (IsSelected())
        color = info->dwSelectedTextColor;
    else if ((m_uButtonState & UISTATE_HOT) != 0)
        color = info->dwHotTextColor;
    RECT rc{rcItem.left + info->rcTextPadding.left, rcItem.top + info->rcTextPadding.top,
            rcItem.right - info->rcTextPadding.right, rcItem.bottom - info->rcTextPadding.bottom};
    if (info->bShowHtml) {
        int links = 0;
        CRenderEngine::DrawHtmlText(hDC, m_pManager, rc, m_sText, color, nullptr, nullptr, links,
                                    DT_SINGLELINE | info->uTextStyle);
    } else {
        CRenderEngine::DrawTextW(hDC, m_pManager, rc, m_sText, color, info->nFont, DT_SINGLELINE | info->uTextStyle);
    }
}

void CMenuElementUI::DrawSubmenuArrow(HDC hDC, const RECT& rcItem) {
    if (m_pOwner == nullptr) return;
    TListInfoUI* info = m_pOwner->GetListInfo();
    DWORD color = !IsEnabled()                          ? info->dwDisabledTextColor
                  : IsSelected()                        ? info->dwSelectedTextColor
                  : (m_uButtonState & UISTATE_HOT) != 0 ? info->dwHotTextColor
                                                        : info->dwTextColor;
    if (color == 0) color = 0xFF000000;
    // A small triangle pointing right, in the middle of the right margin
    // (at least 10 px from the edge): this item opens a submenu.
    const int margin = std::max<int>(info->rcTextPadding.right, 20);
    const double cx = rcItem.right - margin / 2.0, cy = (rcItem.top + rcItem.bottom) / 2.0;
    cairo_set_source_rgba(hDC, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, (color & 0xFF) / 255.0,
                          ((color >> 24) & 0xFF) / 255.0);
    cairo_move_to(hDC, cx - 2.5, cy - 4.5);
    cairo_line_to(hDC, cx + 2.5, cy);
    cairo_line_to(hDC, cx - 2.5, cy + 4.5);
    cairo_close_path(hDC);
    cairo_fill(hDC);
}

SIZE CMenuElementUI::EstimateSize(SIZE szAvailable) {
    SIZE xy{0, 0};
    for (CControlUI* c : m_items) {
        if (IsMenuElement(c) || !c->IsVisible()) continue;
        SIZE sz = c->EstimateSize(szAvailable);
        xy.cy += sz.cy;
        xy.cx = std::max<int>(xy.cx, sz.cx);
    }
    // The text counts too when decorations (a tick) sit beside it: sized by
    // the tick alone, a checked item showed the tick and lost its text.
    if ((xy.cy == 0 || !m_sText.IsEmpty()) && m_pOwner != nullptr) {
        TListInfoUI* info = m_pOwner->GetListInfo();
        SIZE text = measure_text(m_pManager, m_sText, info->nFont, info->bShowHtml);
        int cx = std::max<int>(text.cx, m_cxyFixed.cx);
        xy.cx = std::max<int>(xy.cx, cx + info->rcTextPadding.left + info->rcTextPadding.right + 20);
        xy.cy = std::max<int>(xy.cy, text.cy + info->rcTextPadding.top + info->rcTextPadding.bottom);
    }
    if (m_cxyFixed.cy != 0) xy.cy = m_cxyFixed.cy;
    return xy;
}

void CMenuElementUI::SetPos(RECT rc, bool bNeedInvalidate) {
    // Every item spans its menu, highlight and arrow included, however
    // little of it its own text needs: the list gives an item the width it
    // estimates, which is the menu's only for the widest.
    if (auto* body = dynamic_cast<CContainerUI*>(GetParent())) {
        const RECT bar = body->GetScrollBarRect();
        const int32_t right = bar.right > bar.left ? bar.left : body->GetPos().right - body->GetInset().right;
        rc.right = std::max<int32_t>(rc.right, right - GetPadding().right);
    }
    // Not the container's layout: the items are placed below.
    CControlUI::SetPos(rc, bNeedInvalidate);  // NOLINT(bugprone-parent-virtual-call)
    // Decorations fill the item from its left edge (their fixed size where
    // they have one); submenu items are placed by the submenu's list.
    for (CControlUI* c : m_items) {
        if (IsMenuElement(c) || !c->IsVisible()) continue;
        RECT pad = c->GetPadding();
        RECT r{rc.left + pad.left, rc.top + pad.top, rc.right - pad.right, rc.bottom - pad.bottom};
        if (c->GetFixedWidth() > 0) r.right = std::min<int>(r.right, r.left + c->GetFixedWidth());
        if (c->GetFixedHeight() > 0) r.bottom = std::min<int>(r.bottom, r.top + c->GetFixedHeight());
        c->SetPos(r, false);
    }
}

void CMenuElementUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_MOUSEENTER) {
        CListContainerElementUI::DoEvent(event);
        if (m_pWindow != nullptr) return;
        ShowSubItems();
        if (HasSubItems()) {
            if (m_pOwner != nullptr) m_pOwner->SelectItem(GetIndex(), true);
            CreateMenuWnd();
        } else {
            if (m_pManager != nullptr) menu_receiver::CloseBelow(m_pManager->GetPaintWindow());
            if (m_pOwner != nullptr) m_pOwner->SelectItem(GetIndex(), true);
        }
        return;
    }
    if (event.Type == UIEVENT_BUTTONDOWN) {
        if (!IsEnabled()) return;
        CListContainerElementUI::DoEvent(event);
        Choose(true);
        return;
    }
    CListContainerElementUI::DoEvent(event);
}

bool CMenuElementUI::Activate() {
    if (!CListContainerElementUI::Activate()) return false;
    Choose(false);
    return true;
}

}  // namespace DuiLib
