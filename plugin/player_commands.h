#pragma once
// The player's commands in one table: everything page script (NPAPI by
// name, ActiveX by name or dispatch id) and the hot keys can ask of the
// player, with the names, ids and arguments each entry point knows it by.
// The entry points look a command up here and hand it with its arguments
// to the play session (play_session::run), which carries it out; the
// faces answer only what is their own (whether they are installed, their
// version, the notification window).
//
// The names, dispatch ids and hot-key action ids are the ones pages, the
// desktop player and the hot-key file already use, exactly as written.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum class player_command {
    open_url,
    play,  // play or pause
    stop,
    full_screen,  // enter or leave
    is_full_screen,
    is_pause,
    is_buffing,
    is_playing,
    is_installed,
    get_version,
    open_url_ex,
    is_init,
    add_url,
    clear_list,
    get_list_count,
    set_mode,
    get_cur_name,
    add,  // known to NPAPI's has-method query, does nothing
    step_forward,
    step_back,
    volume_up,
    volume_down,
    toggle_mute,
};

enum class command_arg : uint8_t { text, number };
enum class command_result : uint8_t { none, number, boolean, text };

struct command_info {
    player_command id;
    // The script method's name; null for a command only a key reaches.
    const wchar_t* name;
    // The ActiveX dispatch id; 0 where the control does not offer it.
    int32_t dispatch_id;
    // Offered to NPAPI script.
    bool npapi;
    // The hot-key table's action id; null when no key reaches it.
    const wchar_t* hot_key;
    command_arg args[6];
    size_t arg_count;
    command_result result;
    // The ActiveX type information's help text.
    const wchar_t* help;
};

// A command's arguments as the session reads them: the texts first, the
// numbers at their place in the argument list.
struct command_args {
    std::wstring text[3];
    int32_t number[6] = {};
};

// What a command answers: a number (0 or 1 for a yes or no), or a text.
struct command_answer {
    int32_t number = 0;
    std::wstring text;
};

// Every command; those of the ActiveX control come first, in dispatch id
// order (1, 2, ...), so that they form a span of their own.
std::span<const command_info> PlayerCommands();
std::span<const command_info> DispatchCommands();
// The NPAPI method of that name (compared exactly), or null.
const command_info* FindScriptCommand(std::wstring_view name);
// The ActiveX method of that name (compared without case, as scripts
// expect), or null.
const command_info* FindDispatchCommand(std::wstring_view name);
const command_info* FindDispatchCommand(int32_t dispatch_id);
// The command a hot-key action id names, or null (ids of keys that do
// nothing in the player among them).
const command_info* FindHotKeyCommand(std::wstring_view action);
