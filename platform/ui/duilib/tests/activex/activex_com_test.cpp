// The COM layer: BSTR and VARIANT handling, creation by class id through
// the registry store (a test control library, KAVO_TEST_CONTROL_LIBRARY),
// unloading, and the ActiveX element hosting a control created that way.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/fs/fs.h"
#include "platform/registry/store.h"
#include "platform/ui/duilib/UIlib.h"
#include "test_control.h"
#include "tests/support/sandbox.h"

using namespace DuiLib;
namespace reg = kavo::platform::registry;

namespace {

// Runs every message already in the queue without waiting for more, so posted input, layout, paint
// and posted destruction have all happened before the next check.
void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// The same path string is both written into the registry and handed to CoIsLibraryLoaded, so the
// unload checks compare against exactly what was registered.
const std::string kLibrary = KAVO_TEST_CONTROL_LIBRARY;

// Writes the library path as the value of CLSID\{class id}\InprocServer32 under the classes root,
// the key creation by class id looks up; an ASSERT_TRUE failing inside this void helper only
// leaves the helper, and the calling test goes on.
void register_class(const CLSID& clsid, const std::string& library) {
    reg::value v;
    v.text = kavo::platform::from_fs_name(library);
    ASSERT_TRUE(reg::set_value(reg::hive::classes_root, L"CLSID\\" + GuidToString(clsid) + L"\\InprocServer32", v));
}

test_control_state* state() {
    // RTLD_NOLOAD never maps the library; it only answers whether it is already mapped, so a null
    // handle means the library is unloaded.
    void* h = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return nullptr;
    auto fn = reinterpret_cast<test_control_state_fn>(dlsym(h, "TestControlState"));
    dlclose(h);  // drops only the reference RTLD_NOLOAD took
    // The returned pointer points into the library's own data and is only usable while the COM
    // layer keeps the library mapped.
    return fn != nullptr ? fn() : nullptr;
}

}  // namespace

// The rows cover empty text, plain text, a NUL inside the text (the length 3 counts it, so the
// string is measured by the given length, not by a terminator) and two characters outside ASCII.
TEST(Bstr, CarriesItsByteLengthBeforeTheTextAndMayHoldNul) {
    struct row {
        const wchar_t* text;
        UINT length;
    } rows[] = {{L"", 0}, {L"qvtp://a", 8}, {L"a\0b", 3}, {L"\u4E2D\u6587", 2}};
    for (const auto& r : rows) {
        BSTR s = SysAllocStringLen(r.text, r.length);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(SysStringLen(s), r.length);
        EXPECT_EQ(SysStringByteLen(s), r.length * sizeof(wchar_t));
        uint32_t prefix;
        std::memcpy(&prefix, reinterpret_cast<const char*>(s) - 4, 4);
        EXPECT_EQ(prefix, r.length * sizeof(wchar_t));
        // A terminator follows the given length even when the text itself holds a NUL.
        EXPECT_EQ(s[r.length], L'\0');
        EXPECT_EQ(std::wstring(s, r.length), std::wstring(r.text, r.length));
        SysFreeString(s);
    }
    // A null BSTR is allowed everywhere: allocating from null gives null, its length is 0 and
    // freeing it does nothing.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

// Worked rows: VARIANT_TRUE becomes -1, 2.6 rounds to 3, NaN and 1e12 (outside a 32-bit LONG) are
// refused, "-42" parses but "4x" does not, a by-reference value is read through its pointer unless
// that pointer is null, and an IUnknown never converts.
TEST(Variant, ArgumentsConvertToNumbersOrAreRefused) {
    BSTR digits = SysAllocString(L"-42");
    BSTR letters = SysAllocString(L"4x");
    LONG by_ref = 7;
    struct row {
        VARIANT v;
        HRESULT hr;
        LONG value;
    };
    // Each value starts from VariantInit; then the type is set and the callback fills only the
    // member that type uses.
    auto make = [](VARTYPE vt, auto set) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        set(v);
        return v;
    };
    row rows[] = {
        {make(VT_I4, [](VARIANT& v) { v.lVal = 123; }), S_OK, 123},
        {make(VT_I2, [](VARIANT& v) { v.iVal = -5; }), S_OK, -5},
        {make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), S_OK, -1},
        {make(VT_R8, [](VARIANT& v) { v.dblVal = 2.6; }), S_OK, 3},
        {make(VT_R8, [](VARIANT& v) { v.dblVal = NAN; }), DISP_E_TYPEMISMATCH, 0},
        {make(VT_R8, [](VARIANT& v) { v.dblVal = 1e12; }), DISP_E_TYPEMISMATCH, 0},
        {make(VT_BSTR, [&](VARIANT& v) { v.bstrVal = digits; }), S_OK, -42},
        {make(VT_BSTR, [&](VARIANT& v) { v.bstrVal = letters; }), DISP_E_TYPEMISMATCH, 0},
        {make(VT_I4 | VT_BYREF, [&](VARIANT& v) { v.plVal = &by_ref; }), S_OK, 7},
        {make(VT_I4 | VT_BYREF, [](VARIANT& v) { v.plVal = nullptr; }), DISP_E_TYPEMISMATCH, 0},
        {make(VT_UNKNOWN, [](VARIANT& v) { v.punkVal = nullptr; }), DISP_E_TYPEMISMATCH, 0},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        LONG out = 0;
        EXPECT_EQ(VariantToLong(rows[i].v, &out), rows[i].hr) << "row " << i;
        // A refused conversion may leave out untouched, so its value is compared only when the row
        // expects success.
        if (rows[i].hr == S_OK) {
            EXPECT_EQ(out, rows[i].value) << "row " << i;
        }
    }
    BSTR text = nullptr;
    // The result is the variant's own BSTR, not a copy (the pointers are equal), so text must not
    // be freed in addition to digits.
    EXPECT_EQ(VariantToBstr(rows[6].v, &text), S_OK);
    EXPECT_EQ(text, digits);
    // A number is not turned into text: only a VT_BSTR gives a BSTR.
    EXPECT_EQ(VariantToBstr(rows[0].v, &text), DISP_E_TYPEMISMATCH);
    VARIANT owned;
    VariantInit(&owned);
    owned.vt = VT_BSTR;
    owned.bstrVal = letters;
    VariantClear(&owned);  // frees the text (ASan reports a leak otherwise)
    EXPECT_EQ(owned.vt, VT_EMPTY);
    // digits is freed once, here; letters was already freed by VariantClear above.
    SysFreeString(digits);
}

