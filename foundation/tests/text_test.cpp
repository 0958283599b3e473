#include "foundation/text.h"
#include "foundation/netaddr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/skip.h"

namespace {

// Sets KAVO_ACP for one test and restores "unset" afterwards.
class acp_scope {
public:
    explicit acp_scope(const char* cp) {
        if (cp)
            ::setenv("KAVO_ACP", cp, 1);
        else
            ::unsetenv("KAVO_ACP");
    }
    ~acp_scope() { ::unsetenv("KAVO_ACP"); }
};

TEST(AnsiConversion, FollowsTheConfiguredCodePage) {
    const std::wstring chinese = L"\u4E2D\u6587";
    {
        acp_scope acp(nullptr);  // UTF-8 by default
        EXPECT_EQ(wide_to_ansi(chinese), "\xE4\xB8\xAD\xE6\x96\x87");
        EXPECT_EQ(ansi_to_wide("\xE4\xB8\xAD\xE6\x96\x87"), chinese);
    }
    {
        acp_scope acp("CP936");
        EXPECT_EQ(to_ansi(chinese), "\xD6\xD0\xCE\xC4");
        EXPECT_EQ(to_wide("\xD6\xD0\xCE\xC4"), chinese);
        EXPECT_EQ(to_ansi(L"x\u0E01\U0001F600y"), "x??y") << "characters CP936 lacks become '?'";
    }
}

TEST(AnsiConversion, StopsAtTheFirstNul) {
    for (const char* cp : {static_cast<const char*>(nullptr), "CP936"}) {
        acp_scope acp(cp);
        EXPECT_EQ(wide_to_ansi(std::wstring(L"ab\0cd", 5)), "ab");
        EXPECT_EQ(ansi_to_wide(std::string("ab\0cd", 5)), L"ab");
    }
    EXPECT_EQ(wide_to_utf8(std::wstring(L"\0x", 2)), "");
    EXPECT_EQ(utf8_to_wide(std::string("x\0y", 3)), L"x");
}

TEST(Utf8Conversion, InvalidInputIsReplacedNeverEmptied) {
    EXPECT_EQ(utf8_to_wide("\xFF"), L"\uFFFD");
    EXPECT_EQ(utf8_to_wide("caf\xE9 au lait"), L"caf\uFFFD au lait");
    std::wstring round = L"\u00E9t\u00E9 \u4E2D \U0001F600";
    EXPECT_EQ(utf8_to_wide(wide_to_utf8(round)), round);
    acp_scope acp(nullptr);
    EXPECT_EQ(ansi_to_wide("\xC3"), L"\uFFFD");
}

TEST(Utf16Conversion, RoundTripsAstralCharacters) {
    std::wstring text = L"a\U0001F600";
    EXPECT_EQ(wide_to_utf16(text).size(), 3u);
    EXPECT_EQ(utf16_to_wide(wide_to_utf16(text)), text);
}

TEST(UrlEncode, KeepsOnlyTheSafeSet) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {std::string("\x00\x20\x41", 3), "%00%20A"},
        {"AZaz09_,-./", "AZaz09_,-./"},
        {"~", "%7e"},
        {"\xFF\x10\x0F", "%ff%10%0f"},
        {"a=b&c", "a%3db%26c"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_encode(c.in.data(), c.in.size()), c.out) << c.out;
}

TEST(TrimAndUpper, OnlySpacesAndAsciiLettersChange) {
    struct {
        std::wstring in;
        std::wstring out;
    } cases[] = {{L"  a b  ", L"a b"}, {L"\ta ", L"\ta"}, {L"    ", L""}, {L"", L""}, {L"x\n", L"x\n"}};
    for (const auto& c : cases) {
        std::wstring w = c.in;
        EXPECT_EQ(trim_wide(w), c.out);
        EXPECT_EQ(w, c.out) << "trimmed in place";
        std::string a(c.in.begin(), c.in.end());
        std::string expect(c.out.begin(), c.out.end());
        EXPECT_EQ(trim_ansi(a), expect);
        EXPECT_EQ(a, expect);
    }
    std::wstring w = L"abc\u00E9xyz-09";
    upper_wide(w);
    EXPECT_EQ(w, L"ABC\u00E9XYZ-09");
    std::string a = "mixed Case\xE9";
    upper_ansi(a);
    EXPECT_EQ(a, "MIXED CASE\xE9");
}

TEST(FormatSize, ThresholdsInPowersOfTwo) {
    struct {
        int64_t bytes;
        const wchar_t* text;
    } cases[] = {
        {0, L"0 Byte"},
        {1023, L"1023 Byte"},
        {1024, L"1.00 KB"},
        {1536, L"1.50 KB"},
        {1 << 20, L"1.00 MB"},
        {int64_t{1} << 30, L"1.00 GB"},
        {(int64_t{3} << 40) / 2, L"1.50 TB"},
        {-5, L"-5 Byte"},
        {INT64_MIN, L"-9223372036854775808 Byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(Bytes, BigEndianAndHashText) {
    const uint8_t be[] = {0x12, 0x34, 0x56, 0xF8};
    EXPECT_EQ(read_u32_be(be), 0x123456F8u);
    uint8_t hash[20];
    for (auto& b : hash) b = 0x0F;
    std::string hex;
    for (int i = 0; i < 20; ++i) hex += "0f";
    EXPECT_EQ(hash_to_hex(hash), hex);
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(i * 13 + 0xA0);
    EXPECT_EQ(hash_to_hex(hash), "a0adbac7d4e1eefb0815222f3c495663707d8a97");
}

TEST(LocalIp, EmptyOrADottedRoutableAddress) {
    std::wstring ip = get_local_ip();
    if (ip.empty()) KAVO_SKIP_OR_FAIL("no interface with a gateway here");
    unsigned a, b, c, d;
    char tail;
    std::string text = wide_to_utf8(ip);
    ASSERT_EQ(std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail), 4) << text;
    EXPECT_TRUE(a <= 255 && b <= 255 && c <= 255 && d <= 255) << text;
    EXPECT_NE(a, 0u) << text;
    EXPECT_NE(a, 127u) << "loopback has no gateway: " << text;
}

}  // namespace
