/*
 * Two helpers for the plug-in's frameless windows. LoadSkin initialises the paint manager on the
 * window before building the skin's control tree and attaching it. HandleCommon answers the
 * non-client messages itself and passes every other message to the paint manager.
 */
#include "plugin/player_window.h"

namespace kavo::plugin {

void LoadSkin(DuiLib::CPaintManagerUI& pm, HWND hwnd, const wchar_t* skin, DuiLib::INotifyUI* notifier) {
    pm.Init(hwnd);
    DuiLib::CDialogBuilder builder;
    // If the skin does not build, nothing is attached, but the notifier is still registered.
    if (DuiLib::CControlUI* root = builder.Create(skin, nullptr, nullptr, &pm)) pm.AttachDialog(root);
    pm.AddNotifier(notifier);
}

bool HandleCommon(DuiLib::CPaintManagerUI& pm, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (msg) {
        case WM_NCHITTEST:
            result = HTCLIENT;
            return true;
        case WM_NCACTIVATE:
            // Returns 1 when wParam is 0 and 0 otherwise.
            result = wParam == 0 ? 1 : 0;
            return true;
        case WM_NCCALCSIZE:
        case WM_NCPAINT:
        case WM_SYSCOMMAND:
            result = 0;
            return true;
        default:
            return pm.MessageHandler(msg, wParam, lParam, result);
    }
}

}  // namespace kavo::plugin
