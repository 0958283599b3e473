/*
 * Implements the wide-text class over a std::wstring, printf-style formatting into it, and the
 * free helpers for rectangles and for reading colors, rectangles and booleans from attribute text.
 * The text operations check or clamp their positions, so out-of-range arguments give an empty
 * result or -1. Format and SmallFormat both go through VFormat, which retries with a larger buffer
 * until the output fits.
 */
#include "platform/ui/duilib/UIDefine.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <vector>

namespace DuiLib {

CDuiString::CDuiString(const wchar_t* s, int len) { Assign(s, len); }

// A null pointer empties the text. With a non-negative len, wcsnlen stops at the first null within
// the first len characters, so Assign(L"ab", 5) stores two characters.
void CDuiString::Assign(const wchar_t* s, int len) {
    if (s == nullptr) {
        s_.clear();
        return;
    }
    if (len < 0)
        s_.assign(s);
    else
        s_.assign(s, wcsnlen(s, static_cast<size_t>(len)));
}

int CDuiString::Compare(const wchar_t* s) const { return wcscmp(s_.c_str(), s ? s : L""); }

// Both sides are lowered before each comparison, and a null argument counts as empty; the loop
// ends at the first difference, or at the terminator when both reach it together.
int CDuiString::CompareNoCase(const wchar_t* s) const {
    if (s == nullptr) s = L"";
    const wchar_t* a = s_.c_str();
    for (;; ++a, ++s) {
        wint_t x = std::towlower(*a), y = std::towlower(*s);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

void CDuiString::MakeUpper() {
    for (auto& c : s_) c = static_cast<wchar_t>(std::towupper(c));
}
void CDuiString::MakeLower() {
    for (auto& c : s_) c = static_cast<wchar_t>(std::towlower(c));
}

CDuiString CDuiString::Left(int n) const {
    return CDuiString(s_.substr(0, static_cast<size_t>(std::clamp(n, 0, GetLength()))));
}

// A negative pos starts at 0 and a negative n means to the end; substr shortens a count that runs
// past the end, so Mid(3, 10) on "abcde" gives "de".
CDuiString CDuiString::Mid(int pos, int n) const {
    if (pos < 0) pos = 0;
    if (pos >= GetLength()) return CDuiString();
    size_t count = n < 0 ? std::wstring::npos : static_cast<size_t>(n);
    return CDuiString(s_.substr(static_cast<size_t>(pos), count));
}

// Right(2) on "abcde" takes from index 3, giving "de"; an n above the length gives the whole text.
CDuiString CDuiString::Right(int n) const {
    n = std::clamp(n, 0, GetLength());
    return CDuiString(s_.substr(static_cast<size_t>(GetLength() - n)));
}

int CDuiString::Find(wchar_t c, int start) const {
    if (start < 0 || start > GetLength()) return -1;
    size_t p = s_.find(c, static_cast<size_t>(start));
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}

int CDuiString::Find(const wchar_t* s, int start) const {
    if (s == nullptr || start < 0 || start > GetLength()) return -1;
    size_t p = s_.find(s, static_cast<size_t>(start));
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}

int CDuiString::ReverseFind(wchar_t c) const {
    size_t p = s_.rfind(c);
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}

// Each search resumes after the inserted text, so the replacement is never rescanned: replacing
// "a" with "aa" in "aa" gives "aaaa" and returns 2. A null to removes each match.
int CDuiString::Replace(const wchar_t* from, const wchar_t* to) {
    if (from == nullptr || *from == 0) return 0;
    std::wstring f(from), t(to ? to : L"");
    int count = 0;
    for (size_t p = s_.find(f); p != std::wstring::npos; p = s_.find(f, p + t.size())) {
        s_.replace(p, f.size(), t);
        ++count;
    }
    return count;
}

std::wstring VFormat(const wchar_t* fmt, va_list args) {
    if (fmt == nullptr) return {};
    // vswprintf has no "how long would it be": grow until the text fits.
    std::vector<wchar_t> buf(256);
    for (;;) {
        va_list copy;
        // vswprintf consumes the list, so each attempt works on a fresh copy and args stays usable
        // for the next pass.
        va_copy(copy, args);
        int n = vswprintf(buf.data(), buf.size(), fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buf.size()) return std::wstring(buf.data(), static_cast<size_t>(n));
        if (buf.size() >= (1u << 20)) return std::wstring(buf.data());  // a bad format: keep what fitted
        // Buffers grow 256, 1024, 4096 and on by fours, until one reaches 1 << 20 characters.
        buf.resize(buf.size() * 4);
    }
}

int CDuiString::Format(const wchar_t* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    s_ = VFormat(fmt, args);
    va_end(args);
    return GetLength();
}

int CDuiString::SmallFormat(const wchar_t* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    s_ = VFormat(fmt, args);
    va_end(args);
    return GetLength();
}

// Overlapping {0,0,10,10} and {5,5,20,20} gives {5,5,10,10}; rectangles that only touch at an edge
// give false and an all-zero rectangle.
bool IntersectRect(RECT* out, const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right <= r.left || r.bottom <= r.top) {
        *out = RECT{};
        return false;
    }
    *out = r;
    return true;
}

// An empty side is ignored, so the result is the other rectangle unchanged rather than one
// stretched toward the empty one's corner.
void UnionRect(RECT* out, const RECT& a, const RECT& b) {
    if (IsRectEmpty(a)) {
        *out = b;
        return;
    }
    if (IsRectEmpty(b)) {
        *out = a;
        return;
    }
    *out = {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

DWORD ParseColor(LPCTSTR text) {
    if (text == nullptr) return 0;
    while (*text == L' ') ++text;
    if (*text == L'#')
        ++text;
    else if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
        text += 2;
    wchar_t* end = nullptr;
    unsigned long v = wcstoul(text, &end, 16);
    size_t digits = static_cast<size_t>(end - text);
    // Exactly six digits means no alpha was given, so "#3A7BD5" becomes 0xFF3A7BD5; any other
    // count is returned as parsed.
    if (digits == 6) v |= 0xFF000000u;  // RRGGBB: opaque
    return static_cast<DWORD>(v);
}

// Stops at the first value that does not parse, so "1, 2,x" gives {1,2,0,0}.
RECT ParseRect(LPCTSTR text) {
    int32_t v[4] = {0, 0, 0, 0};
    if (text != nullptr) {
        const wchar_t* p = text;
        for (int i = 0; i < 4 && *p; ++i) {
            wchar_t* end = nullptr;
            v[i] = static_cast<int32_t>(wcstol(p, &end, 10));
            if (end == p) break;
            p = end;
            while (*p == L',' || *p == L' ') ++p;
        }
    }
    return {v[0], v[1], v[2], v[3]};
}

// Only the exact texts "true" and "1" count; "TRUE", "yes" and null are false.
bool ParseBool(LPCTSTR text) { return text != nullptr && (wcscmp(text, L"true") == 0 || wcscmp(text, L"1") == 0); }

}  // namespace DuiLib
