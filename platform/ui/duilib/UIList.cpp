/*
 * Implements a list control made of a header and a scrolling body, plus the item types placed in
 * the body. CListUI forwards item operations to the body and keeps each item's cached index and
 * the selected and activated indexes in step after inserts, moves and removals. Items are built
 * from the CListItemUI template over a plain control or a container. Each item holds its owner,
 * its index and its selection, and turns mouse and key events into selection and activation.
 * Selection runs both ways: the list's SelectItem calls the item's Select(true), and an item's
 * Select calls back into the owner, which returns early because the index is already set. The
 * drawing helpers take colors, font and padding from the owner's TListInfoUI.
 */
#include "platform/ui/duilib/UIList.h"

#include <algorithm>
#include <cwchar>

#include "platform/ui/duilib/UIControls.h"
#include "platform/ui/duilib/UIManager.h"
#include "platform/ui/duilib/UIRender.h"

namespace DuiLib {

// --- header and body --------------------------------------------------------------------

void* CListHeaderUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"ListHeader") == 0) return this;
    return CHorizontalLayoutUI::GetInterface(n);
}

SIZE CListHeaderUI::EstimateSize(SIZE) {
    SIZE sz = m_cxyFixed;
    // With no fixed height, a header that has items defaults to 24 pixels tall, and an empty
    // header reports zero.
    if (sz.cy == 0 && GetCount() > 0) sz.cy = 24;
    return sz;
}

void CListBodyUI::DoEvent(TEventUI& event) {
    // Key events reaching the body are handed to the list, so arrow keys still move the selection
    // when the body has focus. Both range bounds are exclusive.
    if (m_pOwner != nullptr && event.Type > UIEVENT__KEYBEGIN && event.Type < UIEVENT__KEYEND) {
        m_pOwner->DoEvent(event);
        return;
    }
    CVerticalLayoutUI::DoEvent(event);
}

// --- list -------------------------------------------------------------------------------

CListUI::CListUI() {
    // The header is added before the body, so the vertical layout places it on top.
    m_pList = new CListBodyUI(this);
    m_pHeader = new CListHeaderUI;
    CVerticalLayoutUI::Add(m_pHeader);
    CVerticalLayoutUI::Add(m_pList);
}

void* CListUI::GetInterface(LPCTSTR n) {
    // The static_casts adjust the pointer to the matching base, so a caller that casts the
    // returned void* back to that interface gets the right object.
    if (n && wcscmp(n, L"List") == 0) return static_cast<CListUI*>(this);
    if (n && wcscmp(n, L"IList") == 0) return static_cast<IListUI*>(this);
    if (n && wcscmp(n, L"IListOwner") == 0) return static_cast<IListOwnerUI*>(this);
    return CVerticalLayoutUI::GetInterface(n);
}

CControlUI* CListUI::GetItemAt(int iIndex) const { return m_pList->GetItemAt(iIndex); }
int CListUI::GetItemIndex(CControlUI* pControl) const { return m_pList->GetItemIndex(pControl); }
int CListUI::GetCount() const { return m_pList->GetCount(); }

// Rewrites each item's cached index to its body position, starting at from and running to the end.
// An item's Select reports that cached index to its owner. Rows without the ListItem interface are
// left as they are.
void CListUI::Reindex(int from) {
    for (int i = std::max(0, from); i < m_pList->GetCount(); ++i) {
        auto* item = static_cast<IListItemUI*>(m_pList->GetItemAt(i)->GetInterface(L"ListItem"));
        if (item != nullptr) item->SetIndex(i);
    }
}

bool CListUI::SetItemIndex(CControlUI* pControl, int iIndex) {
    int old = m_pList->GetItemIndex(pControl);
    if (!m_pList->SetItemIndex(pControl, iIndex)) return false;
    // Renumbering from the lower of the two positions covers both directions. Moving 5 to 2, or 2
    // to 5, both renumber from 2.
    Reindex(std::min(old, iIndex));
    return true;
}

