#pragma once
// The least of COM that hosts and hosted controls share: identifiers,
// results, reference counting and interface queries. Hosts and controls of
// this system include this header rather than defining their own.
#include <cstdint>
#include <cstring>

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
#ifndef S_OK
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#endif
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional); false when malformed.
bool ParseGuid(const wchar_t* text, GUID* out);

struct IUnknown {
    virtual HRESULT QueryInterface(const IID& riid, void** ppv) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};
extern const IID IID_IUnknown;

// What a hosted control offers its host besides IUnknown: activation in a
// host window and following the host's rectangle.
struct IInPlaceControl : IUnknown {
    virtual HRESULT InPlaceActivate(HWND hwndParent, const RECT* rcPos) = 0;
    virtual HRESULT SetObjectRects(const RECT* rcPos) = 0;
    virtual HRESULT InPlaceDeactivate() = 0;

protected:
    ~IInPlaceControl() = default;
};
extern const IID IID_IInPlaceControl;

KAVO_UI_END_EXPORTS
