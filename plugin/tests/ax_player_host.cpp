// A host of the player control for the tests that depend on the host
// program's name: run as it is, it is a page's host; copied under the name
// "morvid", it is the desktop player. It creates the control by class id
// (the registry store of KAVO_REGISTRY_ROOT), places it in a window and
// prints what it observes, one "key value" line each:
//
//   ax_player_host FILE
//
// FILE is a file in the current folder whose name has at most 6
// characters (a local address too short to be replayed). With
// AX_FOREIGN_WINDOW set to the number of another process's window, that
// window is given to SetMode too, after one post of the host's own (code 99).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/ini/profile.h"
#include "platform/registry/store.h"
#include "support/ax_support.h"

namespace {

std::vector<WPARAM> g_notes;

LRESULT notify_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == 2025) {
        g_notes.push_back(w);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

std::string notes() {
    std::string s;
    for (WPARAM w : g_notes) s += (s.empty() ? "" : ",") + std::to_string(w);
    return s.empty() ? "-" : s;
}

std::wstring settings_path() {
    namespace reg = kavo::platform::registry;
    const auto lib =
        reg::get_value(reg::hive::classes_root, L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\InprocServer32", L"");
    const std::wstring path = lib ? lib->text : std::wstring();
    return path.substr(0, path.find_last_of(L'/') + 1) + L"config/system.ini";
}

std::string ocx_init() {
    const auto v = kavo::platform::read_profile_string(settings_path(), L"app", L"ocx_init");
    return v ? kavo::platform::utf8_encode(*v) : "-";
}

void set_ocx_init(const wchar_t* value) {
    (void)kavo::platform::write_profile_string(settings_path(), L"app", L"ocx_init", std::wstring_view(value));
}

template <typename... A>
HRESULT entry(IWebPlayerWnd* p, int index, A... args) {
    using fn = HRESULT (*)(void*, A...);
    return reinterpret_cast<fn const*>(*reinterpret_cast<void* const*>(p))[index](p, args...);
}

std::string name_of(IWebPlayerWnd* p) {
    BSTR s = nullptr;
    entry(p, 23, &s);
    const std::string out = kavo::platform::utf8_encode(std::wstring(s, SysStringLen(s)));
    SysFreeString(s);
    return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ax_player_host FILE\n");
        return 2;
    }
    kavo::ui::SelectDisplay(nullptr);
    const std::wstring short_name = kavo::platform::utf8_decode(argv[1]);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 1;
    const std::wstring full_path = kavo::platform::utf8_decode(cwd) + L"/" + short_name;

    set_ocx_init(L"7");
    ax_test::host_window* w = ax_test::open_host();
    IWebPlayerWnd* p = w != nullptr ? w->control() : nullptr;
    if (p == nullptr) {
        std::printf("created 0\n");
        return 1;
    }
    std::printf("created 1\nocx_created %s\n", ocx_init().c_str());

    // A local address of at most 6 characters waits and is dropped at the first sizing.
    BSTR s = SysAllocString(short_name.c_str());
    entry(p, 7, s);
    SysFreeString(s);
    w->ResizeClient(640, 480);
    ax_test::pump();
    LONG init = 0;
    p->IsInit(&init);
    std::printf("init %d\nocx_sized %s\nname_after_short %s\n", init, ocx_init().c_str(), name_of(p).c_str());

    set_ocx_init(L"7");
    w->ResizeClient(0, 480);
    ax_test::pump();
    std::printf("ocx_zero_width %s\n", ocx_init().c_str());
    w->ResizeClient(500, 400);
    ax_test::pump();
    std::printf("ocx_resized %s\n", ocx_init().c_str());

    // The notification window of SetMode (table entry 22), then an opening and a stop.
    WNDCLASSW wc{};
    wc.lpfnWndProc = notify_proc;
    wc.lpszClassName = L"AxNotify";
    RegisterClassW(&wc);
    HWND notify = CreateWindowExW(0, L"AxNotify", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    entry(p, 22, static_cast<LONG>(reinterpret_cast<uintptr_t>(notify)));
    s = SysAllocString(full_path.c_str());
    entry(p, 7, s);
    ax_test::pump();  // notifications may come posted
    std::printf("notes_after_open %s\nname_local %s\n", notes().c_str(), name_of(p).c_str());
    p->Stop();
    ax_test::pump();
    std::printf("notes_after_stop %s\n", notes().c_str());
    p->AddUrl(s);
    SysFreeString(s);
    LONG queued = 0;
    p->GetListCount(&queued);
    std::printf("queued_local %d\n", queued);

    // A window of another process (the test's) given to SetMode: never
    // notified. A post of our own first shows the way there works.
    if (const char* foreign_id = std::getenv("AX_FOREIGN_WINDOW")) {
        HWND foreign = IdToHandle(static_cast<uint32_t>(std::strtoul(foreign_id, nullptr, 10)));
        PostMessageW(foreign, 2025, 99, 0);
        entry(p, 22, static_cast<LONG>(HandleToId(foreign)));
        s = SysAllocString(full_path.c_str());
        entry(p, 7, s);
        SysFreeString(s);
        p->Stop();
        ax_test::pump();
    }

    p->Release();
    DestroyWindow(w->GetHWND());
    delete w;
    DestroyWindow(notify);
    ax_test::pump();
    std::printf("ocx_end %s\n", ocx_init().c_str());
    return 0;
}
