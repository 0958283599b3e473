/*
 * Hosts components inside the layout engine's control tree. CActiveXUI records a class id and
 * creates the component lazily, either on an initialising SetManager when creation is not delayed
 * or at its first SetPos. Creation makes a child window of the ActiveXHost class at the item
 * rectangle, gets the object from a factory registered with RegisterControlClass or else from
 * CoCreateInstance, and activates it in place. Later position and visibility changes go to both
 * window and object, and ReleaseControl undoes all of it. CWebBrowserUI replaces window and object
 * with an IBrowserBackend, which it drives for navigation, placement and painting; the backend
 * answers through the On... methods, which forward to the event handler.
 */
#include "platform/ui/duilib/UIActiveX.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>

#include "platform/ui/duilib/UIManager.h"
#include "platform/ui/duilib/UIRender.h"
#include "platform/ui/window.h"

namespace DuiLib {

namespace {

// Orders GUIDs by their raw bytes, which agrees with the byte-wise operator==, so the map treats
// equal ids as one key.
struct guid_less {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};
// Guards classes(); RegisterControlClass, UnregisterControlClass and DoCreateControl lock it.
std::mutex g_class_mu;
// Factories here are consulted before the registry, so a class registered in process never goes
// through CoCreateInstance.
std::map<GUID, ControlFactory, guid_less>& classes() {
    static std::map<GUID, ControlFactory, guid_less> m;
    return m;
}

// Empty until SetBrowserBackendFactory or UseWebViewBrowserBackend sets it; each CWebBrowserUI
// reads it once, in its constructor.
std::function<std::unique_ptr<IBrowserBackend>()>& backend_factory() {
    static std::function<std::unique_ptr<IBrowserBackend>()> f;
    return f;
}

// The window a hosted control lives in: a plain child of the paint window.
LRESULT host_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // WM_SIZE carries the new client width in the low word of lParam and the height in the high
    // word. Only the first child returned by GW_CHILD is resized, filling the host from its
    // origin.
    if (m == WM_SIZE) {
        // Children of the host follow its size, as in-place controls do.
        HWND child = GetWindow(h, GW_CHILD);
        if (child != nullptr)
            MoveWindow(child, 0, 0, LOWORD(static_cast<uintptr_t>(l)), HIWORD(static_cast<uintptr_t>(l)), TRUE);
    }
    return DefWindowProcW(h, m, w, l);
}

void register_host_class() {
    static std::once_flag once;
    // call_once registers the class once per process, however many hosts are created.
    std::call_once(once, [] {
        WNDCLASSW wc{};
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = host_proc;
        wc.lpszClassName = L"ActiveXHost";
        RegisterClassW(&wc);
    });
}

}  // namespace

// Registering the same clsid again replaces its factory; only controls created afterwards are
// affected.
void RegisterControlClass(const CLSID& clsid, ControlFactory factory) {
    std::lock_guard<std::mutex> lk(g_class_mu);
    classes()[clsid] = std::move(factory);
}

void UnregisterControlClass(const CLSID& clsid) {
    std::lock_guard<std::mutex> lk(g_class_mu);
    classes().erase(clsid);
}

CActiveXUI::CActiveXUI() = default;

CActiveXUI::~CActiveXUI() { ReleaseControl(); }

void* CActiveXUI::GetInterface(LPCTSTR n) {
    if (n && wcscmp(n, L"ActiveX") == 0) return this;
    return CControlUI::GetInterface(n);
}

// Only records the id and always returns true. An id set after creation takes effect only after
// ReleaseControl has cleared m_bCreated.
bool CActiveXUI::CreateControl(const CLSID clsid) {
    // Created when the control first gets its place in a window.
    m_clsid = clsid;
    m_bHaveClsid = true;
    return true;
}

bool CActiveXUI::CreateControl(LPCTSTR pstrCLSID) {
    CLSID id;
    // Text that ParseGuid rejects leaves any earlier id in place and returns false.
    if (!ParseGuid(pstrCLSID, &id)) return false;
    return CreateControl(id);
}

