#include "plugin/activex/type_info.h"

#include <cwchar>

namespace npmorvid {

namespace {

using R = command_result;
using C = player_command;

}  // namespace

std::span<const method_info> WebPlayerMethods() { return DispatchCommands(); }

const method_info* FindMethod(const wchar_t* name) { return name != nullptr ? FindDispatchCommand(name) : nullptr; }

const method_info* FindMethod(DISPID id) { return FindDispatchCommand(static_cast<int32_t>(id)); }

HRESULT GetIdsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    if (count == 0) return S_OK;
    const method_info* m = FindMethod(names[0]);
    ids[0] = m != nullptr ? m->dispatch_id : DISPID_UNKNOWN;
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
        HRESULT hr = m->args[i] == command_arg::text ? VariantToBstr(v, &text[i]) : VariantToLong(v, &number[i]);
        // The control takes its texts up to the first NUL: a text holding
        // one is refused, never acted on in part.
        if (SUCCEEDED(hr) && text[i] != nullptr && std::wcslen(text[i]) != SysStringLen(text[i])) hr = E_INVALIDARG;
        if (FAILED(hr)) {
            if (arg_err != nullptr) *arg_err = at;
            return hr;
        }
    }

    LONG n = 0;
    VARIANT_BOOL b = VARIANT_FALSE;
    BSTR s = nullptr;
    HRESULT hr = E_UNEXPECTED;
    switch (m->id) {
        case C::open_url:
            hr = t->OpenURL(text[0]);
            break;
        case C::play:
            hr = t->Play();
            break;
        case C::stop:
            hr = t->Stop();
            break;
        case C::full_screen:
            hr = t->FullScreen();
            break;
        case C::is_full_screen:
            hr = t->IsFullScreen(&n);
            break;
        case C::is_pause:
            hr = t->IsPause(&n);
            break;
        case C::is_buffing:
            hr = t->IsBuffing(&n);
            break;
        case C::is_playing:
            hr = t->IsPlaying(&n);
            break;
        case C::is_installed:
            hr = t->IsInstalled(&b);
            break;
        case C::get_version:
            hr = t->GetVersion(&n);
            break;
        case C::open_url_ex:
            hr = t->OpenURLEx(text[0], text[1], text[2], number[3], number[4], number[5]);
            break;
        case C::is_init:
            hr = t->IsInit(&n);
            break;
        case C::add_url:
            hr = t->AddUrl(text[0]);
            break;
        case C::clear_list:
            hr = t->ClearList();
            break;
        case C::get_list_count:
            hr = t->GetListCount(&n);
            break;
        case C::set_mode:
            hr = t->SetMode(number[0]);
            break;
        case C::get_cur_name:
            hr = t->GetCurName(&s);
            break;
        case C::add:
        case C::step_forward:
        case C::step_back:
        case C::volume_up:
        case C::volume_down:
        case C::toggle_mute:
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
