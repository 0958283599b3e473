#pragma once
// Hosting of in-process controls (the stand-in for ActiveX) and the web
// browser control over a small browser-backend interface.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/com.h"
#include "platform/ui/duilib/UIControl.h"
#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

namespace DuiLib {

// Classes made inside this process (tests, built-in controls): the host
// creates such a control through its factory (one reference handed to the
// host). Any other class id is created with CoCreateInstance from the
// library the registry store names for it.
typedef std::function<IUnknown*()> ControlFactory;
void RegisterControlClass(const CLSID& clsid, ControlFactory factory);
void UnregisterControlClass(const CLSID& clsid);

// The element that hosts a control: at its first placement in a window it
// makes a child window of the paint window at its rectangle, creates the
// control by class id and activates it there (IInPlaceControl), moves both
// with the element, and deactivates and releases the control and destroys
// the child window when it is released or destroyed.
class CActiveXUI : public CControlUI {
public:
    CActiveXUI();
    ~CActiveXUI() override;
    LPCTSTR GetClass() const override { return _T("ActiveXUI"); }
    void* GetInterface(LPCTSTR pstrName) override;

    HWND GetHostWindow() const { return m_hwndHost; }
    bool IsDelayCreate() const { return m_bDelayCreate; }
    void SetDelayCreate(bool bDelayCreate = true) { m_bDelayCreate = bDelayCreate; }
    bool CreateControl(const CLSID clsid);
    bool CreateControl(LPCTSTR pstrCLSID);
    // The hosted control as the given interface (one reference to the caller); E_NOINTERFACE / E_FAIL.
    HRESULT GetControl(const IID iid, void** ppRet);
    CLSID GetClisd() const { return m_clsid; }

    void SetVisible(bool bVisible = true) override;
    void SetInternVisible(bool bVisible = true) override;
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
    void SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit = true) override;
    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;

protected:
    virtual bool DoCreateControl();
    virtual void ReleaseControl();
    void PlaceHost();

    CLSID m_clsid{};
    bool m_bHaveClsid = false;
    bool m_bCreated = false;
    bool m_bDelayCreate = true;
    IUnknown* m_pUnk = nullptr;
    HWND m_hwndHost = nullptr;
};

class CWebBrowserUI;

// Events of a browser control; every default keeps the normal handling.
class CWebBrowserEventHandler {
public:
    virtual ~CWebBrowserEventHandler() = default;
    virtual void BeforeNavigate2(CWebBrowserUI*, LPCTSTR /*url*/, bool& /*cancel*/) {}
    virtual void NavigateError(CWebBrowserUI*, LPCTSTR /*url*/, int /*status*/, bool& /*cancel*/) {}
    virtual void NavigateComplete2(CWebBrowserUI*, LPCTSTR /*url*/) {}
    virtual void DocumentComplete(CWebBrowserUI*, LPCTSTR /*url*/) {}
    virtual void ProgressChange(CWebBrowserUI*, long /*progress*/, long /*max*/) {}
    virtual void NewWindow3(CWebBrowserUI*, bool& /*cancel*/, DWORD /*flags*/, LPCTSTR /*context*/, LPCTSTR /*url*/) {}
    virtual void TitleChange(CWebBrowserUI*, LPCTSTR /*title*/) {}
    // Host flags for the document (no border 0x4, no scroll bars 0x8, flat scroll bars 0x80).
    virtual DWORD GetHostInfo(CWebBrowserUI*, DWORD flags) { return flags; }
    // True: the handler showed (or suppressed) the context menu itself.
    virtual bool ShowContextMenu(CWebBrowserUI*, POINT) { return false; }
};

// Page script's way to the program that shows the page: given only to views
// of the program's own pages, never to advertisements. Page script calls
// with a synchronous request to "kavo-bridge://call/" followed by the
// percent-encoded request, and posts messages with
// window.webkit.messageHandlers.kavo.postMessage(text). Both reach the
// bridge on the control's thread. The program's own script may run in a
// script world of its own, beside the page's: it posts with
// window.webkit.messageHandlers.kavohost.postMessage(text), which page
// script cannot reach, so what arrives as a host message is the program's.
class IPageBridge {
public:
    virtual ~IPageBridge() = default;
    // The answer page script gets (its text).
    virtual std::string Call(const std::string& request) = 0;
    virtual void Message(const std::string& text) = 0;
    virtual void HostMessage(const std::string& /*text*/) {}
};

// http: or https: (any case), the only addresses page content may lead to.
bool IsWebAddress(const std::wstring& url);

