/*
 * Converts text between bytes and wide text: UTF-8 and UTF-16 by hand, any other code page through
 * iconv with one cached descriptor per thread and direction. The plain forms turn malformed input
 * into U+FFFD. The name forms share the same converters through keep_bytes and keep each byte of
 * an invalid UTF-8 sequence as U+DC00 plus the byte, which the encoders turn back. decode and
 * encode drain iconv through fixed stack buffers, resuming after a full buffer and skipping one
 * unit after bad input.
 */
#include "platform/codepage/codepage.h"

#include <iconv.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace kavo::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Unicode scalar values: at most U+10FFFF and outside the surrogates U+D800..U+DFFF.
bool valid_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// A byte of a file name that is not valid UTF-8, kept in wide text.
constexpr char32_t kByteEscape = 0xDC00;
// Only bytes 0x80..0xFF are ever escaped, since ASCII always decodes, so escapes span
// U+DC80..U+DCFF.
bool is_byte_escape(char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// Folds only a..z, so the result never depends on the locale.
std::string upper_ascii(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return r;
}

// One conversion descriptor per thread and direction, reopened only when
// the code page changes.
class iconv_handle {
public:
    ~iconv_handle() { close(); }
    // A cached descriptor for the same pair is reset to its initial shift state by the all-null
    // call and reused; otherwise it is closed and reopened. A failed open leaves the handle
    // closed, so the next call tries again.
    iconv_t get(const std::string& to, const std::string& from) {
        if (cd_ != reinterpret_cast<iconv_t>(-1) && to == to_ && from == from_) {
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            return cd_;
        }
        close();
        cd_ = iconv_open(to.c_str(), from.c_str());
        if (cd_ != reinterpret_cast<iconv_t>(-1)) {
            to_ = to;
            from_ = from;
        }
        return cd_;
    }

private:
    void close() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
        cd_ = reinterpret_cast<iconv_t>(-1);
    }
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
    std::string to_, from_;
};

// thread_local because a descriptor carries conversion state and must not be used by two threads
// at once.
thread_local iconv_handle t_decoder;
thread_local iconv_handle t_encoder;

// iconv's wide side is UTF-32 in host order.
const char* const kWideName = "UTF-32LE";

}  // namespace

// Probing with t_encoder leaves that descriptor open for the named code page, so a following
// encode to it on the same thread reuses it.
std::string ansi_code_page() {
    const char* v = std::getenv("KAVO_ACP");
    if (v == nullptr || *v == '\0' || is_utf8_name(v)) return "UTF-8";
    // A code page iconv does not know would turn every text into nothing
    // (file names, log lines); UTF-8 stands in for it.
    if (t_encoder.get(v, kWideName) == reinterpret_cast<iconv_t>(-1)) return "UTF-8";
    return v;
}

// Case is ignored, so "utf8" and "Cp65001" count too.
bool is_utf8_name(std::string_view code_page) {
    std::string u = upper_ascii(code_page);
    return u == "UTF-8" || u == "UTF8" || u == "CP65001";
}

namespace {

// Lead bytes C0, C1 and F5..FF, and stray continuation bytes, are invalid on their own and give
// one unit each: U+FFFD, or an escape when keep_bytes is set.
std::wstring utf8_decode_as(std::string_view in, bool keep_bytes) {
    std::wstring out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size(), i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        int need;
        char32_t c;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            c = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            c = b & 0x07;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            if (keep_bytes)
                out.push_back(static_cast<wchar_t>(kByteEscape + b));
            else
                out.push_back(kReplacement);
            ++i;
            continue;
        }
        // A maximal invalid subsequence gives one replacement character.
        size_t j = i + 1;
        int k = 0;
        // Only the second byte has a narrowed range. Example: ED A0 80 stops at A0 (above 9F) with
        // j one past ED, so ED alone is replaced, and A0 and 80 then fail as leads: three U+FFFD
        // in all. E2 82 at the end of input stops with k=1 and gives one.
        for (; k < need && j < n; ++k, ++j) {
            unsigned char t = p[j];
            unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (t < l || t > h) break;
            c = (c << 6) | (t & 0x3F);
        }
        if (k == need) {
            out.push_back(static_cast<wchar_t>(c));
        } else if (keep_bytes) {
            for (size_t x = i; x < j; ++x) out.push_back(static_cast<wchar_t>(kByteEscape + p[x]));
        } else {
            out.push_back(kReplacement);
        }
        i = j;
    }
    return out;
}

