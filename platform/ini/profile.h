#pragma once
// Private-profile (INI) files with the Windows rules: section and key names
// compare without case, values are trimmed and lose one pair of
// surrounding quotes, the first match wins, ';' starts a comment line.
// Every read goes to the file; a write replaces it atomically.
// Files are UTF-16LE when they start with its BOM, UTF-8 with a UTF-8 BOM,
// otherwise in the ANSI code page; writes keep the file's encoding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::platform {

// The value of `key` in `section`, or nullopt when the file, section or key
// is missing.
std::optional<std::wstring> read_profile_string(const std::wstring& path, std::wstring_view section,
                                                std::wstring_view key);

// Sets `key` in `section` (created as needed). A null value deletes the key;
// a null key deletes the whole section.
[[nodiscard]] bool write_profile_string(const std::wstring& path, std::wstring_view section,
                                        std::optional<std::wstring_view> key, std::optional<std::wstring_view> value);

// The same over a file's bytes held in memory. `profile_edit` gives the new
// bytes, or nullopt when the edit changes nothing (missing section or key
// to delete, empty section or key name).
std::optional<std::wstring> profile_value_in(std::string_view file_bytes, std::wstring_view section,
                                             std::wstring_view key);
std::optional<std::string> profile_edit(std::string_view file_bytes, std::wstring_view section,
                                        std::optional<std::wstring_view> key, std::optional<std::wstring_view> value);

std::vector<std::wstring> profile_section_names(const std::wstring& path);
std::vector<std::wstring> profile_key_names(const std::wstring& path, std::wstring_view section);

}  // namespace kavo::platform
