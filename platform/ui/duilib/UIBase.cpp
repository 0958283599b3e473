/*
 * Binds C++ window objects to window handles and routes each message to them. Create registers
 * either a plain class or a superclass that copies an existing class's procedure, and passes the
 * object as the creation parameter. The static procedures bind it through the window's user data
 * at WM_NCCREATE, forward later messages to the virtual HandleMessage, and unbind it at
 * WM_NCDESTROY before calling OnFinalMessage. WindowImplBase offers keys to the paint manager's
 * filters first, then tries its own On* handlers, then HandleCustomMessage, then the paint
 * manager, and finally the saved procedure. Its OnCreate loads the skin tree that hit testing,
 * sizing and key handling later consult.
 */
#include "platform/ui/duilib/UIBase.h"

#include <cwchar>

#include "platform/ui/duilib/UIContainer.h"
#include "platform/ui/duilib/UIControls.h"

namespace DuiLib {

// --- CWindowWnd -------------------------------------------------------------------------

LPCTSTR CWindowWnd::GetSuperClassName() const { return nullptr; }

UINT CWindowWnd::GetClassStyle() const { return 0; }

// The class style comes from the virtual GetClassStyle, so WindowImplBase's CS_DBLCLKS is applied
// here. Every window of the class enters through __WndProc.
bool CWindowWnd::RegisterWindowClass() {
    WNDCLASSW wc{};
    wc.style = GetClassStyle();
    wc.lpfnWndProc = CWindowWnd::__WndProc;
    wc.hInstance = CPaintManagerUI::GetInstance();
    wc.lpszClassName = GetWindowClassName();
    // Registering twice is fine: the class exists.
    return RegisterClassW(&wc) != 0 || GetClassInfoW(nullptr, wc.lpszClassName, nullptr);
}

// Copies the class named by GetSuperClassName and keeps its procedure in m_OldWndProc, so
// unhandled messages still reach it through HandleMessage. The copy is registered under this
// object's class name with __ControlProc in front. Returns false when the base class is unknown.
bool CWindowWnd::RegisterSuperclass() {
    WNDCLASSW wc{};
    if (!GetClassInfoW(nullptr, GetSuperClassName(), &wc)) return false;
    m_OldWndProc = wc.lpfnWndProc;
    wc.lpfnWndProc = CWindowWnd::__ControlProc;
    wc.lpszClassName = GetWindowClassName();
    return RegisterClassW(&wc) != 0 || GetClassInfoW(nullptr, wc.lpszClassName, nullptr);
}

HWND CWindowWnd::Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, const RECT rc, HMENU hMenu) {
    // Turns the rectangle into origin and size: {10,20,110,70} becomes x 10, y 20, cx 100, cy 50.
    return Create(hwndParent, pstrName, dwStyle, dwExStyle, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top,
                  hMenu);
}

HWND CWindowWnd::Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, int x, int y, int cx, int cy,
                        HMENU hMenu) {
    // A non-null GetSuperClassName selects superclassing; otherwise a plain class is registered.
    // If either registration fails, no window is made.
    if (GetSuperClassName() != nullptr && !RegisterSuperclass()) return nullptr;
    if (GetSuperClassName() == nullptr && !RegisterWindowClass()) return nullptr;
    // The object travels as the creation parameter, so the procedure binds it at WM_NCCREATE,
    // before WM_CREATE reaches HandleMessage.
    HWND hWnd = CreateWindowExW(dwExStyle, GetWindowClassName(), pstrName, dwStyle, x, y, cx, cy, hwndParent, hMenu,
                                CPaintManagerUI::GetInstance(), this);
    // A window whose WM_CREATE refused is gone, and its final message may
    // have deleted this object: touch nothing of it then. On success the
    // window procedure already stored the handle.
    if (hWnd != nullptr) m_hWnd = hWnd;
    return hWnd;
}

// Takes over an existing window. The previous procedure is saved, so the default path and
// Unsubclass can go back to it.
HWND CWindowWnd::Subclass(HWND hWnd) {
    if (!::IsWindow(hWnd)) return nullptr;
    m_OldWndProc =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(__ControlProc)));
    // A zero result from SetWindowLongPtrW counts as failure and leaves the object unbound.
    if (m_OldWndProc == nullptr) return nullptr;
    m_bSubclassed = true;
    m_hWnd = hWnd;
    ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return m_hWnd;
}

