/*
 * Each accessor goes straight to the file through the platform profile functions, and numbers are
 * read through the foundation's INI reader. CSystemIniFile's typed accessors pair a key of the
 * system section with its default, so a missing key reads as that default, and a write stores the
 * value as text.
 */
#include "ui_toolkit/ini_file.h"

#include "foundation/mini_inifile.h"
#include "platform/fs/fs.h"
#include "platform/ini/profile.h"

std::wstring CIniFile::GetString(std::wstring_view section, std::wstring_view key, std::wstring_view def) const {
    auto v = kavo::platform::read_profile_string(path_, section, key);
    // A present but empty value cannot be told apart from a missing one; both give def.
    if (!v || v->empty()) return std::wstring(def);
    // Cut to 2047 characters: a 3000-character value comes back as its first 2047.
    if (v->size() > kMaxValue) v->resize(kMaxValue);
    return *v;
}

bool CIniFile::WriteString(std::wstring_view section, std::wstring_view key, std::wstring_view value) {
    return kavo::platform::write_profile_string(path_, section, key, value);
}

int CIniFile::GetInt(std::wstring_view section, std::wstring_view key, int def) const {
    // Same digits rule as the foundation's INI reader; the value length cap
    // does not matter for a number.
    return mini_inifile(path_).GetInt(section, key, def);
}

bool CIniFile::WriteInt(std::wstring_view section, std::wstring_view key, int value) {
    // Stored as decimal text through std::to_wstring.
    return WriteString(section, key, std::to_wstring(value));
}

std::wstring CSystemIniFile::DefaultPath() {
    return kavo::platform::from_fs_name(kavo::platform::install_dir()) + L"config/system.ini";
}

// Built on the first call; C++ runs that initialisation once even when first calls race, and every
// later call returns the same object.
CSystemIniFile& CSystemIniFile::Instance() {
    static CSystemIniFile instance(DefaultPath());
    return instance;
}

using namespace system_ini;

std::wstring CSystemIniFile::GetCachePath() const { return GetString(kSystem, kCachePath, L""); }
bool CSystemIniFile::SetCachePath(std::wstring_view path) { return WriteString(kSystem, kCachePath, path); }
// Each getter reads the file again, so calling one in a loop costs a file read every time.
int CSystemIniFile::GetUpdateStyle() const { return GetInt(kSystem, kUpdateStyle, kDefaultUpdateStyle); }
bool CSystemIniFile::SetUpdateStyle(int style) { return WriteInt(kSystem, kUpdateStyle, style); }
int CSystemIniFile::GetCloseStyle() const { return GetInt(kSystem, kCloseStyle, kDefaultCloseStyle); }
bool CSystemIniFile::SetCloseStyle(int style) { return WriteInt(kSystem, kCloseStyle, style); }
int CSystemIniFile::GetShowClose() const { return GetInt(kSystem, kShowClose, kDefaultShowClose); }
bool CSystemIniFile::SetShowClose(int show) { return WriteInt(kSystem, kShowClose, show); }
bool CSystemIniFile::SetNewVersion(std::wstring_view version) { return WriteString(kSystem, kNewVersion, version); }
int CSystemIniFile::GetVolume() const { return GetInt(kSystem, kVolume, kDefaultVolume); }
bool CSystemIniFile::SetVolume(int volume) { return WriteInt(kSystem, kVolume, volume); }
int CSystemIniFile::GetTrack() const { return GetInt(kSystem, kTrack, kDefaultTrack); }
bool CSystemIniFile::SetTrack(int track) { return WriteInt(kSystem, kTrack, track); }
