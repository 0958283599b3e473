#include "ui_toolkit/menu_wnd.h"

#include <algorithm>

namespace DuiLib {

namespace {

class window_layer_calls final : public menu_windowing {
public:
    HWND OwnerOf(HWND hwnd) override { return ::GetParent(hwnd); }
    bool IsWindow(HWND hwnd) override { return ::IsWindow(hwnd) != FALSE; }
    LRESULT Send(HWND hwnd, UINT msg, WPARAM w, LPARAM l) override { return ::SendMessageW(hwnd, msg, w, l); }
    void Close(HWND hwnd) override {
        if (::IsWindow(hwnd)) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
};

menu_rect to_menu_rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

RECT work_area(HMONITOR monitor) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!::GetMonitorInfoW(monitor, &mi)) return RECT{0, 0, 1280, 720};
    return mi.rcWork;
}

}  // namespace

menu_windowing& menu_window_calls() {
    static window_layer_calls calls;
    return calls;
}

CControlUI* CMenuBuilderCallback::CreateControl(LPCTSTR pstrClass) {
    if (pstrClass == nullptr) return nullptr;
    CDuiString cls(pstrClass);
    if (cls.CompareNoCase(L"Menu") == 0) return new CMenuUI;
    if (cls.CompareNoCase(L"MenuElement") == 0) return new CMenuElementUI;
    return nullptr;
}

CMenuWnd::CMenuWnd(HWND hParent)
    : menu_receiver(menu_window_calls(), hParent), m_hParent(hParent), m_hTarget(hParent) {}

CMenuWnd::~CMenuWnd() {
    *m_alive = false;
    Unregister();
}

CMenuWnd* CMenuWnd::FromHandle(HWND hwnd) {
    if (hwnd == nullptr) return nullptr;
    // Only windows of open menus: a window's user data is not always ours.
    for (auto* r : context_menu_observer().Receivers()) {
        auto* menu = dynamic_cast<CMenuWnd*>(r);
        if (menu != nullptr && menu->GetHWND() == hwnd) return menu;
    }
    return nullptr;
}

void CMenuWnd::Init(CMenuElementUI* pOwner, LPCTSTR xml, LPCTSTR pSkinType, POINT point, bool bUpward) {
    m_BasedPoint = point;
    m_pOwner = pOwner;
    m_xml = xml != nullptr ? xml : L"";
    m_sType = pSkinType != nullptr ? pSkinType : L"";
    m_bUpward = bUpward;
    HWND owner_window = m_hParent;
    if (m_pOwner != nullptr && m_pOwner->GetManager() != nullptr) {
        owner_window = m_pOwner->GetManager()->GetPaintWindow();
        if (CMenuWnd* holder = FromHandle(owner_window)) m_hTarget = holder->GetCommandTarget();
    }
    Register();

    std::shared_ptr<bool> alive = m_alive;
    HWND hwnd = Create(owner_window, L"", WS_POPUP, WS_EX_TOPMOST | WS_EX_TOOLWINDOW, RECT{0, 0, 0, 0});
    if (!*alive) return;
    if (hwnd != nullptr && m_bNoContent) {
        ::DestroyWindow(hwnd);  // the final message deletes the menu
        return;
    }
    if (hwnd == nullptr) {
        if (m_pOwner != nullptr && m_pOwner->m_pWindow == this) m_pOwner->m_pWindow = nullptr;
        delete this;
        return;
    }
    ShowWindow(true);
    if (!*alive) return;
    // The application keeps its active caption while its menu has the focus.
    HWND top = hwnd;
    for (int i = 0; i < 256; ++i) {
        HWND up = ::GetParent(top);
        if (up == nullptr) break;
        top = up;
    }
    ::SendMessageW(top, WM_NCACTIVATE, TRUE, 0);
}

LRESULT CMenuWnd::OnCreateTopLevel() {
    m_pm.Init(m_hWnd);
    CDialogBuilder builder;
    CControlUI* root = builder.Create(m_xml, m_sType, &m_callback, &m_pm);
    // No skin, no menu. Refusing the creation here would end the object
    // inside CreateWindowExW while Create still has to store the handle in
    // it; Init ends the window once Create has returned.
    if (root == nullptr) {
        m_bNoContent = true;
        return 0;
    }
    m_pm.AttachDialog(root);
    InitWindow();

    RECT work = work_area(::MonitorFromPoint(m_BasedPoint, MONITOR_DEFAULTTOPRIMARY));
    SIZE avail{work.right - work.left, work.bottom - work.top};
    SIZE sz = root->EstimateSize(avail);
    SIZE init = m_pm.GetInitSize();
    if (sz.cx <= 0) sz.cx = init.cx;
    if (sz.cy <= 0) sz.cy = init.cy;
    menu_rect rc = place_menu(m_BasedPoint.x, m_BasedPoint.y, sz.cx, sz.cy, m_bUpward, to_menu_rect(work));
    ::SetForegroundWindow(m_hWnd);
    ::MoveWindow(m_hWnd, rc.left, rc.top, rc.width(), rc.height(), FALSE);
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, rc.left, rc.top, rc.width(), rc.height(), SWP_SHOWWINDOW);
    return 0;
}

