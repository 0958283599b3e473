/*
 * Builds a demo window of the UI library that exercises list, slider, tab, context-menu and
 * menu-command handling. InitWindow fills the list "resourcelist" with rows whose text the library
 * asks for through GetItemText. Notify and HandleCustomMessage record each event as a line in
 * events_, optionally echo it to stdout as "notify ...", and report it in the "status" label.
 * SkinFolder picks the folder the skin is loaded from.
 */
#include "tools/ui_gallery/gallery_window.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ui_toolkit/menu_wnd.h"

namespace kavo::gallery {

using namespace DuiLib;

// Tries the KAVO_GALLERY_SKIN environment variable first, then skin/gallery/ beside the program
// when it holds gallery.xml, and otherwise the folder compiled in as KAVO_GALLERY_SOURCE_SKIN.
std::wstring SkinFolder() {
    if (const char* env = std::getenv("KAVO_GALLERY_SKIN"); env != nullptr && *env != 0) return FromUtf8(env);
    std::wstring beside = CPaintManagerUI::GetInstancePath().str() + L"skin/gallery/";
    if (std::filesystem::exists(ToUtf8(beside) + "gallery.xml")) return beside;
    return FromUtf8(KAVO_GALLERY_SOURCE_SKIN);
}

// Copies the row into the member cell_ so the returned pointer stays valid after return, until the
// next call; a row out of range or any column but 0 gives an empty text.
LPCTSTR CGalleryWnd::GetItemText(CControlUI*, int iItem, int iSubItem) {
    if (iItem < 0 || iItem >= static_cast<int>(rows_.size()) || iSubItem != 0) return L"";
    cell_ = rows_[static_cast<size_t>(iItem)];
    return cell_.c_str();
}

void CGalleryWnd::InitWindow() {
    const wchar_t* names[] = {L"海上日出 Sunrise.mp4",        L"城市夜景 City at night.mkv",
                              L"山间溪流 Mountain creek.avi", L"Lecture 01 - Streams.mp4",
                              L"Lecture 02 - Pieces.mp4",     L"家庭聚会 Family.mov",
                              L"Concert (live).ts",           L"Short film.webm"};
    auto* list = static_cast<CListUI*>(m_PaintManager.FindControl(L"resourcelist"));
    if (list != nullptr) {
        list->SetTextCallback(this);
        // Each row is added as an empty element 26 pixels high; its text stays in rows_ and
        // reaches the list only through GetItemText, so rows_ and the list's items share indexes.
        for (const wchar_t* n : names) {
            rows_.push_back(n);
            auto* e = new CListTextElementUI;
            e->SetFixedHeight(26);
            list->Add(e);
        }
    }
}

void CGalleryWnd::Notify(TNotifyUI& msg) {
    CDuiString name = msg.pSender != nullptr ? msg.pSender->GetName() : CDuiString(L"");
    std::wstring line = std::wstring(msg.sType.GetData()) + L" " + name.GetData();
    // Every notification is recorded before any handling, as "TYPE NAME", with an empty name when
    // there is no sender.
    events_.push_back(line);
    if (echo_) {
        std::printf("notify %s\n", ToUtf8(line).c_str());
        std::fflush(stdout);
    }
    auto* status = static_cast<CLabelUI*>(m_PaintManager.FindControl(L"status"));
    auto set_status = [&](const std::wstring& t) {
        if (status != nullptr) status->SetText(t.c_str());
    };
    if (msg.sType == DUI_MSGTYPE_WINDOWINIT) {
        initialised_ = true;
    } else if (msg.sType == DUI_MSGTYPE_CLICK) {
        // The close button returns at once, so no status is set for it.
        if (name == L"closebtn") {
            Close(IDOK);
            return;
        }
        set_status(L"点击 clicked: " + name.str());
    } else if (msg.sType == DUI_MSGTYPE_VALUECHANGED || msg.sType == L"movevaluechanged") {
        if (name == L"sliderPlay" && msg.pSender != nullptr) {
            int v = static_cast<CProgressUI*>(msg.pSender)->GetValue();
            if (auto* l = m_PaintManager.FindControl(L"labelValue")) l->SetText(std::to_wstring(v).c_str());
            // The progress bar follows the slider at a tenth of its value; for example, slider 500
            // gives progress 50.
            if (auto* p = static_cast<CProgressUI*>(m_PaintManager.FindControl(L"progress"))) p->SetValue(v / 10);
        }
    } else if (msg.sType == DUI_MSGTYPE_SELECTCHANGED) {
        auto* tabs = static_cast<CTabLayoutUI*>(m_PaintManager.FindControl(L"tabs"));
        auto* opt = static_cast<COptionUI*>(msg.pSender);
        // Only an option becoming selected switches tabs: tabList, tabWeb and tabHost pick pages
        // 0, 1 and 2.
        if (tabs != nullptr && opt != nullptr && opt->IsSelected()) {
            if (name == L"tabList")
                tabs->SelectItem(0);
            else if (name == L"tabWeb")
                tabs->SelectItem(1);
            else if (name == L"tabHost")
                tabs->SelectItem(2);
        }
    } else if (msg.sType == DUI_MSGTYPE_MENU) {
        set_status(L"菜单 menu at " + std::to_wstring(msg.ptMouse.x) + L"," + std::to_wstring(msg.ptMouse.y));
        POINT pt = msg.ptMouse;
        ::ClientToScreen(m_hWnd, &pt);
        // The menu owns itself from here and deletes itself when it closes.
        auto* menu = new CMenuWnd(m_hWnd);
        menu->Init(nullptr, L"menu.xml", L"xml", pt, false);
    } else if (msg.sType == DUI_MSGTYPE_ITEMACTIVATE) {
        auto* list = static_cast<CListUI*>(m_PaintManager.FindControl(L"resourcelist"));
        int i = list ? list->GetCurSelActivate() : -1;
        if (i >= 0 && i < static_cast<int>(rows_.size())) set_status(L"打开 open: " + rows_[static_cast<size_t>(i)]);
    }
}

LRESULT CGalleryWnd::HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
    // Any other message is left to default handling by clearing bHandled.
    if (uMsg != kMenuCommand) {
        bHandled = FALSE;
        return 0;
    }
    // Both texts belong to the sender and live only during this call.
    std::wstring name = wParam != 0 ? reinterpret_cast<const wchar_t*>(wParam) : L"";
    std::wstring text = lParam != 0 ? reinterpret_cast<const wchar_t*>(lParam) : L"";
    // The command is recorded by its name, while the status shows its text.
    std::wstring line = L"menucommand " + name;
    events_.push_back(line);
    if (echo_) {
        std::printf("notify %s\n", ToUtf8(line).c_str());
        std::fflush(stdout);
    }
    if (auto* status = m_PaintManager.FindControl(L"status")) status->SetText((L"菜单命令 menu: " + text).c_str());
    bHandled = TRUE;
    return 0;
}

LRESULT CGalleryWnd::OnDestroy(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    if (quit_on_destroy_) PostQuitMessage(0);
    // Leaving bHandled false lets the default destroy handling run as well; the quit message is
    // posted only when quit_on_destroy_ is set.
    bHandled = FALSE;
    return 0;
}

}  // namespace kavo::gallery
