/*
 * Holds an ordered list of child controls and lays them out inside an inset rectangle: a plain
 * container stacks every child over the whole inset, a vertical or horizontal layout places them
 * in a line, and a tab layout shows only the selected child. Adding or removing children updates
 * the owning manager, visibility and layout state, and, when auto-destroy is on, deletes removed
 * children or hands them to the manager for later deletion. A vertical layout can show a scroll
 * bar on its right edge. The scroll position shifts every child's position on the next layout
 * pass, and DoEvent and DoPaint read that same position to handle and draw the bar. Hit-testing
 * walks the children from last to first, so the child painted on top is found first.
 */
#include "platform/ui/duilib/UIContainer.h"

#include <algorithm>
#include <cwchar>

#include "platform/ui/duilib/UIManager.h"
#include "platform/ui/duilib/UIRender.h"

namespace DuiLib {

// Children are deleted only when the container owns them; delayed destruction applies to removals,
// not to the container's own destruction.
CContainerUI::~CContainerUI() {
    if (m_bAutoDestroy) {
        for (CControlUI* c : m_items) delete c;
    }
    m_items.clear();
}

void* CContainerUI::GetInterface(LPCTSTR pstrName) {
    // The static_cast picks the IContainerUI base, whose address can differ from this because of
    // multiple inheritance.
    if (pstrName && wcscmp(pstrName, L"IContainer") == 0) return static_cast<IContainerUI*>(this);
    if (pstrName && wcscmp(pstrName, L"Container") == 0) return static_cast<CContainerUI*>(this);
    return CControlUI::GetInterface(pstrName);
}

CControlUI* CContainerUI::GetItemAt(int iIndex) const {
    // Negative or too-large indexes give null instead of touching the vector.
    if (iIndex < 0 || iIndex >= GetCount()) return nullptr;
    return m_items[static_cast<size_t>(iIndex)];
}

int CContainerUI::GetItemIndex(CControlUI* pControl) const {
    auto it = std::find(m_items.begin(), m_items.end(), pControl);
    return it == m_items.end() ? -1 : static_cast<int>(it - m_items.begin());
}

bool CContainerUI::SetItemIndex(CControlUI* pControl, int iIndex) {
    int old = GetItemIndex(pControl);
    // iIndex is the final position after the move: with [A,B,C], moving A to 2 erases it to give
    // [B,C] and inserts at the end, giving [B,C,A].
    if (old < 0 || iIndex < 0 || iIndex >= GetCount()) return false;
    m_items.erase(m_items.begin() + old);
    m_items.insert(m_items.begin() + iIndex, pControl);
    NeedUpdate();
    return true;
}

bool CContainerUI::Add(CControlUI* pControl) {
    if (pControl == nullptr) return false;
    // A container already attached to a manager lets the manager initialise the whole subtree;
    // otherwise only the parent link is set, and Init is skipped.
    if (m_pManager != nullptr)
        m_pManager->InitControls(pControl, this);
    else
        pControl->SetManager(nullptr, this, false);
    // A child added to a hidden container is marked internally invisible so that it does not paint
    // or take focus; NeedUpdate itself does nothing while the container is hidden.
    if (IsVisible())
        NeedUpdate();
    else
        pControl->SetInternVisible(false);
    m_items.push_back(pControl);
    return true;
}

bool CContainerUI::AddAt(CControlUI* pControl, int iIndex) {
    // iIndex may equal GetCount(), which appends.
    if (pControl == nullptr || iIndex < 0 || iIndex > GetCount()) return false;
    if (m_pManager != nullptr)
        m_pManager->InitControls(pControl, this);
    else
        pControl->SetManager(nullptr, this, false);
    if (IsVisible())
        NeedUpdate();
    else
        pControl->SetInternVisible(false);
    m_items.insert(m_items.begin() + iIndex, pControl);
    return true;
}

bool CContainerUI::Remove(CControlUI* pControl, bool bDoNotDestroy) {
    int i = GetItemIndex(pControl);
    if (i < 0) return false;
    return RemoveAt(i, bDoNotDestroy);
}

bool CContainerUI::RemoveAt(int iIndex, bool bDoNotDestroy) {
    CControlUI* c = GetItemAt(iIndex);
    if (c == nullptr) return false;
    // The child is taken out of the list before it is destroyed, so a later layout or paint never
    // reaches a deleted pointer.
    m_items.erase(m_items.begin() + iIndex);
    NeedUpdate();
    // bDoNotDestroy lets a caller detach a child and keep it; with delayed destruction the manager
    // deletes it later instead of during the current call.
    if (m_bAutoDestroy && !bDoNotDestroy) {
        if (m_bDelayedDestroy && m_pManager != nullptr)
            m_pManager->AddDelayedCleanup(c);
        else
            delete c;
    }
    return true;
}

void CContainerUI::RemoveAll() {
    // Swapping empties m_items first, so the children are destroyed while the container's list no
    // longer holds them.
    std::vector<CControlUI*> items;
    items.swap(m_items);
    for (CControlUI* c : items) {
        if (!m_bAutoDestroy) continue;
        if (m_bDelayedDestroy && m_pManager != nullptr)
            m_pManager->AddDelayedCleanup(c);
        else
            delete c;
    }
    // With no children there is nothing to scroll, so the offset starts again from the top.
    m_iScrollY = 0;
    NeedUpdate();
}

void CContainerUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_SCROLLWHEEL && m_bVScroll) {
        // The signed high word of wParam is the wheel delta; each whole step of 120 scrolls 30
        // pixels the other way (delta 120 gives -30, delta -240 gives +60, and a partial step of
        // 60 gives 0).
        int delta = static_cast<int16_t>(HIWORD(event.wParam));
        SetScrollPos(m_iScrollY - delta / 120 * 30);
        return;
    }
    if (m_bVScrollShown) {
        RECT bar = GetScrollBarRect();
        switch (event.Type) {
            case UIEVENT_BUTTONDOWN:
            case UIEVENT_DBLCLICK:
                // A press on the track above or below the thumb scrolls one bar height towards the
                // press; a press on the thumb records the grab offset and starts a drag.
                if (PtInRect(bar, event.ptMouse)) {
                    RECT thumb = GetScrollThumbRect();
                    int view = bar.bottom - bar.top;
                    if (event.ptMouse.y < thumb.top)
                        SetScrollPos(m_iScrollY - view);
                    else if (event.ptMouse.y >= thumb.bottom)
                        SetScrollPos(m_iScrollY + view);
                    else
                        m_iThumbGrab = event.ptMouse.y - thumb.top;
                    return;
                }
                break;
            case UIEVENT_MOUSEMOVE:
                // A release this layout never saw (the capture went elsewhere) ends the drag.
                if (m_iThumbGrab >= 0 && (event.wKeyState & MK_LBUTTON) == 0) m_iThumbGrab = -1;
                if (m_iThumbGrab >= 0) {
                    RECT thumb = GetScrollThumbRect();
                    // The thumb's top moves over track minus thumb length and maps linearly onto
                    // the scroll range: with a 200 px track, a 50 px thumb and range 600, a thumb
                    // top of 75 gives 75*600/150 = 300.
                    int travel = (bar.bottom - bar.top) - (thumb.bottom - thumb.top);
                    int top = event.ptMouse.y - m_iThumbGrab - bar.top;
                    if (travel > 0)
                        SetScrollPos(static_cast<int>(static_cast<long long>(top) * GetScrollRange() / travel));
                    return;
                }
                break;
            case UIEVENT_BUTTONUP:
                // The release that ends a drag is consumed here; other releases go on to the base
                // handler.
                if (m_iThumbGrab >= 0) {
                    m_iThumbGrab = -1;
                    return;
                }
                break;
            default:
                break;
        }
    }
    // Events not used by the bar go to the base handler, which can pass them up to the parent.
    CControlUI::DoEvent(event);
}