bool CActiveXUI::DoCreateControl() {
    // Once creation has been attempted, later calls only report whether it left an object or a
    // host window; they do not retry.
    if (m_bCreated) return m_pUnk != nullptr || m_hwndHost != nullptr;
    if (m_pManager == nullptr || m_pManager->GetPaintWindow() == nullptr) return false;
    // The flag is set before any step that can fail, so a failed creation is not repeated on every
    // SetPos.
    m_bCreated = true;
    register_host_class();
    // The host sits at the item rectangle inside the paint window. It starts hidden and is shown
    // only if the control is visible.
    m_hwndHost =
        CreateWindowExW(0, L"ActiveXHost", L"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, m_rcItem.left,
                        m_rcItem.top, GetWidth(), GetHeight(), m_pManager->GetPaintWindow(), nullptr, nullptr, nullptr);
    if (m_hwndHost != nullptr && IsVisible()) ::ShowWindow(m_hwndHost, SW_SHOWNOACTIVATE);
    // Without a class id, the control is just an empty host window.
    if (!m_bHaveClsid) return m_hwndHost != nullptr;
    ControlFactory f;
    {
        // The factory is copied out under the lock and called only after the lock is released.
        std::lock_guard<std::mutex> lk(g_class_mu);
        auto it = classes().find(m_clsid);
        if (it != classes().end()) f = it->second;
    }
    // A registered factory that returns null and a failed CoCreateInstance both end with no
    // object, while the host window stays.
    if (f)
        m_pUnk = f();
    else if (FAILED(CoCreateInstance(m_clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&m_pUnk))))
        m_pUnk = nullptr;
    if (m_pUnk == nullptr) return false;
    IInPlaceControl* ip = nullptr;
    // Objects without IInPlaceControl are kept but never activated. Objects with it get a
    // rectangle relative to the host, which is already at the item position. The queried reference
    // is released at once, so m_pUnk remains the only reference the control keeps.
    if (m_pUnk->QueryInterface(IID_IInPlaceControl, reinterpret_cast<void**>(&ip)) == S_OK && ip != nullptr) {
        RECT rc{0, 0, GetWidth(), GetHeight()};
        ip->InPlaceActivate(m_hwndHost, &rc);
        ip->Release();
    }
    return true;
}

// The object is deactivated and released while its host window still exists, and the host is
// destroyed last. Clearing m_bCreated lets the next SetPos or initialising SetManager create
// everything again. The destructor also runs this.
void CActiveXUI::ReleaseControl() {
    if (m_pUnk != nullptr) {
        IInPlaceControl* ip = nullptr;
        if (m_pUnk->QueryInterface(IID_IInPlaceControl, reinterpret_cast<void**>(&ip)) == S_OK && ip != nullptr) {
            ip->InPlaceDeactivate();
            ip->Release();
        }
        m_pUnk->Release();
        m_pUnk = nullptr;
    }
    if (m_hwndHost != nullptr) {
        // IsWindow skips a handle whose window no longer exists.
        if (IsWindow(m_hwndHost)) DestroyWindow(m_hwndHost);
        m_hwndHost = nullptr;
    }
    m_bCreated = false;
}

// On success, the caller owns the reference that QueryInterface added and must Release it. Before
// creation, or after creation failed, the answer is E_FAIL.
HRESULT CActiveXUI::GetControl(const IID iid, void** ppRet) {
    if (ppRet == nullptr) return E_POINTER;
    *ppRet = nullptr;
    if (m_pUnk == nullptr) return E_FAIL;
    return m_pUnk->QueryInterface(iid, ppRet);
}

// The host follows m_rcItem in paint-window coordinates, and the object gets the same size with
// origin 0,0 inside the host.
void CActiveXUI::PlaceHost() {
    if (m_hwndHost == nullptr) return;
    ::SetWindowPos(m_hwndHost, nullptr, m_rcItem.left, m_rcItem.top, GetWidth(), GetHeight(),
                   SWP_NOZORDER | SWP_NOACTIVATE);
    if (m_pUnk != nullptr) {
        IInPlaceControl* ip = nullptr;
        if (m_pUnk->QueryInterface(IID_IInPlaceControl, reinterpret_cast<void**>(&ip)) == S_OK && ip != nullptr) {
            RECT rc{0, 0, GetWidth(), GetHeight()};
            ip->SetObjectRects(&rc);
            ip->Release();
        }
    }
}

void CActiveXUI::SetVisible(bool bVisible) {
    CControlUI::SetVisible(bVisible);
    // The host is shown or hidden according to IsVisible() after the base class has updated its
    // state; SW_SHOWNOACTIVATE leaves focus where it is.
    if (m_hwndHost != nullptr) ::ShowWindow(m_hwndHost, IsVisible() ? SW_SHOWNOACTIVATE : SW_HIDE);
}

void CActiveXUI::SetInternVisible(bool bVisible) {
    // Visibility inherited from the parent follows the same rule as SetVisible.
    CControlUI::SetInternVisible(bVisible);
    if (m_hwndHost != nullptr) ::ShowWindow(m_hwndHost, IsVisible() ? SW_SHOWNOACTIVATE : SW_HIDE);
}