bool CListUI::Add(CControlUI* pControl) {
    if (pControl == nullptr) return false;
    // Header parts go to the header.
    if (pControl->GetInterface(L"ListHeader") != nullptr) {
        // The header can be replaced only while the current header is empty and is not the same
        // control. Otherwise the add is refused and returns false.
        if (m_pHeader != pControl && m_pHeader->GetCount() == 0) {
            // By its place among our own children: the list's GetItemIndex
            // and RemoveAt speak of its rows, so Remove would not find it
            // and the empty header would stay as a stretching child.
            auto it = std::find(m_items.begin(), m_items.end(), m_pHeader);
            if (it != m_items.end()) {
                m_items.erase(it);
                delete m_pHeader;
            }
            m_pHeader = static_cast<CListHeaderUI*>(pControl);
            // Position 0 keeps the new header above the body.
            return CVerticalLayoutUI::AddAt(pControl, 0);
        }
        return false;
    }
    // Header items become columns of the current header, not rows.
    if (pControl->GetInterface(L"ListHeaderItem") != nullptr) return m_pHeader->Add(pControl);
    auto* item = static_cast<IListItemUI*>(pControl->GetInterface(L"ListItem"));
    if (item != nullptr) {
        item->SetOwner(this);
        // The new row's index is the count before the add, which is the slot it takes at the end.
        // With 3 rows it gets index 3.
        item->SetIndex(GetCount());
    }
    return m_pList->Add(pControl);
}

bool CListUI::AddAt(CControlUI* pControl, int iIndex) {
    if (pControl == nullptr) return false;
    // Header parts ignore iIndex and follow Add's rules.
    if (pControl->GetInterface(L"ListHeader") != nullptr || pControl->GetInterface(L"ListHeaderItem") != nullptr)
        return Add(pControl);
    if (!m_pList->AddAt(pControl, iIndex)) return false;
    auto* item = static_cast<IListItemUI*>(pControl->GetInterface(L"ListItem"));
    if (item != nullptr) item->SetOwner(this);
    // Rows at iIndex and after shift down one, and so does a selection among them. With item 4
    // selected, inserting at 2 makes the selection 5. A selection of -1 stays -1 for any
    // non-negative iIndex.
    Reindex(iIndex);
    if (m_iCurSel >= iIndex) ++m_iCurSel;
    return true;
}

bool CListUI::Remove(CControlUI* pControl, bool bDoNotDestroy) {
    int i = m_pList->GetItemIndex(pControl);
    if (i < 0) return false;
    return RemoveAt(i, bDoNotDestroy);
}

bool CListUI::RemoveAt(int iIndex, bool bDoNotDestroy) {
    if (!m_pList->RemoveAt(iIndex, bDoNotDestroy)) return false;
    // The rows after the removed one move up. Removing row 2 of 5 renumbers old rows 3 and 4 to 2
    // and 3.
    Reindex(iIndex);
    // The selection follows its item; a removed selected item leaves none.
    if (m_iCurSel == iIndex)
        m_iCurSel = -1;
    else if (m_iCurSel > iIndex)
        --m_iCurSel;
    // The activated index follows the same rule as the selection. For example, removing 2 while 4
    // is activated makes it 3.
    if (m_iCurSelActivate == iIndex)
        m_iCurSelActivate = -1;
    else if (m_iCurSelActivate > iIndex)
        --m_iCurSelActivate;
    return true;
}

void CListUI::RemoveAll() {
    // Both indexes are reset before the body is emptied, so nothing refers to a destroyed row
    // afterwards.
    m_iCurSel = -1;
    m_iCurSelActivate = -1;
    m_pList->RemoveAll();
}

