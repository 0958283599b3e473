/*
 * Runs IDispatch over the player's command table. GetIdsOfNames resolves only the method's name.
 * InvokeMethod checks the call's flags and argument count, converts each VARIANT to the kind its
 * row expects, and has a method_target run the row. It then packs the answer into the result
 * VARIANT according to the row's result kind.
 */
#include "plugin/activex/type_info.h"

#include <cwchar>

namespace npmorvid {

namespace {

using R = command_result;

}  // namespace

std::span<const method_info> WebPlayerMethods() { return DispatchCommands(); }

// A null name returns null without searching the table.
const method_info* FindMethod(const wchar_t* name) { return name != nullptr ? FindDispatchCommand(name) : nullptr; }

const method_info* FindMethod(DISPID id) { return FindDispatchCommand(static_cast<int32_t>(id)); }

HRESULT GetIdsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    // With zero names there is nothing to look up: S_OK, and `ids` is left untouched.
    if (count == 0) return S_OK;
    const method_info* m = FindMethod(names[0]);
    ids[0] = m != nullptr ? m->dispatch_id : DISPID_UNKNOWN;
    for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    // Two names give the method's id and DISPID_UNKNOWN, but return DISP_E_UNKNOWNNAME even when
    // the method is found.
    return m != nullptr && count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT InvokeMethod(method_target& target, DISPID id, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                     UINT* arg_err) {
    const method_info* m = FindMethod(id);
    if (m == nullptr) return DISP_E_MEMBERNOTFOUND;
    // A method with a result may also be read as a property; nothing is written.
    if ((flags & DISPATCH_METHOD) == 0 && !((flags & DISPATCH_PROPERTYGET) != 0 && m->result != R::none))
        return DISP_E_MEMBERNOTFOUND;
    // A null DISPPARAMS counts as a call with no arguments, so a method without arguments still
    // runs.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (params == nullptr) params = &none;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (params->cArgs != m->arg_count) return DISP_E_BADPARAMCOUNT;
    if (params->cArgs != 0 && params->rgvarg == nullptr) return E_INVALIDARG;

    command_args args;
    for (size_t i = 0; i < m->arg_count; ++i) {
        // rgvarg holds the last argument first.
        const UINT at = static_cast<UINT>(m->arg_count - 1 - i);
        const VARIANT& v = params->rgvarg[at];
        HRESULT hr = S_OK;
        if (m->args[i] == command_arg::text) {
            BSTR text = nullptr;
            hr = VariantToBstr(v, &text);
            // The control takes its texts up to the first NUL: a text
            // holding one is refused, never acted on in part.
            if (SUCCEEDED(hr) && text != nullptr && std::wcslen(text) != SysStringLen(text)) hr = E_INVALIDARG;
            // The variant keeps the text; the row takes a copy.
            if (SUCCEEDED(hr) && text != nullptr) args.text[i] = text;
        } else {
            LONG number = 0;
            hr = VariantToLong(v, &number);
            args.number[i] = static_cast<int32_t>(number);
        }
        if (FAILED(hr)) {
            if (arg_err != nullptr) *arg_err = at;
            return hr;
        }
    }

    command_answer answer;
    const HRESULT hr = target.RunMethod(*m, args, answer);
    // A failed run, or a caller without a result slot, returns the method's HRESULT and discards
    // the answer. The result is then not initialised.
    if (FAILED(hr) || result == nullptr) return hr;
    VariantInit(result);
    switch (m->result) {
        case R::none:
            break;
        case R::number:
            result->vt = VT_I4;
            result->lVal = answer.number;
            break;
        case R::boolean:
            result->vt = VT_BOOL;
            result->boolVal = answer.number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case R::text:
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(answer.text.c_str());
            // The method has already run, yet the call reports E_OUTOFMEMORY with an empty result.
            if (result->bstrVal == nullptr) {
                result->vt = VT_EMPTY;
                return E_OUTOFMEMORY;
            }
            break;
    }
    return hr;
}

}  // namespace npmorvid