int CContainerUI::GetScrollRange() const {
    // The range is the content height beyond the visible inset height, and it is zero whenever the
    // bar is hidden.
    if (!m_bVScrollShown) return 0;
    RECT in = InsetRect();
    return std::max(0, m_iContentHeight - static_cast<int>(in.bottom - in.top));
}

void CContainerUI::SetScrollPos(int y) {
    // SetPos re-runs the layout, which subtracts m_iScrollY from every child's position.
    int next = std::clamp(y, 0, GetScrollRange());
    if (next == m_iScrollY) return;
    m_iScrollY = next;
    SetPos(m_rcItem, false);
    Invalidate();
}

void CContainerUI::EnsureVisible(CControlUI* pControl) {
    if (!m_bVScrollShown || pControl == nullptr || GetItemIndex(pControl) < 0) return;
    RECT in = InsetRect();
    RECT r = pControl->GetPos();
    // A child above the view is scrolled down to the top edge. A child below is scrolled up by its
    // overflow, but never past its own top: a 300 px child in a 200 px view whose top lies 50 px
    // below the view top moves by min(150, 50) = 50.
    if (r.top < in.top)
        SetScrollPos(m_iScrollY - (in.top - r.top));
    else if (r.bottom > in.bottom)
        SetScrollPos(m_iScrollY + std::min(r.bottom - in.bottom, r.top - in.top));
}

