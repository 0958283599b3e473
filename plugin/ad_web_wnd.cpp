#include "plugin/ad_web_wnd.h"

#include <cwchar>
#include <mutex>

#include "plugin/play_ctrl_panel.h"
#include "plugin/player_window.h"

using namespace DuiLib;

namespace {

constexpr DWORD kNo3DBorder = 0x4, kNoScrollBars = 0x8, kFlatScrollBars = 0x80;
constexpr UINT kStatusMs = 1000;

const wchar_t kAdLayout[] =
    L"<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    L"<Window size=\"418,317\"><VerticalLayout bkcolor=\"#FF000000\"><VerticalLayout bkcolor=\"#FF0000FF\">"
    L"<WebBrowser name=\"AdWeb\" delaycreate=\"false\" keyboard=\"false\" bkcolor=\"#FF000000\" "
    L"/></VerticalLayout></VerticalLayout></Window>";

// WM_CREATE of both windows: a bare child that clips what lies over it.
void make_bare(HWND h) {
    LONG_PTR style = ::GetWindowLongPtrW(h, GWL_STYLE);
    style &= ~static_cast<LONG_PTR>(WS_CAPTION);
    style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    ::SetWindowLongPtrW(h, GWL_STYLE, style);
}

// A key message goes on to `to` (while it is there): true, with its answer.
bool pass_key(HWND to, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& answer) {
    const bool key =
        msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP || msg == WM_CHAR;
    if (!key || to == nullptr || !::IsWindow(to)) return false;
    answer = ::SendMessageW(to, msg, wParam, lParam);
    return true;
}

}  // namespace

// --- browser events -------------------------------------------------------------------------

void CMyWebEventHandler::BeforeNavigate2(CWebBrowserUI*, LPCTSTR url, bool& cancel) {
    // The page may not lead the window off the web (to local files, other programs' schemes).
    if (url == nullptr || !CAdWebWnd::IsAdUrl(url)) cancel = true;
}

void CMyWebEventHandler::NewWindow3(CWebBrowserUI*, bool& cancel, DWORD, LPCTSTR, LPCTSTR url) {
    // An advertisement never opens a browser window: the page replaces it in place.
    cancel = true;
    if (browser_ != nullptr && url != nullptr && CAdWebWnd::IsAdUrl(url)) browser_->Navigate2(url);
}

void CMyWebEventHandler::DocumentComplete(CWebBrowserUI*, LPCTSTR) {
    if (on_document_) on_document_();
    if (plain_ || reloaded_ || browser_ == nullptr) return;
    reloaded_ = true;
    browser_->Refresh();
    browser_->Refresh();
}

DWORD CMyWebEventHandler::GetHostInfo(CWebBrowserUI*, DWORD flags) {
    flags |= kNo3DBorder;
    if (!plain_) flags |= kNoScrollBars | kFlatScrollBars;
    return flags;
}

// --- the countdown overlay ------------------------------------------------------------------

StatusWnd::~StatusWnd() {
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
}

