#pragma once
// The type information of the player control: a Linux library carries no
// type library resource, so IDispatch works from the player's command
// table (plugin/player_commands.h), whose commands with a dispatch id are
// the control's methods.
#include <cstddef>
#include <span>

#include "plugin/activex/iweb_player_wnd.h"
#include "plugin/player_commands.h"

namespace npmorvid {

// A method of the control: its entry of the player's command table.
using method_info = command_info;

inline constexpr const wchar_t* kTypeLibName = L"npmorvidLib";
inline constexpr const wchar_t* kTypeLibHelp = L"npmorvid 1.0 类型库";
inline constexpr const wchar_t* kCoclassHelp = L"WebPlayerWnd 类";

// Every method of IWebPlayerWnd in dispatch id order.
std::span<const method_info> WebPlayerMethods();
// The method of that name (compared without case, as scripts expect), or null.
const method_info* FindMethod(const wchar_t* name);
const method_info* FindMethod(DISPID id);

// IDispatch::GetIDsOfNames over the table: the first name is the method;
// argument names are not known (DISPID_UNKNOWN, DISP_E_UNKNOWNNAME).
HRESULT GetIdsOfNames(LPOLESTR* names, UINT count, DISPID* ids);
// What carries out the control's methods: the method's row, its arguments
// as the table gives them, the answer (a number, 0 or 1 for a yes or no,
// or a text) and the method's HRESULT.
class method_target {
public:
    virtual HRESULT RunMethod(const method_info& method, const command_args& args, command_answer& answer) = 0;

protected:
    ~method_target() = default;
};

// IDispatch::Invoke over the table: converts the arguments, has `target`
// run the method's row and hands the result back (a BSTR result belongs
// to the caller).
HRESULT InvokeMethod(method_target& target, DISPID id, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                     UINT* arg_err);

}  // namespace npmorvid
