// The small progress window of "-show".
#include <thread>

#include "platform/ui/duilib/UIlib.h"
#include "tools/kavo_update/updater.h"

namespace kavo::updater {

namespace {

constexpr UINT_PTR kTimer = 1;
constexpr UINT kWorkDone = WM_USER + 1;

class progress_window : public DuiLib::WindowImplBase {
public:
    explicit progress_window(progress_state& p) : progress_(p) {}
    bool Closed() const { return closed_; }

protected:
    LPCTSTR GetWindowClassName() const override { return L"KavoUpdate"; }
    DuiLib::CDuiString GetSkinFolder() override { return L""; }
    DuiLib::CDuiString GetSkinFile() override {
        return L"<Window size=\"360,96\" caption=\"0,0,0,28\">"
               L"<Font name=\"Noto Sans CJK SC\" size=\"13\" />"
               L"<VerticalLayout bkcolor=\"#FFF4F6FA\" inset=\"12,8,12,8\">"
               L"<Label name=\"title\" text=\"正在下载更新…\" height=\"24\" textcolor=\"#FF2B3A55\" font=\"0\" />"
               L"<Progress name=\"bar\" height=\"12\" max=\"1000\" value=\"0\" bkcolor=\"#FFDDE3EC\" "
               L"forecolor=\"#FF3A7BD5\" />"
               L"<Label name=\"bytes\" text=\"\" height=\"24\" textcolor=\"#FF2B3A55\" font=\"0\" />"
               L"</VerticalLayout></Window>";
    }
    void InitWindow() override { ::SetTimer(GetHWND(), kTimer, 100, nullptr); }
    LRESULT HandleCustomMessage(UINT msg, WPARAM w, LPARAM, BOOL& handled) override {
        if (msg == WM_TIMER && w == kTimer) {
            Refresh();
            handled = TRUE;
        } else if (msg == kWorkDone) {
            ::DestroyWindow(GetHWND());
            handled = TRUE;
        }
        return 0;
    }
    LRESULT OnDestroy(UINT m, WPARAM w, LPARAM l, BOOL& handled) override {
        closed_ = true;
        ::KillTimer(GetHWND(), kTimer);
        ::PostQuitMessage(0);
        return WindowImplBase::OnDestroy(m, w, l, handled);
    }

private:
    void Refresh() {
        const int64_t have = progress_.have, total = progress_.total;
        if (auto* bar = static_cast<DuiLib::CProgressUI*>(m_PaintManager.FindControl(L"bar")))
            bar->SetValue(total > 0 ? static_cast<int>(have * 1000 / total) : 0);
        if (auto* bytes = static_cast<DuiLib::CLabelUI*>(m_PaintManager.FindControl(L"bytes"))) {
            wchar_t text[64];
            std::swprintf(text, 64, L"%lld / %lld KB", static_cast<long long>(have / 1024),
                          static_cast<long long>(total / 1024));
            bytes->SetText(text);
        }
    }

    progress_state& progress_;
    bool closed_ = false;
};

}  // namespace

int RunWithProgressWindow(const std::wstring& title, progress_state& progress, std::atomic<bool>& running,
                          const std::function<int()>& work) {
    progress_window wnd(progress);
    if (wnd.Create(nullptr, title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 0) == nullptr) return work();
    const HWND hwnd = wnd.GetHWND();
    wnd.CenterWindow();
    wnd.ShowWindow(true);
    int rc = 1;
    std::thread worker([&] {
        rc = work();
        ::PostMessageW(hwnd, kWorkDone, 0, 0);
    });
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
        if (wnd.Closed()) running = false;  // closing the window cancels the download
    }
    running = false;
    worker.join();
    return rc;
}

}  // namespace kavo::updater