void CActiveXUI::SetPos(RECT rc, bool bNeedInvalidate) {
    CControlUI::SetPos(rc, bNeedInvalidate);
    // Creation waits for the first position, so the host window is made at the control's real
    // rectangle.
    if (!m_bCreated) DoCreateControl();
    PlaceHost();
}

void CActiveXUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    // The host window is a child of the old manager's paint window, so moving to another manager
    // tears it down; it is rebuilt under the new one.
    if (m_pManager != nullptr && pManager != nullptr && pManager != m_pManager) ReleaseControl();
    CControlUI::SetManager(pManager, pParent, bInit);
    // With delaycreate set, creation waits for SetPos.
    if (bInit && pManager != nullptr && !m_bDelayCreate) DoCreateControl();
}

void CActiveXUI::DoPaint(HDC hDC, const RECT& rcPaint) { CControlUI::DoPaint(hDC, rcPaint); }

void CActiveXUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    std::wstring name(n ? n : L"");
    // clsid only records the id through CreateControl; names not handled here go to CControlUI.
    if (name == L"clsid")
        CreateControl(v);
    else if (name == L"delaycreate")
        SetDelayCreate(ParseBool(v));
    else
        CControlUI::SetAttribute(n, v);
}

// --- web browser ------------------------------------------------------------------------

void SetBrowserBackendFactory(std::function<std::unique_ptr<IBrowserBackend>()> factory) {
    // Affects CWebBrowserUI objects constructed later; existing controls keep their backend. An
    // empty function brings back the recording backend.
    backend_factory() = std::move(factory);
}

// Loads the web engine module at most once per process and caches its kavo_webview_new_backend
// entry; each successful call then installs a factory that calls it. On failure, the reason goes
// to error and the current factory is left unchanged.
bool UseWebViewBrowserBackend(std::string* error) {
    using create_fn = IBrowserBackend* (*)();
    static std::mutex mu;
    static create_fn create = nullptr;
    std::lock_guard<std::mutex> lk(mu);
    auto fail = [&](std::string why) {
        if (error != nullptr) *error = std::move(why);
        return false;
    };
    if (create == nullptr) {
        if (!kavo::ui::HasDisplay()) return fail("no display");
        std::string path;
        // KAVO_WEBVIEW_MODULE, when set and non-empty, names the module directly.
        if (const char* env = std::getenv("KAVO_WEBVIEW_MODULE"); env != nullptr && *env != 0) {
            path = env;
        } else {
            Dl_info info{};
            if (dladdr(reinterpret_cast<void*>(&UseWebViewBrowserBackend), &info) == 0 || info.dli_fname == nullptr)
                return fail("cannot find the UI library's own folder");
            path = info.dli_fname;
            // The module is looked for beside the library holding this function: /a/b/libui.so
            // gives /a/b/libkavo_webview.so. With no '/' in the name, find_last_of gives npos,
            // npos + 1 is 0, and dlopen gets the bare file name.
            path = path.substr(0, path.find_last_of('/') + 1) + "libkavo_webview.so";
        }
        // Never unloaded: its thread lives as long as the process.
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        // A failed dlsym leaves create null, so the next call repeats the load.
        if (lib == nullptr) return fail(dlerror());
        create = reinterpret_cast<create_fn>(dlsym(lib, "kavo_webview_new_backend"));
        if (create == nullptr) return fail("the web engine module lacks kavo_webview_new_backend");
    }
    create_fn f = create;
    // The function pointer is captured by value, so the factory never reads the static again; each
    // backend it makes is owned by a unique_ptr.
    SetBrowserBackendFactory([f] { return std::unique_ptr<IBrowserBackend>(f()); });
    return true;
}

bool IsWebAddress(const std::wstring& url) {
    auto starts = [&](const wchar_t* prefix) {
        const size_t n = std::wcslen(prefix);
        if (url.size() <= n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::towlower(static_cast<wint_t>(url[i])) != static_cast<wint_t>(prefix[i])) return false;
        return true;
    };
    return starts(L"http://") || starts(L"https://");
}

// Every request is recorded, including ones the control cancels. Without an attached control, the
// address becomes current at once and no events fire. With one, OnBeforeNavigate can veto it;
// otherwise completion and document events fire synchronously, in that order.
void CRecordingBrowserBackend::Navigate(const std::wstring& url) {
    m_navigations.push_back(url);
    if (m_pControl == nullptr) {
        m_current = url;
        return;
    }
    if (!m_pControl->OnBeforeNavigate(url)) return;
    m_current = url;
    m_pControl->OnNavigateComplete(url);
    m_pControl->OnDocumentComplete(url);
}