bool CListUI::SelectItem(int iIndex, bool bTakeFocus) {
    // Selecting the current index again succeeds without any change. This also ends the callback
    // that arrives from the item's own Select(true).
    if (iIndex == m_iCurSel) return true;
    int old = m_iCurSel;
    // The old item is deselected first, so a later failure leaves no selection at all.
    if (m_iCurSel >= 0) {
        CControlUI* c = GetItemAt(m_iCurSel);
        if (c != nullptr) {
            auto* item = static_cast<IListItemUI*>(c->GetInterface(L"ListItem"));
            if (item != nullptr) item->Select(false);
        }
        m_iCurSel = -1;
    }
    // A negative index only clears the selection, and it reports false.
    if (iIndex < 0) return false;
    CControlUI* c = GetItemAt(iIndex);
    // Hidden or disabled rows, and indexes out of range, cannot be selected.
    if (c == nullptr || !c->IsVisible() || !c->IsEnabled()) return false;
    auto* item = static_cast<IListItemUI*>(c->GetInterface(L"ListItem"));
    if (item == nullptr) return false;
    // The index is set before calling Select(true). The item's call back into SelectItem then
    // meets the early return above instead of recursing.
    m_iCurSel = iIndex;
    if (!item->Select(true)) {
        m_iCurSel = -1;
        return false;
    }
    EnsureVisible(iIndex);
    if (bTakeFocus) c->SetFocus();
    if (m_pManager != nullptr)
        m_pManager->SendNotify(this, DUI_MSGTYPE_ITEMSELECT, static_cast<WPARAM>(m_iCurSel), old);
    return true;
}

void CListUI::SetPos(RECT rc, bool bNeedInvalidate) { CVerticalLayoutUI::SetPos(rc, bNeedInvalidate); }

// Only the vertical bar of the body can be toggled. The horizontal one is always disabled.
void CListUI::EnableScrollBar(bool bEnableVertical, bool) { m_pList->EnableScrollBar(bEnableVertical, false); }

void CListUI::EnsureVisible(int iIndex) { m_pList->EnsureVisible(GetItemAt(iIndex)); }

bool CListUI::UsesKey(WPARAM vk) {
    return vk == VK_UP || vk == VK_DOWN || vk == VK_HOME || vk == VK_END || vk == VK_RETURN;
}

void CListUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_KEYDOWN) {
        switch (event.chKey) {
            case VK_UP:
                // With no selection (-1), Up gives max(0, -2) = 0, so the first row is chosen. At
                // row 0 it stays at 0.
                SelectItem(std::max(0, m_iCurSel - 1), true);
                return;
            case VK_DOWN:
                // Down from -1 gives 0. At the last row it stays there. On an empty list,
                // GetCount() - 1 is -1, which equals the empty selection, so nothing changes.
                SelectItem(std::min(GetCount() - 1, m_iCurSel + 1), true);
                return;
            case VK_HOME:
                SelectItem(0, true);
                return;
            case VK_END:
                SelectItem(GetCount() - 1, true);
                return;
            case VK_RETURN:
                // With no selection, GetItemAt(-1) is null and Enter does nothing.
                if (CControlUI* c = GetItemAt(m_iCurSel)) c->Activate();
                return;
            default:
                break;
        }
    }
    // The wheel goes to the body, which owns the scroll bar.
    if (event.Type == UIEVENT_SCROLLWHEEL) {
        m_pList->DoEvent(event);
        return;
    }
    CVerticalLayoutUI::DoEvent(event);
}

void CListUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    std::wstring name(n ? n : L"");
    if (name == L"header")
        m_pHeader->SetVisible(v == nullptr || wcscmp(v, L"hidden") != 0);
    else if (name == L"itemfont")
        m_ListInfo.nFont = static_cast<int>(wcstol(v ? v : L"-1", nullptr, 10));
    else if (name == L"itemalign") {
        std::wstring val(v ? v : L"");
        // Both alignment bits are cleared first, so "left" or any unknown value leaves the text
        // left-aligned.
        m_ListInfo.uTextStyle &= ~(DT_CENTER | DT_RIGHT);
        if (val == L"center")
            m_ListInfo.uTextStyle |= DT_CENTER;
        else if (val == L"right")
            m_ListInfo.uTextStyle |= DT_RIGHT;
    } else if (name == L"itemendellipsis") {
        // This one flag is set or cleared, and the other style bits are kept.
        if (ParseBool(v))
            m_ListInfo.uTextStyle |= DT_END_ELLIPSIS;
        else
            m_ListInfo.uTextStyle &= ~DT_END_ELLIPSIS;
    } else if (name == L"itemtextpadding")
        m_ListInfo.rcTextPadding = ParseRect(v);
    else if (name == L"itemtextcolor")
        m_ListInfo.dwTextColor = ParseColor(v);
    else if (name == L"itembkcolor")
        m_ListInfo.dwBkColor = ParseColor(v);
    else if (name == L"itemselectedtextcolor")
        m_ListInfo.dwSelectedTextColor = ParseColor(v);
    else if (name == L"itemselectedbkcolor")
        m_ListInfo.dwSelectedBkColor = ParseColor(v);
    else if (name == L"itemhottextcolor")
        m_ListInfo.dwHotTextColor = ParseColor(v);
    else if (name == L"itemhotbkcolor")
        m_ListInfo.dwHotBkColor = ParseColor(v);
    else if (name == L"itemdisabledtextcolor")
        m_ListInfo.dwDisabledTextColor = ParseColor(v);
    else if (name == L"itemdisabledbkcolor")
        m_ListInfo.dwDisabledBkColor = ParseColor(v);
    else if (name == L"itemlinecolor")
        m_ListInfo.dwLineColor = ParseColor(v);
    else if (name == L"itemshowhtml")
        m_ListInfo.bShowHtml = ParseBool(v);
    else if (name == L"vscrollbar")
        EnableScrollBar(ParseBool(v));
    else
        CVerticalLayoutUI::SetAttribute(n, v);
}

// --- elements ---------------------------------------------------------------------------

namespace {

// Background color priority is disabled, then selected, then hot, then normal. A color of 0 draws
// no fill, and a line color of 0 draws no separator.
void draw_item_bk(HDC hDC, IListOwnerUI* owner, const RECT& rc, bool selected, UINT state, bool enabled) {
    if (owner == nullptr) return;
    TListInfoUI* info = owner->GetListInfo();
    DWORD c = info->dwBkColor;
    if (!enabled)
        c = info->dwDisabledBkColor;
    else if (selected)
        c = info->dwSelectedBkColor;
    else if ((state & 0x8) != 0)
        c = info->dwHotBkColor;  // hot
    if (c != 0) CRenderEngine::DrawColor(hDC, rc, c);
    if (info->dwLineColor != 0) {
        // The separator is a one-pixel line on the item's last row of pixels.
        RECT line{rc.left, rc.bottom - 1, rc.right, rc.bottom - 1};
        CRenderEngine::DrawLine(hDC, line, 1, info->dwLineColor);
    }
}

// One cell's text inside the list's text padding, as markup when the list shows it.
void draw_cell_text(HDC hDC, CPaintManagerUI* pm, TListInfoUI* info, const RECT& cell, LPCTSTR text, DWORD color) {
    RECT rc{cell.left + info->rcTextPadding.left, cell.top + info->rcTextPadding.top,
            cell.right - info->rcTextPadding.right, cell.bottom - info->rcTextPadding.bottom};
    if (info->bShowHtml) {
        // DrawHtmlText needs a link counter, and the count it returns is not used here.
        int links = 0;
        CRenderEngine::DrawHtmlText(hDC, pm, rc, text, color, nullptr, nullptr, links,
                                    DT_SINGLELINE | info->uTextStyle);
    } else {
        // DT_SINGLELINE is always added on top of the list's own style.
        CRenderEngine::DrawTextW(hDC, pm, rc, text, color, info->nFont, DT_SINGLELINE | info->uTextStyle);
    }
}

// Uses the same state priority as the background, so disabled wins over selected, which wins over
// hot.
DWORD item_text_color(TListInfoUI* info, bool selected, UINT state, bool enabled) {
    if (!enabled) return info->dwDisabledTextColor;
    if (selected) return info->dwSelectedTextColor;
    if ((state & 0x8) != 0) return info->dwHotTextColor;
    return info->dwTextColor;
}

}  // namespace

