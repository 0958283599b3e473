#include "platform/ini/profile.h"

namespace kavo::platform {
std::optional<std::wstring> read_profile_string(const std::wstring&, std::wstring_view, std::wstring_view) { return std::nullopt; }
bool write_profile_string(const std::wstring&, std::wstring_view, std::optional<std::wstring_view>,
                          std::optional<std::wstring_view>) { return false; }
std::vector<std::wstring> profile_section_names(const std::wstring&) { return {}; }
std::vector<std::wstring> profile_key_names(const std::wstring&, std::wstring_view) { return {}; }
}  // namespace kavo::platform