void CWindowWnd::Unsubclass() {
    // Acts only on a window this object subclassed and that still exists. Afterwards the default
    // path falls back to DefWindowProcW.
    if (!m_bSubclassed || !::IsWindow(m_hWnd)) return;
    SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_OldWndProc));
    m_OldWndProc = DefWindowProcW;
    m_bSubclassed = false;
}

void CWindowWnd::ShowWindow(bool bShow, bool bTakeFocus) {
    if (!::IsWindow(m_hWnd)) return;
    ::ShowWindow(m_hWnd, bShow ? (bTakeFocus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE) : SW_HIDE);
}

UINT CWindowWnd::ShowModal() {
    if (!::IsWindow(m_hWnd)) return 0;
    UINT nRet = 0;
    // The owner, or failing that the parent, is disabled while the loop runs.
    HWND hWndParent = GetWindow(m_hWnd, GW_OWNER);
    if (hWndParent == nullptr) hWndParent = ::GetParent(m_hWnd);
    // A local copy of the handle, because WM_NCDESTROY clears m_hWnd and a final message may
    // delete this object. After dispatching, the loop touches only locals.
    HWND self = m_hWnd;
    ::ShowWindow(self, SW_SHOWNORMAL);
    if (hWndParent != nullptr) ::EnableWindow(hWndParent, FALSE);
    MSG msg{};
    bool quit = false;
    while (::IsWindow(self)) {
        if (!::GetMessageW(&msg, nullptr, 0, 0)) {
            quit = true;
            break;
        }
        // The close code is read from the posted WM_CLOSE before it is dispatched. The parent is
        // enabled again here, while this window still exists.
        if (msg.message == WM_CLOSE && msg.hwnd == self) {
            nRet = static_cast<UINT>(msg.wParam);
            if (hWndParent != nullptr) {
                ::EnableWindow(hWndParent, TRUE);
                ::SetFocus(hWndParent);
            }
        }
        // The paint manager gets the first chance at each message; only those it does not take are
        // translated and dispatched.
        if (!CPaintManagerUI::TranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    // Covers the paths that never saw a posted WM_CLOSE, for example a window destroyed directly,
    // or a WM_QUIT.
    if (hWndParent != nullptr && ::IsWindow(hWndParent)) {
        ::EnableWindow(hWndParent, TRUE);
        ::SetFocus(hWndParent);
    }
    // The loop outside must see the quit too.
    if (quit) ::PostQuitMessage(static_cast<int>(msg.wParam));
    return nRet;
}

void CWindowWnd::Close(UINT nRet) {
    // Does nothing once the window is gone. ShowModal reads the code from this message's wParam.
    if (!::IsWindow(m_hWnd)) return;
    ::PostMessageW(m_hWnd, WM_CLOSE, static_cast<WPARAM>(nRet), 0);
}

// Centres over the owner (or the parent) when it is visible, otherwise over the work area of the
// nearest monitor, then pushes the window back inside that work area.
void CWindowWnd::CenterWindow() {
    if (!::IsWindow(m_hWnd)) return;
    RECT rcDlg{};
    ::GetWindowRect(m_hWnd, &rcDlg);
    RECT rcArea{};
    RECT rcCenter{};
    HWND hWndParent = ::GetParent(m_hWnd);
    HWND hWndCenter = GetWindow(m_hWnd, GW_OWNER);
    if (hWndCenter == nullptr) hWndCenter = hWndParent;
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    ::GetMonitorInfoW(::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTONEAREST), &mi);
    rcArea = mi.rcWork;
    if (hWndCenter == nullptr || !::IsWindowVisible(hWndCenter))
        rcCenter = rcArea;
    else
        ::GetWindowRect(hWndCenter, &rcCenter);
    int w = rcDlg.right - rcDlg.left, h = rcDlg.bottom - rcDlg.top;
    // For example, an owner at {0,0,800,600} and a 300x200 dialog give x = 400 - 150 = 250 and y =
    // 300 - 100 = 200.
    int x = (rcCenter.left + rcCenter.right) / 2 - w / 2;
    int y = (rcCenter.top + rcCenter.bottom) / 2 - h / 2;
    // Only one edge is enforced per axis: a window larger than the work area is moved, never
    // shrunk.
    if (x < rcArea.left)
        x = rcArea.left;
    else if (x + w > rcArea.right)
        x = rcArea.right - w;
    if (y < rcArea.top)
        y = rcArea.top;
    else if (y + h > rcArea.bottom)
        y = rcArea.bottom - h;
    // A child window is placed in its parent's client coordinates.
    if ((GetWindowLongPtrW(m_hWnd, GWL_STYLE) & WS_CHILD) != 0 && hWndParent != nullptr) {
        POINT pt{x, y};
        ::ScreenToClient(hWndParent, &pt);
        x = pt.x;
        y = pt.y;
    }
    ::SetWindowPos(m_hWnd, nullptr, x, y, -1, -1, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CWindowWnd::SendMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageW(m_hWnd, uMsg, wParam, lParam);
}

LRESULT CWindowWnd::PostMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageW(m_hWnd, uMsg, wParam, lParam);
}

// A value of -1 keeps the current extent. The size goes to SetWindowPos, which sizes the whole
// window, so it equals the client size only for windows without a non-client frame, as in
// WindowImplBase.
void CWindowWnd::ResizeClient(int cx, int cy) {
    RECT rc{};
    if (!::GetClientRect(m_hWnd, &rc)) return;
    if (cx != -1) rc.right = cx;
    if (cy != -1) rc.bottom = cy;
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, rc.right, rc.bottom, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
}

LRESULT CWindowWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // Default path: everything goes to the saved procedure, which is DefWindowProcW unless the
    // window was subclassed or superclassed.
    return ::CallWindowProcW(m_OldWndProc, m_hWnd, uMsg, wParam, lParam);
}

