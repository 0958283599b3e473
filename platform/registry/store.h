#pragma once
// File-backed stand-in for HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT.
// Each hive is one text file in the store root (KAVO_REGISTRY_ROOT, or
// registry/ in the install directory): "HKEY_LOCAL_MACHINE.reg" and
// "HKEY_CLASSES_ROOT.reg", UTF-8, in this form:
//
//   [SOFTWARE\Vendor\Product]
//   "Name"="text with \" and \\ escaped"
//   "Count"=dword:0000001f
//   "Blob"=hex:01,02,ff
//
// Key paths are '\'-separated and compare without case. Every call reads
// the file; writes replace it atomically under a lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::platform::registry {

enum class hive { local_machine, classes_root };
enum class value_type { string, dword, binary };

struct value {
    std::wstring name;
    value_type type = value_type::string;
    std::wstring text;           // string
    uint32_t number = 0;         // dword
    std::vector<uint8_t> bytes;  // binary
};

struct key_record {
    std::wstring path;  // canonical
    std::vector<value> values;
};

// The hive file's text form. Unreadable lines are skipped.
std::vector<key_record> parse_hive(std::string_view text);
std::string serialize_hive(const std::vector<key_record>& keys);

// The store root, ending in '/'.
std::string root_dir();
std::string hive_file(hive h);

// Canonical key path: separators collapsed, no leading/trailing '\'.
// Empty when the path names no key (also when it holds a control
// character).
std::wstring canonical_key(std::wstring_view path);

bool key_exists(hive h, std::wstring_view key);
[[nodiscard]] bool create_key(hive h, std::wstring_view key);  // parents too
bool delete_key(hive h, std::wstring_view key);                // with its sub-keys
std::vector<std::wstring> value_names(hive h, std::wstring_view key);
std::vector<std::wstring> subkey_names(hive h, std::wstring_view key);
std::optional<value> get_value(hive h, std::wstring_view key, std::wstring_view name);
// Creates the key when missing.
[[nodiscard]] bool set_value(hive h, std::wstring_view key, const value& v);
bool delete_value(hive h, std::wstring_view key, std::wstring_view name);

}  // namespace kavo::platform::registry
