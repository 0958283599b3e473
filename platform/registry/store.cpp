/*
 * Keeps registry hives as text files and answers queries on them. Every query loads the whole file
 * and parses it into key records in file order, then searches them linearly with case-insensitive
 * names. Every write goes through modify, which parses the content handed over under the file
 * lock, runs an edit on the records and serializes them only when the edit reports a change. Paths
 * are canonicalized first, and ensure_key gives every ancestor of a key its own record.
 */
#include "platform/registry/store.h"

#include <cstdlib>

#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"

namespace kavo::platform::registry {
namespace {

bool same_name(std::wstring_view a, std::wstring_view b) { return same_name_nocase(a, b); }

// `path` lies strictly below `key`.
bool below(std::wstring_view path, std::wstring_view key) {
    // At least one character must follow the separator: for key "A\B", "A\B\C" is below it, while
    // "A\BC" and "A\B\" are not.
    return path.size() > key.size() + 1 && path[key.size()] == L'\\' && same_name(path.substr(0, key.size()), key);
}

// --- text form --------------------------------------------------------

std::wstring quote(std::wstring_view s) {
    // Escapes exactly the characters unquote turns back, so quote and unquote round-trip any text.
    std::wstring out = L"\"";
    for (wchar_t c : s) {
        switch (c) {
            case L'\\':
                out += L"\\\\";
                break;
            case L'"':
                out += L"\\\"";
                break;
            case L'\n':
                out += L"\\n";
                break;
            case L'\r':
                out += L"\\r";
                break;
            case L'\0':
                out += L"\\0";
                break;
            default:
                out.push_back(c);
        }
    }
    out.push_back(L'"');
    return out;
}

// Reads a quoted text at `pos`; moves `pos` past it.
bool unquote(std::wstring_view s, size_t& pos, std::wstring& out) {
    if (pos >= s.size() || s[pos] != L'"') return false;
    out.clear();
    for (size_t i = pos + 1; i < s.size(); ++i) {
        wchar_t c = s[i];
        if (c == L'"') {
            pos = i + 1;
            return true;
        }
        if (c == L'\\') {
            if (++i >= s.size()) return false;
            switch (s[i]) {
                case L'n':
                    c = L'\n';
                    break;
                case L'r':
                    c = L'\r';
                    break;
                case L'0':
                    c = L'\0';
                    break;
                default:
                    c = s[i];
            }
        }
        out.push_back(c);
    }
    return false;
}

int hex_digit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

bool parse_value(std::wstring_view line, value& v) {
    size_t pos = 0;
    // "@" names the default value, whose name is empty.
    if (!line.empty() && line[0] == L'@') {
        v.name.clear();
        pos = 1;
    } else if (!unquote(line, pos, v.name)) {
        return false;
    }
    if (pos >= line.size() || line[pos] != L'=') return false;
    std::wstring_view data = line.substr(pos + 1);
    if (!data.empty() && data[0] == L'"') {
        size_t p = 0;
        v.type = value_type::string;
        // The quoted text must end the line; anything after the closing quote rejects the value.
        return unquote(data, p, v.text) && p == data.size();
    }
    if (data.starts_with(L"dword:")) {
        data.remove_prefix(6);
        // One to eight hex digits, so the number always fits 32 bits: "dword:1f" gives 31.
        if (data.empty() || data.size() > 8) return false;
        uint32_t n = 0;
        for (wchar_t c : data) {
            int d = hex_digit(c);
            if (d < 0) return false;
            n = n << 4 | static_cast<uint32_t>(d);
        }
        v.type = value_type::dword;
        v.number = n;
        return true;
    }
    if (data.starts_with(L"hex:")) {
        data.remove_prefix(4);
        v.type = value_type::binary;
        v.bytes.clear();
        // Bytes are digit pairs each followed by at most one comma: "01,02,ff" gives 1, 2, 255; an
        // odd digit left over fails, a trailing comma is accepted and "hex:" alone gives no bytes.
        for (size_t i = 0; i < data.size();) {
            if (i + 1 >= data.size()) return false;
            int hi = hex_digit(data[i]), lo = hex_digit(data[i + 1]);
            if (hi < 0 || lo < 0) return false;
            v.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
            i += 2;
            if (i < data.size() && data[i++] != L',') return false;
        }
        return true;
    }
    return false;
}

std::wstring format_value(const value& v) {
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    std::wstring out = v.name.empty() ? L"@" : quote(v.name);
    out += L"=";
    switch (v.type) {
        case value_type::string:
            out += quote(v.text);
            break;
        case value_type::dword:
            out += L"dword:";
            // Always eight lowercase digits: 31 is written "0000001f".
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(v.number >> shift) & 15]);
            break;
        case value_type::binary:
            out += L"hex:";
            for (size_t i = 0; i < v.bytes.size(); ++i) {
                if (i) out.push_back(L',');
                out.push_back(kHex[v.bytes[i] >> 4]);
                out.push_back(kHex[v.bytes[i] & 15]);
            }
            break;
    }
    return out;
}

