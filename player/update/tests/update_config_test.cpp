// What counts as a version text, which version is newer, and where the
// update server is.
#include "player/update/update_config.h"

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace {

using namespace kavo::update;

// Each case pairs a raw text with what CheckVersion must return. Blanks and line ends around the
// text are stripped. Anything that is not groups of ASCII digits joined by single dots, or that is
// longer than 32 characters, gives an empty result rather than a partial one.
TEST(UpdateConfigTest, CheckVersionTrimsAndAcceptsOnlyDigitsAndDots) {
    const struct {
        std::wstring_view text, expect;
    } cases[] = {
        {L"2.0.1", L"2.0.1"},
        {L"2.0.1\n", L"2.0.1"},
        {L" \t2.0.1\r\n", L"2.0.1"},
        {L"10", L"10"},
        {L"", L""},
        {L" \r\n", L""},
        {L"2.0.1 beta", L""},
        {L"2.0.1\"; rm -rf /", L""},
        {L"-overlay", L""},
        {L"2..1", L""},
        {L".2.1", L""},
        {L"2.1.", L""},
        {L"v2.1", L""},
        {L"2.0\n2.1", L""},
        {L"1.2.3.4.5.6.7.8.9.10.11.12.13.14", L"1.2.3.4.5.6.7.8.9.10.11.12.13.14"},  // 32 characters
        {L"1.2.3.4.5.6.7.8.9.10.11.12.13.145", L""},                                 // 33
        {L"２.0", L""},  // a full-width digit is no digit here
    };
    // Each wide element is narrowed to a char so gtest can stream the input into the failure
    // message.
    for (const auto& c : cases)
        EXPECT_EQ(CheckVersion(c.text), c.expect) << '"' << std::string(c.text.begin(), c.text.end()) << '"';
}

// Groups compare as numbers, not as text: "2.010" beats "2.9" since 10 > 9, and "2.01" equals
// "2.1". A missing group counts as zero, so "2.0" is not newer than "2.0.0". Groups wider than 64
// bits still compare. An empty or unreadable installed text lets any valid offer through, and an
// invalid offer is never newer.
TEST(UpdateConfigTest, OnlyAHigherVersionIsNewer) {
    const struct {
        std::wstring_view offered, installed;
        bool newer;
    } cases[] = {
        {L"2.0.2", L"2.0.1", true},  {L"2.0.1\n", L"2.0.1", false},
        {L"2.0.1", L"2.0.1", false}, {L"2.0.0", L"2.0.1", false},
        {L"2.0", L"2.0.0", false},   {L"2.0.0.1", L"2.0", true},
        {L"10.0", L"9.9", true},     {L"2.010", L"2.9", true},
        {L"2.01", L"2.1", false},    {L"99999999999999999999.1", L"99999999999999999999.0", true},
        {L"1.0", L"", true},         // nothing installed: any version
        {L"1.0", L"unknown", true},  // an unreadable installed text counts as none
        {L"", L"", false},           {L"abc", L"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsNewerVersion(c.offered, c.installed), c.newer)
            << std::string(c.offered.begin(), c.offered.end()) << " vs "
            << std::string(c.installed.begin(), c.installed.end());
}

TEST(UpdateConfigTest, ServerComesFromSystemIniWithADefault) {
    kavo_test::sandbox box("update-config");
    const std::wstring dir = box.wide();
    EXPECT_EQ(VersionAddress(dir), L"http://127.0.0.1:8080/morvpack/ver.html");
    const struct {
        const char* value;
        std::wstring_view expect;
    } cases[] = {
        {"update_host=198.51.100.7", L"http://198.51.100.7:8080/morvpack/ver.html"},
        {"update_host=updates.kavo.test:8081", L"http://updates.kavo.test:8081/morvpack/ver.html"},
        {"update_host=evil/x?y", L"http://127.0.0.1:8080/morvpack/ver.html"},
    };
    for (const auto& c : cases) {
        // Each case rewrites the whole file, so a host from an earlier case cannot linger.
        ASSERT_TRUE(kavo_test::write_file(box / "config/system.ini", std::string("[system]\n") + c.value + "\n"));
        EXPECT_EQ(VersionAddress(dir), c.expect) << c.value;
    }
    // The package name is built from the version on the same base path.
    EXPECT_EQ(PackageAddress(dir, L"2.0.1"), L"http://127.0.0.1:8080/morvpack/morvid-2.0.1.tar");
}

}  // namespace
