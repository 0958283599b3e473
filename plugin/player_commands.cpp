/*
 * Holds the player's commands in one constant table and the lookups each entry point uses on it.
 * Each row sits at the index of its player_command value, and the first kDispatchCount rows are
 * the ActiveX control's, in dispatch id order; compile-time checks enforce both rules. Because of
 * them, CommandInfo and the dispatch-id lookup index the table directly, while the lookups by
 * name, hot-key action and menu item scan it. The two argument lambdas are stored in the OpenURLEx
 * row, and each script face runs its own one before the session sees the arguments.
 */
#include "plugin/player_commands.h"

#include <cwctype>
#include <type_traits>

#include "ui_toolkit/hot_key_actions.h"

namespace {

using A = command_arg;
using R = command_result;
using C = player_command;
namespace run = command_run;

// An NPAPI page's advertisement addresses are not used, and its down flag
// is a yes or no.
constexpr auto kNpapiOpenUrlEx = [](command_args& a) {
    // Indexes 1 and 2 are the second and third of OpenURLEx's three texts; the first, the address,
    // is kept.
    a.text[1].clear();
    a.text[2].clear();
    // Any nonzero value, such as 7 or -3, becomes 1, so the session only ever sees 0 or 1 here.
    a.number[5] = a.number[5] != 0 ? 1 : 0;
};
// A page in the ActiveX control does not choose start paused or down: the
// item starts as it comes.
constexpr auto kActivexOpenUrlEx = [](command_args& a) { a.number[4] = a.number[5] = 0; };

// Fields in order: id, name, dispatch id, NPAPI flag, hot-key action, argument kinds, argument
// count, result, help, run, page_address, then the NPAPI and ActiveX argument hooks; fields left
// out of a row keep their defaults. The count must match the kinds listed, because Invoke reads
// exactly arg_count entries.
constexpr command_info kCommands[] = {
    {C::open_url, L"OpenURL", 1, true, nullptr, {A::text}, 1, R::none, L"打开地址", run::open_url, true},
    {C::play, L"Play", 2, true, hotkey_action::kPlay, {}, 0, R::none, L"播放或暂停", run::play},
    {C::stop, L"Stop", 3, true, hotkey_action::kStop, {}, 0, R::none, L"停止", run::stop},
    {C::full_screen, L"FullScreen", 4, true, hotkey_action::kFullScreen, {}, 0, R::none, L"切换全屏", run::full_screen},
    {C::is_full_screen, L"IsFullScreen", 5, true, nullptr, {}, 0, R::number, L"是否全屏", run::is_full_screen},
    {C::is_pause, L"IsPause", 6, true, nullptr, {}, 0, R::number, L"是否暂停", run::is_pause},
    {C::is_buffing, L"IsBuffing", 7, true, nullptr, {}, 0, R::number, L"是否缓冲", run::is_buffing},
    {C::is_playing, L"IsPlaying", 8, true, nullptr, {}, 0, R::number, L"是否播放", run::is_playing},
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
     L"打开地址及广告",
     run::open_url_ex,
     true,
     kNpapiOpenUrlEx,
     kActivexOpenUrlEx},
    {C::is_init, L"IsInit", 12, true, nullptr, {}, 0, R::number, L"是否初始化"},
    {C::add_url, L"AddUrl", 13, true, nullptr, {A::text}, 1, R::none, L"加入播放列表", run::add_url, true},
    {C::clear_list, L"ClearList", 14, true, nullptr, {}, 0, R::none, L"清空播放列表", run::clear_list},
    {C::get_list_count, L"GetListCount", 15, true, nullptr, {}, 0, R::number, L"播放列表数量", run::get_list_count},
    {C::set_mode, L"SetMode", 16, false, nullptr, {A::number}, 1, R::none, L"设置通知窗口"},
    {C::get_cur_name, L"GetCurName", 17, false, nullptr, {}, 0, R::text, L"当前名称", run::get_cur_name},
    {C::add, L"Add", 0, true, nullptr, {}, 0, R::none, nullptr},
    {C::step_forward, nullptr, 0, false, hotkey_action::kFast, {}, 0, R::none, nullptr, run::step_forward},
    {C::step_back, nullptr, 0, false, hotkey_action::kRewind, {}, 0, R::none, nullptr, run::step_back},
    {C::volume_up, nullptr, 0, false, hotkey_action::kAddVolume, {}, 0, R::none, nullptr, run::volume_up},
    {C::volume_down, nullptr, 0, false, hotkey_action::kReduceVolume, {}, 0, R::none, nullptr, run::volume_down},
    {C::toggle_mute, nullptr, 0, false, hotkey_action::kMute, {}, 0, R::none, nullptr, run::toggle_mute},
    {C::sound_track, nullptr, 0, false, nullptr, {A::number}, 1, R::none, nullptr, run::sound_track},
};

