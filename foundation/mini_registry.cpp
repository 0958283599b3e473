/*
 * Holds one open key as a hive, chosen by root_, plus a full key path in key_, and passes both to
 * the registry store for every read, write and enumeration. Open canonicalises the sub-key, checks
 * it exists or creates it when opened for writing, and only then records key_ and the write flag.
 * The query, enumerate and delete methods do nothing unless a key is open, and all value writes
 * funnel through Set, which also requires the write flag.
 */
#include "foundation/mini_registry.h"

#include "platform/registry/store.h"

namespace reg = kavo::platform::registry;

namespace {
reg::hive hive_of(mini_registry::root r) {
    return r == mini_registry::root::classes_root ? reg::hive::classes_root : reg::hive::local_machine;
}
}  // namespace

bool mini_registry::Open(std::wstring_view subkey, bool write) {
    // Closing first means a failed Open leaves no key open, not the previous one.
    Close();
    std::wstring key = reg::canonical_key(subkey);
    if (key.empty()) return false;
    reg::hive h = hive_of(root_);
    // A missing key is an error when reading; when writing it is created, and a failed create also
    // fails the Open.
    if (!reg::key_exists(h, key) && !(write && reg::create_key(h, key))) return false;
    key_ = key;
    write_ = write;
    return true;
}

void mini_registry::Close() {
    key_.clear();
    write_ = false;
}

// Names are appended, so entries already in the vector are kept.
void mini_registry::EnumValueNames(std::vector<std::wstring>& names) {
    if (!IsOpen()) return;
    for (auto& n : reg::value_names(hive_of(root_), key_)) names.push_back(std::move(n));
}

void mini_registry::EnumKeyNames(std::vector<std::wstring>& names) {
    if (!IsOpen()) return;
    for (auto& n : reg::subkey_names(hive_of(root_), key_)) names.push_back(std::move(n));
}

std::wstring mini_registry::QueryString(std::wstring_view name) {
    if (!IsOpen()) return {};
    auto v = reg::get_value(hive_of(root_), key_, name);
    if (!v) return {};
    switch (v->type) {
        case reg::value_type::string: {
            // A string value ends at its first embedded NUL, as every text does.
            size_t nul = v->text.find(L'\0');
            return nul == std::wstring::npos ? v->text : v->text.substr(0, nul);
        }
        case reg::value_type::dword:
        case reg::value_type::binary: {
            // Read as text like any other value: its bytes as UTF-16LE up to
            // the first NUL.
            std::vector<uint8_t> b = v->bytes;
            if (v->type == reg::value_type::dword) {
                // The number is laid out little-endian: 0x00410042 gives bytes 42 00 41 00, read
                // below as "BA".
                b = {static_cast<uint8_t>(v->number), static_cast<uint8_t>(v->number >> 8),
                     static_cast<uint8_t>(v->number >> 16), static_cast<uint8_t>(v->number >> 24)};
            }
            std::wstring out;
            for (size_t i = 0; i < b.size(); i += 2) {
                // An odd final byte becomes a character with a zero high byte.
                char16_t u = static_cast<char16_t>(b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0));
                if (u == 0) break;
                out.push_back(static_cast<wchar_t>(u));
            }
            return out;
        }
    }
    // A value type the switch does not list reads as empty text.
    return {};
}

bool mini_registry::Set(std::wstring_view name, kavo::platform::registry::value v) {
    if (!IsOpen() || !write_) return false;
    // The name is filled in here, so SetString, SetDword and SetBinary leave it unset.
    v.name = name;
    return reg::set_value(hive_of(root_), key_, v);
}

bool mini_registry::SetString(std::wstring_view name, std::wstring_view value) {
    reg::value v;
    v.type = reg::value_type::string;
    v.text = value;
    return Set(name, std::move(v));
}

bool mini_registry::QueryDword(std::wstring_view name, uint32_t& value) {
    if (!IsOpen()) return false;
    auto v = reg::get_value(hive_of(root_), key_, name);
    if (!v || v->type != reg::value_type::dword) return false;
    value = v->number;
    return true;
}

bool mini_registry::SetDword(std::wstring_view name, uint32_t value) {
    reg::value v;
    v.type = reg::value_type::dword;
    v.number = value;
    return Set(name, std::move(v));
}

bool mini_registry::QueryBinary(std::wstring_view name, std::vector<uint8_t>& value) {
    if (!IsOpen()) return false;
    auto v = reg::get_value(hive_of(root_), key_, name);
    if (!v || v->type != reg::value_type::binary) return false;
    value = v->bytes;
    return true;
}

bool mini_registry::SetBinary(std::wstring_view name, std::span<const uint8_t> value) {
    reg::value v;
    v.type = reg::value_type::binary;
    v.bytes.assign(value.begin(), value.end());
    return Set(name, std::move(v));
}

bool mini_registry::DeleteValue(std::wstring_view name) {
    return IsOpen() && write_ && reg::delete_value(hive_of(root_), key_, name);
}

bool mini_registry::DeleteKey(std::wstring_view subkey) {
    std::wstring sub = reg::canonical_key(subkey);
    if (!IsOpen() || !write_ || sub.empty()) return false;
    // The target is the open key's path, a backslash, then the canonical sub-key.
    return reg::delete_key(hive_of(root_), key_ + L"\\" + sub);
}