// --- what every item shares ------------------------------------------------------------------

template <class Base>
void* CListItemUI<Base>::GetInterface(LPCTSTR n) {
    // The returned pointer is the IListItemUI base, which is the type callers cast it back to.
    if (n && wcscmp(n, L"ListItem") == 0) return static_cast<IListItemUI*>(this);
    return Base::GetInterface(n);
}

template <class Base>
void CListItemUI<Base>::SetOwner(CControlUI* pOwner) {
    // The owner is kept only through its IListOwner interface. A control without that interface
    // leaves the item with no owner.
    m_pOwner = pOwner ? static_cast<IListOwnerUI*>(pOwner->GetInterface(L"IListOwner")) : nullptr;
}

template <class Base>
void CListItemUI<Base>::SetVisible(bool bVisible) {
    // Returning early when nothing changes avoids touching the selection on repeated calls.
    if (this->m_bVisible == bVisible) return;
    Base::SetVisible(bVisible);
    if (!this->IsVisible() && m_bSelected) {
        // The flag is cleared before the owner is told. The owner's SelectItem(-1) then calls
        // Select(false) on a row that is already unselected.
        m_bSelected = false;
        if (m_pOwner != nullptr) m_pOwner->SelectItem(-1);
    }
}

template <class Base>
void CListItemUI<Base>::SetEnabled(bool bEnable) {
    Base::SetEnabled(bEnable);
    // Disabling clears hover and any other button-state bits, so a disabled row never paints as
    // hot.
    if (!this->IsEnabled()) m_uButtonState = 0;
}

template <class Base>
bool CListItemUI<Base>::Select(bool bSelect) {
    // A disabled item can neither select nor deselect, and it reports false.
    if (!this->IsEnabled()) return false;
    if (bSelect == m_bSelected) return true;
    m_bSelected = bSelect;
    // Only selecting notifies the owner. On a click, the owner deselects the old row and calls
    // Select(true) back, which returns at the equal-state check.
    if (bSelect && m_pOwner != nullptr) m_pOwner->SelectItem(m_iIndex);
    this->Invalidate();
    return true;
}

template <class Base>
bool CListItemUI<Base>::Activate() {
    if (!Base::Activate()) return false;
    if (this->m_pManager != nullptr) {
        // The owner is held as IListOwnerUI. Only a CListUI owner records the activated index, and
        // only when a manager is attached.
        if (auto* list = dynamic_cast<CListUI*>(m_pOwner)) list->SetCurSelActivate(m_iIndex);
        this->m_pManager->SendNotify(this, DUI_MSGTYPE_ITEMACTIVATE);
    }
    return true;
}