RECT CContainerUI::GetScrollBarRect() const {
    // A hidden bar gives an empty rectangle, and GetScrollThumbRect then gives an empty one too.
    if (!m_bVScrollShown) return RECT{};
    RECT in = InsetRect();
    // The bar fills the strip InsetRect takes off the right side when the bar shows.
    return RECT{in.right, in.top, in.right + m_iScrollBarWidth, in.bottom};
}

RECT CContainerUI::GetScrollThumbRect() const {
    RECT bar = GetScrollBarRect();
    int track = bar.bottom - bar.top;
    if (track <= 0 || m_iContentHeight <= 0) return RECT{};
    // The thumb length is in proportion to view over content, at least 16 px and at most the whole
    // track: a 200 px track over 800 px of content gives 200*200/800 = 50.
    int len = std::clamp(static_cast<int>(static_cast<long long>(track) * track / m_iContentHeight),
                         std::min(16, track), track);
    int range = GetScrollRange();
    // The thumb's top goes from 0 at the scroll origin to track minus length at the full range;
    // 64-bit products keep the multiplication from overflowing.
    int top = range > 0 ? static_cast<int>(static_cast<long long>(track - len) * m_iScrollY / range) : 0;
    return RECT{bar.left, bar.top + top, bar.right, bar.top + top + len};
}

void CContainerUI::SetScrollBarWidth(int cx) {
    // Widths below 1 become 1.
    m_iScrollBarWidth = std::max(1, cx);
    NeedUpdate();
}

// Only vertical scrolling exists; the second flag is ignored. Disabling it also drops the offset
// and the shown bar.
void CContainerUI::EnableScrollBar(bool bEnableVertical, bool) {
    m_bVScroll = bEnableVertical;
    if (!m_bVScroll) {
        m_iScrollY = 0;
        m_bVScrollShown = false;
    }
    NeedUpdate();
}

void CContainerUI::SetVisible(bool bVisible) {
    if (m_bVisible == bVisible) return;
    CControlUI::SetVisible(bVisible);
    // Children follow the container's effective visibility, not just its own flag.
    for (CControlUI* c : m_items) c->SetInternVisible(IsVisible());
}

void CContainerUI::SetInternVisible(bool bVisible) {
    CControlUI::SetInternVisible(bVisible);
    for (CControlUI* c : m_items) c->SetInternVisible(IsVisible());
}

// The flag on the container alone; children keep their own, and hit-testing of children is
// governed by m_bMouseChildEnabled.
void CContainerUI::SetMouseEnabled(bool bEnable) { CControlUI::SetMouseEnabled(bEnable); }

void CContainerUI::SetInset(RECT rc) {
    m_rcInset = rc;
    NeedUpdate();
}

void CContainerUI::SetChildPadding(int iPadding) {
    m_iChildPadding = iPadding;
    NeedUpdate();
}

RECT CContainerUI::InsetRect() const {
    RECT rc = m_rcItem;
    rc.left += m_rcInset.left;
    rc.top += m_rcInset.top;
    rc.right -= m_rcInset.right;
    rc.bottom -= m_rcInset.bottom;
    // The bar takes its width from the content side, so children get narrower while it shows.
    if (m_bVScrollShown) rc.right -= m_iScrollBarWidth;
    // The rectangle never inverts: a too-large inset or bar width gives zero width or height.
    if (rc.right < rc.left) rc.right = rc.left;
    if (rc.bottom < rc.top) rc.bottom = rc.top;
    return rc;
}