void CWindowWnd::OnFinalMessage(HWND) {}

LRESULT CWindowWnd::__WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    CWindowWnd* pThis = nullptr;
    // WM_NCCREATE carries the creation parameter; from then on, the object is found through
    // GWLP_USERDATA. A message with no bound object goes to DefWindowProcW.
    if (uMsg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        pThis = static_cast<CWindowWnd*>(cs->lpCreateParams);
        pThis->m_hWnd = hWnd;
        ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pThis));
    } else {
        pThis = reinterpret_cast<CWindowWnd*>(::GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        if (uMsg == WM_NCDESTROY && pThis != nullptr) {
            // The previous procedure sees WM_NCDESTROY first. Then the binding is cleared, so
            // anything arriving later goes to DefWindowProcW instead of the object.
            LRESULT lRes = ::CallWindowProcW(pThis->m_OldWndProc, hWnd, uMsg, wParam, lParam);
            ::SetWindowLongPtrW(pThis->m_hWnd, GWLP_USERDATA, 0);
            if (pThis->m_bSubclassed) pThis->Unsubclass();
            pThis->m_hWnd = nullptr;
            // Last use of the object: it may delete itself here.
            pThis->OnFinalMessage(hWnd);
            return lRes;
        }
    }
    if (pThis != nullptr) return pThis->HandleMessage(uMsg, wParam, lParam);
    return ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

// Procedure for superclassed and subclassed windows, with the same binding and unbinding as
// __WndProc. Here Unsubclass runs before the user data is cleared.
LRESULT CWindowWnd::__ControlProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    CWindowWnd* pThis = nullptr;
    if (uMsg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        pThis = static_cast<CWindowWnd*>(cs->lpCreateParams);
        ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pThis));
        pThis->m_hWnd = hWnd;
    } else {
        pThis = reinterpret_cast<CWindowWnd*>(::GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        if (uMsg == WM_NCDESTROY && pThis != nullptr) {
            LRESULT lRes = ::CallWindowProcW(pThis->m_OldWndProc, hWnd, uMsg, wParam, lParam);
            if (pThis->m_bSubclassed) pThis->Unsubclass();
            ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
            pThis->m_hWnd = nullptr;
            pThis->OnFinalMessage(hWnd);
            return lRes;
        }
    }
    if (pThis != nullptr) return pThis->HandleMessage(uMsg, wParam, lParam);
    return ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

// --- WindowImplBase ---------------------------------------------------------------------

void WindowImplBase::OnFinalMessage(HWND) {
    // Unhooks the object from its paint manager once the window is gone, so the manager keeps no
    // pointer to it. It does not delete the object.
    m_PaintManager.RemovePreMessageFilter(this);
    m_PaintManager.RemoveNotifier(this);
}

void WindowImplBase::Notify(TNotifyUI& msg) {
    // Only clicks are acted on here; other notifications are ignored.
    if (msg.sType == DUI_MSGTYPE_CLICK) OnClick(msg);
}

// Handles caption buttons by their skin names. closebtn posts WM_CLOSE through Close; the other
// buttons send WM_SYSCOMMAND, which OnSysCommand passes to the default procedure.
void WindowImplBase::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    CDuiString name = msg.pSender->GetName();
    if (name == L"closebtn")
        Close();
    else if (name == L"minbtn")
        SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    else if (name == L"maxbtn")
        SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    else if (name == L"restorebtn")
        SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
}

