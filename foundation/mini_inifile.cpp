/*
 * Reads and writes values of the INI file at path_ through the platform profile calls, parsing
 * integers and booleans from the stored text. GetInt and GetBool build on GetString and pass their
 * default as text, so a missing or empty value parses back to that default.
 */
#include "foundation/mini_inifile.h"

#include <climits>
#include <cwchar>

#include "platform/ini/profile.h"

namespace {

// The profile call reads into a 2047-character buffer with its NUL.
constexpr size_t kMaxValue = 2046;

// Leading decimal digits after optional blanks and sign, clamped to the
// int range instead of overflowing.
int leading_int(std::wstring_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == L' ' || s[i] == L'\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == L'-' || s[i] == L'+')) neg = s[i++] == L'-';
    long long v = 0;
    for (; i < s.size() && s[i] >= L'0' && s[i] <= L'9'; ++i) {
        v = v * 10 + (s[i] - L'0');
        // Capping at INT_MAX + 1 keeps long digit runs from overflowing and lets "-2147483648"
        // come out as exactly INT_MIN; "99999999999" gives INT_MAX.
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (neg) return v > INT_MAX ? INT_MIN : static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace

std::wstring mini_inifile::GetString(std::wstring_view section, std::wstring_view key, std::wstring_view def) {
    auto v = kavo::platform::read_profile_string(path_, section, key);
    if (!v || v->empty()) return std::wstring(def);
    // Longer values are cut to what the profile call's buffer could have held.
    if (v->size() > kMaxValue) v->resize(kMaxValue);
    return *v;
}

int mini_inifile::GetInt(std::wstring_view section, std::wstring_view key, int def) {
    return leading_int(GetString(section, key, std::to_wstring(def)));
}

bool mini_inifile::GetBool(std::wstring_view section, std::wstring_view key, bool def) {
    // Any non-zero number is true; text such as "yes" parses to 0 and is false.
    return GetInt(section, key, def ? 1 : 0) != 0;
}

bool mini_inifile::WriteString(std::wstring_view section, std::wstring_view key, std::wstring_view value) {
    return kavo::platform::write_profile_string(path_, section, key, value);
}

bool mini_inifile::WriteInt(std::wstring_view section, std::wstring_view key, int value) {
    return WriteString(section, key, std::to_wstring(value));
}
