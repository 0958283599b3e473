#pragma once
// Where the plug-in finds its files: the folder of the library that carries
// this code (dladdr), with "skin/default/", "language/", "config/" and the
// desktop player beside it. Tests may point it elsewhere.
#include <string>

namespace kavo::plugin {

// The plug-in's folder, ending in '/'.
std::string PluginDir();
// Replaces the folder for the rest of the process (tests); empty restores
// the library's own folder.
void SetPluginDir(const std::string& dir);

std::string SkinDir();            // PluginDir() + "skin/default/"
std::wstring HotKeyPath();        // config/HotKey.dat
std::wstring SystemIniPath();     // config/system.ini
std::wstring LanguagePath();      // language/<the chosen language file>
std::string DesktopPlayerPath();  // the desktop player program "morvid"
// The base name of the program hosting the plug-in, upper-cased with
// ".EXE" added ("MORVID.EXE"), as the desktop player's checks compare it.
std::wstring HostProgramName();
// The log file of the plug-in: "log/npmorvid.log".
std::wstring LogPath();

}  // namespace kavo::plugin
