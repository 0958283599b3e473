/*
 * Implements a player control as one object behind three COM interfaces. Each host call is passed
 * to a matching hook in fake_player_hooks, and a call whose hook is empty does nothing and returns
 * S_OK. The object deletes itself when Release brings its count back to zero. IOleWindow is
 * offered only when a key hook is set. In that case InPlaceActivate makes a child window whose
 * procedure finds the object through GWLP_USERDATA and routes WM_KEYDOWN to the hook. That window
 * goes on InPlaceDeactivate or on destruction.
 */
#pragma once
// A player control that tells its hooks what its host asks of it: the
// in-process stand-in of the main window tests and the control library of
// the program tests.
#include <functional>
#include <string>

#include "plugin/activex/iweb_player_wnd.h"

namespace morvid_test {

struct fake_player_hooks {
    std::function<void(const std::wstring&)> open;
    std::function<void(LONG)> mode;
    std::function<void(HWND)> activate;
    std::function<LONG()> playing;
    std::function<void()> stop;
    // When set, the control makes a window of its own in its host (its
    // IOleWindow) whose WM_KEYDOWN asks this: true answers kPlayerTookKey.
    std::function<bool(WPARAM)> key;
};

class fake_player final : public IWebPlayerWnd, public IInPlaceControl, public IOleWindow {
public:
    explicit fake_player(fake_player_hooks hooks) : hooks_(std::move(hooks)) {}
    ~fake_player() {
        if (window_ != nullptr && ::IsWindow(window_)) ::DestroyWindow(window_);
    }
    HRESULT QueryInterface(const IID& riid, void** ppv) override {
        // IUnknown and IDispatch both yield the IWebPlayerWnd pointer, so every query for identity
        // returns the same address. Each successful query adds a reference.
        if (riid == IID_IUnknown || riid == IID_IWebPlayerWnd || riid == IID_IDispatch)
            *ppv = static_cast<IWebPlayerWnd*>(this);
        else if (riid == IID_IInPlaceControl)
            *ppv = static_cast<IInPlaceControl*>(this);
        else if (riid == IID_IOleWindow && hooks_.key)
            *ppv = static_cast<IOleWindow*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The count is read into a local before delete, so no member is touched after the object
        // is gone.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, const IID&, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT OpenURL(BSTR url) override {
        // A null BSTR reaches the hook as an empty string.
        if (hooks_.open) hooks_.open(url ? url : L"");
        return S_OK;
    }
    HRESULT Play() override { return S_OK; }
    HRESULT Stop() override {
        if (hooks_.stop) hooks_.stop();
        return S_OK;
    }
    HRESULT FullScreen() override { return S_OK; }
    HRESULT IsFullScreen(LONG* r) override { return zero(r); }
    HRESULT IsPause(LONG* r) override { return zero(r); }
    HRESULT IsBuffing(LONG* r) override { return zero(r); }
    HRESULT IsPlaying(LONG* r) override {
        *r = hooks_.playing ? hooks_.playing() : 0;
        return S_OK;
    }
    HRESULT IsInstalled(VARIANT_BOOL* v) override {
        *v = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT GetVersion(LONG* r) override { return zero(r); }
    // The extra arguments are dropped and the call goes through OpenURL, so both ways of opening
    // are logged alike.
    HRESULT OpenURLEx(BSTR url, BSTR, BSTR, LONG, LONG, LONG) override { return OpenURL(url); }
    HRESULT IsInit(LONG* r) override { return zero(r); }
    HRESULT AddUrl(BSTR) override { return S_OK; }
    HRESULT ClearList() override { return S_OK; }
    HRESULT GetListCount(LONG* r) override { return zero(r); }
    HRESULT SetMode(LONG val) override {
        if (hooks_.mode) hooks_.mode(val);
        return S_OK;
    }
    HRESULT GetCurName(BSTR* val) override {
        *val = SysAllocString(L"clip.mp4");
        return S_OK;
    }
    HRESULT InPlaceActivate(HWND parent, const RECT* rc) override {
        if (hooks_.activate) hooks_.activate(parent);
        // The window is made only while none exists, so activating again before deactivating keeps
        // the first window. The result of RegisterClassW is not checked, so registering again on
        // later activations does not stop the window from being made.
        if (hooks_.key && window_ == nullptr) {
            WNDCLASSW wc{};
            wc.lpfnWndProc = key_proc;
            wc.lpszClassName = L"FakePlayerKeys";
            ::RegisterClassW(&wc);
            // Without a rectangle, the window is 10 by 10 at the parent's origin.
            const RECT r = rc != nullptr ? *rc : RECT{0, 0, 10, 10};
            window_ = ::CreateWindowExW(0, L"FakePlayerKeys", L"", WS_CHILD | WS_VISIBLE, r.left, r.top,
                                        r.right - r.left, r.bottom - r.top, parent, nullptr, nullptr, nullptr);
            ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        }
        return S_OK;
    }
    HRESULT SetObjectRects(const RECT*) override { return S_OK; }
    HRESULT InPlaceDeactivate() override {
        if (window_ != nullptr && ::IsWindow(window_)) ::DestroyWindow(window_);
        window_ = nullptr;
        return S_OK;
    }
    HRESULT GetWindow(HWND* out) override {
        *out = window_;
        // Before activation, or after deactivation, the handle is null and the call fails with
        // E_FAIL.
        return window_ != nullptr ? S_OK : E_FAIL;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

private:
    static HRESULT zero(LONG* r) {
        *r = 0;
        return S_OK;
    }
    static LRESULT key_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        auto* self = reinterpret_cast<fake_player*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
        // A taken key answers kPlayerTookKey and any other key answers 0. Other messages go to
        // DefWindowProcW.
        if (m == WM_KEYDOWN && self != nullptr) return self->hooks_.key(w) ? kPlayerTookKey : 0;
        return ::DefWindowProcW(h, m, w, l);
    }
    fake_player_hooks hooks_;
    HWND window_ = nullptr;
    ULONG refs_ = 0;
};

}  // namespace morvid_test
