#pragma once
// The user settings: CIniFile reads and writes one INI file through the
// profile functions; CSystemIniFile is the process-wide one on
// "config/system.ini" with typed accessors for its keys. Nothing is cached:
// every read goes to the file, so a value another deliverable wrote is seen
// at the next read.
#include <string>
#include <string_view>

class CIniFile {
public:
    explicit CIniFile(std::wstring path) : path_(std::move(path)) {}
    virtual ~CIniFile() = default;  // writes reach the file at once; nothing to flush

    // The value (at most 2047 characters), or `def` when it is missing or empty.
    std::wstring GetString(std::wstring_view section, std::wstring_view key, std::wstring_view def) const;
    // True when the file now holds the value.
    bool WriteString(std::wstring_view section, std::wstring_view key, std::wstring_view value);
    // Leading decimal digits of the value (0 when there are none), clamped to
    // the int range; `def` when the value is missing or empty.
    int GetInt(std::wstring_view section, std::wstring_view key, int def) const;
    bool WriteInt(std::wstring_view section, std::wstring_view key, int value);

    const std::wstring& Path() const { return path_; }

    static constexpr size_t kMaxValue = 2047;

private:
    std::wstring path_;
};

// Sections and keys of "config/system.ini" as the file spells them
// ("update_sytle" and "close_sytle" included).
namespace system_ini {
inline constexpr std::wstring_view kSystem = L"system";
inline constexpr std::wstring_view kApp = L"app";
inline constexpr std::wstring_view kCachePath = L"CachePath";
inline constexpr std::wstring_view kUpdateStyle = L"update_sytle";  // 1 silent, 2 ask, 3 never
inline constexpr std::wstring_view kCloseStyle = L"close_sytle";    // 1 hide to the tray, 2 exit
inline constexpr std::wstring_view kShowClose = L"show_close";      // 1 ask, 2 do not ask
inline constexpr std::wstring_view kNewVersion = L"new_ver";
inline constexpr std::wstring_view kVersion = L"ver";
inline constexpr std::wstring_view kMute = L"mute";
inline constexpr std::wstring_view kVolume = L"vol";
inline constexpr std::wstring_view kTrack = L"track";  // 0 both, 1 left, 2 right
inline constexpr std::wstring_view kGateAddr = L"GateAddr";
inline constexpr std::wstring_view kGatePort = L"GatePort";
inline constexpr std::wstring_view kOcxInit = L"ocx_init";  // section app

inline constexpr int kDefaultUpdateStyle = 1;
inline constexpr int kDefaultCloseStyle = 1;
inline constexpr int kDefaultShowClose = 1;
inline constexpr int kDefaultMute = 0;
inline constexpr int kDefaultVolume = 100;
inline constexpr int kDefaultTrack = 0;
inline constexpr int kDefaultGatePort = 8095;
inline constexpr int kDefaultOcxInit = 0;
}  // namespace system_ini

class CSystemIniFile : public CIniFile {
public:
    // "config/system.ini" in the folder of the deliverable carrying this code.
    static CSystemIniFile& Instance();
    static std::wstring DefaultPath();

    // A settings store on another file (tools and tests).
    explicit CSystemIniFile(std::wstring path) : CIniFile(std::move(path)) {}

    std::wstring GetCachePath() const;
    bool SetCachePath(std::wstring_view path);
    int GetUpdateStyle() const;
    bool SetUpdateStyle(int style);
    int GetCloseStyle() const;
    bool SetCloseStyle(int style);
    int GetShowClose() const;
    bool SetShowClose(int show);
    bool SetNewVersion(std::wstring_view version);
    int GetVolume() const;
    bool SetVolume(int volume);
    int GetTrack() const;
    bool SetTrack(int track);
};
