#pragma once
// Typed reads and writes of one INI file. Every read goes to the file, so
// a value another process wrote is seen at the next read.
#include <string>
#include <string_view>

class mini_inifile {
public:
    explicit mini_inifile(std::wstring path) : path_(std::move(path)) {}
    virtual ~mini_inifile() = default;

    // The value, or `def` when it is missing or empty.
    std::wstring GetString(std::wstring_view section, std::wstring_view key, std::wstring_view def);
    // Leading decimal digits of the value (clamped to the int range); text
    // without digits gives 0.
    int GetInt(std::wstring_view section, std::wstring_view key, int def);
    bool GetBool(std::wstring_view section, std::wstring_view key, bool def);

    [[nodiscard]] bool WriteString(std::wstring_view section, std::wstring_view key, std::wstring_view value);
    [[nodiscard]] bool WriteInt(std::wstring_view section, std::wstring_view key, int value);

    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};
