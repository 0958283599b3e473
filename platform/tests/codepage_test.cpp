#include "platform/codepage/codepage.h"

#include <gtest/gtest.h>

using namespace kavo::platform;

namespace {

struct utf8_case {
    const char* name;
    std::string bytes;
    std::wstring wide;
};

// Each maximal invalid subsequence gives exactly one U+FFFD.
const utf8_case kUtf8Cases[] = {
    {"ascii", "abc", L"abc"},
    {"two_three_four_bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", L"\u00E9\u4E2D\U0001F600"},
    {"lone_continuation", "a\x80z", L"a\uFFFDz"},
    {"invalid_lead_bytes", "\xC0\xAF\xFF", L"\uFFFD\uFFFD\uFFFD"},
    {"overlong_three_byte", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
    {"encoded_surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
    {"above_max_scalar", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"truncated_at_end", "ok\xE4\xB8", L"ok\uFFFD"},
    {"truncated_then_ascii", "\xF0\x9F\x98x", L"\uFFFDx"},
    {"embedded_nul_kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
};

TEST(Utf8, DecodesValidAndReplacesInvalid) {
    for (const auto& c : kUtf8Cases) {
        EXPECT_EQ(utf8_decode(c.bytes), c.wide) << c.name;
    }
}

TEST(Utf8, EncodeRoundTripsValidTextAndReplacesNonCharacters) {
    for (const auto& c : kUtf8Cases) {
        if (c.wide.find(L'\uFFFD') != std::wstring::npos) continue;
        EXPECT_EQ(utf8_encode(c.wide), c.bytes) << c.name;
    }
    // A lone surrogate or a value beyond U+10FFFF cannot be encoded.
    std::wstring bad{static_cast<wchar_t>(0xD800), L'x', static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(utf8_encode(bad), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(Utf16, PairsSurrogatesAndReplacesUnpairedOnes) {
    std::wstring text = L"a\u4E2D\U0001F600";
    std::u16string u = utf16_encode(text);
    EXPECT_EQ(u, u"a\u4E2D\xD83D\xDE00");
    EXPECT_EQ(utf16_decode(u), text);
    std::u16string broken = {u'a', static_cast<char16_t>(0xDC00), static_cast<char16_t>(0xD83D)};
    EXPECT_EQ(utf16_decode(broken), L"a\uFFFD\uFFFD");
}

TEST(CodePage, Cp936RoundTripAndDefaultCharacter) {
    // "中文" in GBK.
    EXPECT_EQ(encode(L"\u4E2D\u6587", "CP936"), "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(decode("\xD6\xD0\xCE\xC4", "CP936"), L"\u4E2D\u6587");
    // Characters the code page lacks become '?', the rest is kept.
    EXPECT_EQ(encode(L"a\U0001F600b\u0E01", "CP936"), "a?b?");
    // A truncated double-byte character decodes to U+FFFD, not to nothing.
    EXPECT_EQ(decode("x\xD6", "CP936"), L"x\uFFFD");
    // Long input crosses the internal buffer boundaries intact.
    std::wstring long_text(5000, L'\u4E2D');
    EXPECT_EQ(decode(encode(long_text, "CP936"), "CP936"), long_text);
}

TEST(CodePage, UnknownCodePageGivesEmptyText) {
    EXPECT_EQ(encode(L"abc", "NO-SUCH-CODEPAGE"), "");
    EXPECT_EQ(decode("abc", "NO-SUCH-CODEPAGE"), L"");
}

TEST(CodePage, AnsiCodePageFollowsEnvironment) {
    ::unsetenv("KAVO_ACP");
    EXPECT_TRUE(is_utf8_name(ansi_code_page()));
    ::setenv("KAVO_ACP", "CP936", 1);
    EXPECT_EQ(ansi_code_page(), "CP936");
    ::setenv("KAVO_ACP", "NO-SUCH-CODEPAGE", 1);
    EXPECT_TRUE(is_utf8_name(ansi_code_page())) << "an unknown code page must not empty every text";
    ::unsetenv("KAVO_ACP");
}

}  // namespace
