#pragma once
// The advertisement windows over the video: a web page shown while a
// resource starts (buffer mode, over the whole video, with the seconds left
// in a small overlay at its top right) or while playback is paused (pause
// mode, centred). The control panel makes them through its advertisement
// factory (CAdWebWnd::Install) and closes them by deleting them.
//
// Addresses come from web pages and from the service's description, so only
// http: and https: pages are shown; any other address leaves the window
// empty. The page gets no way to reach the player: the browser control of an
// advertisement has no script bridge. Whatever the page does (never finish,
// redirect forever, open windows in a loop) happens on the web engine's
// thread and never holds up the panel's.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/duilib/UIlib.h"
#include "plugin/ad_window.h"

// Keeps the advertisement in its own control: new windows open in place,
// navigations away from http(s) are refused, and the first completed page is
// reloaded twice.
class CMyWebEventHandler : public DuiLib::CWebBrowserEventHandler {
public:
    explicit CMyWebEventHandler(DuiLib::CWebBrowserUI* browser) : browser_(browser) {}

    void BeforeNavigate2(DuiLib::CWebBrowserUI*, LPCTSTR url, bool& cancel) override;
    void NewWindow3(DuiLib::CWebBrowserUI*, bool& cancel, DWORD flags, LPCTSTR context, LPCTSTR url) override;
    void DocumentComplete(DuiLib::CWebBrowserUI*, LPCTSTR url) override;
    DWORD GetHostInfo(DuiLib::CWebBrowserUI*, DWORD flags) override;

    void SetPlain(bool plain) { plain_ = plain; }
    bool IsReloaded() const { return reloaded_; }
    // Called at each completed document, before anything else happens.
    void SetOnDocument(std::function<void()> f) { on_document_ = std::move(f); }

private:
    DuiLib::CWebBrowserUI* browser_;
    std::function<void()> on_document_;
    bool plain_ = true;
    bool reloaded_ = false;
};

// The seconds left, at the top right of a buffer advertisement. Reads them
// from `countdown` every second.
class StatusWnd : public DuiLib::CWindowWnd, public DuiLib::INotifyUI {
public:
    explicit StatusWnd(std::function<int32_t()> countdown) : countdown_(std::move(countdown)) {}
    ~StatusWnd() override;

    // Creates the overlay in `parent` at the parent's top right; false on failure.
    bool CreateIn(HWND parent);
    // Shows the current count at once (also done by the timer).
    void UpdateLabel();
    std::wstring GetLabelText() const;

    void Notify(DuiLib::TNotifyUI&) override {}

protected:
    LPCTSTR GetWindowClassName() const override { return L"PreAdWnd"; }
    UINT GetClassStyle() const override { return 2059; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    DuiLib::CPaintManagerUI pm_;
    HWND parent_ = nullptr;
    std::function<int32_t()> countdown_;
    DuiLib::CLabelUI* label_ = nullptr;
    int32_t timer_id_ = 1;
};

class CAdWebWnd : public DuiLib::CWindowWnd, public DuiLib::INotifyUI, public IAdWindow {
public:
    enum : int32_t { kBufferMode = 0, kPauseMode = 1 };

    // The countdown the overlay shows comes from SetCountdown.
    explicit CAdWebWnd(int32_t mode);
    // Destroys the window (and with it the page and the overlay).
    ~CAdWebWnd() override;

    // Creates the window in `host` and shows `url` there: 1, or 0 when the
    // window or its browser control could not be made (nothing shown).
    // An address other than http(s) leaves the window empty.
    int ShowAd(const std::wstring& url, HWND host);
    // Buffer mode: over the whole host, with the overlay. Pause mode: centred.
    // Either only once the page has loaded.
    void Place();
    bool IsLoaded() const { return loaded_; }

    // IAdWindow
    void SetCountdown(int32_t seconds) override;
    void Reposition() override { Place(); }

    DuiLib::CWebBrowserUI* GetBrowser() const { return browser_; }
    StatusWnd* GetStatus() const { return status_.get(); }
    void Notify(DuiLib::TNotifyUI&) override {}

    // Only these pages are shown.
    static bool IsAdUrl(const std::wstring& url);
    // Makes the panel show its advertisements in these windows (MakeAd).
    static void Install();
    // The panel's advertisement factory: a shown window, or null. The first
    // call loads the web engine (when it cannot start, the browser control
    // draws the address instead).
    static std::unique_ptr<CAdWebWnd> MakeAd(HWND video, const std::wstring& url, ad_mode mode);

protected:
    LPCTSTR GetWindowClassName() const override { return L"PreAdWnd"; }
    UINT GetClassStyle() const override { return 2059; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    DuiLib::CWebBrowserUI* browser_ = nullptr;
    std::unique_ptr<CMyWebEventHandler> handler_;
    DuiLib::CPaintManagerUI pm_;
    HWND host_ = nullptr;
    std::unique_ptr<StatusWnd> status_;
    // Whether the page has loaded: until then the window waits outside the
    // host's area, where it lays out and loads as a shown one would but
    // cannot show the engine's empty white.
    bool loaded_ = false;
    int32_t mode_;
    int32_t countdown_ = 0;
};
