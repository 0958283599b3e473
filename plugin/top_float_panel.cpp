/*
 * A hidden child strip over the top of the video window, drawn from a skin that is loaded when the
 * window is created. CreateBar must run first. After that, each ShowBar(true) resizes the strip to
 * the video width and refreshes the caption and the clock; these are not refreshed at any other
 * time. When the pointer leaves the strip, the strip hides itself.
 */
#include "plugin/top_float_panel.h"

#include <ctime>

#include "platform/time/clock.h"
#include "plugin/player_window.h"

using namespace DuiLib;

CTopFloatPanel::CTopFloatPanel(HWND video, std::function<std::wstring()> title)
    : video_(video), title_(std::move(title)) {}

CTopFloatPanel::~CTopFloatPanel() {
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
}

bool CTopFloatPanel::CreateBar() {
    if (video_ == nullptr) return false;
    // A child window with no WS_VISIBLE style and a zero rectangle starts hidden and sizeless;
    // only ShowBar gives it a size and shows it.
    return Create(video_, L"", WS_CHILD, 0, 0, 0, 0, 0) != nullptr;
}

void CTopFloatPanel::ShowBar(bool show) {
    if (m_hWnd == nullptr) return;
    if (!show) {
        if (::IsWindowVisible(m_hWnd)) ::ShowWindow(m_hWnd, SW_HIDE);
        return;
    }
    RECT video{};
    ::GetClientRect(video_, &video);
    // When the skin gives no initial height, the bar is 34 pixels tall.
    const int height = pm_.GetInitSize().cy > 0 ? pm_.GetInitSize().cy : 34;
    const int width = video.right - video.left;
    ::SetWindowPos(m_hWnd, HWND_TOP, 0, 0, width, height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    if (CControlUI* caption = pm_.FindControl(L"labelCaption")) {
        CControlUI* left = pm_.FindControl(L"leftLayout");
        CControlUI* right = pm_.FindControl(L"rightLayout");
        const int left_w = left != nullptr ? left->GetFixedWidth() : 0;
        const int right_w = right != nullptr ? right->GetFixedWidth() : 0;
        caption->SetFloat(true);
        // The caption floats between the fixed-width side groups, from y 6 to 28: with width 800,
        // a left group of 120 and a right group of 200, it spans x 121 to 600.
        caption->SetPos(RECT{left_w + 1, 6, width - right_w, 28});
        caption->SetText(title_ ? title_().c_str() : L"");
    }
    if (CControlUI* timer = pm_.FindControl(L"labelTimer")) {
        const std::time_t now = static_cast<std::time_t>(kavo::wall_clock().NowSec());
        std::tm local{};
        localtime_r(&now, &local);
        wchar_t text[16] = {};
        // "HH:MM:SS" takes 8 characters plus the terminator, so 16 is enough.
        std::wcsftime(text, 16, L"%H:%M:%S", &local);
        timer->SetText(text);
    }
}

void CTopFloatPanel::Notify(TNotifyUI& msg) {
    if (msg.sType == DUI_MSGTYPE_WINDOWINIT) {
        // The controls exist only once the skin has built the window, so the six buttons are
        // hidden on this notification.
        for (const wchar_t* name : {L"btn1", L"btn2", L"btn3", L"btn4", L"btn5", L"btn6"})
            if (CControlUI* c = pm_.FindControl(name)) c->SetVisible(false);
    }
}

LRESULT CTopFloatPanel::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
        case WM_CREATE: {
            // The skin loads into pm_ with this object as its notify target, and WM_CREATE returns
            // here without reaching the common handler.
            kavo::plugin::LoadSkin(pm_, m_hWnd, L"web/TopFloatPanel.xml", this);
            return 0;
        }
        case WM_MOUSELEAVE:
            // After hiding, the message still goes on to the common handler and the default one.
            if (::IsWindowVisible(m_hWnd)) ::ShowWindow(m_hWnd, SW_HIDE);
            break;
        default:
            break;
    }
    LRESULT lRes = 0;
    // When the common handler takes the message, its result is returned and the default handler is
    // skipped.
    if (kavo::plugin::HandleCommon(pm_, uMsg, wParam, lParam, lRes)) return lRes;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}