template <class Base>
void CListItemUI<Base>::DoEvent(TEventUI& event) {
    // Items that ignore the mouse pass mouse events to the list, or to the base control when they
    // have no owner.
    if (!this->IsMouseEnabled() && event.Type > UIEVENT__MOUSEBEGIN && event.Type < UIEVENT__MOUSEEND) {
        if (m_pOwner != nullptr)
            m_pOwner->DoEvent(event);
        else
            Base::DoEvent(event);
        return;
    }
    bool enabled = this->IsEnabled();
    switch (event.Type) {
        case UIEVENT_DBLCLICK:
            if (enabled) {
                Activate();
                this->Invalidate();
            }
            return;
        case UIEVENT_KEYDOWN:
            if (enabled && event.chKey == VK_RETURN) {
                Activate();
                this->Invalidate();
                return;
            }
            break;
        case UIEVENT_BUTTONDOWN:
        case UIEVENT_RBUTTONDOWN:
            if (enabled) {
                // itemclick is sent before the selection changes, so a handler still sees the old
                // selection through the list.
                if (this->m_pManager != nullptr) this->m_pManager->SendNotify(this, DUI_MSGTYPE_ITEMCLICK);
                Select();
                this->Invalidate();
            }
            return;
        // Button-up and mouse-move are consumed, so the base control never reacts to them.
        case UIEVENT_BUTTONUP:
        case UIEVENT_MOUSEMOVE:
            return;
        case UIEVENT_MOUSEENTER:
            if (enabled) {
                m_uButtonState |= UISTATE_HOT;
                this->Invalidate();
            }
            return;
        case UIEVENT_MOUSELEAVE:
            if ((m_uButtonState & UISTATE_HOT) != 0) {
                m_uButtonState &= ~static_cast<UINT>(UISTATE_HOT);
                this->Invalidate();
            }
            return;
        default:
            break;
    }
    // Keys other than Enter, and the wheel, go to the list, so arrow keys move the selection while
    // a row has focus.
    if (m_pOwner != nullptr && (event.Type == UIEVENT_KEYDOWN || event.Type == UIEVENT_SCROLLWHEEL)) {
        m_pOwner->DoEvent(event);
        return;
    }
    Base::DoEvent(event);
}

template <class Base>
void CListItemUI<Base>::SetAttribute(LPCTSTR n, LPCTSTR v) {
    // Items built by CDialogBuilder are added to the list before their attributes apply, so
    // "selected" finds its owner and updates the list's selection.
    if (n && wcscmp(n, L"selected") == 0)
        Select(ParseBool(v));
    else
        Base::SetAttribute(n, v);
}

template <class Base>
void CListItemUI<Base>::DrawItemBk(HDC hDC, const RECT& rcItem) {
    draw_item_bk(hDC, m_pOwner, rcItem, m_bSelected, m_uButtonState, this->IsEnabled());
}

template <class Base>
bool CListItemUI<Base>::PaintItem(HDC hDC, const RECT& rcPaint, bool withText) {
    RECT clip;
    // Nothing is drawn when the item and the paint rectangle do not overlap.
    if (!IntersectRect(&clip, rcPaint, this->m_rcItem)) return false;
    // The save and restore keep the clip local to this item on the shared cairo context.
    cairo_save(hDC);
    cairo_rectangle(hDC, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
    cairo_clip(hDC);
    DrawItemBk(hDC, this->m_rcItem);
    if (withText) DrawItemText(hDC, this->m_rcItem);
    cairo_restore(hDC);
    return true;
}

// Explicit instantiations for the two bases that the header declares extern.
template class CListItemUI<CControlUI>;
template class CListItemUI<CContainerUI>;

// --- elements ---------------------------------------------------------------------------

void* CListElementUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"ListElement") == 0) return static_cast<CListElementUI*>(this);
    return CListItemUI<CControlUI>::GetInterface(n);
}

void* CListLabelElementUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"ListLabelElement") == 0) return this;
    return CListElementUI::GetInterface(n);
}

SIZE CListLabelElementUI::EstimateSize(SIZE) {
    // A fixed height wins.
    if (m_cxyFixed.cy != 0) return m_cxyFixed;
    int h = 24;
    if (m_pOwner != nullptr) {
        TListInfoUI* info = m_pOwner->GetListInfo();
        TFontInfo* fi = m_pManager ? m_pManager->GetFontInfo(info->nFont) : nullptr;
        // The height is the font size plus 10 plus the vertical padding, with 24 as the minimum.
        // Size 12 with no padding gives 22, so 24 is used. Size 16 with padding 2 and 2 gives 30.
        // Without a manager, size 12 is assumed.
        h = std::max(h, (fi ? fi->iSize : 12) + 10 + info->rcTextPadding.top + info->rcTextPadding.bottom);
    }
    return {m_cxyFixed.cx, h};
}

