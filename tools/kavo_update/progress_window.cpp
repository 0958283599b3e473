// The small progress window of "-show", and the message it ends with when
// the download gave up.
#include <mutex>
#include <thread>

#include "platform/ui/duilib/UIlib.h"
#include "tools/kavo_update/updater.h"

namespace kavo::updater {

namespace {

// kTimer drives the progress refresh every 100 ms; kMessageTimer closes the window kMessageLimit
// after a failure message appears.
constexpr UINT_PTR kTimer = 1;
constexpr UINT_PTR kMessageTimer = 2;
// Posted by the worker thread once work has returned and written its message.
constexpr UINT kWorkDone = WM_USER + 1;

// The hook is set by SetMessageHook from any thread and read by ShowMessage on the window thread,
// so both go through this mutex.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(HWND, DuiLib::CPaintManagerUI&)>& message_hook() {
    static std::function<void(HWND, DuiLib::CPaintManagerUI&)> hook;
    return hook;
}

class progress_window : public DuiLib::WindowImplBase {
public:
    // `message` is written by the work before it posts kWorkDone.
    progress_window(progress_state& p, const window_texts& texts, const std::wstring& message)
        : progress_(p), texts_(texts), message_(message) {}
    // True once OnDestroy has run; the message loop in RunWithProgressWindow polls it to cancel
    // the work.
    bool Closed() const { return closed_; }

protected:
    LPCTSTR GetWindowClassName() const override { return L"KavoUpdate"; }
    DuiLib::CDuiString GetSkinFolder() override { return L""; }
    // The layout is given inline, and every control the class touches is found by the name it has
    // here.
    DuiLib::CDuiString GetSkinFile() override {
        return L"<Window size=\"380,150\" caption=\"0,0,0,28\">"
               L"<Font name=\"Noto Sans CJK SC\" size=\"13\" />"
               L"<VerticalLayout bkcolor=\"#FFF4F6FA\" inset=\"12,8,12,10\" childpadding=\"8\">"
               L"<VerticalLayout name=\"progress_page\">"
               L"<Label name=\"title\" height=\"24\" textcolor=\"#FF2B3A55\" font=\"0\" />"
               L"<Progress name=\"bar\" height=\"12\" max=\"1000\" value=\"0\" bkcolor=\"#FFDDE3EC\" "
               L"forecolor=\"#FF3A7BD5\" />"
               L"<Label name=\"bytes\" text=\"\" height=\"24\" textcolor=\"#FF2B3A55\" font=\"0\" />"
               L"</VerticalLayout>"
               L"<Label name=\"message\" visible=\"false\" wordbreak=\"true\" textcolor=\"#FF2B3A55\" font=\"0\" />"
               L"<HorizontalLayout name=\"buttons\" visible=\"false\" height=\"28\"><Control />"
               L"<Button name=\"okbtn\" width=\"84\" bkcolor=\"#FF3A7BD5\" hotbkcolor=\"#FF5B9BE8\" "
               L"pushedbkcolor=\"#FF2A5FA8\" textcolor=\"#FFFFFFFF\" font=\"0\" />"
               L"</HorizontalLayout>"
               L"</VerticalLayout></Window>";
    }
    void InitWindow() override {
        set_text(L"title", texts_.downloading);
        set_text(L"okbtn", texts_.ok);
        ::SetTimer(GetHWND(), kTimer, 100, nullptr);
    }
    LRESULT HandleCustomMessage(UINT msg, WPARAM w, LPARAM, BOOL& handled) override {
        if (msg == WM_TIMER && w == kTimer) {
            Refresh();
            handled = TRUE;
        } else if (msg == WM_TIMER && w == kMessageTimer) {
            ::DestroyWindow(GetHWND());
            handled = TRUE;
        } else if (msg == kWorkDone) {
            // An empty message means the work has nothing to say, so the window closes at once;
            // otherwise the progress page gives way to the message.
            if (message_.empty())
                ::DestroyWindow(GetHWND());
            else
                ShowMessage();
            handled = TRUE;
        }
        return 0;
    }
    void Notify(DuiLib::TNotifyUI& msg) override {
        if (msg.sType == L"click" && msg.pSender && msg.pSender->GetName() == L"okbtn") {
            ::DestroyWindow(GetHWND());
            return;
        }
        WindowImplBase::Notify(msg);
    }
    // Enter and Esc dismiss the message.
    LRESULT ResponseDefaultKeyEvent(WPARAM) override {
        if (!showing_message_) return FALSE;
        ::DestroyWindow(GetHWND());
        return TRUE;
    }
    // Every close goes through here: the OK button, Enter or Esc, the message timer, or work done.
    // PostQuitMessage ends the GetMessageW loop that RunWithProgressWindow runs.
    LRESULT OnDestroy(UINT m, WPARAM w, LPARAM l, BOOL& handled) override {
        closed_ = true;
        ::KillTimer(GetHWND(), kTimer);
        ::KillTimer(GetHWND(), kMessageTimer);
        ::PostQuitMessage(0);
        return WindowImplBase::OnDestroy(m, w, l, handled);
    }

private:
    void set_text(const wchar_t* name, const std::wstring& text) {
        if (DuiLib::CControlUI* c = m_PaintManager.FindControl(name)) c->SetText(text.c_str());
    }
    void set_visible(const wchar_t* name, bool visible) {
        if (DuiLib::CControlUI* c = m_PaintManager.FindControl(name)) c->SetVisible(visible);
    }
    void Refresh() {
        const int64_t have = progress_.have, total = progress_.total;
        if (auto* bar = static_cast<DuiLib::CProgressUI*>(m_PaintManager.FindControl(L"bar")))
            bar->SetValue(total > 0 ? static_cast<int>(have * 1000 / total) : 0);
        if (auto* bytes = static_cast<DuiLib::CLabelUI*>(m_PaintManager.FindControl(L"bytes"))) {
            wchar_t text[64];
            // Integer division truncates, so 1023 bytes show as 0 KB.
            std::swprintf(text, 64, L"%lld / %lld KB", static_cast<long long>(have / 1024),
                          static_cast<long long>(total / 1024));
            bytes->SetText(text);
        }
    }
    // The work gave up: the window says so until it is dismissed, or for
    // kMessageLimit at most, so the player it starts next is never held back long.
    void ShowMessage() {
        showing_message_ = true;
        ::KillTimer(GetHWND(), kTimer);
        set_visible(L"progress_page", false);
        set_text(L"message", message_);
        set_visible(L"message", true);
        set_visible(L"buttons", true);
        if (DuiLib::CControlUI* ok = m_PaintManager.FindControl(L"okbtn")) ok->SetFocus();
        ::SetTimer(GetHWND(), kMessageTimer, static_cast<UINT>(kMessageLimit.count()), nullptr);
        // The hook is copied under the lock and called after it is released, so a hook that clicks
        // OK or calls SetMessageHook does not wait on the mutex.
        std::function<void(HWND, DuiLib::CPaintManagerUI&)> hook;
        {
            std::lock_guard hold(hook_mutex());
            hook = message_hook();
        }
        if (hook) hook(GetHWND(), m_PaintManager);
    }

