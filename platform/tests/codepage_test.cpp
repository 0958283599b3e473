#include "platform/codepage/codepage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/file_names.h"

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

// File names are any bytes: every one of them, valid UTF-8 or not, goes to
// wide text and back unchanged, and reads with U+FFFD where it is not text.
TEST(FileNames, AnyBytesRoundTripAndShowReplacementCharacters) {
    for (const auto& c : kUtf8Cases) {
        const std::wstring wide = name_decode(c.bytes);
        EXPECT_EQ(name_encode(wide), c.bytes) << c.name;
        EXPECT_EQ(name_from_utf16(name_to_utf16(wide)), wide) << c.name;
        std::wstring shown = shown_name(wide);
        // One replacement per byte here, where the text form has one per
        // invalid sequence: compare the valid characters only.
        std::wstring expected = c.wide;
        auto squeeze = [](std::wstring s) {
            s.erase(std::unique(s.begin(), s.end(), [](wchar_t a, wchar_t b) { return a == b && a == L'\uFFFD'; }),
                    s.end());
            return s;
        };
        EXPECT_EQ(squeeze(shown), squeeze(expected)) << c.name;
    }
    for (const auto& n : kavo_test::kFileNames) {
        const std::wstring wide = name_decode(n.bytes);
        EXPECT_EQ(shown_name(wide), n.shown) << n.what;
        EXPECT_EQ(name_encode(wide), n.bytes) << n.what;
    }
    // Two names that differ only in their invalid bytes stay two names.
    EXPECT_NE(name_decode("a\xE9"), name_decode("a\xE8"));
    // Text outside file names keeps its rules: no bytes come back.
    EXPECT_EQ(utf8_encode(name_decode("caf\xE9")), "caf\xEF\xBF\xBD");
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