// The returned pointer is into `keys`, so a later push_back on it can leave it dangling.
key_record* find_key(std::vector<key_record>& keys, std::wstring_view path) {
    for (auto& k : keys) {
        if (same_name(k.path, path)) return &k;
    }
    return nullptr;
}

bool exists_in(const std::vector<key_record>& keys, std::wstring_view path) {
    for (const auto& k : keys) {
        // A key also exists when only records below it are present.
        if (same_name(k.path, path) || below(k.path, path)) return true;
    }
    return false;
}

// Adds the key and its missing ancestors; returns the key's record.
key_record& ensure_key(std::vector<key_record>& keys, std::wstring_view path) {
    // Stops at each '\' and at the end: "A\B\C" ensures "A", "A\B", then "A\B\C". The key is
    // looked up again afterwards because push_back may have moved the records.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != L'\\') continue;
        std::wstring_view level = path.substr(0, i);
        if (find_key(keys, level) == nullptr) keys.push_back({std::wstring(level), {}});
    }
    return *find_key(keys, path);
}

std::vector<key_record> load(hive h) {
    std::string bytes;
    // An unreadable or missing file reads as a hive with no keys.
    if (!read_file(hive_file(h), bytes)) return {};
    return parse_hive(bytes);
}

// Applies `edit` to the hive under its lock; `edit` returns false when it
// changed nothing.
template <class F>
bool modify(hive h, F&& edit) {
    std::string root = root_dir();
    if (root.empty() || !make_dirs(root)) return false;
    // Parsing the content given to the callback, not a separate load(), makes the edit work on
    // what was read under the lock.
    return replace_file_locked(hive_file(h), [&](std::string& content, bool) {
        std::vector<key_record> keys = parse_hive(content);
        if (!edit(keys)) return false;
        content = serialize_hive(keys);
        return true;
    });
}

}  // namespace

