#include "platform/registry/store.h"

namespace kavo::platform::registry {
std::string root_dir() { return {}; }
std::string hive_file(hive) { return {}; }
std::wstring canonical_key(std::wstring_view p) { return std::wstring(p); }
bool key_exists(hive, std::wstring_view) { return false; }
bool create_key(hive, std::wstring_view) { return false; }
bool delete_key(hive, std::wstring_view) { return false; }
std::vector<std::wstring> value_names(hive, std::wstring_view) { return {}; }
std::vector<std::wstring> subkey_names(hive, std::wstring_view) { return {}; }
std::optional<value> get_value(hive, std::wstring_view, std::wstring_view) { return std::nullopt; }
bool set_value(hive, std::wstring_view, const value&) { return false; }
bool delete_value(hive, std::wstring_view, std::wstring_view) { return false; }
}  // namespace kavo::platform::registry