void CContainerUI::SetPos(RECT rc, bool bNeedInvalidate) {
    CControlUI::SetPos(rc, bNeedInvalidate);
    // A plain container does not arrange its children in a line: each visible non-floating child
    // fills the inset, less its own padding, and they overlap.
    if (m_items.empty()) return;
    RECT in = InsetRect();
    for (int i = 0; i < static_cast<int>(m_items.size()); ++i) {
        CControlUI* c = m_items[static_cast<size_t>(i)];
        if (!c->IsVisible()) continue;
        // Floating children are placed by their fixed offset and size, not by the inset.
        if (c->IsFloat()) {
            SetFloatPos(i);
            continue;
        }
        RECT p = c->GetPadding();
        c->SetPos({in.left + p.left, in.top + p.top, in.right - p.right, in.bottom - p.bottom}, false);
    }
}

void CContainerUI::SetFloatPos(int iIndex) {
    if (iIndex < 0 || iIndex >= static_cast<int>(m_items.size())) return;
    CControlUI* c = m_items[static_cast<size_t>(iIndex)];
    if (!c->IsVisible() || !c->IsFloat()) return;
    SIZE xy = c->GetFixedXY();
    SIZE sz{c->GetFixedWidth(), c->GetFixedHeight()};
    // The offset is taken from the container's outer rectangle, ignoring inset and scroll: fixed
    // XY (5,10) and size 40x20 in a container at (100,100) give (105,110)-(145,130).
    RECT rc{m_rcItem.left + xy.cx, m_rcItem.top + xy.cy, m_rcItem.left + xy.cx + sz.cx, m_rcItem.top + xy.cy + sz.cy};
    c->SetPos(rc, false);
}

void CContainerUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    RECT clip;
    // A container outside the dirty area paints nothing, and neither do its children.
    if (!IntersectRect(&clip, rcPaint, m_rcItem)) return;
    CControlUI::DoPaint(hDC, rcPaint);
    if (m_items.empty()) return;
    RECT in = InsetRect();
    RECT childClip;
    // The clip limits children to the inset area of this paint; save and restore keep it from
    // reaching later siblings.
    cairo_save(hDC);
    if (IntersectRect(&childClip, clip, in)) {
        cairo_rectangle(hDC, childClip.left, childClip.top, childClip.right - childClip.left,
                        childClip.bottom - childClip.top);
        cairo_clip(hDC);
        for (CControlUI* c : m_items) {
            if (!c->IsVisible()) continue;
            RECT tmp;
            // Children are painted in list order, so later ones are drawn over earlier ones; those
            // outside the clip are skipped.
            if (!IntersectRect(&tmp, childClip, c->GetPos())) continue;
            c->DoPaint(hDC, childClip);
        }
    }
    // The bar is drawn after the restore because it lies outside the inset clip.
    cairo_restore(hDC);
    if (m_bVScrollShown) {
        RECT bar = GetScrollBarRect();
        RECT tmp;
        if (IntersectRect(&tmp, clip, bar)) {
            CRenderEngine::DrawColor(hDC, bar, 0xFFE4E8EF);
            RECT thumb = GetScrollThumbRect();
            thumb.left += 2;
            thumb.right -= 2;
            // The thumb is drawn 2 px narrower on each side, and its colour differs while it is
            // being dragged.
            CRenderEngine::DrawColor(hDC, thumb, m_iThumbGrab >= 0 ? 0xFF7F8FA6 : 0xFFA8B4C4);
        }
    }
}

void CContainerUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    // A null name becomes empty, so it matches no key and goes to the base class.
    std::wstring name(n ? n : L"");
    if (name == L"inset")
        SetInset(ParseRect(v));
    else if (name == L"childpadding")
        SetChildPadding(static_cast<int>(wcstol(v ? v : L"0", nullptr, 10)));
    else if (name == L"mousechild")
        SetMouseChildEnabled(ParseBool(v));
    else if (name == L"vscrollbar")
        EnableScrollBar(ParseBool(v), false);
    else if (name == L"scrollbarwidth")
        SetScrollBarWidth(static_cast<int>(wcstol(v ? v : L"10", nullptr, 10)));
    else if (name == L"autodestroy")
        SetAutoDestroy(ParseBool(v));
    else
        CControlUI::SetAttribute(n, v);
}

void CContainerUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    // Children are given the manager before the container itself, so with bInit their Init runs
    // before the container's.
    for (CControlUI* c : m_items) c->SetManager(pManager, this, bInit);
    CControlUI::SetManager(pManager, pParent, bInit);
}