LRESULT CMenuWnd::OnCreateSubmenu() {
    LONG_PTR style = ::GetWindowLongPtrW(m_hWnd, GWL_STYLE);
    style &= ~static_cast<LONG_PTR>(WS_CAPTION);
    style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, style);

    CPaintManagerUI* owner_pm = m_pOwner->GetManager();
    m_pm.Init(m_hWnd);
    m_pm.UseParentResource(owner_pm);
    m_pLayout = new CMenuUI;
    m_pLayout->SetManager(&m_pm, nullptr, true);
    if (LPCTSTR defaults = owner_pm->GetDefaultAttributeList(L"Menu")) m_pLayout->ApplyAttributeList(defaults);
    // A submenu looks like the menu it opens from: the skin gives colours,
    // borders and item texts to that menu only, and a white submenu with
    // unpadded texts under the ticks stood out of a dark one.
    IListOwnerUI* holder_list = m_pOwner->GetOwner();
    auto* holder_control = dynamic_cast<CControlUI*>(holder_list);
    if (holder_list != nullptr) *m_pLayout->GetListInfo() = *holder_list->GetListInfo();
    const bool skinned = holder_control != nullptr && holder_control->GetBkColor() != 0;
    m_pLayout->SetBkColor(skinned ? holder_control->GetBkColor() : 0xFFFFFFFF);
    m_pLayout->SetBorderColor(skinned ? holder_control->GetBorderColor() : 0xFF85E4FF);
    m_pLayout->SetBorderSize(skinned ? holder_control->GetBorderSize() : 0);
    // The items stay the owner item's: this list only shows them.
    m_pLayout->SetAutoDestroy(false);
    m_pLayout->EnableScrollBar();
    for (CMenuElementUI* sub : m_pOwner->SubItems()) m_pLayout->Add(sub);
    m_pm.AttachDialog(m_pLayout);

    HWND holder_hwnd = owner_pm->GetPaintWindow();
    RECT work = work_area(::MonitorFromWindow(holder_hwnd, MONITOR_DEFAULTTONEAREST));
    SIZE avail{work.right - work.left, work.bottom - work.top};
    int cx = 0;
    int cy = 0;
    for (int i = 0; i < m_pLayout->GetCount(); ++i) {
        CControlUI* c = m_pLayout->GetItemAt(i);
        if (c == nullptr || !c->IsVisible()) continue;
        SIZE sz = c->EstimateSize(avail);
        cx = std::max<int>(cx, sz.cx);
        cy += sz.cy;
    }
    cx += 4;
    cy += 4;

    RECT holder{};
    ::GetWindowRect(holder_hwnd, &holder);
    RECT item = m_pOwner->GetPos();
    POINT tl{item.left, item.top};
    POINT br{item.right, item.bottom};
    ::ClientToScreen(holder_hwnd, &tl);
    ::ClientToScreen(holder_hwnd, &br);
    std::vector<menu_rect> open;
    for (auto* r : context_menu_observer().Receivers()) {
        auto* menu = dynamic_cast<CMenuWnd*>(r);
        if (menu == nullptr || menu == this || menu->GetHWND() == nullptr) continue;
        RECT rc{};
        ::GetWindowRect(menu->GetHWND(), &rc);
        open.push_back(to_menu_rect(rc));
    }
    menu_rect rc =
        place_submenu(to_menu_rect(holder), menu_rect{tl.x, tl.y, br.x, br.y}, cx, cy, open, to_menu_rect(work));
    ::MoveWindow(m_hWnd, rc.left, rc.top, rc.width(), rc.height(), FALSE);
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, rc.left, rc.top, rc.width(), rc.height(), SWP_SHOWWINDOW);
    return 0;
}

