/*
 * Implements the shared COM subset declared in com.h on a POSIX system: GUID text conversion,
 * length-prefixed BSTR blocks from malloc, VARIANT clearing and argument coercion, and creation of
 * objects by class id. Creation reads a class's InprocServer32 path from the registry store and
 * loads that library with dlopen into a process-wide cache keyed by path. It then calls the
 * library's DllGetClassObject. CoCreateInstance builds on CoGetClassObject, and
 * CoFreeUnusedLibraries later closes cached libraries that report themselves unused. The cache is
 * the only shared state, and g_libs_mu guards every access to it.
 */
#include "platform/ui/com.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

#include "platform/fs/fs.h"
#include "platform/registry/store.h"

const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersistStorage = {0x0000010A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleWindow = {0x00000114, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersistStreamInit = {0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2F, 0x49, 0xFB}};
const IID IID_IObjectSafety = {0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
const IID IID_IInPlaceControl = {0x6b0d4c2e, 0x61d4, 0x4f2a, {0x9c, 0x35, 0x1e, 0x7a, 0x52, 0x0b, 0x8d, 0x41}};

// Accepts the 36-character hyphenated form, with or without one pair of surrounding braces, in
// either letter case, and writes out only after every group has parsed. Groups are read most
// significant digit first: for 01234567-89AB-CDEF-0011-223344556677, Data1 is 0x01234567, Data4[0]
// and Data4[1] are 0x00 and 0x11, and Data4[2] to Data4[7] are 0x22 through 0x77.
bool ParseGuid(const wchar_t* text, GUID* out) {
    if (text == nullptr || out == nullptr) return false;
    std::wstring t(text);
    // A leading brace demands a trailing one, and both are stripped; "{" alone fails here and "{}"
    // fails at the length check.
    if (!t.empty() && t.front() == L'{') {
        if (t.back() != L'}') return false;
        t = t.substr(1, t.size() - 2);
    }
    // The hyphens must sit exactly at 8, 13, 18 and 23, which fixes the group widths at
    // 8-4-4-4-12.
    if (t.size() != 36 || t[8] != L'-' || t[13] != L'-' || t[18] != L'-' || t[23] != L'-') return false;
    // Each digit shifts the value left by four bits; the last group's 12 digits need 48 bits, so
    // the accumulator is 64-bit.
    auto hex = [&](size_t pos, size_t n, uint64_t* v) {
        *v = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            wchar_t c = t[i];
            int d = c >= L'0' && c <= L'9'   ? c - L'0'
                    : c >= L'a' && c <= L'f' ? c - L'a' + 10
                    : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                             : -1;
            if (d < 0) return false;
            *v = (*v << 4) | static_cast<uint64_t>(d);
        }
        return true;
    };
    uint64_t a, b, c, d, e;
    if (!hex(0, 8, &a) || !hex(9, 4, &b) || !hex(14, 4, &c) || !hex(19, 4, &d) || !hex(24, 12, &e)) return false;
    out->Data1 = static_cast<uint32_t>(a);
    out->Data2 = static_cast<uint16_t>(b);
    out->Data3 = static_cast<uint16_t>(c);
    out->Data4[0] = static_cast<uint8_t>(d >> 8);
    out->Data4[1] = static_cast<uint8_t>(d);
    // i = 0 takes bits 40-47 of e and i = 5 takes bits 0-7, so the bytes keep the order of the
    // digits in the text.
    for (int i = 0; i < 6; ++i) out->Data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
    return true;
}

// Produces 38 characters plus the terminator, which fits buf. The result parses back with
// ParseGuid to the same GUID, and CoGetClassObject uses it to build the registry key.
std::wstring GuidToString(const GUID& id) {
    wchar_t buf[40];
    std::swprintf(buf, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                  id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                  id.Data4[7]);
    return buf;
}

// --- BSTR -----------------------------------------------------------------------------

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // Caps length so that the prefix, the text and the terminator stay within what a 32-bit byte
    // count can describe. A larger request yields nullptr, as a failed malloc does.
    if (length > (UINT32_MAX - sizeof(uint32_t)) / sizeof(OLECHAR) - 1) return nullptr;
    const size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
    // Block layout: a uint32_t byte count, the characters, then one NUL OLECHAR. With a 4-byte
    // OLECHAR and length 3, that is 4 + 12 + 4 = 20 bytes, and the prefix holds 12.
    auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    block[0] = static_cast<uint32_t>(bytes);
    // The returned pointer is just past the prefix; SysFreeString and SysStringByteLen step back
    // one uint32_t to reach it.
    BSTR s = reinterpret_cast<BSTR>(block + 1);
    if (text != nullptr)
        std::memcpy(s, text, bytes);
    else
        std::memset(s, 0, bytes);
    // The terminator is written even when text holds embedded NULs, so the prefix, not wcslen,
    // gives the true length.
    s[length] = 0;
    return s;
}

