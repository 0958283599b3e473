#include "plugin/player_commands.h"

#include <cwctype>
#include <type_traits>

namespace {

using A = command_arg;
using R = command_result;
using C = player_command;

constexpr command_info kCommands[] = {
    {C::open_url, L"OpenURL", 1, true, nullptr, {A::text}, 1, R::none, L"打开地址"},
    {C::play, L"Play", 2, true, L"paly_label", {}, 0, R::none, L"播放或暂停"},
    {C::stop, L"Stop", 3, true, L"stop_label", {}, 0, R::none, L"停止"},
    {C::full_screen, L"FullScreen", 4, true, L"fullscreen_label", {}, 0, R::none, L"切换全屏"},
    {C::is_full_screen, L"IsFullScreen", 5, true, nullptr, {}, 0, R::number, L"是否全屏"},
    {C::is_pause, L"IsPause", 6, true, nullptr, {}, 0, R::number, L"是否暂停"},
    {C::is_buffing, L"IsBuffing", 7, true, nullptr, {}, 0, R::number, L"是否缓冲"},
    {C::is_playing, L"IsPlaying", 8, true, nullptr, {}, 0, R::number, L"是否播放"},
    {C::is_installed, L"IsInstalled", 9, true, nullptr, {}, 0, R::boolean, L"是否安装"},
    {C::get_version, L"GetVersion", 10, true, nullptr, {}, 0, R::number, L"版本号"},
    {C::open_url_ex,
     L"OpenURLEx",
     11,
     true,
     nullptr,
     {A::text, A::text, A::text, A::number, A::number, A::number},
     6,
     R::none,
     L"打开地址及广告"},
    {C::is_init, L"IsInit", 12, true, nullptr, {}, 0, R::number, L"是否初始化"},
    {C::add_url, L"AddUrl", 13, true, nullptr, {A::text}, 1, R::none, L"加入播放列表"},
    {C::clear_list, L"ClearList", 14, true, nullptr, {}, 0, R::none, L"清空播放列表"},
    {C::get_list_count, L"GetListCount", 15, true, nullptr, {}, 0, R::number, L"播放列表数量"},
    {C::set_mode, L"SetMode", 16, false, nullptr, {A::number}, 1, R::none, L"设置通知窗口"},
    {C::get_cur_name, L"GetCurName", 17, false, nullptr, {}, 0, R::text, L"当前名称"},
    {C::add, L"Add", 0, true, nullptr, {}, 0, R::none, nullptr},
    {C::step_forward, nullptr, 0, false, L"fast_label", {}, 0, R::none, nullptr},
    {C::step_back, nullptr, 0, false, L"rewind_label", {}, 0, R::none, nullptr},
    {C::volume_up, nullptr, 0, false, L"addvolume_label", {}, 0, R::none, nullptr},
    {C::volume_down, nullptr, 0, false, L"reducevolume_label", {}, 0, R::none, nullptr},
    {C::toggle_mute, nullptr, 0, false, L"mute_label", {}, 0, R::none, nullptr},
};

constexpr size_t kDispatchCount = 17;

constexpr bool dispatch_ids_in_order() {
    for (size_t i = 0; i < std::size(kCommands); ++i)
        if ((i < kDispatchCount) != (kCommands[i].dispatch_id != 0) ||
            (i < kDispatchCount && kCommands[i].dispatch_id != static_cast<int32_t>(i + 1)))
            return false;
    return true;
}
static_assert(dispatch_ids_in_order(), "the control's commands come first, in dispatch id order");

// command_args holds three texts: they come before any number.
constexpr bool texts_first() {
    for (const auto& c : kCommands)
        for (size_t i = 0; i < c.arg_count; ++i)
            if (c.args[i] == A::text && i >= std::extent_v<decltype(command_args::text)>) return false;
    return true;
}
static_assert(texts_first(), "a command's texts are its first three arguments at most");

bool same_nocase(std::wstring_view a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    return i == a.size() && b[i] == 0;
}

}  // namespace

std::span<const command_info> PlayerCommands() { return kCommands; }
std::span<const command_info> DispatchCommands() { return std::span<const command_info>(kCommands, kDispatchCount); }

const command_info* FindScriptCommand(std::wstring_view name) {
    for (const auto& c : kCommands)
        if (c.npapi && name == c.name) return &c;
    return nullptr;
}

const command_info* FindDispatchCommand(std::wstring_view name) {
    for (const auto& c : DispatchCommands())
        if (same_nocase(name, c.name)) return &c;
    return nullptr;
}

const command_info* FindDispatchCommand(int32_t dispatch_id) {
    if (dispatch_id < 1 || dispatch_id > static_cast<int32_t>(kDispatchCount)) return nullptr;
    return &kCommands[dispatch_id - 1];
}

const command_info* FindHotKeyCommand(std::wstring_view action) {
    for (const auto& c : kCommands)
        if (c.hot_key != nullptr && action == c.hot_key) return &c;
    return nullptr;
}
