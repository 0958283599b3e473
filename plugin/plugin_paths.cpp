/*
 * Builds every file path from one folder: the override from SetPluginDir if one is set, else the
 * platform's install folder. Each piece of state is a function-local static, and the mutex guards
 * only the override string.
 */
#include "plugin/plugin_paths.h"

#include <cwctype>
#include <mutex>

#include "platform/fs/fs.h"
#include "ui_toolkit/ini_file.h"

namespace kavo::plugin {

namespace {

std::mutex& dir_mutex() {
    static std::mutex m;
    return m;
}

std::string& dir_override() {
    static std::string dir;
    return dir;
}

std::wstring wide(const std::string& s) { return kavo::platform::from_fs_name(s); }

}  // namespace

std::string PluginDir() {
    {
        std::lock_guard hold(dir_mutex());
        // The override is copied out under the lock; install_dir is called after the lock is
        // released.
        if (!dir_override().empty()) return dir_override();
    }
    return kavo::platform::install_dir();
}

void SetPluginDir(const std::string& dir) {
    std::lock_guard hold(dir_mutex());
    // A missing trailing slash is added, so "/tmp/p" becomes "/tmp/p/". An empty string stays
    // empty, which brings back the install folder.
    dir_override() = dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

std::string SkinDir() { return PluginDir() + "skin/default/"; }
std::wstring HotKeyPath() { return wide(PluginDir() + "config/HotKey.dat"); }
std::wstring SystemIniPath() { return wide(PluginDir() + "config/system.ini"); }

std::wstring LanguagePath() {
    // [system] language names the file of language/ ("English" for
    // English.xml); the Chinese texts are the default.
    std::wstring name = CIniFile(SystemIniPath()).GetString(L"system", L"language", L"ChineseSimplified");
    // A name with '/', '\' or '.' could point outside language/, so it falls back to the default.
    // For example, "../x" gives ChineseSimplified.xml.
    for (wchar_t c : name)
        if (c == L'/' || c == L'\\' || c == L'.') {
            name = L"ChineseSimplified";
            break;
        }
    return wide(PluginDir() + "language/") + name + L".xml";
}

std::string DesktopPlayerPath() { return PluginDir() + "morvid"; }

std::wstring HostProgramName() {
    std::string p = kavo::platform::program_path();
    const size_t slash = p.rfind('/');
    if (slash != std::string::npos) p = p.substr(slash + 1);
    std::wstring name = wide(p);
    // For example, "/usr/bin/firefox" gives "FIREFOX.EXE"; a path without a slash is used whole.
    for (wchar_t& c : name) c = static_cast<wchar_t>(towupper(c));
    return name + L".EXE";
}

std::wstring LogPath() { return wide(PluginDir() + "log/npmorvid.log"); }

}  // namespace kavo::plugin