// The engine behind a browser control. The engine reports what happens
// through the control's On* functions.
class IBrowserBackend {
public:
    virtual ~IBrowserBackend() = default;
    virtual void Attach(CWebBrowserUI* control) = 0;
    virtual void Navigate(const std::wstring& url) = 0;
    virtual void Refresh() = 0;
    virtual void Stop() = 0;
    virtual void GoBack() = 0;
    virtual void GoForward() = 0;
    virtual void SetHostFlags(DWORD flags) = 0;
    virtual void Paint(HDC hDC, CPaintManagerUI* manager, const RECT& rc) = 0;
    // Engines that show the page in a window of their own keep it over `rc`
    // (client coordinates of `paintWindow`) and shown only while `visible`.
    // Called on the control's thread whenever its place or visibility changes.
    virtual void Place(HWND /*paintWindow*/, const RECT& /*rc*/, bool /*visible*/) {}
    // Hands the keyboard to the page.
    virtual void Focus() {}
    // Whether the page takes keys at all (the default). A page that takes
    // none never gets them, not even with the pointer over it: they go to
    // the window the page sits in, as if the page were not there.
    virtual void SetKeyboard(bool /*takes_keys*/) {}
    // What shows where the page paints nothing, and before it has painted
    // (0xAARRGGBB; the engine's own white until set).
    virtual void SetBackground(DWORD /*argb*/) {}
    // Gives the pages of this control the bridge (which must outlive the
    // control) and runs `script` at the end of each page, in the page's own
    // script world, and `host_script` (when not empty) in the program's
    // world. False when the engine has no bridge to give.
    virtual bool SetPageBridge(IPageBridge* /*bridge*/, const std::string& /*script*/,
                               const std::string& /*host_script*/) {
        return false;
    }
};

// Records every navigation and refresh and "loads" at once: before-navigate,
// navigate-complete and document-complete fire in order; draws the address.
class CRecordingBrowserBackend : public IBrowserBackend {
public:
    void Attach(CWebBrowserUI* control) override { m_pControl = control; }
    void Navigate(const std::wstring& url) override;
    void Refresh() override;
    void Stop() override {}
    void GoBack() override;
    void GoForward() override {}
    void SetHostFlags(DWORD flags) override { m_dwHostFlags = flags; }
    void Paint(HDC hDC, CPaintManagerUI* manager, const RECT& rc) override;

    // A page asking for a new window, as a link with a target would.
    void RequestNewWindow(const std::wstring& url);

    std::vector<std::wstring> m_navigations;
    int m_nRefreshes = 0;
    DWORD m_dwHostFlags = 0;
    std::wstring m_current;

private:
    CWebBrowserUI* m_pControl = nullptr;
};

// The factory of backends for new browser controls (default: recording).
void SetBrowserBackendFactory(std::function<std::unique_ptr<IBrowserBackend>()> factory);

// Makes new browser controls draw real pages: loads the web engine module
// (libkavo_webview.so beside this library, or $KAVO_WEBVIEW_MODULE) once and
// installs its backend factory. False, with the reason in `error` when given,
// if the module cannot be loaded or there is no display; the factory is then
// unchanged. The engine keeps one thread for the rest of the process.
bool UseWebViewBrowserBackend(std::string* error = nullptr);

class CWebBrowserUI : public CActiveXUI {
public:
    CWebBrowserUI();
    ~CWebBrowserUI() override;
    LPCTSTR GetClass() const override { return _T("WebBrowserUI"); }
    void* GetInterface(LPCTSTR pstrName) override;

    void SetHomePage(LPCTSTR lpszUrl) { m_sHomePage = lpszUrl; }
    LPCTSTR GetHomePage() const { return m_sHomePage; }
    void SetAutoNavigation(bool bAuto = true) { m_bAutoNavi = bAuto; }
    bool IsAutoNavigation() const { return m_bAutoNavi; }
    void SetWebBrowserEventHandler(CWebBrowserEventHandler* pEventHandler);
    void Navigate2(LPCTSTR lpszUrl);
    void NavigateUrl(LPCTSTR lpszUrl);
    void NavigateHomePage();
    void Refresh();
    void GoBack();
    void GoForward();
    IBrowserBackend* GetBackend() const { return m_pBackend.get(); }
    CDuiString GetLocationURL() const { return m_sUrl; }

    // Reported by the backend.
    bool OnBeforeNavigate(const std::wstring& url);
    void OnNavigateComplete(const std::wstring& url);
    void OnDocumentComplete(const std::wstring& url);
    void OnNavigateError(const std::wstring& url, int status);
    void OnNewWindow(const std::wstring& url);
    void OnTitleChange(const std::wstring& title);

    void DoInit() override;
    void DoPaint(HDC hDC, const RECT& rcPaint) override;
    void DoEvent(TEventUI& event) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void SetPos(RECT rc, bool bNeedInvalidate = true) override;
    void SetVisible(bool bVisible = true) override;
    void SetInternVisible(bool bVisible = true) override;
    // keyboard="false": the page never takes keys (IBrowserBackend::SetKeyboard),
    // nor the focus.
    void SetKeyboardEnabled(bool bEnable = true) override;
    // bkcolor: also the page's own background (IBrowserBackend::SetBackground).

protected:
    bool DoCreateControl() override;
    void PlaceBackend();

    std::unique_ptr<IBrowserBackend> m_pBackend;
    CWebBrowserEventHandler* m_pWebBrowserEventHandler = nullptr;
    CDuiString m_sHomePage;
    CDuiString m_sUrl;
    bool m_bAutoNavi = false;
};

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