CControlUI* CContainerUI::FindControl(FINDCONTROLPROC Proc, void* pData, UINT uFlags) {
    // A hidden or disabled container hides its whole subtree from searches with these flags.
    if ((uFlags & UIFIND_VISIBLE) != 0 && !IsVisible()) return nullptr;
    if ((uFlags & UIFIND_ENABLED) != 0 && !IsEnabled()) return nullptr;
    if ((uFlags & UIFIND_HITTEST) != 0) {
        // For hit tests, pData is the POINT under test.
        if (!PtInRect(m_rcItem, *static_cast<POINT*>(pData))) return nullptr;
        if (!m_bMouseChildEnabled) {
            // With mouse-to-children off, the container answers for its whole area, if it takes
            // the mouse itself.
            return IsMouseEnabled() ? Proc(this, pData) : nullptr;
        }
    }
    // UIFIND_ME_FIRST offers the container to Proc before any child; otherwise it is offered after
    // all children return nothing.
    if ((uFlags & UIFIND_ME_FIRST) != 0) {
        if (CControlUI* r = Proc(this, pData)) return r;
    }
    if ((uFlags & UIFIND_HITTEST) != 0) {
        // Later children lie above earlier ones.
        for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
            if (CControlUI* r = (*it)->FindControl(Proc, pData, uFlags)) return r;
        }
    } else {
        for (CControlUI* c : m_items) {
            if (CControlUI* r = c->FindControl(Proc, pData, uFlags)) return r;
        }
    }
    // When no child is hit, a container that does not take the mouse lets the search pass through
    // to whatever lies beneath.
    if ((uFlags & UIFIND_HITTEST) != 0 && !IsMouseEnabled()) return nullptr;
    if ((uFlags & UIFIND_ME_FIRST) == 0) return Proc(this, pData);
    return nullptr;
}

// --- layouts ----------------------------------------------------------------------------

