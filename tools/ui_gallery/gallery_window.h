#pragma once
// The gallery window: every control of the user-interface library built
// from the gallery skin, answering the clicks a user makes; a right click
// opens the pop-up menu of "menu.xml". Tests, the benchmark and the gallery
// program share it.
#include <string>
#include <vector>

#include "platform/ui/duilib/UIlib.h"

namespace kavo::gallery {

// The folder of the gallery skin: $KAVO_GALLERY_SKIN, else "skin/gallery/"
// beside the program when it exists, else the source tree's copy.
std::wstring SkinFolder();

class CGalleryWnd : public DuiLib::WindowImplBase, public DuiLib::IListCallbackUI {
public:
    CGalleryWnd() = default;

    // Every notification as "type name", in order.
    const std::vector<std::wstring>& Events() const { return events_; }
    void ClearEvents() { events_.clear(); }
    bool Initialised() const { return initialised_; }
    DuiLib::CPaintManagerUI& Manager() { return m_PaintManager; }
    // Print each notification on standard output as it comes.
    void SetEcho(bool echo) { echo_ = echo; }
    // Quit the message loop when the window is destroyed.
    void SetQuitOnDestroy(bool quit) { quit_on_destroy_ = quit; }

    LPCTSTR GetItemText(DuiLib::CControlUI* pList, int iItem, int iSubItem) override;

protected:
    LPCTSTR GetWindowClassName() const override { return L"KavoGallery"; }
    DuiLib::CDuiString GetSkinFolder() override { return L""; }
    DuiLib::CDuiString GetSkinFile() override { return L"gallery.xml"; }
    void InitWindow() override;
    void Notify(DuiLib::TNotifyUI& msg) override;
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& bHandled) override;
    // The menu's command (kMenuCommand): recorded as "menucommand name".
    LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

private:
    std::vector<std::wstring> events_;
    std::vector<std::wstring> rows_;
    std::wstring cell_;
    bool initialised_ = false;
    bool echo_ = false;
    bool quit_on_destroy_ = false;
};

}  // namespace kavo::gallery