// Counts each call. The document event is repeated only for an attached control with a current
// address.
void CRecordingBrowserBackend::Refresh() {
    ++m_nRefreshes;
    if (m_pControl != nullptr && !m_current.empty()) m_pControl->OnDocumentComplete(m_current);
}

void CRecordingBrowserBackend::GoBack() {
    // Re-navigates to the second-to-last recorded request; with fewer than two recorded, nothing
    // happens.
    if (m_navigations.size() >= 2) Navigate(m_navigations[m_navigations.size() - 2]);
}

void CRecordingBrowserBackend::RequestNewWindow(const std::wstring& url) {
    if (m_pControl != nullptr) m_pControl->OnNewWindow(url);
}

// Fills the item white and draws a grey bar 24 pixels tall, or the item's height if smaller. The
// current address goes in the bar, inset by 6 pixels and cut with an ellipsis.
void CRecordingBrowserBackend::Paint(HDC hDC, CPaintManagerUI* manager, const RECT& rc) {
    CRenderEngine::DrawColor(hDC, rc, 0xFFFFFFFF);
    RECT bar{rc.left, rc.top, rc.right, std::min(rc.bottom, rc.top + 24)};
    CRenderEngine::DrawColor(hDC, bar, 0xFFE8E8E8);
    RECT text{bar.left + 6, bar.top, bar.right - 6, bar.bottom};
    CRenderEngine::DrawTextW(hDC, manager, text, m_current.c_str(), 0xFF202020, -1,
                             DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
}

// Each control gets its own backend from the process-wide factory; an unset factory, or one that
// returns null, leads to the recording backend. Attach links the backend back to this control,
// which is how its On... methods get called.
CWebBrowserUI::CWebBrowserUI() {
    if (backend_factory()) m_pBackend = backend_factory()();
    if (!m_pBackend) m_pBackend = std::make_unique<CRecordingBrowserBackend>();
    m_pBackend->Attach(this);
}

CWebBrowserUI::~CWebBrowserUI() {
    // Detaching stops the backend from calling into the control once destruction has begun.
    if (m_pBackend) m_pBackend->Attach(nullptr);
}

void* CWebBrowserUI::GetInterface(LPCTSTR n) {
    // Answers "WebBrowser" itself and leaves "ActiveX" and the rest to the base classes, so the
    // control is found under both names.
    if (n && wcscmp(n, L"WebBrowser") == 0) return this;
    return CActiveXUI::GetInterface(n);
}

void CWebBrowserUI::SetWebBrowserEventHandler(CWebBrowserEventHandler* h) {
    m_pWebBrowserEventHandler = h;
    DWORD flags = 0;
    // The handler's GetHostInfo answer becomes the backend's host flags; with no handler, the
    // flags are 0.
    if (h != nullptr) flags = h->GetHostInfo(this, 0);
    m_pBackend->SetHostFlags(flags);
}

void CWebBrowserUI::Navigate2(LPCTSTR lpszUrl) {
    // Null or empty addresses are ignored; otherwise a repaint is requested after each navigation.
    if (lpszUrl == nullptr || *lpszUrl == 0) return;
    m_pBackend->Navigate(lpszUrl);
    Invalidate();
}

void CWebBrowserUI::NavigateUrl(LPCTSTR lpszUrl) { Navigate2(lpszUrl); }

void CWebBrowserUI::NavigateHomePage() {
    // An empty home page is ignored.
    if (!m_sHomePage.IsEmpty()) Navigate2(m_sHomePage);
}

void CWebBrowserUI::Refresh() {
    m_pBackend->Refresh();
    Invalidate();
}

void CWebBrowserUI::GoBack() { m_pBackend->GoBack(); }
void CWebBrowserUI::GoForward() { m_pBackend->GoForward(); }

// Returns true to let the navigation go ahead; the handler vetoes it by setting cancel.
bool CWebBrowserUI::OnBeforeNavigate(const std::wstring& url) {
    bool cancel = false;
    if (m_pWebBrowserEventHandler != nullptr) m_pWebBrowserEventHandler->BeforeNavigate2(this, url.c_str(), cancel);
    return !cancel;
}

void CWebBrowserUI::OnNavigateComplete(const std::wstring& url) {
    // m_sUrl keeps the last completed address, which is passed as the source address when a page
    // asks for a new window.
    m_sUrl = url;
    if (m_pWebBrowserEventHandler != nullptr) m_pWebBrowserEventHandler->NavigateComplete2(this, url.c_str());
}

void CWebBrowserUI::OnDocumentComplete(const std::wstring& url) {
    if (m_pWebBrowserEventHandler != nullptr) m_pWebBrowserEventHandler->DocumentComplete(this, url.c_str());
}

void CWebBrowserUI::OnNavigateError(const std::wstring& url, int status) {
    bool cancel = false;
    if (m_pWebBrowserEventHandler != nullptr)
        m_pWebBrowserEventHandler->NavigateError(this, url.c_str(), status, cancel);
}

void CWebBrowserUI::OnNewWindow(const std::wstring& url) {
    bool cancel = false;
    if (m_pWebBrowserEventHandler != nullptr)
        m_pWebBrowserEventHandler->NewWindow3(this, cancel, 0, m_sUrl, url.c_str());
    // Without a handler that cancels, a web page opens in this control (there
    // are no other browser windows); nothing else a page asks for does: it
    // would be the program, not the page, opening a local file or script.
    if (!cancel && IsWebAddress(url)) Navigate2(url.c_str());
}

void CWebBrowserUI::OnTitleChange(const std::wstring& title) {
    if (m_pWebBrowserEventHandler != nullptr) m_pWebBrowserEventHandler->TitleChange(this, title.c_str());
}

void CWebBrowserUI::DoInit() {
    CActiveXUI::DoInit();
    // With autonavi set, the home page opens once the base class has initialised the control.
    if (m_bAutoNavi && !m_sHomePage.IsEmpty()) Navigate2(m_sHomePage);
}

// m_pUnk and m_hwndHost stay null, so the inherited placement and visibility calls do nothing and
// GetControl returns E_FAIL; PlaceBackend positions the backend instead.
bool CWebBrowserUI::DoCreateControl() {
    // The backend draws in the library's own surface; no host window is needed.
    m_bCreated = true;
    return true;
}

void CWebBrowserUI::PlaceBackend() {
    // Skipped until the control belongs to a manager with a paint window. The backend gets the
    // item rectangle in that window's coordinates and the current visibility.
    if (m_pManager == nullptr || m_pManager->GetPaintWindow() == nullptr) return;
    m_pBackend->Place(m_pManager->GetPaintWindow(), m_rcItem, IsVisible());
}

void CWebBrowserUI::SetPos(RECT rc, bool bNeedInvalidate) {
    // The base SetPos also calls the DoCreateControl override, which only sets m_bCreated.
    CActiveXUI::SetPos(rc, bNeedInvalidate);
    PlaceBackend();
}

void CWebBrowserUI::SetVisible(bool bVisible) {
    CActiveXUI::SetVisible(bVisible);
    PlaceBackend();
}

void CWebBrowserUI::SetInternVisible(bool bVisible) {
    CActiveXUI::SetInternVisible(bVisible);
    PlaceBackend();
}

void CWebBrowserUI::SetKeyboardEnabled(bool bEnable) {
    CActiveXUI::SetKeyboardEnabled(bEnable);
    // Keyboard state is mirrored to the backend.
    m_pBackend->SetKeyboard(bEnable);
}

void CWebBrowserUI::DoEvent(TEventUI& event) {
    // Focus reaches the backend only while keyboard input is enabled; the event still goes to the
    // base class.
    if (event.Type == UIEVENT_SETFOCUS && IsKeyboardEnabled()) m_pBackend->Focus();
    CActiveXUI::DoEvent(event);
}

void CWebBrowserUI::DoPaint(HDC hDC, const RECT& rcPaint) {
    RECT clip;
    // Nothing is drawn when the dirty area misses the item. hDC serves as a cairo context: the
    // clip limits the backend, which gets the whole item rectangle, to the overlap, and
    // save/restore removes that clip afterwards. The base class painting is not called; the border
    // is drawn over the backend's output.
    if (!IntersectRect(&clip, rcPaint, m_rcItem)) return;
    cairo_save(hDC);
    cairo_rectangle(hDC, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
    cairo_clip(hDC);
    m_pBackend->Paint(hDC, m_pManager, m_rcItem);
    PaintBorder(hDC);
    cairo_restore(hDC);
}

void CWebBrowserUI::SetAttribute(LPCTSTR n, LPCTSTR v) {
    std::wstring name(n ? n : L"");
    if (name == L"homepage")
        SetHomePage(v);
    else if (name == L"autonavi")
        SetAutoNavigation(ParseBool(v));
    else {
        CActiveXUI::SetAttribute(n, v);
        // The base class stores bkcolor first, and the stored colour is then passed to the
        // backend.
        if (name == L"bkcolor") m_pBackend->SetBackground(GetBkColor());
    }
}

}  // namespace DuiLib