BSTR SysAllocString(const OLECHAR* text) {
    // The length comes from wcslen, so text must be NUL-terminated and is cut at its first NUL.
    if (text == nullptr) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
    if (text != nullptr) std::free(reinterpret_cast<uint32_t*>(text) - 1);
}

// A null BSTR counts as length 0, matching its meaning as empty text.
UINT SysStringByteLen(BSTR text) { return text == nullptr ? 0 : reinterpret_cast<uint32_t*>(text)[-1]; }

// Divides the stored byte count by the character size: 12 bytes with a 4-byte OLECHAR give 3.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

// --- VARIANT --------------------------------------------------------------------------

void VariantInit(VARIANT* v) {
    if (v == nullptr) return;
    // Zeroing the whole struct also clears the union, so a later VariantClear finds no pointer to
    // free.
    std::memset(v, 0, sizeof(*v));
    v->vt = VT_EMPTY;
}

// Only a by-value BSTR or interface pointer is owned; by-reference and numeric variants are only
// reset. The variant is left VT_EMPTY in every case, so a second clear frees nothing.
HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_UNKNOWN:
            if (v->punkVal != nullptr) v->punkVal->Release();
            break;
        case VT_DISPATCH:
            // IDispatch derives singly from IUnknown, so the same pointer reaches Release.
            if (v->pdispVal != nullptr) reinterpret_cast<IUnknown*>(v->pdispVal)->Release();
            break;
        default:
            break;
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantToLong(const VARIANT& v, LONG* out) {
    if (out == nullptr) return E_POINTER;
    // A variant that points at another variant is unwrapped recursively; a null pointer is a
    // mismatch.
    if (v.vt == (VT_BYREF | VT_VARIANT))
        return v.pvarVal != nullptr ? VariantToLong(*v.pvarVal, out) : DISP_E_TYPEMISMATCH;
    const bool byref = (v.vt & VT_BYREF) != 0;
    // Every other by-reference form must carry a non-null pointer. The switch masks off VT_BYREF
    // and reads through that pointer when it is set.
    if (byref && v.byref == nullptr) return DISP_E_TYPEMISMATCH;
    switch (v.vt & ~VT_BYREF) {
        case VT_I4:
            *out = byref ? *v.plVal : v.lVal;
            return S_OK;
        case VT_INT:
            *out = byref ? *static_cast<int32_t*>(v.byref) : v.intVal;
            return S_OK;
        case VT_UI4:
        case VT_UINT:
            *out = static_cast<LONG>(byref ? *static_cast<uint32_t*>(v.byref) : v.ulVal);
            return S_OK;
        case VT_I2:
            *out = byref ? *static_cast<int16_t*>(v.byref) : v.iVal;
            return S_OK;
        case VT_UI2:
            *out = byref ? *static_cast<uint16_t*>(v.byref) : v.uiVal;
            return S_OK;
        case VT_I1:
            *out = byref ? *static_cast<int8_t*>(v.byref) : v.cVal;
            return S_OK;
        case VT_UI1:
            *out = byref ? *static_cast<uint8_t*>(v.byref) : v.bVal;
            return S_OK;
        case VT_BOOL:
            *out = (byref ? *v.pboolVal : v.boolVal) != 0 ? -1 : 0;
            return S_OK;
        case VT_R4:
        case VT_R8: {
            // Rounds half away from zero once the range test passes: 2.5 gives 3, -2.5 gives -3,
            // and 2147483647.4 gives 2147483647.
            const double d = (v.vt & ~VT_BYREF) == VT_R4 ? (byref ? *static_cast<float*>(v.byref) : v.fltVal)
                                                         : (byref ? *static_cast<double*>(v.byref) : v.dblVal);
            // Script numbers arrive as doubles; out of range or not a number is no long.
            if (!(d >= -2147483648.0 && d <= 2147483647.0)) return DISP_E_TYPEMISMATCH;
            *out = static_cast<LONG>(d < 0 ? d - 0.5 : d + 0.5);
            return S_OK;
        }
        case VT_BSTR: {
            BSTR s = byref ? *v.pbstrVal : v.bstrVal;
            // Null or empty text is a mismatch rather than 0.
            if (s == nullptr || *s == 0) return DISP_E_TYPEMISMATCH;
            wchar_t* end = nullptr;
            errno = 0;
            // Base 10 only. "42" gives 42. "42x" and "0x10" stop early and fail the end check.
            // "3000000000" parses but fails the 32-bit range test. wcstoll skips leading white
            // space.
            const long long n = std::wcstoll(s, &end, 10);
            if (errno != 0 || *end != 0 || n < INT32_MIN || n > INT32_MAX) return DISP_E_TYPEMISMATCH;
            *out = static_cast<LONG>(n);
            return S_OK;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// A by-value VT_BSTR may itself be null; it is returned as is and reads as empty text. Numbers are
// never turned into text here.
HRESULT VariantToBstr(const VARIANT& v, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    switch (v.vt) {
        case VT_BSTR:
            *out = v.bstrVal;
            return S_OK;
        case VT_BSTR | VT_BYREF:
            if (v.pbstrVal == nullptr) return DISP_E_TYPEMISMATCH;
            *out = *v.pbstrVal;
            return S_OK;
        case VT_VARIANT | VT_BYREF:
            return v.pvarVal != nullptr ? VariantToBstr(*v.pvarVal, out) : DISP_E_TYPEMISMATCH;
        case VT_EMPTY:
            *out = nullptr;
            return S_OK;
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// --- creation by class id -------------------------------------------------------------

namespace {

// One cache entry per library path: the dlopen handle plus the two exported entry points, looked
// up once at load.
struct loaded_library {
    void* handle = nullptr;
    LPFNGETCLASSOBJECT get_class_object = nullptr;
    LPFNCANUNLOADNOW can_unload_now = nullptr;
};

// Guards the map returned by libraries(); each function below locks it before touching the map.
std::mutex g_libs_mu;
// The map is a function-local static, built on first use.
std::map<std::string, loaded_library>& libraries() {
    static std::map<std::string, loaded_library> m;
    return m;
}

}  // namespace

// Looks up the default value of the class's InprocServer32 key, converts it with fs_name into the
// narrow path that dlopen takes, and loads that library once. Later calls for any class registered
// under the same path reuse the cached entry. pvReserved is ignored.
HRESULT CoGetClassObject(const CLSID& rclsid, DWORD dwClsContext, void*, const IID& riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Only the in-process context is served; a call without CLSCTX_INPROC_SERVER reports the class
    // as not registered.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    namespace reg = kavo::platform::registry;
    const auto server =
        reg::get_value(reg::hive::classes_root, L"CLSID\\" + GuidToString(rclsid) + L"\\InprocServer32", L"");
    // A missing key, a value that is not a string, and an empty path all count as unregistered.
    if (!server || server->type != reg::value_type::string || server->text.empty()) return REGDB_E_CLASSNOTREG;
    const std::string path = kavo::platform::fs_name(server->text);
    LPFNGETCLASSOBJECT get = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_libs_mu);
        auto it = libraries().find(path);
        if (it == libraries().end()) {
            void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (h == nullptr) return CO_E_DLLNOTFOUND;
            loaded_library lib;
            lib.handle = h;
            lib.get_class_object = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(h, "DllGetClassObject"));
            lib.can_unload_now = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(h, "DllCanUnloadNow"));
            // A library without DllGetClassObject is closed again and not cached, so a later call
            // tries dlopen afresh.
            if (lib.get_class_object == nullptr) {
                dlclose(h);
                return CO_E_ERRORINDLL;
            }
            // The entry is cached before the class object is requested, so the library stays
            // loaded even if DllGetClassObject then fails.
            it = libraries().emplace(path, lib).first;
        }
        get = it->second.get_class_object;
    }
    // The entry point is called after the lock is released, so the library's own code runs without
    // holding g_libs_mu.
    return get(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(const CLSID& rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, const IID& riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    // The factory is always requested as IClassFactory; the caller's riid goes to CreateInstance
    // instead.
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // A library that reports success but leaves the pointer null gives E_UNEXPECTED.
    if (factory == nullptr) return E_UNEXPECTED;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory reference is dropped whatever CreateInstance returned.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    std::lock_guard<std::mutex> lk(g_libs_mu);
    // erase returns the next iterator, so removing an entry keeps the walk valid. DllCanUnloadNow
    // is called while g_libs_mu is held.
    for (auto it = libraries().begin(); it != libraries().end();) {
        // A library without DllCanUnloadNow cannot say it is unused: it stays.
        if (it->second.can_unload_now != nullptr && it->second.can_unload_now() == S_OK) {
            dlclose(it->second.handle);
            it = libraries().erase(it);
        } else {
            ++it;
        }
    }
}

// path must be in the narrow form produced by fs_name, since that is the key CoGetClassObject
// stores.
bool CoIsLibraryLoaded(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_libs_mu);
    return libraries().count(path) != 0;
}