namespace {

// If lo is above hi, lo wins.
int clampi(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

void CContainerUI::LayoutLine(bool vertical) {
    // A column that overflows its view is laid out again beside its bar;
    // one that no longer does without it, and a scroll position past the
    // new range comes back within it.
    bool shown = vertical && m_bVScroll && m_bVScrollShown;
    // Starting from the bar's previous state avoids a second pass when nothing changed.
    m_bVScrollShown = shown;
    LayoutLineOnce(vertical);
    // Rows and layouts without scrolling never keep a bar or an offset.
    if (!vertical || !m_bVScroll) {
        m_bVScrollShown = false;
        m_iScrollY = 0;
        return;
    }
    auto overflows = [this] {
        RECT in = InsetRect();
        return m_iContentHeight > in.bottom - in.top;
    };
    // Only a change in overflow costs another pass, with the bar toggled.
    if (overflows() != m_bVScrollShown) {
        m_bVScrollShown = !m_bVScrollShown;
        LayoutLineOnce(vertical);
        // Narrower children may be taller: keep the bar once it was needed.
        if (!m_bVScrollShown && overflows()) {
            m_bVScrollShown = true;
            LayoutLineOnce(vertical);
        }
    }
    int range = GetScrollRange();
    // A shrinking content can leave the offset past the new range, and it is pulled back, followed
    // by one more pass to move the children.
    if (m_iScrollY > range || (!m_bVScrollShown && m_iScrollY != 0)) {
        m_iScrollY = m_bVScrollShown ? range : 0;
        LayoutLineOnce(vertical);
    }
}

void CContainerUI::LayoutLineOnce(bool vertical) {
    // Children along one axis: fixed sizes first, the stretched ones share
    // the rest (the last of them takes what division leaves over); across
    // the axis a child fills the inset unless it has a size of its own.
    RECT in = InsetRect();
    // Sizes are estimated against the inset size after the bar width is removed.
    SIZE avail{in.right - in.left, in.bottom - in.top};
    auto along = [vertical](SIZE s) { return vertical ? s.cy : s.cx; };
    auto across = [vertical](SIZE s) { return vertical ? s.cx : s.cy; };
    auto min_along = [vertical](CControlUI* c) { return vertical ? c->GetMinHeight() : c->GetMinWidth(); };
    auto max_along = [vertical](CControlUI* c) { return vertical ? c->GetMaxHeight() : c->GetMaxWidth(); };
    auto min_across = [vertical](CControlUI* c) { return vertical ? c->GetMinWidth() : c->GetMinHeight(); };
    auto max_across = [vertical](CControlUI* c) { return vertical ? c->GetMaxWidth() : c->GetMaxHeight(); };
    auto pad_along = [vertical](RECT p) { return vertical ? p.top + p.bottom : p.left + p.right; };
    auto pad_across = [vertical](RECT p) { return vertical ? p.left + p.right : p.top + p.bottom; };
    // First pass: stretched children (estimated size 0 along the axis) are counted, and fixed
    // sizes, clamped to min and max, are summed with the children's padding.
    int adjustables = 0, fixed = 0, counted = 0;
    for (CControlUI* c : m_items) {
        if (!c->IsVisible() || c->IsFloat()) continue;
        int size = along(c->EstimateSize(avail));
        if (size == 0)
            ++adjustables;
        else
            fixed += clampi(size, min_along(c), max_along(c));
        fixed += pad_along(c->GetPadding());
        ++counted;
    }
    // Child padding goes only between children, so there is one fewer gap than there are children.
    if (counted > 1) fixed += (counted - 1) * m_iChildPadding;
    int space = along(avail);
    // With 301 px of space, one 100 px child, two stretched children and a gap of 5, fixed is 110,
    // each stretched child gets (301-110)/2 = 95, and the last one gets the 1 px leftover. If
    // fixed sizes already exceed the space, stretched children get 0 before clamping.
    int expand = adjustables > 0 ? std::max(0, (space - fixed) / adjustables) : 0;
    int leftover = adjustables > 0 ? std::max(0, space - fixed - expand * adjustables) : 0;
    // Only a column scrolls: the first child starts above the inset top by the scroll offset.
    int pos = (vertical ? in.top : in.left) - (vertical ? m_iScrollY : 0);
    int seen = 0;
    for (int i = 0; i < static_cast<int>(m_items.size()); ++i) {
        CControlUI* c = m_items[static_cast<size_t>(i)];
        if (!c->IsVisible()) continue;
        if (c->IsFloat()) {
            SetFloatPos(i);
            continue;
        }
        RECT p = c->GetPadding();
        SIZE sz = c->EstimateSize(avail);
        int main = along(sz);
        if (main == 0) {
            ++seen;
            // seen counts stretched children in order, so the leftover goes to the last one.
            main = expand + (seen == adjustables ? leftover : 0);
        }
        main = clampi(main, min_along(c), max_along(c));
        int room = std::max(0, across(avail) - pad_across(p));
        // Across the axis, a child with no size of its own fills the room left by its padding, and
        // no child is ever wider than that room.
        int cross = across(sz) == 0 ? room : clampi(across(sz), min_across(c), max_across(c));
        cross = std::min(cross, room);
        RECT r = vertical ? RECT{in.left + p.left, pos + p.top, in.left + p.left + cross, pos + p.top + main}
                          : RECT{pos + p.left, in.top + p.top, pos + p.left + main, in.top + p.top + cross};
        c->SetPos(r, false);
        // The next child starts after this one's size, its padding along the axis and the gap.
        pos += main + pad_along(p) + m_iChildPadding;
    }
    // Adding the offset back gives the unscrolled extent, and the trailing gap after the last
    // child is removed; this height drives the range, the thumb and the overflow test.
    if (vertical) m_iContentHeight = pos + m_iScrollY - in.top - (counted > 0 ? m_iChildPadding : 0);
}

void* CVerticalLayoutUI::GetInterface(LPCTSTR pstrName) {
    // Layout names are matched first, and other names fall through to the container's names.
    if (pstrName && wcscmp(pstrName, L"VerticalLayout") == 0) return this;
    return CContainerUI::GetInterface(pstrName);
}

void CVerticalLayoutUI::SetPos(RECT rc, bool bNeedInvalidate) {
    CControlUI::SetPos(rc, bNeedInvalidate);
    // A column replaces the container's overlapping layout with a line along the vertical axis,
    // with scrolling.
    LayoutLine(true);
}

void* CHorizontalLayoutUI::GetInterface(LPCTSTR pstrName) {
    if (pstrName && wcscmp(pstrName, L"HorizontalLayout") == 0) return this;
    return CContainerUI::GetInterface(pstrName);
}

void CHorizontalLayoutUI::SetPos(RECT rc, bool bNeedInvalidate) {
    CControlUI::SetPos(rc, bNeedInvalidate);
    // A row never scrolls, and LayoutLine clears any bar or offset.
    LayoutLine(false);
}

// --- tab layout -------------------------------------------------------------------------

void* CTabLayoutUI::GetInterface(LPCTSTR pstrName) {
    // Answers its own name first and passes other names to the container.
    if (pstrName && wcscmp(pstrName, L"TabLayout") == 0) return this;
    return CContainerUI::GetInterface(pstrName);
}

bool CTabLayoutUI::Add(CControlUI* pControl) {
    if (!CContainerUI::Add(pControl)) return false;
    // The first visible child added while nothing is selected becomes the selection; every other
    // child is hidden so that only one shows.
    if (m_iCurSel == -1 && pControl->IsVisible())
        m_iCurSel = GetItemIndex(pControl);
    else
        pControl->SetVisible(false);
    return true;
}

bool CTabLayoutUI::AddAt(CControlUI* pControl, int iIndex) {
    if (!CContainerUI::AddAt(pControl, iIndex)) return false;
    if (m_iCurSel == -1 && pControl->IsVisible())
        m_iCurSel = GetItemIndex(pControl);
    else if (m_iCurSel != -1 && iIndex <= m_iCurSel) {
        ++m_iCurSel;
        pControl->SetVisible(false);
    } else {
        pControl->SetVisible(false);
    }
    return true;
}

bool CTabLayoutUI::Remove(CControlUI* pControl, bool bDoNotDestroy) {
    int index = GetItemIndex(pControl);
    if (!CContainerUI::Remove(pControl, bDoNotDestroy)) return false;
    // Removing the selected child selects the one that moves into its place, or the new last one.
    // SelectItem then reports the old selection as -1.
    if (m_iCurSel == index) {
        m_iCurSel = -1;
        if (GetCount() > 0) SelectItem(std::min(index, GetCount() - 1));
    } else if (m_iCurSel > index) {
        --m_iCurSel;
    }
    return true;
}

void CTabLayoutUI::RemoveAll() {
    // The selection is cleared first, so it never points past the emptied list.
    m_iCurSel = -1;
    CContainerUI::RemoveAll();
}

bool CTabLayoutUI::SelectItem(int iIndex) {
    if (iIndex < 0 || iIndex >= GetCount()) return false;
    if (iIndex == m_iCurSel) return true;
    int old = m_iCurSel;
    m_iCurSel = iIndex;
    // Each child is shown only if it is the selected one; NeedParentUpdate then lets the parent
    // lay out again.
    for (int i = 0; i < static_cast<int>(m_items.size()); ++i) m_items[static_cast<size_t>(i)]->SetVisible(i == iIndex);
    NeedParentUpdate();
    // wParam carries the new index and lParam the previous one, which is -1 when nothing was
    // selected.
    if (m_pManager != nullptr) m_pManager->SendNotify(this, DUI_MSGTYPE_TABSELECT, static_cast<WPARAM>(m_iCurSel), old);
    return true;
}

bool CTabLayoutUI::SelectItem(CControlUI* pControl) {
    int i = GetItemIndex(pControl);
    return i >= 0 && SelectItem(i);
}

void CTabLayoutUI::SetPos(RECT rc, bool bNeedInvalidate) {
    CControlUI::SetPos(rc, bNeedInvalidate);
    RECT in = InsetRect();
    for (int i = 0; i < static_cast<int>(m_items.size()); ++i) {
        CControlUI* c = m_items[static_cast<size_t>(i)];
        // Only the selected child is laid out, filling the inset less its padding; hidden tabs
        // keep their old rectangles.
        if (i != m_iCurSel) continue;
        RECT p = c->GetPadding();
        c->SetPos({in.left + p.left, in.top + p.top, in.right - p.right, in.bottom - p.bottom}, false);
    }
}

void CTabLayoutUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    // A missing value selects index 0; an out-of-range index leaves the selection as it was.
    if (n && wcscmp(n, L"selectedid") == 0)
        SelectItem(static_cast<int>(wcstol(v ? v : L"0", nullptr, 10)));
    else
        CContainerUI::SetAttribute(n, v);
}

}  // namespace DuiLib
