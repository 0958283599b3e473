#pragma once
// The install and uninstall duties an installer triggers through the
// player ("-install", "-uninstall"), and the helpers they share with the
// rest of the player: deleting a folder's contents, ending the system's
// own processes, registering the player control.
#include <chrono>
#include <string>
#include <vector>

#include "service/service_client.h"

namespace morvid {

// The browser plug-in's key below HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* kPluginId = L"@kavo.example/kavo";
inline constexpr const wchar_t* kPluginKeyBase = L"SOFTWARE\\MozillaPlugins\\";
inline constexpr const wchar_t* kPluginMimeType = L"application/kavo-plugin";
inline constexpr const wchar_t* kPluginVersion = L"2.0.0.1";
inline constexpr const wchar_t* kPlayerControlKey = L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}";

// Deletes everything below `folder` (trimmed of spaces; a trailing '/' is
// added when missing), and the folder itself when `remove_root`. Entries
// whose name begins with '.' are left with their contents (and so is the
// root then). A symbolic link is removed as a link: nothing it points at
// is listed or deleted. Every failure is ignored.
void DeleteTree(const std::wstring& folder, bool remove_root);

// Processes whose executable is named `exe_name`, are ours by the service
// client's rule (this user, this network namespace) and lie in `folder`
// (ending in '/'); never the calling process.
std::vector<int> ProcessesIn(const std::wstring& folder, const std::wstring& exe_name);
// Ends (SIGKILL) every process ProcessesIn finds, never the calling
// process. Returns how many were ended.
int KillProcessesIn(const std::wstring& folder, const std::wstring& exe_name);

// What "-install" does: ends the old programs "kestane" and "calvoro" of
// the install's parent folder and removes their folder (only when it is
// theirs: it holds the program file "kestane"), writes the plug-in's keys
// to the registry store and asks the firewall stand-in, through
// libbrannock.so's BT_Context_FirewallAddApp, to let "morvider" through.
void InstallPlugin(const std::wstring& app_dir);

// How an uninstall's stops ended: the install's service (ended at once,
// never asked) and its other players (asked, then ended past the bound).
struct [[nodiscard]] uninstall_report {
    kavo::local_service::stop_result service = kavo::local_service::stop_result::none;
    kavo::local_service::stop_result players = kavo::local_service::stop_result::none;
};
// Each of an uninstall's stops waits at most this long twice: for what it
// asked to end, then for what it ended.
inline constexpr kavo::local_service::stop_wait kUninstallWait{100, std::chrono::milliseconds(20)};

// What "-uninstall" does: ends the service of this install, deletes what
// the install put in `app_dir` (InstalledEntries), asks the other players
// of this install to end and ends those that do not within kUninstallWait,
// and removes the plug-in's keys. Downloads, logs, state and settings
// (config/) stay, as does the folder itself while it holds them.
uninstall_report Uninstall(const std::wstring& app_dir);
// Files and folders (names relative to the install folder) that the
// install puts there and the uninstall removes.
const std::vector<std::wstring>& InstalledEntries();

// Starts `program` with `args`, waits for it to end; false when it did not start.
bool RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args);

// Registers the player control of libnpmorvid.so through kavo_regsvr
// unless the registry store's class entry already names this install's
// library (it names none, or another one: a moved or copied install).
void RegisterPlayerControl(const std::wstring& app_dir);

}  // namespace morvid