// The owner item and its submenu items go back to the menu holding it.
void CMenuWnd::ReturnOwnerItem() {
    if (m_pOwner == nullptr || m_pOwner->GetManager() == nullptr) return;
    m_pOwner->SetManager(m_pOwner->GetManager(), m_pOwner->GetParent(), false);
    m_pOwner->SetPos(m_pOwner->GetPos(), false);
}

void CMenuWnd::DetachOwner() {
    if (m_pOwner == nullptr) return;
    if (m_pLayout != nullptr) {
        for (CMenuElementUI* sub : m_pOwner->SubItems()) m_pm.ReapObjects(sub);
        m_pLayout->RemoveAll();  // borrowed: not deleted
    }
    m_pOwner = nullptr;
    Close();
}

LRESULT CMenuWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<bool> alive = m_alive;
    switch (uMsg) {
        case WM_CREATE:
            SetMenuWindow(m_hWnd);
            return m_pOwner != nullptr ? OnCreateSubmenu() : OnCreateTopLevel();
        case WM_CONTEXTMENU:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_RBUTTONDBLCLK:
            return 0;
        case WM_KILLFOCUS:
            // A menu on its way out hands the focus on; that closes nothing.
            if (!m_bClosing) OnKillFocus(reinterpret_cast<HWND>(wParam));
            break;
        case WM_KEYDOWN:
            if (wParam == VK_ESCAPE) {
                Close();
                return 0;
            }
            break;
        case WM_CLOSE:
            m_bClosing = true;
            if (m_pOwner != nullptr) {
                ReturnOwnerItem();
                m_pOwner->SetFocus();
                // Keep the keyboard in the menus: focus left in a destroyed
                // window would be nowhere, and no later focus loss would close
                // the menus still open.
                if (m_pOwner->GetManager() != nullptr) ::SetFocus(m_pOwner->GetManager()->GetPaintWindow());
                if (!*alive) return 0;
            }
            break;
        case kMenuCommand:
            return ForwardCommand(wParam, lParam);
        default:
            break;
    }
    LRESULT lRes = 0;
    if (m_pm.MessageHandler(uMsg, wParam, lParam, lRes)) return lRes;
    // A command's handler may have run the menus' closing: this is gone.
    if (!*alive) return 0;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

void CMenuWnd::OnFinalMessage(HWND hWnd) {
    (void)hWnd;
    Unregister();
    SetMenuWindow(nullptr);
    if (CMenuElementUI* owner = m_pOwner) {
        ReturnOwnerItem();
        for (CMenuElementUI* sub : owner->SubItems()) {
            // Hidden again, and no longer pointing at this menu's list.
            sub->m_bSelected = false;
            sub->m_uButtonState = 0;
            sub->SetOwner(nullptr);
            sub->SetInternVisible(false);
        }
        if (owner->m_pWindow == this) owner->m_pWindow = nullptr;
        owner->m_uButtonState &= ~static_cast<UINT>(UISTATE_PUSHED);
        owner->Invalidate();
    }
    delete this;
}

// --- CMenuElementUI: its submenu window -----------------------------------------------

CMenuElementUI::~CMenuElementUI() {
    // An open submenu must not keep pointing at an item that is gone.
    if (m_pWindow != nullptr) m_pWindow->DetachOwner();
}

void CMenuElementUI::CreateMenuWnd() {
    if (m_pWindow != nullptr || m_pManager == nullptr) return;
    HWND holder = m_pManager->GetPaintWindow();
    m_pWindow = new CMenuWnd(holder);
    // Menus still open from a sibling item go.
    menu_receiver::CloseBelow(holder);
    m_pWindow->Init(this, _T(""), _T(""), POINT{0, 0}, false);
}

// A chosen item: with submenu items it opens them; a leaf closes every menu
// and (unless chosen from the keyboard) sends its name and text.
void CMenuElementUI::Choose(bool send) {
    if (m_pWindow == nullptr) ShowSubItems();
    if (HasSubItems()) {
        CreateMenuWnd();
        return;
    }
    if (m_pManager == nullptr) return;
    HWND menu = m_pManager->GetPaintWindow();
    CMenuWnd* menu_wnd = CMenuWnd::FromHandle(menu);
    HWND target = menu_wnd != nullptr ? menu_wnd->GetCommandTarget() : nullptr;
    if (!send) {
        menu_receiver::CloseAll(menu);
        return;
    }
    // Nothing of this item is used after this call: the command's handler
    // may run the menus' closing (and delete this item) before it returns.
    menu_receiver::ChooseLeaf(menu_window_calls(), menu, target, m_sName.str(), m_sText.str());
}

}  // namespace DuiLib
