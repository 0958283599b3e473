#pragma once
// What the version check, the update run and the updater agree on: where
// the update server is, what a version text may be, and where a package
// for a version lives.
//
// The server is named by [system] update_host in "config/system.ini" of the
// application directory: "HOST" or "HOST:PORT" (a dotted IPv4 address or a
// name). Default "127.0.0.1", port 8080 (the demo network serves there).
// The version text is at "/morvpack/ver.html"; the package of version V at
// "/morvpack/morvid-V.tar" with its detached signature at
// "/morvpack/morvid-V.tar.sig".
#include <string>
#include <string_view>

namespace kavo::update {

inline constexpr std::wstring_view kUpdateHostKey = L"update_host";  // section [system]
inline constexpr std::wstring_view kDefaultUpdateHost = L"127.0.0.1";
inline constexpr int kDefaultUpdatePort = 8080;
inline constexpr std::wstring_view kVersionPath = L"/morvpack/ver.html";
// Longest version text accepted.
inline constexpr size_t kMaxVersionChars = 32;
// The folder of the application directory where a downloaded update waits.
inline constexpr std::string_view kPendingFolder = "morvupdate";
// The updater program beside the player.
inline constexpr std::string_view kUpdaterName = "update";
// Set (to 1) in the environment of a player the updater starts: that start
// never hands over to the updater again (RunPendingUpdate), whatever it
// left behind, so the two cannot start each other for ever.
inline constexpr std::string_view kStartedByUpdaterVariable = "KAVO_UPDATER_STARTED";
// The public key packages are checked against, beside the player.
inline constexpr std::string_view kPublicKeyName = "update_key.pub";

// The application directory with a trailing '/': the directory of the
// running program.
std::wstring AppDir();
// "<app_dir>config/system.ini".
std::wstring SystemIniPath(const std::wstring& app_dir);

// "http://HOST:PORT" of the update server configured for `app_dir`.
std::wstring UpdateServer(const std::wstring& app_dir);
std::wstring VersionAddress(const std::wstring& app_dir);
// The package's address for a checked version (see CheckVersion).
std::wstring PackageAddress(const std::wstring& app_dir, const std::wstring& version);
// The file names of a version's package and its signature.
std::string PackageFileName(const std::wstring& version);
std::string SignatureFileName(const std::wstring& version);

// The version text a server sent, made safe to use: white space (space,
// tab, CR, LF) trimmed from both ends; then it must be 1 to 32 characters
// of digits and dots that start and end with a digit and have no two dots
// together. Returns the trimmed text, or empty text when it is none.
std::wstring CheckVersion(std::wstring_view text);

// Compares two checked versions part by part as numbers (any number of
// digits; missing parts count as 0, so "2.0" equals "2.0.0"): <0, 0, >0.
int CompareVersions(std::wstring_view a, std::wstring_view b);

// The installed version: [system] ver of `app_dir` when it holds a version
// (the updater writes it after installing one), else the version these
// programs were built as; so a fresh install never takes its own version
// for an update.
std::wstring InstalledVersion(const std::wstring& app_dir);

// True when `offered` is a version and newer than `installed`; an empty or
// unreadable installed version counts as older than every version.
bool IsNewerVersion(std::wstring_view offered, std::wstring_view installed);

}  // namespace kavo::update
