// The toolkit linked into a plug-in library: a menu the plug-in opens on a
// window of the program that loaded it sends its command to that window.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/ui/window.h"
#include "tests/support/wait.h"
#include "ui_toolkit/menu_logic.h"

namespace {

// Name from the wParam of the last kMenuCommand the host window received.
std::wstring g_command;

LRESULT owner_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == kMenuCommand) {
        g_command = reinterpret_cast<const wchar_t*>(w);
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

TEST(MenuInPlugin, CommandReachesTheHostWindow) {
    kavo::ui::SelectDisplay(nullptr);
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here; RTLD_LOCAL keeps
    // the plug-in's copy of the toolkit's symbols out of the global scope.
    void* lib = dlopen(KAVO_MENU_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto open_menu = reinterpret_cast<HWND (*)(HWND, int, int)>(dlsym(lib, "plugin_open_menu"));
    auto click_item = reinterpret_cast<bool (*)(HWND, const wchar_t*)>(dlsym(lib, "plugin_click_item"));
    ASSERT_NE(open_menu, nullptr);
    ASSERT_NE(click_item, nullptr);

    WNDCLASSW wc{};
    wc.lpfnWndProc = owner_proc;
    wc.lpszClassName = L"PluginMenuOwner";
    RegisterClassW(&wc);
    HWND owner = CreateWindowExW(0, L"PluginMenuOwner", L"host", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    SetActiveWindow(owner);

    // The menu's top-left corner goes at this screen point, which the checks below expect.
    HWND menu = open_menu(owner, 50, 60);
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(IsWindowVisible(menu));
    RECT r{};
    ASSERT_TRUE(GetWindowRect(menu, &r));
    EXPECT_EQ(r.left, 50);
    EXPECT_EQ(r.top, 60);

    ASSERT_TRUE(click_item(menu, L"list_play"));
    // click_item only posts mouse input, so the loop pumps until the command has arrived and the
    // menu window is gone.
    EXPECT_TRUE(kavo_test::wait_until("the command at the host window", [&] {
        pump();
        return g_command == L"list_play" && !IsWindow(menu);
    }));

    // The host's window and class go first and the loop runs once more, so pending messages are
    // dispatched before the plug-in's code is unloaded.
    DestroyWindow(owner);
    UnregisterClassW(L"PluginMenuOwner", nullptr);
    pump();
    dlclose(lib);
}

}  // namespace
