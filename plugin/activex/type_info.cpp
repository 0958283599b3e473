#include "plugin/activex/type_info.h"

#include <cwctype>

namespace npmorvid {

namespace {

using A = arg_kind;
using R = result_kind;

constexpr method_info kMethods[] = {
    {L"OpenURL", 1, {A::text}, 1, R::none, L"打开地址"},
    {L"Play", 2, {}, 0, R::none, L"播放或暂停"},
    {L"Stop", 3, {}, 0, R::none, L"停止"},
    {L"FullScreen", 4, {}, 0, R::none, L"切换全屏"},
    {L"IsFullScreen", 5, {}, 0, R::number, L"是否全屏"},
    {L"IsPause", 6, {}, 0, R::number, L"是否暂停"},
    {L"IsBuffing", 7, {}, 0, R::number, L"是否缓冲"},
    {L"IsPlaying", 8, {}, 0, R::number, L"是否播放"},
    {L"IsInstalled", 9, {}, 0, R::boolean, L"是否安装"},
    {L"GetVersion", 10, {}, 0, R::number, L"版本号"},
    {L"OpenURLEx", 11, {A::text, A::text, A::text, A::number, A::number, A::number}, 6, R::none, L"打开地址及广告"},
    {L"IsInit", 12, {}, 0, R::number, L"是否初始化"},
    {L"AddUrl", 13, {A::text}, 1, R::none, L"加入播放列表"},
    {L"ClearList", 14, {}, 0, R::none, L"清空播放列表"},
    {L"GetListCount", 15, {}, 0, R::number, L"播放列表数量"},
    {L"SetMode", 16, {A::number}, 1, R::none, L"设置通知窗口"},
    {L"GetCurName", 17, {}, 0, R::text, L"当前名称"},
};

bool same_nocase(const wchar_t* a, const wchar_t* b) {
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
    return *a == *b;
}

}  // namespace

std::span<const method_info> WebPlayerMethods() { return kMethods; }

const method_info* FindMethod(const wchar_t* name) {
    if (name == nullptr) return nullptr;
    for (const auto& m : kMethods)
        if (same_nocase(m.name, name)) return &m;
    return nullptr;
}

const method_info* FindMethod(DISPID id) {
    for (const auto& m : kMethods)
        if (m.id == id) return &m;
    return nullptr;
}

HRESULT GetIdsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    if (count == 0) return S_OK;
    const method_info* m = FindMethod(names[0]);
    ids[0] = m != nullptr ? m->id : DISPID_UNKNOWN;
    for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return m != nullptr && count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT InvokeMethod(IWebPlayerWnd* t, DISPID id, uint16_t flags, DISPPARAMS* params, VARIANT* result, UINT* arg_err) {
    const method_info* m = FindMethod(id);
    if (m == nullptr) return DISP_E_MEMBERNOTFOUND;
    // A method with a result may also be read as a property; nothing is written.
    if ((flags & DISPATCH_METHOD) == 0 && !((flags & DISPATCH_PROPERTYGET) != 0 && m->result != R::none))
        return DISP_E_MEMBERNOTFOUND;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (params == nullptr) params = &none;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (params->cArgs != m->arg_count) return DISP_E_BADPARAMCOUNT;
    if (params->cArgs != 0 && params->rgvarg == nullptr) return E_INVALIDARG;

    BSTR text[6] = {};
    LONG number[6] = {};
    for (size_t i = 0; i < m->arg_count; ++i) {
        // rgvarg holds the last argument first.
        const UINT at = static_cast<UINT>(m->arg_count - 1 - i);
        const VARIANT& v = params->rgvarg[at];
        const HRESULT hr = m->args[i] == A::text ? VariantToBstr(v, &text[i]) : VariantToLong(v, &number[i]);
        if (FAILED(hr)) {
            if (arg_err != nullptr) *arg_err = at;
            return hr;
        }
    }

    LONG n = 0;
    VARIANT_BOOL b = VARIANT_FALSE;
    BSTR s = nullptr;
    HRESULT hr = E_UNEXPECTED;
    switch (id) {
        case 1:
            hr = t->OpenURL(text[0]);
            break;
        case 2:
            hr = t->Play();
            break;
        case 3:
            hr = t->Stop();
            break;
        case 4:
            hr = t->FullScreen();
            break;
        case 5:
            hr = t->IsFullScreen(&n);
            break;
        case 6:
            hr = t->IsPause(&n);
            break;
        case 7:
            hr = t->IsBuffing(&n);
            break;
        case 8:
            hr = t->IsPlaying(&n);
            break;
        case 9:
            hr = t->IsInstalled(&b);
            break;
        case 10:
            hr = t->GetVersion(&n);
            break;
        case 11:
            hr = t->OpenURLEx(text[0], text[1], text[2], number[3], number[4], number[5]);
            break;
        case 12:
            hr = t->IsInit(&n);
            break;
        case 13:
            hr = t->AddUrl(text[0]);
            break;
        case 14:
            hr = t->ClearList();
            break;
        case 15:
            hr = t->GetListCount(&n);
            break;
        case 16:
            hr = t->SetMode(number[0]);
            break;
        case 17:
            hr = t->GetCurName(&s);
            break;
        default:
            break;
    }
    if (FAILED(hr)) {
        SysFreeString(s);
        return hr;
    }
    if (result == nullptr) {
        SysFreeString(s);
        return hr;
    }
    VariantInit(result);
    switch (m->result) {
        case R::none:
            break;
        case R::number:
            result->vt = VT_I4;
            result->lVal = n;
            break;
        case R::boolean:
            result->vt = VT_BOOL;
            result->boolVal = b;
            break;
        case R::text:
            result->vt = VT_BSTR;
            result->bstrVal = s;
            break;
    }
    return hr;
}

}  // namespace npmorvid