// The right-click menu's items that are the player's commands.
constexpr menu_command kMenuItems[] = {
    {L"play", C::play},
    {L"stop", C::stop},
    {L"fast", C::step_forward},
    {L"rewind", C::step_back},
    {L"fullscreen", C::full_screen},
    {L"mute", C::toggle_mute},
    {L"double_track", C::sound_track, 0},
    {L"left_track", C::sound_track, 1},
    {L"right_track", C::sound_track, 2},
};

// OpenURL to GetCurName are rows 0 to 16. A new dispatch command means raising this count and
// placing its row before Add.
constexpr size_t kDispatchCount = 17;

// CommandInfo indexes by the enum's value, so a row out of place would return another command's
// row; the check stops the build instead.
constexpr bool rows_in_command_order() {
    for (size_t i = 0; i < std::size(kCommands); ++i)
        if (static_cast<size_t>(kCommands[i].id) != i) return false;
    return true;
}
static_assert(rows_in_command_order(), "a command's row is at its place in player_command");

// Rows 0 to 16 must carry ids 1 to 17 (OpenURL 1, GetCurName 17), and every later row must carry
// 0. This lets FindDispatchCommand compute the row as id - 1.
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
    // Invoke stores text argument i in a.text[i], and std::extent_v gives 3 here. So a text at
    // argument position 3 or later would have no slot.
    for (const auto& c : kCommands)
        for (size_t i = 0; i < c.arg_count; ++i)
            if (c.args[i] == A::text && i >= std::extent_v<decltype(command_args::text)>) return false;
    return true;
}
static_assert(texts_first(), "a command's texts are its first three arguments at most");

// Walks both strings until either ends, and is equal only if they end together. So "play" matches
// "Play", but "Pla" and "Player" do not. b must not be null; every dispatch row has a name.
bool same_nocase(std::wstring_view a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    return i == a.size() && b[i] == 0;
}

}  // namespace

std::span<const command_info> PlayerCommands() { return kCommands; }
// Only the first kDispatchCount rows, so Add and the key-only rows are outside it.
std::span<const command_info> DispatchCommands() { return std::span<const command_info>(kCommands, kDispatchCount); }

// The npapi test runs first, so the null names of key-only rows are never compared. SetMode and
// GetCurName are not found here, since their rows are not offered to NPAPI.
const command_info* FindScriptCommand(std::wstring_view name) {
    for (const auto& c : kCommands)
        if (c.npapi && name == c.name) return &c;
    return nullptr;
}

const command_info* FindDispatchCommand(std::wstring_view name) {
    // Scans only the dispatch rows, so "Add" is not found through this face.
    for (const auto& c : DispatchCommands())
        if (same_nocase(name, c.name)) return &c;
    return nullptr;
}

const command_info* FindDispatchCommand(int32_t dispatch_id) {
    // Ids below 1 or above 17, 0 included, give null; id 1 gives row 0 (OpenURL).
    if (dispatch_id < 1 || dispatch_id > static_cast<int32_t>(kDispatchCount)) return nullptr;
    return &kCommands[dispatch_id - 1];
}

const command_info* FindHotKeyCommand(std::wstring_view action) {
    // The null test runs first because most rows have no action. In this table each action id
    // names one row at most.
    for (const auto& c : kCommands)
        if (c.hot_key != nullptr && action == c.hot_key) return &c;
    return nullptr;
}

const menu_command* FindMenuCommand(std::wstring_view item) {
    // Sound track appears three times, so the item, not the command, picks the row and its channel
    // number.
    for (const auto& m : kMenuItems)
        if (item == m.item) return &m;
    return nullptr;
}

// Does no range check: the argument must be one of player_command's enumerators.
const command_info& CommandInfo(player_command command) { return kCommands[static_cast<size_t>(command)]; }
