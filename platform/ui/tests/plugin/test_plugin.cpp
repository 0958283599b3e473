// A plug-in library for the shared-library test: it makes its windows and
// controls with the window layer and the user-interface library it links,
// as the system's plug-ins do, and reaches the host's windows through them.
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/window.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr UINT kDouble = WM_USER + 1;  // answers wParam * 2
constexpr UINT kRecord = WM_USER + 4;  // keeps wParam
WPARAM g_recorded = 0;
HWND g_window = nullptr;

LRESULT plugin_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kDouble) return static_cast<LRESULT>(w * 2);
    if (m == kRecord) {
        g_recorded = w;
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

}  // namespace

// The plug-in's own window, of its own class "PluginWnd".
PLUGIN_EXPORT HWND plugin_create_window() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = plugin_proc;
    wc.lpszClassName = L"PluginWnd";
    RegisterClassW(&wc);
    g_window = CreateWindowExW(0, L"PluginWnd", L"plugin", WS_POPUP, 0, 0, 64, 48, nullptr, nullptr, nullptr, nullptr);
    return g_window;
}

// Its window and class go before the library is unloaded.
PLUGIN_EXPORT void plugin_shutdown() {
    if (g_window != nullptr) DestroyWindow(g_window);
    g_window = nullptr;
    UnregisterClassW(L"PluginWnd", nullptr);
}

PLUGIN_EXPORT LRESULT plugin_send(HWND h, UINT m, WPARAM w, LPARAM l) { return SendMessageW(h, m, w, l); }
PLUGIN_EXPORT BOOL plugin_post(HWND h, UINT m, WPARAM w, LPARAM l) { return PostMessageW(h, m, w, l); }
PLUGIN_EXPORT WPARAM plugin_recorded() { return g_recorded; }
PLUGIN_EXPORT void* plugin_x_display() { return kavo::ui::XDisplay(); }

// A control tree built by the plug-in from an inline layout; the caller
// deletes it.
PLUGIN_EXPORT DuiLib::CControlUI* plugin_build_layout() {
    DuiLib::CDialogBuilder builder;
    return builder.Create(L"<Window><VerticalLayout><Button name=\"go\" text=\"Go\"/></VerticalLayout></Window>");
}

PLUGIN_EXPORT const wchar_t* plugin_resource_path() { return DuiLib::CPaintManagerUI::GetResourcePath().GetData(); }
