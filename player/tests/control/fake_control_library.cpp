// The player control's library for the program tests: a control that
// appends each address it is asked to open to the file named by
// $MORVID_TEST_OPEN_LOG (one line each, as file-system bytes) and, as the real control
// does inside the player, writes [app] ocx_init=1 once it is placed.
#include <cstdio>
#include <cstdlib>

#include "foundation/file.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "support/fake_player.h"
#include "ui_toolkit/ini_file.h"

namespace {

class factory final : public IClassFactory {
public:
    HRESULT QueryInterface(const IID& riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = this;
        return S_OK;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, const IID& riid, void** ppv) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        morvid_test::fake_player_hooks hooks;
        hooks.open = [](const std::wstring& url) {
            const char* path = std::getenv("MORVID_TEST_OPEN_LOG");
            if (path == nullptr) return;
            if (FILE* f = std::fopen(path, "a")) {
                std::fprintf(f, "%s\n", kavo::platform::fs_name(url).c_str());
                std::fclose(f);
            }
        };
        hooks.activate = [](HWND) {
            CIniFile ini(path_dir(get_module_path()) + L"config/system.ini");
            ini.WriteInt(L"app", L"ocx_init", 1);
        };
        auto* p = new morvid_test::fake_player(std::move(hooks));
        p->AddRef();
        const HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};
factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return S_FALSE; }

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& riid,
                                                                            void** ppv) {
    *ppv = nullptr;
    if (clsid != CLSID_WebPlayerWnd) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}