// By default Enter and Esc go on to the window and its controls; a
// dialog answers them by overriding this.
LRESULT WindowImplBase::ResponseDefaultKeyEvent(WPARAM) { return FALSE; }

// The filter registered in OnCreate. A non-zero answer for Enter or Esc marks the key handled, so
// HandleMessage returns it before OnKeyDown runs.
LRESULT WindowImplBase::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM, bool& bHandled) {
    if (uMsg == WM_KEYDOWN && (wParam == VK_RETURN || wParam == VK_ESCAPE)) {
        LRESULT r = ResponseDefaultKeyEvent(wParam);
        bHandled = r != 0;
        return r;
    }
    return 0;
}

LRESULT WindowImplBase::OnClose(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    // Left unhandled, so WM_CLOSE continues through the paint manager to the default procedure,
    // which destroys the window.
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnDestroy(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnNcActivate(UINT, WPARAM wParam, LPARAM, BOOL& bHandled) {
    bHandled = TRUE;
    // Answers TRUE when deactivating (wParam 0) and FALSE when activating, and keeps the message
    // from the default procedure.
    return wParam == 0 ? TRUE : FALSE;
}

LRESULT WindowImplBase::OnNcCalcSize(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    // Returns 0 without changing the proposed rectangle, so the whole window is client area.
    bHandled = TRUE;
    return 0;
}

LRESULT WindowImplBase::OnNcPaint(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    // Nothing is painted outside the client area.
    bHandled = TRUE;
    return 0;
}

namespace {

// Whether a press at pt is the control's own rather than the sizing
// border's: on a shown scroll bar, or on an enabled button, slider or edit.
// A list row is not: rows span the list, and the edge beside them still
// sizes the window.
bool TakesPress(CControlUI* c, POINT pt) {
    // Walks from the hit control up through every ancestor, because the press may land on a child
    // inside a scrolled container. A null control ends the walk at once.
    for (const CControlUI* p = c; p != nullptr; p = p->GetParent()) {
        const auto* box = dynamic_cast<const CContainerUI*>(p);
        if (box != nullptr && box->IsVScrollBarShown() && PtInRect(box->GetScrollBarRect(), pt)) return true;
    }
    // A disabled control never keeps the press, so the border still sizes over it.
    if (c == nullptr || !c->IsEnabled()) return false;
    return c->GetInterface(L"Button") != nullptr || c->GetInterface(L"Edit") != nullptr ||
           c->GetInterface(L"Slider") != nullptr;
}

}  // namespace

LRESULT WindowImplBase::OnNcHitTest(UINT, WPARAM, LPARAM lParam, BOOL& bHandled) {
    bHandled = TRUE;
    // Converts lParam's screen coordinates to client ones for comparison with the skin's
    // rectangles.
    POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ::ScreenToClient(m_hWnd, &pt);
    RECT cap = m_PaintManager.GetCaptionRect();
    RECT rc{};
    ::GetClientRect(m_hWnd, &rc);
    // The skin's size box: the borders that size a window drawn without a
    // window manager's frame, unless it is maximised.
    const RECT& box = m_PaintManager.GetSizeBox();
    // A control under the border keeps its presses.
    if ((::GetWindowLongPtrW(m_hWnd, GWL_STYLE) & WS_THICKFRAME) != 0 && !::IsZoomed(m_hWnd) &&
        !TakesPress(m_PaintManager.FindControl(pt), pt)) {
        // With an 800x600 client and a size box of 4 on each side, (2,300) is left only and gives
        // HTLEFT; (798,598) is bottom and right and gives HTBOTTOMRIGHT.
        const bool left = pt.x < rc.left + box.left, right = pt.x >= rc.right - box.right;
        const bool top = pt.y < rc.top + box.top, bottom = pt.y >= rc.bottom - box.bottom;
        // Corners are tested before edges, so where two edges meet, the corner code wins.
        if (top && left) return HTTOPLEFT;
        if (top && right) return HTTOPRIGHT;
        if (bottom && left) return HTBOTTOMLEFT;
        if (bottom && right) return HTBOTTOMRIGHT;
        if (left) return HTLEFT;
        if (right) return HTRIGHT;
        if (top) return HTTOP;
        if (bottom) return HTBOTTOM;
    }
    // The caption's left and right are insets from the client edges, while its top and bottom are
    // absolute. A caption of {0,0,0,30} is the full-width strip of the top 30 pixels.
    if (pt.x >= rc.left + cap.left && pt.x < rc.right - cap.right && pt.y >= cap.top && pt.y < cap.bottom) {
        CControlUI* c = m_PaintManager.FindControl(pt);
        // Only a point over a control drags the window. Buttons, options and text keep their
        // clicks, and a point over no control stays HTCLIENT.
        if (c != nullptr && wcscmp(c->GetClass(), L"ButtonUI") != 0 && wcscmp(c->GetClass(), L"OptionUI") != 0 &&
            wcscmp(c->GetClass(), L"TextUI") != 0)
            return HTCAPTION;
    }
    return HTCLIENT;
}

LRESULT WindowImplBase::OnSize(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    // A skin with both caption buttons shows the one that applies.
    CControlUI* max = m_PaintManager.FindControl(L"maxbtn");
    CControlUI* restore = m_PaintManager.FindControl(L"restorebtn");
    if (max != nullptr && restore != nullptr) {
        const bool zoomed = ::IsZoomed(m_hWnd) != FALSE;
        max->SetVisible(!zoomed);
        restore->SetVisible(zoomed);
    }
    // Left unhandled, so the paint manager still relayouts on WM_SIZE.
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnChar(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
    // Goes straight to the saved procedure, skipping HandleCustomMessage and the paint manager.
    bHandled = TRUE;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

LONG_PTR WindowImplBase::GetStyle() {
    LONG_PTR style = ::GetWindowLongPtrW(m_hWnd, GWL_STYLE);
    // The system caption is removed, and siblings and child windows are clipped out of this
    // window's painting.
    style &= ~static_cast<LONG_PTR>(WS_CAPTION);
    style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    return style;
}

LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, GetStyle());
    m_PaintManager.Init(m_hWnd);
    m_PaintManager.AddPreMessageFilter(this);
    CDialogBuilder builder;
    CDuiString folder = GetSkinFolder();
    CDuiString file = GetSkinFile();
    CDuiString path = file;
    // Joins folder and file with '/' unless the folder already ends in a separator, so folder
    // "skin" and file "main.xml" give "skin/main.xml". A file starting with '<' is passed
    // unchanged.
    if (!folder.IsEmpty() && file.GetLength() > 0 && file[0] != L'<') {
        path = folder;
        if (path[path.GetLength() - 1] != L'/' && path[path.GetLength() - 1] != L'\\') path += L"/";
        path += file;
    }
    CControlUI* root = builder.Create(path, nullptr, this, &m_PaintManager);
    if (root == nullptr) {
        bHandled = TRUE;
        return -1;  // no skin: the window is not created
    }
    // The tree is attached before notifications start and before InitWindow runs, so InitWindow
    // can find controls by name.
    m_PaintManager.AttachDialog(root);
    m_PaintManager.AddNotifier(this);
    InitWindow();
    bHandled = TRUE;
    return 0;
}

// These handlers leave their messages unhandled, so the messages go on to HandleCustomMessage, the
// paint manager, then the default procedure.
LRESULT WindowImplBase::OnKeyDown(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}
LRESULT WindowImplBase::OnKillFocus(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}
LRESULT WindowImplBase::OnSetFocus(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}
LRESULT WindowImplBase::OnLButtonDown(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}
LRESULT WindowImplBase::OnLButtonUp(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}
LRESULT WindowImplBase::OnMouseMove(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    LRESULT lRes = 0;
    // Keys reach the window's filters first (Esc and Enter of a dialog),
    // whatever loop dispatched them or whoever sent them.
    if (uMsg >= WM_KEYDOWN && uMsg <= WM_SYSKEYUP && m_PaintManager.PreMessageHandler(uMsg, wParam, lParam, lRes))
        return lRes;
    // Starts as TRUE; each On* handler clears it to pass the message on.
    BOOL bHandled = TRUE;
    switch (uMsg) {
        case WM_CREATE:
            lRes = OnCreate(uMsg, wParam, lParam, bHandled);
            break;
        case WM_CLOSE:
            lRes = OnClose(uMsg, wParam, lParam, bHandled);
            break;
        case WM_DESTROY:
            lRes = OnDestroy(uMsg, wParam, lParam, bHandled);
            break;
        case WM_NCACTIVATE:
            lRes = OnNcActivate(uMsg, wParam, lParam, bHandled);
            break;
        case WM_NCCALCSIZE:
            lRes = OnNcCalcSize(uMsg, wParam, lParam, bHandled);
            break;
        case WM_NCPAINT:
            lRes = OnNcPaint(uMsg, wParam, lParam, bHandled);
            break;
        case WM_NCHITTEST:
            lRes = OnNcHitTest(uMsg, wParam, lParam, bHandled);
            break;
        case WM_GETMINMAXINFO: {
            // The skin's "mininfo": the smallest size the window may be given.
            const SIZE min = m_PaintManager.GetMinInfo();
            auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
            // Applied only when both sizes are positive. The message counts as handled either way,
            // so it never reaches the paint manager or the default procedure.
            if (mmi != nullptr && min.cx > 0 && min.cy > 0) mmi->ptMinTrackSize = {min.cx, min.cy};
            break;
        }
        case WM_SIZE:
            lRes = OnSize(uMsg, wParam, lParam, bHandled);
            break;
        case WM_CHAR:
            lRes = OnChar(uMsg, wParam, lParam, bHandled);
            break;
        case WM_SYSCOMMAND:
            lRes = OnSysCommand(uMsg, wParam, lParam, bHandled);
            break;
        case WM_KEYDOWN:
            lRes = OnKeyDown(uMsg, wParam, lParam, bHandled);
            break;
        case WM_KILLFOCUS:
            lRes = OnKillFocus(uMsg, wParam, lParam, bHandled);
            break;
        case WM_SETFOCUS:
            lRes = OnSetFocus(uMsg, wParam, lParam, bHandled);
            break;
        case WM_LBUTTONUP:
            lRes = OnLButtonUp(uMsg, wParam, lParam, bHandled);
            break;
        case WM_LBUTTONDOWN:
            lRes = OnLButtonDown(uMsg, wParam, lParam, bHandled);
            break;
        case WM_MOUSEMOVE:
            lRes = OnMouseMove(uMsg, wParam, lParam, bHandled);
            break;
        default:
            bHandled = FALSE;
            break;
    }
    if (bHandled) return lRes;
    lRes = HandleCustomMessage(uMsg, wParam, lParam, bHandled);
    if (bHandled) return lRes;
    // The paint manager sees only what neither the handlers nor HandleCustomMessage took.
    if (m_PaintManager.MessageHandler(uMsg, wParam, lParam, lRes)) return lRes;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

}  // namespace DuiLib