bool StatusWnd::CreateIn(HWND parent) {
    parent_ = parent;
    if (Create(parent, L"", WS_CHILD, 0, 0, 0, 0, 0) == nullptr) return false;
    ::SetParent(m_hWnd, parent);
    label_ = static_cast<CLabelUI*>(pm_.FindControl(L"ad_time"));
    ::SetTimer(m_hWnd, static_cast<UINT_PTR>(timer_id_), kStatusMs, nullptr);
    RECT own{}, host{};
    ::GetWindowRect(m_hWnd, &own);
    ::GetClientRect(parent, &host);
    const int w = own.right - own.left;
    ::SetWindowPos(m_hWnd, HWND_TOP, host.right - w, 0, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    UpdateLabel();
    return true;
}

void StatusWnd::UpdateLabel() {
    if (label_ == nullptr || !countdown_) return;
    wchar_t text[16];
    std::swprintf(text, 16, L"%02d", countdown_());
    label_->SetText(text);
}

std::wstring StatusWnd::GetLabelText() const {
    return label_ != nullptr ? std::wstring(label_->GetText().GetData()) : std::wstring();
}

LRESULT StatusWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // Clicked, the countdown holds the keyboard: its keys are the player's,
    // as the advertisement's are (which passes them on).
    if (LRESULT r = 0; pass_key(parent_, uMsg, wParam, lParam, r)) return r;
    switch (uMsg) {
        case WM_CREATE:
            make_bare(m_hWnd);
            kavo::plugin::LoadSkin(pm_, m_hWnd, L"web/Status_Form.xml", this);
            return 0;
        case WM_TIMER:
            if (wParam == static_cast<WPARAM>(timer_id_)) {
                UpdateLabel();
                return 0;
            }
            break;
        case WM_DESTROY:
            ::KillTimer(m_hWnd, static_cast<UINT_PTR>(timer_id_));
            label_ = nullptr;
            break;
        default:
            break;
    }
    LRESULT lRes = 0;
    if (kavo::plugin::HandleCommon(pm_, uMsg, wParam, lParam, lRes)) return lRes;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

// --- the advertisement window ---------------------------------------------------------------

CAdWebWnd::CAdWebWnd(int32_t mode) : mode_(mode) {}

CAdWebWnd::~CAdWebWnd() {
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::SendMessageW(m_hWnd, WM_CLOSE, 0, 0);
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
}

bool CAdWebWnd::IsAdUrl(const std::wstring& url) { return DuiLib::IsWebAddress(url); }

int CAdWebWnd::ShowAd(const std::wstring& url, HWND host) {
    host_ = host;
    if (Create(host, L"", WS_CHILD, 0, 0, 0, 0, 0) == nullptr) return 0;
    ::SetParent(m_hWnd, host);
    if (browser_ == nullptr) return 0;
    handler_ = std::make_unique<CMyWebEventHandler>(browser_);
    handler_->SetPlain(false);
    handler_->SetOnDocument([this] {
        if (loaded_) return;
        loaded_ = true;
        Place();
    });
    browser_->SetWebBrowserEventHandler(handler_.get());
    if (IsAdUrl(url)) browser_->Navigate2(url.c_str());
    Place();
    return 1;
}

void CAdWebWnd::Place() {
    if (m_hWnd == nullptr || host_ == nullptr) return;
    RECT host{};
    ::GetClientRect(host_, &host);
    const int hw = host.right - host.left, hh = host.bottom - host.top;
    const int away = loaded_ ? 0 : -(hw + 20000);
    if (mode_ == kPauseMode) {
        RECT own{};
        ::GetWindowRect(m_hWnd, &own);
        const int w = own.right - own.left, h = own.bottom - own.top;
        ::SetWindowPos(m_hWnd, HWND_TOP, (hw - w) / 2 + away, (hh - h + 18) / 2, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
        return;
    }
    ::SetWindowPos(m_hWnd, HWND_TOP, away, 0, hw, hh, SWP_SHOWWINDOW | SWP_NOACTIVATE);
    if (!status_) {
        status_ = std::make_unique<StatusWnd>([this] { return countdown_; });
        if (!status_->CreateIn(m_hWnd)) status_.reset();
    }
}

void CAdWebWnd::SetCountdown(int32_t seconds) {
    countdown_ = seconds;
    if (status_) status_->UpdateLabel();
}

void CAdWebWnd::Install() {
    CPlayCtrlPanel::SetAdWindowFactory([](HWND video, const std::wstring& url, ad_mode mode) {
        return std::unique_ptr<IAdWindow>(MakeAd(video, url, mode));
    });
}

std::unique_ptr<CAdWebWnd> CAdWebWnd::MakeAd(HWND video, const std::wstring& url, ad_mode mode) {
    // The web engine is loaded for the first advertisement, not with the
    // plug-in: a player that shows none never carries it.
    static std::once_flag engine;
    std::call_once(engine, [] { DuiLib::UseWebViewBrowserBackend(); });
    auto ad = std::make_unique<CAdWebWnd>(mode == ad_mode::pause ? kPauseMode : kBufferMode);
    if (ad->ShowAd(url, video) == 0) return nullptr;
    return ad;
}

LRESULT CAdWebWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // The advertisement never takes the player's keys: what reaches it
    // (pressed over the page, or after a click on it) goes to the video.
    if (LRESULT r = 0; pass_key(host_, uMsg, wParam, lParam, r)) return r;
    switch (uMsg) {
        case WM_CREATE:
            make_bare(m_hWnd);
            kavo::plugin::LoadSkin(pm_, m_hWnd, kAdLayout, this);
            browser_ = static_cast<CWebBrowserUI*>(pm_.FindControl(L"AdWeb"));
            return 0;
        case WM_DESTROY:
            status_.reset();
            // The control goes with the paint manager; it must not call a handler that is gone.
            if (browser_ != nullptr) browser_->SetWebBrowserEventHandler(nullptr);
            handler_.reset();
            browser_ = nullptr;
            break;
        default:
            break;
    }
    LRESULT lRes = 0;
    if (kavo::plugin::HandleCommon(pm_, uMsg, wParam, lParam, lRes)) return lRes;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}