// The registry form is upper case inside braces; parsing also takes lower case and refuses a
// string one hex digit short.
TEST(Guid, RegistryFormRoundTrips) {
    EXPECT_EQ(GuidToString(CLSID_TestControl), L"{5D0C2A71-3B8E-4F6A-9C14-7E2B90A1C3D5}");
    GUID back{};
    ASSERT_TRUE(ParseGuid(L"{5d0c2a71-3b8e-4f6a-9c14-7e2b90a1c3d5}", &back));
    EXPECT_EQ(back, CLSID_TestControl);
    EXPECT_FALSE(ParseGuid(L"{5D0C2A71-3B8E-4F6A-9C14-7E2B90A1C3D}", &back));
}

class CreateByClassId : public ::testing::Test {
protected:
    // Each test gets a fresh sandbox; box_ / name builds a path inside it.
    kavo_test::sandbox box_{"com"};
};

TEST_F(CreateByClassId, FailuresSayWhatIsMissing) {
    // Set to a non-null value so the following check shows that a failed creation clears the
    // output.
    IUnknown* unk = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(unk, nullptr);
    // Nothing creates this file in the sandbox, so the class is registered but its library cannot
    // be loaded.
    register_class(CLSID_TestControl, box_ / "libmissing.so");
    EXPECT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              CO_E_DLLNOTFOUND);
    // A class the library does not have, registered to it.
    const CLSID other = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The library does load, but its DllGetClassObject refuses a class id other than
    // CLSID_TestControl.
    register_class(other, kLibrary);
    EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              CLASS_E_CLASSNOTAVAILABLE);
    // No object of the library lives and nothing holds its factory, so DllCanUnloadNow says yes
    // and the library loaded for the refused class goes away.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(CoIsLibraryLoaded(kLibrary));
}

TEST_F(CreateByClassId, LoadsTheLibraryOnceAndUnloadsItWhenUnused) {
    register_class(CLSID_TestControl, kLibrary);
    IInPlaceControl* a = nullptr;
    IInPlaceControl* b = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, IID_IInPlaceControl,
                               reinterpret_cast<void**>(&a)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, IID_IInPlaceControl,
                               reinterpret_cast<void**>(&b)),
              S_OK);
    ASSERT_NE(state(), nullptr);
    // Both objects come from one mapped copy of the library, so both are counted in the same
    // shared record.
    EXPECT_EQ(state()->live_objects, 2);  // one library, one count
    a->Release();
    // Releasing a leaves live_objects at 1, so DllCanUnloadNow answers S_FALSE and the library
    // stays mapped.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(CoIsLibraryLoaded(kLibrary));  // b still lives in it
    b->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(CoIsLibraryLoaded(kLibrary));
    // With the library unmapped, state() finds nothing through RTLD_NOLOAD.
    EXPECT_EQ(state(), nullptr);
}