void CListLabelElementUI::DoPaint(HDC hDC, const RECT& rcPaint) { PaintItem(hDC, rcPaint, true); }

void CListLabelElementUI::DrawItemText(HDC hDC, const RECT& rcItem) {
    // Nothing is drawn for an empty text or when there is no owner.
    if (m_sText.IsEmpty() || m_pOwner == nullptr) return;
    TListInfoUI* info = m_pOwner->GetListInfo();
    draw_cell_text(hDC, m_pManager, info, rcItem, m_sText,
                   item_text_color(info, m_bSelected, m_uButtonState, IsEnabled()));
}

void* CListTextElementUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"ListTextElement") == 0) return this;
    return CListLabelElementUI::GetInterface(n);
}

void CListTextElementUI::SetOwner(CControlUI* pOwner) {
    CListElementUI::SetOwner(pOwner);
    // The IList view is kept separately because only it gives access to the text callback.
    m_pListOwner = pOwner ? static_cast<IListUI*>(pOwner->GetInterface(L"IList")) : nullptr;
}

CDuiString CListTextElementUI::GetCellText(int iSubItem) {
    IListCallbackUI* cb = m_pListOwner ? m_pListOwner->GetTextCallback() : nullptr;
    // Without a callback, only column 0 shows the row's own text, and other columns are empty.
    if (cb == nullptr) return iSubItem == 0 ? m_sText : CDuiString();
    LPCTSTR t = cb->GetItemText(this, m_iIndex, iSubItem);
    return CDuiString(t);  // null reads as empty
}

SIZE CListTextElementUI::EstimateSize(SIZE szAvailable) { return CListLabelElementUI::EstimateSize(szAvailable); }

void CListTextElementUI::DrawItemText(HDC hDC, const RECT& rcItem) {
    if (m_pOwner == nullptr) return;
    TListInfoUI* info = m_pOwner->GetListInfo();
    DWORD color = item_text_color(info, m_bSelected, m_uButtonState, IsEnabled());
    // Columns follow the header's items; without a header one column fills the row.
    CListUI* list = dynamic_cast<CListUI*>(m_pOwner);
    int columns = 1;
    if (list != nullptr && list->GetHeader()->IsVisible() && list->GetHeader()->GetCount() > 0)
        columns = std::min(list->GetHeader()->GetCount(), static_cast<int>(UILIST_MAX_COLUMNS));
    for (int i = 0; i < columns; ++i) {
        RECT cell = rcItem;
        // With a single column the cell spans the whole row, even when the header has exactly one
        // item.
        if (columns > 1) {
            RECT h = list->GetHeader()->GetItemAt(i)->GetPos();
            cell.left = h.left;
            cell.right = h.right;
        }
        CDuiString text = GetCellText(i);
        // Empty cells are skipped.
        if (!text.IsEmpty()) draw_cell_text(hDC, m_pManager, info, cell, text, color);
    }
}

// --- container element ------------------------------------------------------------------

void* CListContainerElementUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"ListContainerElement") == 0) return static_cast<CListContainerElementUI*>(this);
    return CListItemUI<CContainerUI>::GetInterface(n);
}

void CListContainerElementUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    // The background is painted first. The children are painted only when the item overlaps the
    // paint rectangle, and no item text is drawn.
    if (PaintItem(hDC, rcPaint, false)) CContainerUI::DoPaint(hDC, rcPaint);
}

// A container row has no text of its own, since its children draw their content.
void CListContainerElementUI::DrawItemText(HDC, const RECT&) {}

}  // namespace DuiLib
