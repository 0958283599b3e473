#pragma once
// The caption bar: a child of the video window along its top, shown while
// the pointer is near the top, with the title of what plays and the time.
#include <functional>
#include <string>

#include "platform/ui/duilib/UIlib.h"

class CTopFloatPanel : public DuiLib::CWindowWnd, public DuiLib::INotifyUI {
public:
    // `video` the window it lies in; `title` answers the title shown.
    CTopFloatPanel(HWND video, std::function<std::wstring()> title);
    ~CTopFloatPanel() override;

    // Creates the window hidden in the video window; false on failure.
    bool CreateBar();
    // true: the video window's width at its top, the title and the local
    // time; false: hidden when visible.
    void ShowBar(bool show);
    DuiLib::CPaintManagerUI& GetPaintManager() { return pm_; }

    void Notify(DuiLib::TNotifyUI& msg) override;

protected:
    LPCTSTR GetWindowClassName() const override { return L"TopFloatWnd"; }
    UINT GetClassStyle() const override { return 2059; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    HWND video_;
    std::function<std::wstring()> title_;
    DuiLib::CPaintManagerUI pm_;
};