std::vector<key_record> parse_hive(std::string_view text) {
    std::vector<key_record> keys;
    key_record* current = nullptr;
    std::wstring all = utf8_decode(text);
    std::wstring_view rest = all;
    while (!rest.empty()) {
        size_t nl = rest.find(L'\n');
        std::wstring_view line = rest.substr(0, nl);
        rest = nl == std::wstring_view::npos ? std::wstring_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
        if (line.empty() || line[0] == L';') continue;
        if (line[0] == L'[') {
            // The path lies between '[' and the last ']', or runs to the line's end without one.
            // An empty canonical path leaves `current` null, so values up to the next valid header
            // are dropped; a repeated header adds to its earlier record.
            size_t close = line.rfind(L']');
            std::wstring path =
                canonical_key(line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
            // `current` points into `keys`, yet values go into its own vector and it is reset at
            // every header, so no push_back on `keys` happens while it is used.
            current = path.empty() ? nullptr : &ensure_key(keys, path);
            continue;
        }
        value v;
        if (current == nullptr || !parse_value(line, v)) continue;
        bool seen = false;
        for (const auto& o : current->values) seen = seen || same_name(o.name, v.name);
        if (!seen) current->values.push_back(std::move(v));  // first one wins
    }
    return keys;
}

std::string serialize_hive(const std::vector<key_record>& keys) {
    std::wstring out = L"; registry store\n";
    for (const auto& k : keys) {
        // Keys with no values are written too, so a created key survives the next read.
        out += L"\n[" + k.path + L"]\n";
        for (const auto& v : k.values) out += format_value(v) + L"\n";
    }
    return utf8_encode(out);
}

std::string root_dir() {
    const char* env = std::getenv("KAVO_REGISTRY_ROOT");
    std::string root;
    if (env != nullptr && *env != '\0') {
        root = env;
    } else {
        std::string dir = install_dir();
        if (dir.empty()) return {};
        root = dir + "registry";
    }
    // `root` is non-empty on both paths here, so back() is valid.
    if (root.back() != '/') root.push_back('/');
    return root;
}

std::string hive_file(hive h) {
    return root_dir() + (h == hive::classes_root ? "HKEY_CLASSES_ROOT.reg" : "HKEY_LOCAL_MACHINE.reg");
}

std::wstring canonical_key(std::wstring_view path) {
    // Key names hold printable characters only; a line break would let a
    // name write key or value lines of its own into the hive file.
    for (wchar_t c : path) {
        // A single control character empties the whole path, so callers treat it as naming no key.
        if (c < 0x20 || c == 0x7F) return {};
    }
    std::wstring out;
    size_t i = 0;
    // Empty segments are dropped: "\A\\B\" becomes "A\B".
    while (i < path.size()) {
        size_t sep = path.find(L'\\', i);
        if (sep == std::wstring_view::npos) sep = path.size();
        if (sep > i) {
            if (!out.empty()) out.push_back(L'\\');
            out.append(path.substr(i, sep - i));
        }
        i = sep + 1;
    }
    return out;
}

bool key_exists(hive h, std::wstring_view key) {
    std::wstring k = canonical_key(key);
    return !k.empty() && exists_in(load(h), k);
}

bool create_key(hive h, std::wstring_view key) {
    std::wstring k = canonical_key(key);
    if (k.empty()) return false;
    bool ok = modify(h, [&](std::vector<key_record>& keys) {
        if (find_key(keys, k) != nullptr) return false;
        ensure_key(keys, k);
        return true;
    });
    // modify reports false when the key was already there, so the existence check makes an
    // existing key count as created.
    return ok || key_exists(h, k);
}

bool delete_key(hive h, std::wstring_view key) {
    std::wstring k = canonical_key(key);
    if (k.empty()) return false;
    return modify(h, [&](std::vector<key_record>& keys) {
        size_t before = keys.size();
        // Removes the key and every record below it; a key not found reports false and leaves the
        // file unwritten.
        std::erase_if(keys, [&](const key_record& r) { return same_name(r.path, k) || below(r.path, k); });
        return keys.size() != before;
    });
}

std::vector<std::wstring> value_names(hive h, std::wstring_view key) {
    std::vector<std::wstring> out;
    std::vector<key_record> keys = load(h);
    if (key_record* r = find_key(keys, canonical_key(key))) {
        for (const auto& v : r->values) out.push_back(v.name);
    }
    return out;
}

std::vector<std::wstring> subkey_names(hive h, std::wstring_view key) {
    std::vector<std::wstring> out;
    std::wstring k = canonical_key(key);
    for (const auto& r : load(h)) {
        // Only the first segment after `key` is kept and deduplicated without case, so "A\B\C" and
        // "A\b" both give one child "B" under "A". An empty `key` lists nothing, since no
        // canonical path starts with '\'.
        if (!below(r.path, k)) continue;
        std::wstring_view rest = std::wstring_view(r.path).substr(k.size() + 1);
        std::wstring_view name = rest.substr(0, rest.find(L'\\'));
        bool seen = false;
        for (const auto& n : out) seen = seen || same_name(n, name);
        if (!seen) out.emplace_back(name);
    }
    return out;
}

std::optional<value> get_value(hive h, std::wstring_view key, std::wstring_view name) {
    std::vector<key_record> keys = load(h);
    key_record* r = find_key(keys, canonical_key(key));
    if (r == nullptr) return std::nullopt;
    for (auto& v : r->values) {
        if (same_name(v.name, name)) return std::move(v);
    }
    return std::nullopt;
}

bool set_value(hive h, std::wstring_view key, const value& v) {
    std::wstring k = canonical_key(key);
    if (k.empty()) return false;
    return modify(h, [&](std::vector<key_record>& keys) {
        // Creates the key and its parents when missing; this edit always reports a change, so the
        // file is rewritten even for an identical value.
        key_record& r = ensure_key(keys, k);
        for (auto& o : r.values) {
            if (same_name(o.name, v.name)) {
                std::wstring kept = o.name;  // the name keeps its first spelling
                o = v;
                o.name = kept;
                return true;
            }
        }
        r.values.push_back(v);
        return true;
    });
}

bool delete_value(hive h, std::wstring_view key, std::wstring_view name) {
    std::wstring k = canonical_key(key);
    // A key that is invalid or missing finds no record, so the call reports false and writes
    // nothing.
    return modify(h, [&](std::vector<key_record>& keys) {
        key_record* r = find_key(keys, k);
        return r != nullptr && std::erase_if(r->values, [&](const value& o) { return same_name(o.name, name); }) > 0;
    });
}

}  // namespace kavo::platform::registry
