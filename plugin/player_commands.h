#pragma once
// The player's commands in one table: everything page script (NPAPI by
// name, ActiveX by name or dispatch id), the hot keys, the right-click
// menu, the panel's buttons and a double-click can ask of the player, with
// the names, ids and arguments each entry point knows it by, what the
// session does for it and the rules each script face applies first. The
// entry points look a command up here and hand it with its arguments to
// the play session (play_session::run), which runs the row; the faces
// answer only what is their own (whether they are installed, their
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
    sound_track,  // a number: 0 both channels, 1 the left, 2 the right
};

// Who asks for a command: page script through either face, or the user's
// own hand (a key, the right-click menu, a panel button, a double-click on
// the picture). The play command is the play button's for the user: it
// also opens a stopped item again, which script's Play never does.
enum class command_face : uint8_t { npapi, activex, key, menu, button, double_click };

constexpr bool by_user(command_face face) { return face != command_face::npapi && face != command_face::activex; }

enum class command_arg : uint8_t { text, number };
enum class command_result : uint8_t { none, number, boolean, text };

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

class play_session;

// What the play session does for each command (play_session.cpp): the
// rows of the table run these.
namespace command_run {
void open_url_ex(play_session& s, const command_args& a, command_answer& r, command_face face);
void open_url(play_session& s, const command_args& a, command_answer& r, command_face face);
void play(play_session& s, const command_args& a, command_answer& r, command_face face);
void stop(play_session& s, const command_args& a, command_answer& r, command_face face);
void full_screen(play_session& s, const command_args& a, command_answer& r, command_face face);
void is_full_screen(play_session& s, const command_args& a, command_answer& r, command_face face);
void is_pause(play_session& s, const command_args& a, command_answer& r, command_face face);
void is_buffing(play_session& s, const command_args& a, command_answer& r, command_face face);
void is_playing(play_session& s, const command_args& a, command_answer& r, command_face face);
void add_url(play_session& s, const command_args& a, command_answer& r, command_face face);
void clear_list(play_session& s, const command_args& a, command_answer& r, command_face face);
void get_list_count(play_session& s, const command_args& a, command_answer& r, command_face face);
void get_cur_name(play_session& s, const command_args& a, command_answer& r, command_face face);
void step_forward(play_session& s, const command_args& a, command_answer& r, command_face face);
void step_back(play_session& s, const command_args& a, command_answer& r, command_face face);
void volume_up(play_session& s, const command_args& a, command_answer& r, command_face face);
void volume_down(play_session& s, const command_args& a, command_answer& r, command_face face);
void toggle_mute(play_session& s, const command_args& a, command_answer& r, command_face face);
void sound_track(play_session& s, const command_args& a, command_answer& r, command_face face);
}  // namespace command_run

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
    // What the session does for it; null for what each face answers itself
    // (whether it is installed, its version, whether it is set up, the
    // notification window, and the do-nothing "Add").
    void (*run)(play_session& session, const command_args& args, command_answer& answer, command_face face) = nullptr;
    // The first text is an address: script may give only one a page may
    // open (never a local file), or the command is refused.
    bool page_address = false;
    // What each script face makes of the arguments first (null: as given).
    void (*npapi_args)(command_args& args) = nullptr;
    void (*activex_args)(command_args& args) = nullptr;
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
// A right-click menu item that is one of the player's commands, with the
// number it gives the command (the sound track's channel).
struct menu_command {
    const wchar_t* item;
    player_command command;
    int32_t number = 0;
};
// That item, or null (the items the host carries out: its dialogs, the
// desktop player).
const menu_command* FindMenuCommand(std::wstring_view item);
// The table's row of a command.
const command_info& CommandInfo(player_command command);
