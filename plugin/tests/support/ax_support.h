#pragma once
// For the tests of the player control: a plug-in folder of the test's own
// (a copy of the library beside the source tree's skins, language texts
// and default settings with a cache folder of its own, and no service or
// player program, so nothing the control does starts one), registration in the sandbox's registry store,
// and a host window with the ActiveX element.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "platform/fs/fs.h"
#include "platform/ini/profile.h"
#include "platform/registry/store.h"
#include "platform/ui/duilib/UIlib.h"
#include "plugin/activex/iweb_player_wnd.h"
#include "tests/support/sandbox.h"

namespace ax_test {

namespace fs = std::filesystem;

inline const std::string kBuiltLibrary = KAVO_NPMORVID_LIBRARY;
inline const std::string kPluginSource = KAVO_PLUGIN_SOURCE_DIR;

// "<box>/inst/" with the library and what it reads; the library's path.
inline std::string make_plugin_folder(const kavo_test::sandbox& box) {
    const fs::path dir = fs::path(box.str()) / "inst";
    fs::create_directories(dir / "skin");
    fs::copy_file(kBuiltLibrary, dir / "libnpmorvid.so");
    fs::create_directory_symlink(fs::path(kPluginSource) / "skin" / "default", dir / "skin" / "default");
    fs::create_directory_symlink(fs::path(kPluginSource) / "language", dir / "language");
    fs::create_directories(dir / "config");
    fs::copy_file(fs::path(kPluginSource) / "config" / "system.ini", dir / "config" / "system.ini");
    // A cache folder of the test's own, as the desktop player's settings name one.
    fs::create_directories(dir / "cache");
    (void)kavo::platform::write_profile_string(kavo::platform::from_fs_name((dir / "config" / "system.ini").native()),
                                               L"system", L"CachePath",
                                               kavo::platform::from_fs_name((dir / "cache").native()));
    return (dir / "libnpmorvid.so").string();
}

// Runs the library's DllRegisterServer (or DllUnregisterServer); its HRESULT.
inline HRESULT call_registration(const std::string& library, bool unregister = false) {
    void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return CO_E_DLLNOTFOUND;
    auto fn = reinterpret_cast<LPFNREGISTERSERVER>(dlsym(h, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
    const HRESULT hr = fn != nullptr ? fn() : CO_E_ERRORINDLL;
    dlclose(h);
    return hr;
}

inline void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// A top window holding the element "player" for the control's class; it
// starts without a size, so the control is created before its first sizing.
class host_window : public DuiLib::WindowImplBase {
public:
    LPCTSTR GetWindowClassName() const override { return L"AxTestHost"; }
    DuiLib::CDuiString GetSkinFolder() override { return L""; }
    DuiLib::CDuiString GetSkinFile() override {
        return LR"(<?xml version="1.0" encoding="utf-8"?><Window><VerticalLayout>)"
               LR"(<ActiveX name="player" clsid="{1357E826-5027-4526-B284-5A942BAAB77B}" delaycreate="false" />)"
               LR"(</VerticalLayout></Window>)";
    }
    DuiLib::CActiveXUI* element() { return static_cast<DuiLib::CActiveXUI*>(m_PaintManager.FindControl(L"player")); }
    // The control's interface (one reference to the caller), or null.
    IWebPlayerWnd* control() {
        IWebPlayerWnd* p = nullptr;
        DuiLib::CActiveXUI* ax = element();
        if (ax == nullptr || ax->GetControl(IID_IWebPlayerWnd, reinterpret_cast<void**>(&p)) != S_OK) return nullptr;
        return p;
    }
};

// Opens a host window (null on failure); the caller destroys it and deletes it.
inline host_window* open_host() {
    auto* w = new host_window;
    if (w->Create(nullptr, L"ax host", WS_POPUP, 0, 0, 0, 0, 0) == nullptr) {
        delete w;
        return nullptr;
    }
    w->ShowWindow(true, false);
    pump();
    return w;
}

// A "qvtp://" address of the form pages use, with its title.
inline std::wstring page_address(const std::wstring& title, wchar_t fill = L'a') {
    return L"qvtp://1|" + std::wstring(40, fill) + L"|" + title;
}

}  // namespace ax_test
