#pragma once
// The least of COM that hosts and hosted controls of this system share:
// identifiers, results, reference counting, automation (IDispatch, BSTR,
// VARIANT), class factories, creation by class id through the registry
// store, and the in-place hosting of a control in a host window.
//
// Interfaces are abstract classes without virtual destructors, so an
// interface pointer points at a plain table of function pointers that a C
// host can call by index with the object first: IUnknown takes entries
// 0-2, IDispatch 3-6, and an interface derived from IDispatch continues at
// 7. Everything here runs on the host's user-interface thread.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ui/export.h"
#include "platform/ui/window.h"

KAVO_UI_BEGIN_EXPORTS

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t LCID;
typedef int32_t DISPID;
typedef wchar_t OLECHAR;
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef int16_t VARIANT_BOOL;
typedef uint16_t VARTYPE;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

#ifndef S_OK
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#endif
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8L)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
#define SELFREG_E_TYPELIB ((HRESULT)0x80040200L)
#define SELFREG_E_CLASS ((HRESULT)0x80040201L)
#define DISP_E_UNKNOWNINTERFACE ((HRESULT)0x80020001L)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003L)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005L)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006L)
#define DISP_E_NONAMEDARGS ((HRESULT)0x80020007L)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000EL)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional); false when malformed.
bool ParseGuid(const wchar_t* text, GUID* out);
// The registry form: braces, upper-case hexadecimal digits.
std::wstring GuidToString(const GUID& id);

// --- BSTR -----------------------------------------------------------------------------
// A BSTR points at the first character of a NUL-terminated wide text; the
// 32-bit byte length of the text (without the NUL) sits just before it. A
// null BSTR is the empty text. Blocks come from malloc, so a BSTR made by
// one library of the process may be freed by another.
BSTR SysAllocString(const OLECHAR* text);                  // null for null
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);  // text may be null (then uninitialised)
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);      // characters
UINT SysStringByteLen(BSTR text);  // the length prefix

// --- VARIANT --------------------------------------------------------------------------
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_INT = 22,
    VT_UINT = 23,
    VT_BYREF = 0x4000,
};

struct IUnknown;
struct IDispatch;
struct VARIANT {
    VARTYPE vt;
    uint16_t wReserved1, wReserved2, wReserved3;
    union {
        LONG lVal;
        int16_t iVal;
        int8_t cVal;
        uint8_t bVal;
        uint16_t uiVal;
        ULONG ulVal;
        int32_t intVal;
        uint32_t uintVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        LONG* plVal;
        VARIANT_BOOL* pboolVal;
        BSTR* pbstrVal;
        VARIANT* pvarVal;
        void* byref;
    };
};
typedef VARIANT VARIANTARG;
void VariantInit(VARIANT* v);
// Frees what the variant owns (its BSTR, its interface reference) and makes it empty.
HRESULT VariantClear(VARIANT* v);
// The value of an argument as a 32-bit number (numbers and booleans, by
// value or by reference, and decimal texts); DISP_E_TYPEMISMATCH else.
HRESULT VariantToLong(const VARIANT& v, LONG* out);
// The text of an argument (a BSTR by value or by reference, or null for an
// empty variant); DISP_E_TYPEMISMATCH else. No copy: the variant keeps it.
HRESULT VariantToBstr(const VARIANT& v, BSTR* out);

// --- interfaces -----------------------------------------------------------------------
struct IUnknown {
    virtual HRESULT QueryInterface(const IID& riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct DISPPARAMS {
    VARIANTARG* rgvarg;  // the arguments, last one first
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    uint16_t wCode;
    uint16_t wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    HRESULT scode;
};

enum : uint16_t { DISPATCH_METHOD = 1, DISPATCH_PROPERTYGET = 2, DISPATCH_PROPERTYPUT = 4 };
#define DISPID_UNKNOWN ((DISPID)-1)

struct ITypeInfo;  // type information objects are not offered here

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(const IID& riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, const IID& riid, LCID lcid, uint16_t wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

protected:
    ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, const IID& riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

enum : DWORD { INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1, INTERFACESAFE_FOR_UNTRUSTED_DATA = 2 };

// What a control promises about callers and data it may get from a page.
struct IObjectSafety : IUnknown {
    virtual HRESULT GetInterfaceSafetyOptions(const IID& riid, DWORD* pdwSupportedOptions,
                                              DWORD* pdwEnabledOptions) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(const IID& riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) = 0;

protected:
    ~IObjectSafety() = default;
};

// The window of an in-place active object.
struct IOleWindow : IUnknown {
    virtual HRESULT GetWindow(HWND* phwnd) = 0;
    virtual HRESULT ContextSensitiveHelp(BOOL fEnterMode) = 0;

protected:
    ~IOleWindow() = default;
};

// What a hosted control offers its host besides IUnknown: activation in a
// host window (the control makes its own child window there), following
// the host's rectangle, and deactivation (its window destroyed).
struct IInPlaceControl : IUnknown {
    virtual HRESULT InPlaceActivate(HWND hwndParent, const RECT* rcPos) = 0;
    virtual HRESULT SetObjectRects(const RECT* rcPos) = 0;
    virtual HRESULT InPlaceDeactivate() = 0;

protected:
    ~IInPlaceControl() = default;
};

extern const IID IID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IClassFactory;
extern const IID IID_IObjectSafety;
extern const IID IID_IOleWindow;
extern const IID IID_IPersistStreamInit;
extern const IID IID_IPersistStorage;
extern const IID IID_IInPlaceControl;

// --- in-process servers ---------------------------------------------------------------
// The entry points a control library exports (extern "C", by these names).
typedef HRESULT (*LPFNGETCLASSOBJECT)(const CLSID& rclsid, const IID& riid, void** ppv);
typedef HRESULT (*LPFNCANUNLOADNOW)();
typedef HRESULT (*LPFNREGISTERSERVER)();

enum : DWORD { CLSCTX_INPROC_SERVER = 0x1 };

// Creates an object of a registered class: the library named by the
// default value of HKEY_CLASSES_ROOT "CLSID\{clsid}\InprocServer32" in the
// registry store is loaded (once per process), its DllGetClassObject
// gives the class factory, and the factory makes the object.
// REGDB_E_CLASSNOTREG when the class is not registered, CO_E_DLLNOTFOUND
// when its library does not load, CO_E_ERRORINDLL when it lacks the
// entry point, else what the library answers.
HRESULT CoCreateInstance(const CLSID& rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, const IID& riid, void** ppv);
// The class factory alone, found the same way.
HRESULT CoGetClassObject(const CLSID& rclsid, DWORD dwClsContext, void* pvReserved, const IID& riid, void** ppv);
// Unloads every library loaded for CoCreateInstance whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
// Whether CoCreateInstance holds the library at this path loaded (for tests).
bool CoIsLibraryLoaded(const std::string& path);

KAVO_UI_END_EXPORTS