// With keep_bytes an escape becomes its byte again (U+DCE9 gives E9); without it, an escape is a
// surrogate and is written as U+FFFD.
std::string utf8_encode_as(std::wstring_view in, bool keep_bytes) {
    std::string out;
    out.reserve(in.size());
    for (wchar_t wc : in) {
        auto c = static_cast<char32_t>(wc);
        if (keep_bytes && is_byte_escape(c)) {
            out.push_back(static_cast<char>(c - kByteEscape));
            continue;
        }
        // Covers surrogates, values above U+10FFFF and negative wchar_t values, which cast to huge
        // ones.
        if (!valid_scalar(c)) c = kReplacement;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Example: U+1F600 less 0x10000 is 0xF600, giving D83D (0xD800 | 0x3D) and DE00 (0xDC00 | 0x200).
// Escapes pass through as one code unit when keep_bytes is set.
std::u16string utf16_encode_as(std::wstring_view in, bool keep_bytes) {
    std::u16string out;
    out.reserve(in.size());
    for (wchar_t wc : in) {
        auto c = static_cast<char32_t>(wc);
        if (!valid_scalar(c) && !(keep_bytes && is_byte_escape(c))) c = kReplacement;
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
        }
    }
    return out;
}

// A high surrogate followed by any low unit, an escape included, forms one character; only
// unpaired units are tested for escapes.
std::wstring utf16_decode_as(std::u16string_view in, bool keep_bytes) {
    std::wstring out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char16_t u = in[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            out.push_back(static_cast<wchar_t>(c));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF && !(keep_bytes && is_byte_escape(u))) {
            out.push_back(static_cast<wchar_t>(kReplacement));
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

}  // namespace

std::wstring utf8_decode(std::string_view bytes) { return utf8_decode_as(bytes, false); }
std::string utf8_encode(std::wstring_view text) { return utf8_encode_as(text, false); }
std::u16string utf16_encode(std::wstring_view text) { return utf16_encode_as(text, false); }
std::wstring utf16_decode(std::u16string_view text) { return utf16_decode_as(text, false); }

std::wstring name_decode(std::string_view bytes) { return utf8_decode_as(bytes, true); }
std::string name_encode(std::wstring_view text) { return utf8_encode_as(text, true); }
std::u16string name_to_utf16(std::wstring_view text) { return utf16_encode_as(text, true); }
std::wstring name_from_utf16(std::u16string_view text) { return utf16_decode_as(text, true); }

std::wstring shown_name(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) {
        if (is_byte_escape(static_cast<char32_t>(c))) c = static_cast<wchar_t>(kReplacement);
    }
    return out;
}

// Unknown code pages give empty text, and empty input never calls iconv. Output is read as 32-bit
// units into a 256-unit buffer, each unit that is not a scalar becoming U+FFFD. After a bad or
// truncated sequence one byte is skipped and the state reset, then conversion resumes at the next
// byte.
std::wstring decode(std::string_view bytes, std::string_view code_page) {
    if (is_utf8_name(code_page)) return utf8_decode(bytes);
    iconv_t cd = t_decoder.get(kWideName, std::string(code_page));
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::wstring out;
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char32_t buf[256];
    while (in_left > 0) {
        char* o = reinterpret_cast<char*>(buf);
        size_t o_left = sizeof buf;
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        size_t got = (sizeof buf - o_left) / sizeof(char32_t);
        for (size_t k = 0; k < got; ++k) {
            out.push_back(static_cast<wchar_t>(valid_scalar(buf[k]) ? buf[k] : kReplacement));
        }
        if (r != static_cast<size_t>(-1)) continue;
        // E2BIG only means the buffer filled; what it holds is already appended, so converting
        // simply resumes.
        if (errno == E2BIG) continue;
        // Invalid or truncated sequence: one replacement, skip one byte.
        out.push_back(static_cast<wchar_t>(kReplacement));
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

// Values that are not scalars become '?' before iconv sees them, and a character the code page
// cannot hold becomes '?' with one 32-bit unit skipped; unknown code pages give empty bytes.
std::string encode(std::wstring_view text, std::string_view code_page) {
    if (is_utf8_name(code_page)) return utf8_encode(text);
    iconv_t cd = t_encoder.get(std::string(code_page), kWideName);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::u32string wide;
    wide.reserve(text.size());
    for (wchar_t wc : text) {
        auto c = static_cast<char32_t>(wc);
        wide.push_back(valid_scalar(c) ? c : U'?');
    }
    std::string out;
    char* in = reinterpret_cast<char*>(wide.data());
    size_t in_left = wide.size() * sizeof(char32_t);
    char buf[512];
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, sizeof buf - o_left);
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // The code page lacks this character: its default character.
        in += sizeof(char32_t);
        in_left -= in_left >= sizeof(char32_t) ? sizeof(char32_t) : in_left;
        out.push_back('?');
    }
    // Flush any shift state back to the initial one.
    char* o = buf;
    size_t o_left = sizeof buf;
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    return out;
}

// ASCII folds without the locale; other characters go through towlower, which follows the current
// C locale. Lengths must match exactly, since characters are compared one for one.
bool same_name_nocase(std::wstring_view a, std::wstring_view b) {
    auto fold = [](wchar_t c) {
        if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c - L'A' + L'a');
        if (c < 0x80) return c;
        return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace kavo::platform
