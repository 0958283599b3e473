// The in-process server entry points of the player control.
#include <dlfcn.h>

#include "platform/fs/fs.h"
#include "plugin/activex/registration.h"
#include "plugin/activex/web_player_wnd.h"

namespace {

// The class factory of WebPlayerWnd: one static object; its references and
// LockServer count as locks of the library.
class CWebPlayerWndFactory : public IClassFactory {
public:
    HRESULT QueryInterface(const IID& riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override {
        ModuleLock();
        return 2;
    }
    ULONG Release() override {
        ModuleUnlock();
        return 1;
    }
    HRESULT CreateInstance(IUnknown* outer, const IID& riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* control = new CWebPlayerWnd;
        control->AddRef();
        const HRESULT hr = control->QueryInterface(riid, ppv);
        control->Release();  // gone again when the interface was refused
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            ModuleLock();
        else
            ModuleUnlock();
        return S_OK;
    }
};

CWebPlayerWndFactory g_factory;

// The library's own path, written into the registration.
std::wstring module_file() {
    return kavo::platform::from_fs_name(kavo::platform::module_path(reinterpret_cast<const void*>(&module_file)));
}

}  // namespace

#define KAVO_COM_EXPORT extern "C" __attribute__((visibility("default")))

KAVO_COM_EXPORT HRESULT DllCanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

KAVO_COM_EXPORT HRESULT DllGetClassObject(const CLSID& rclsid, const IID& riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_WebPlayerWnd) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

KAVO_COM_EXPORT HRESULT DllRegisterServer() { return npmorvid::RegisterServer(module_file()); }

KAVO_COM_EXPORT HRESULT DllUnregisterServer() { return npmorvid::UnregisterServer(); }