// A window with the element, laid out headless.
class HostWnd : public WindowImplBase {
public:
    LPCTSTR GetWindowClassName() const override { return L"AxHostWnd"; }
    CDuiString GetSkinFolder() override { return L""; }
    // The 20-pixel Control sits above the ActiveX element in a 400x300 window, so the element gets
    // 400x280 starting 20 pixels down; its clsid is CLSID_TestControl in registry form.
    CDuiString GetSkinFile() override {
        return LR"(<?xml version="1.0" encoding="utf-8"?><Window size="400,300"><VerticalLayout>)"
               LR"(<Control height="20" /><ActiveX name="player" clsid="{5D0C2A71-3B8E-4F6A-9C14-7E2B90A1C3D5}" />)"
               LR"(</VerticalLayout></Window>)";
    }
    void Notify(TNotifyUI& msg) override {
        // What a host finds of its control when it attaches to it.
        if (msg.sType == DUI_MSGTYPE_WINDOWINIT && state() != nullptr) {
            // state() is null until the library is loaded; then both fields keep -1 and the test's
            // checks on them fail.
            at_init_activations = state()->activations;
            at_init_width = state()->rect.right - state()->rect.left;
        }
        WindowImplBase::Notify(msg);
    }
    CPaintManagerUI& pm() { return m_PaintManager; }
    // -1 marks that no windowinit came while the library was loaded.
    int at_init_activations = -1;
    int at_init_width = -1;
};

TEST_F(CreateByClassId, TheElementHostsTheControlInAChildWindowAtItsPlace) {
    kavo::ui::SelectDisplay(nullptr);
    register_class(CLSID_TestControl, kLibrary);
    auto* w = new HostWnd;
    // Zero size: the window takes its 400x300 from the layout.
    ASSERT_NE(w->Create(nullptr, L"host", WS_POPUP, 0, 0, 0, 0, 0), nullptr);
    w->ShowWindow(true, false);
    pump();
    auto* ax = static_cast<CActiveXUI*>(w->pm().FindControl(L"player"));
    ASSERT_NE(ax, nullptr);
    test_control_state* s = state();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->activations, 1);
    // At "windowinit" the control is there with the element's size.
    EXPECT_EQ(w->at_init_activations, 1);
    EXPECT_EQ(w->at_init_width, 400);
    // The control is activated in a host child window, not directly in the main window: its
    // recorded parent is the host, and the host's parent is the main window.
    HWND host = ax->GetHostWindow();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(s->parent, host);
    EXPECT_EQ(GetParent(host), w->GetHWND());
    RECT hr{};
    GetWindowRect(host, &hr);
    RECT pr{};
    GetWindowRect(w->GetHWND(), &pr);
    // The host's top is 20 pixels below the window's, the fixed height of the Control above it.
    EXPECT_EQ(hr.top - pr.top, 20);
    EXPECT_EQ(s->rect.right - s->rect.left, 400);
    EXPECT_EQ(s->rect.bottom - s->rect.top, 280);

    IUnknown* unk = nullptr;
    // GetControl answers through the control's own QueryInterface, which knows only IUnknown and
    // IInPlaceControl, so IDispatch is refused; the IUnknown comes back holding a reference the
    // caller releases.
    ASSERT_EQ(ax->GetControl(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    unk->Release();
    void* none = nullptr;
    EXPECT_EQ(ax->GetControl(IID_IDispatch, &none), E_NOINTERFACE);

    // The element follows the window's size and hands it to the control.
    w->ResizeClient(500, 320);
    pump();
    // The new client size 500x320 reaches the control through SetObjectRects as 500x300, again 20
    // less for the Control above.
    EXPECT_EQ(s->rect.right - s->rect.left, 500);
    EXPECT_EQ(s->rect.bottom - s->rect.top, 300);

    // Destroying the window deactivates and releases the control; the object, made with new, is
    // deleted once its window is gone.
    DestroyWindow(w->GetHWND());
    delete w;
    pump();
    // s is read before CoFreeUnusedLibraries, while the library and its record are still mapped.
    EXPECT_EQ(s->deactivations, 1);
    EXPECT_EQ(s->live_objects, 0);
    EXPECT_FALSE(IsWindow(host));
    CoFreeUnusedLibraries();
    EXPECT_FALSE(CoIsLibraryLoaded(kLibrary));
}