    progress_state& progress_;
    const window_texts& texts_;
    // This refers to RunWithProgressWindow's local string. The worker writes it before posting
    // kWorkDone, so the window thread reads it only after the work has finished.
    const std::wstring& message_;
    bool closed_ = false;
    bool showing_message_ = false;
};

}  // namespace

void SetMessageHook(std::function<void(HWND, DuiLib::CPaintManagerUI&)> hook) {
    std::lock_guard hold(hook_mutex());
    message_hook() = std::move(hook);
}

int RunWithProgressWindow(const window_texts& texts, progress_state& progress, std::atomic<bool>& running,
                          const std::function<int(std::wstring* message)>& work) {
    std::wstring message;
    progress_window wnd(progress, texts, message);
    // Without a window, the work runs on the calling thread and its result is returned unchanged.
    if (wnd.Create(nullptr, texts.title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 0) == nullptr)
        return work(&message);
    const HWND hwnd = wnd.GetHWND();
    wnd.CenterWindow();
    wnd.ShowWindow(true);
    // This is written by the worker and read only after join, so the value returned is always the
    // one work gave.
    int rc = 1;
    std::thread worker([&] {
        rc = work(&message);
        ::PostMessageW(hwnd, kWorkDone, 0, 0);
    });
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
        // Closing the window sets running to false; the work is expected to watch that flag and
        // stop.
        if (wnd.Closed()) running = false;  // closing the window cancels the download
    }
    // Once the loop ends, join waits for work to return, so a cancelled download still finishes
    // before this function returns.
    running = false;
    worker.join();
    return rc;
}

}  // namespace kavo::updater
