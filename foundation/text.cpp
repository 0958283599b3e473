/*
 * Converts between wide text and byte encodings by handing the work to the platform code-page
 * layer. Each conversion except the UTF-16 pair first cuts its input at the first NUL. The name
 * pair reads the ANSI code page on every call, and switches to the name codec when that page is
 * UTF-8. The other helpers (trimming, ASCII upper-casing, percent-encoding, size text, big-endian
 * reads, hash hex and bounded decimal parsing) keep no state between calls.
 */
#include "foundation/text.h"

#include <cwchar>

#include "platform/codepage/codepage.h"

namespace {

// Conversions stop at the first NUL of their input.
template <class C>
std::basic_string_view<C> up_to_nul(std::basic_string_view<C> s) {
    // npos means no NUL, so the whole view is kept; for "ab\0c", n is 2 and the result is "ab".
    size_t n = s.find(C{});
    return n == std::basic_string_view<C>::npos ? s : s.substr(0, n);
}

// Edits the caller's string and returns a copy of the result. Empty or all-space text has no
// non-space character, so it is cleared; for "  ab ", b is 2 and e is 3, giving substr(2, 2) ==
// "ab".
template <class S>
S trim_spaces(S& text) {
    size_t b = text.find_first_not_of(' ');
    if (b == S::npos) {
        text.clear();
    } else {
        size_t e = text.find_last_not_of(' ');
        text = text.substr(b, e - b + 1);
    }
    return text;
}

template <class S>
void upper_ascii(S& text) {
    for (auto& c : text) {
        // Only a-z is changed. The arithmetic is done in int, so the cast brings it back to the
        // string's character type.
        if (c >= 'a' && c <= 'z') c = static_cast<typename S::value_type>(c - 'a' + 'A');
    }
}

}  // namespace

std::wstring ansi_to_wide(std::string_view text) {
    return kavo::platform::decode(up_to_nul(text), kavo::platform::ansi_code_page());
}

std::string wide_to_ansi(std::wstring_view text) {
    return kavo::platform::encode(up_to_nul(text), kavo::platform::ansi_code_page());
}

std::string wide_to_utf8(std::wstring_view text) { return kavo::platform::utf8_encode(up_to_nul(text)); }
std::wstring utf8_to_wide(std::string_view text) { return kavo::platform::utf8_decode(up_to_nul(text)); }

std::string name_to_ansi(std::wstring_view text) {
    // The code page is read once per call, so both the UTF-8 test and the encode use the same
    // value.
    const std::string acp = kavo::platform::ansi_code_page();
    if (kavo::platform::is_utf8_name(acp)) return kavo::platform::name_encode(up_to_nul(text));
    return kavo::platform::encode(up_to_nul(text), acp);
}

std::wstring ansi_to_name(std::string_view text) {
    const std::string acp = kavo::platform::ansi_code_page();
    if (kavo::platform::is_utf8_name(acp)) return kavo::platform::name_decode(up_to_nul(text));
    return kavo::platform::decode(up_to_nul(text), acp);
}

std::string to_ansi(std::wstring_view text) { return wide_to_ansi(text); }
std::wstring to_wide(std::string_view text) { return ansi_to_wide(text); }
std::wstring copy_wide(std::wstring_view text) { return std::wstring(text); }

std::u16string wide_to_utf16(std::wstring_view text) { return kavo::platform::utf16_encode(text); }
std::wstring utf16_to_wide(std::u16string_view text) { return kavo::platform::utf16_decode(text); }

std::string url_encode(const void* data, size_t len) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    // Each byte takes at most three characters, when it is escaped.
    out.reserve(len * 3);
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = p[i];
        bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' ||
                    b == ',' || b == '-' || b == '.' || b == '/';
        if (keep) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back('%');
            // The high nibble goes first, then the low one: a space (0x20) becomes "%20" and byte
            // 0xC3 becomes "%c3".
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

std::wstring trim_wide(std::wstring& text) { return trim_spaces(text); }
std::string trim_ansi(std::string& text) { return trim_spaces(text); }
void upper_wide(std::wstring& text) { upper_ascii(text); }
void upper_ansi(std::string& text) { upper_ascii(text); }

std::wstring format_size(int64_t bytes) {
    // The thresholds are powers of 1024. 1536 reaches only kKB and prints "1.50 KB", while 1023
    // prints "1023 Byte". Negative values also fall through to the Byte branch.
    constexpr int64_t kKB = 1024, kMB = kKB << 10, kGB = kMB << 10, kTB = kGB << 10;
    wchar_t buf[64];
    const auto d = static_cast<double>(bytes);
    if (bytes >= kTB) {
        std::swprintf(buf, 64, L"%-.2f TB", d / static_cast<double>(kTB));
    } else if (bytes >= kGB) {
        std::swprintf(buf, 64, L"%-.2f GB", d / static_cast<double>(kGB));
    } else if (bytes >= kMB) {
        std::swprintf(buf, 64, L"%-.2f MB", d / static_cast<double>(kMB));
    } else if (bytes >= kKB) {
        std::swprintf(buf, 64, L"%-.2f KB", d / static_cast<double>(kKB));
    } else {
        std::swprintf(buf, 64, L"%lld Byte", static_cast<long long>(bytes));
    }
    return buf;
}

uint32_t read_u32_be(const uint8_t* p) {
    // p must point at four readable bytes. Bytes 01 02 03 04 give 0x01020304.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

std::string hash_to_hex(const uint8_t* hash20) {
    static constexpr char kHex[] = "0123456789abcdef";
    // hash20 must hold 20 readable bytes, and each one fills two of the 40 preset characters.
    std::string out(40, '0');
    for (int i = 0; i < 20; ++i) {
        out[2 * i] = kHex[hash20[i] >> 4];
        out[2 * i + 1] = kHex[hash20[i] & 15];
    }
    return out;
}

std::optional<long long> whole_number(std::string_view text, long long min, long long max) {
    // At most 18 digits keeps v * 10 + digit inside long long, since 18 nines is below 9.22e18. A
    // sign fails the digit loop, so "-5" is refused even when min is negative; leading zeros pass,
    // as in "007", which gives 7.
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < min || v > max) return std::nullopt;
    return v;
}
