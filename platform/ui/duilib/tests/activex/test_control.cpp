// A control library for the tests of creation by class id: one class that
// records its activation, placement and lifetime.
#include "test_control.h"

namespace {

// The one record every object writes to and TestControlState hands out; zero-initialised at load,
// so each fresh mapping of the library starts from zero counts.
test_control_state g_state{};
// Factory references and LockServer locks share this one counter; DllCanUnloadNow needs it at
// zero.
long g_locks = 0;

class test_control final : public IInPlaceControl {
public:
    // Counted here and uncounted just before deletion in Release, so live_objects is the number of
    // objects not yet fully released.
    test_control() { ++g_state.live_objects; }
    HRESULT QueryInterface(const IID& riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IInPlaceControl) {
            *ppv = static_cast<IInPlaceControl*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            --g_state.live_objects;
            delete this;
        }
        return left;
    }
    HRESULT InPlaceActivate(HWND parent, const RECT* rc) override {
        ++g_state.activations;
        g_state.parent = parent;
        g_state.rect = *rc;
        return S_OK;
    }
    HRESULT SetObjectRects(const RECT* rc) override {
        g_state.rect = *rc;
        return S_OK;
    }
    HRESULT InPlaceDeactivate() override {
        ++g_state.deactivations;
        return S_OK;
    }

private:
    // Private, so only Release can delete an object.
    ~test_control() = default;
    ULONG refs_ = 0;
};

class factory final : public IClassFactory {
public:
    HRESULT QueryInterface(const IID& riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++g_locks); }
    ULONG Release() override { return static_cast<ULONG>(--g_locks); }
    // The new object takes a reference (1), QueryInterface adds one on success (2) and the Release
    // drops back to 1, held by the caller; if the query fails the Release drops to 0 and the
    // object is deleted at once.
    HRESULT CreateInstance(IUnknown* outer, const IID& riid, void** ppv) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* c = new test_control;
        c->AddRef();
        const HRESULT hr = c->QueryInterface(riid, ppv);
        c->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        g_locks += lock ? 1 : -1;
        return S_OK;
    }
};
// A static object: its Release only counts down and never deletes it.
factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) test_control_state* TestControlState() { return &g_state; }

// S_OK only when no object lives and nothing references or locks the factory.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return g_locks == 0 && g_state.live_objects == 0 ? S_OK : S_FALSE;
}

// The output is cleared first so every failure leaves it null.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& riid,
                                                                            void** ppv) {
    *ppv = nullptr;
    if (clsid != CLSID_TestControl) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}
