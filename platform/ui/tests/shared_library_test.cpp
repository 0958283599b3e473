// One window layer per process: a host that uses the window layer loads a
// plug-in library that links it too, and both see the same windows, queues,
// classes, display connection and library state. With a copy of the layer
// in each, a message to a window of the other copy answers 0.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/window.h"
#include "tests/support/skip.h"

namespace {

constexpr UINT kDouble = WM_USER + 1;  // the plug-in's window answers wParam * 2
constexpr UINT kAddHundred = WM_USER + 2;
constexpr UINT kPosted = WM_USER + 3;
constexpr UINT kRecord = WM_USER + 4;  // the plug-in's window keeps wParam

LRESULT host_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kAddHundred) return static_cast<LRESULT>(w + 100);
    return DefWindowProcW(h, m, w, l);
}

struct plugin {
    void* handle = nullptr;
    HWND (*create_window)() = nullptr;
    void (*shutdown)() = nullptr;
    LRESULT (*send)(HWND, UINT, WPARAM, LPARAM) = nullptr;
    BOOL (*post)(HWND, UINT, WPARAM, LPARAM) = nullptr;
    WPARAM (*recorded)() = nullptr;
    void* (*x_display)() = nullptr;
    DuiLib::CControlUI* (*build_layout)() = nullptr;
    const wchar_t* (*resource_path)() = nullptr;

    ~plugin() {
        if (handle != nullptr) dlclose(handle);
    }
    template <class F>
    void bind(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
    }
    bool load() {
        handle = dlopen(KAVO_UI_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        bind(create_window, "plugin_create_window");
        bind(shutdown, "plugin_shutdown");
        bind(send, "plugin_send");
        bind(post, "plugin_post");
        bind(recorded, "plugin_recorded");
        bind(x_display, "plugin_x_display");
        bind(build_layout, "plugin_build_layout");
        bind(resource_path, "plugin_resource_path");
        return create_window && shutdown && send && post && recorded && x_display && build_layout && resource_path;
    }
};

// The same exchanges headless and on the test X server (a process keeps
// the display it opened: run alone, each case is a process of its own).
class SharedWindowLayer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            const char* name = std::getenv("KAVO_TEST_DISPLAY");
            if (name == nullptr || *name == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
            ASSERT_TRUE(kavo::ui::SelectDisplay(name));
        } else {
            ASSERT_FALSE(kavo::ui::SelectDisplay(nullptr));
        }
        WNDCLASSW wc{};
        wc.lpfnWndProc = host_proc;
        wc.lpszClassName = L"HostWnd";
        RegisterClassW(&wc);
        host_ = CreateWindowExW(0, L"HostWnd", L"host", WS_POPUP, 0, 0, 80, 60, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
        ASSERT_TRUE(plugin_.load()) << dlerror();
        window_ = plugin_.create_window();
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        if (plugin_.shutdown) plugin_.shutdown();
        if (host_ != nullptr) DestroyWindow(host_);
        UnregisterClassW(L"HostWnd", nullptr);
    }

    HWND host_ = nullptr;
    HWND window_ = nullptr;
    plugin plugin_;
};

TEST_P(SharedWindowLayer, OneWindowTableAndOneQueue) {
    // The host knows the plug-in's window and class as its own.
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_EQ(GetClassNameString(window_), L"PluginWnd");
    WNDCLASSW wc{};
    EXPECT_TRUE(GetClassInfoW(nullptr, L"PluginWnd", &wc));
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(window_, &pid), GetCurrentThreadId());
    EXPECT_NE(pid, 0u);

    // Sends both ways.
    EXPECT_EQ(SendMessageW(window_, kDouble, 21, 0), 42);
    EXPECT_EQ(plugin_.send(host_, kAddHundred, 5, 0), 105);

    // Posts both ways land on the one queue of this thread.
    ASSERT_TRUE(plugin_.post(host_, kPosted, 7, 0));
    ASSERT_TRUE(PostMessageW(window_, kRecord, 9, 0));
    MSG msg;
    bool host_got_post = false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.hwnd == host_ && msg.message == kPosted && msg.wParam == 7) host_got_post = true;
        DispatchMessageW(&msg);
    }
    EXPECT_TRUE(host_got_post);
    EXPECT_EQ(plugin_.recorded(), 9u);

    // One display connection for the thread (null for both headless).
    EXPECT_EQ(plugin_.x_display(), kavo::ui::XDisplay());
    EXPECT_EQ(kavo::ui::HasDisplay(), GetParam());

    // Destroyed by the host, gone for the plug-in too.
    ASSERT_TRUE(DestroyWindow(window_));
    EXPECT_EQ(plugin_.send(window_, kDouble, 1, 0), 0);
}

TEST(SharedUiLibrary, OneLibraryState) {
    plugin plugin_;
    ASSERT_TRUE(plugin_.load()) << dlerror();
    // A setting made by the host is the plug-in's.
    const DuiLib::CDuiString saved = DuiLib::CPaintManagerUI::GetResourcePath();
    DuiLib::CPaintManagerUI::SetResourcePath(L"/nonexistent/host-skin/");
    EXPECT_STREQ(plugin_.resource_path(), L"/nonexistent/host-skin/");
    DuiLib::CPaintManagerUI::SetResourcePath(saved);

    // Controls made by the plug-in are the host's classes.
    std::unique_ptr<DuiLib::CControlUI> root(plugin_.build_layout());
    ASSERT_NE(root, nullptr);
    auto* layout = dynamic_cast<DuiLib::CVerticalLayoutUI*>(root.get());
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->GetCount(), 1);
    auto* button = dynamic_cast<DuiLib::CButtonUI*>(layout->GetItemAt(0));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->GetText().str(), L"Go");
}

INSTANTIATE_TEST_SUITE_P(Modes, SharedWindowLayer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnX" : "Headless"; });

}  // namespace
