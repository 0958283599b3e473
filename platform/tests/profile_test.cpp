/*
 * Reading and writing keys keeps each file's encoding: UTF-8 with a BOM, UTF-16LE with a BOM, or
 * BOM-less text in the code page that KAVO_ACP names. Sections and keys match without regard to
 * case. profile_edit changes raw text and returns nothing when nothing changes.
 */
#include "platform/ini/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/sandbox.h"

using namespace kavo::platform;

namespace {

TEST(ProfileEncoding, FilesKeepTheirEncoding) {
    // In the UTF-16LE case the value "o" and U+4E2D are each one unit, so the file stays 22 bytes,
    // with U+4E2D stored as bytes 2D 4E.
    struct {
        const char* name;
        std::string before;
        std::string after;  // after setting [S] k=\u4E2D
    } cases[] = {
        {"utf8_bom", "\xEF\xBB\xBF[S]\nk=old\n", "\xEF\xBB\xBF[S]\nk=\xE4\xB8\xAD\n"},
        {"utf16le_bom", std::string("\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0o\0\r\0\n\0", 22),
         std::string("\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0\x2D\x4E\r\0\n\0", 22)},
        {"ansi_utf8_default", "[S]\r\nk=old\r\n", "[S]\r\nk=\xE4\xB8\xAD\r\n"},
    };
    kavo_test::sandbox tmp;
    for (const auto& c : cases) {
        std::string file = tmp.str() + "/" + c.name + ".ini";
        ASSERT_TRUE(kavo_test::write_file(file, c.before));
        std::wstring path = tmp.wide(std::string(c.name) + ".ini");
        // Differently cased section and key names still find k.
        EXPECT_TRUE(read_profile_string(path, L"s", L"K").has_value()) << c.name;
        ASSERT_TRUE(write_profile_string(path, L"S", std::wstring_view(L"k"), std::wstring_view(L"\u4E2D")));
        EXPECT_EQ(kavo_test::read_file(file), c.after) << c.name;
        EXPECT_EQ(read_profile_string(path, L"S", L"k"), std::wstring(L"\u4E2D")) << c.name;
    }
}

TEST(ProfileEncoding, AnsiFilesFollowTheCodePage) {
    kavo_test::sandbox tmp;
    std::string file = tmp.str() + "/gbk.ini";
    ASSERT_TRUE(kavo_test::write_file(file, "[S]\r\nname=\xD6\xD0\xCE\xC4\r\n"));
    ::setenv("KAVO_ACP", "CP936", 1);
    EXPECT_EQ(read_profile_string(tmp.wide("gbk.ini"), L"S", L"name"), std::wstring(L"\u4E2D\u6587"));
    // U+1F600 has no CP936 form and is written as '?', while U+6587 becomes CE C4.
    EXPECT_TRUE(write_profile_string(tmp.wide("gbk.ini"), L"S", std::wstring_view(L"other"),
                                     std::wstring_view(L"\u6587\U0001F600")));
    ::unsetenv("KAVO_ACP");
    EXPECT_EQ(kavo_test::read_file(file), "[S]\r\nname=\xD6\xD0\xCE\xC4\r\nother=\xCE\xC4?\r\n");
}

TEST(ProfileEdit, DeletesKeysAndSections) {
    const std::string text = "[A]\nx=1\ny=2\n\n[B]\nz=3\n[a]\nx=9\n";
    struct {
        const char* name;
        const wchar_t* section;
        // A missing key deletes the whole section, and a missing value deletes the key.
        std::optional<std::wstring_view> key;
        std::optional<std::wstring_view> value;
        std::optional<std::string> after;
    } cases[] = {
        {"delete_key", L"a", L"X", std::nullopt, "[A]\ny=2\n\n[B]\nz=3\n[a]\nx=9\n"},
        {"delete_section", L"A", std::nullopt, std::nullopt, "[B]\nz=3\n[a]\nx=9\n"},
        {"delete_missing_key", L"B", L"x", std::nullopt, std::nullopt},
        {"delete_missing_section", L"C", std::nullopt, std::nullopt, std::nullopt},
        {"append_before_blank_lines", L"A", L"w", L"0", "[A]\nx=1\ny=2\nw=0\n\n[B]\nz=3\n[a]\nx=9\n"},
        {"new_section_at_end", L"C", L"k", L"v", "[A]\nx=1\ny=2\n\n[B]\nz=3\n[a]\nx=9\n[C]\nk=v\n"},
    };
    // Only the first matching section counts: deleting a/X removes x=1 from [A], not x=9 from [a].
    // A new key goes after the last entry, before any blank lines.
    for (const auto& c : cases) {
        EXPECT_EQ(profile_edit(text, c.section, c.key, c.value), c.after) << c.name;
    }
    // A file without a final line end gets one before the new lines.
    EXPECT_EQ(profile_edit("[A]\nx=1", L"B", L"k", L"v"), std::string("[A]\nx=1\n[B]\nk=v\n"));
    // Empty text gets CRLF line ends, while existing text keeps its LF.
    EXPECT_EQ(profile_edit("", L"B", L"k", L"v"), std::string("[B]\r\nk=v\r\n"));
}

TEST(ProfileNames, SectionsAndKeysOnceEach) {
    kavo_test::sandbox tmp;
    ASSERT_TRUE(kavo_test::write_file(tmp.str() + "/n.ini",
                                      "k0=before any section\n[One]\na=1\nB=2\nb=3\n;c=4\n[two]\n[ONE]\nd=5\n"));
    EXPECT_EQ(profile_section_names(tmp.wide("n.ini")), (std::vector<std::wstring>{L"One", L"two"}));
    // Only the first [One] is read: b repeats B, ;c=4 is a comment, and d=5 under the later [ONE]
    // is left out.
    EXPECT_EQ(profile_key_names(tmp.wide("n.ini"), L"one"), (std::vector<std::wstring>{L"a", L"B"}));
    // A key above every section header cannot be read, even with an empty section name.
    EXPECT_EQ(read_profile_string(tmp.wide("n.ini"), L"", L"k0"), std::nullopt);
    EXPECT_TRUE(profile_section_names(tmp.wide("missing.ini")).empty());
}

TEST(ProfileWrite, DeletingFromAMissingFileCreatesNothing) {
    kavo_test::sandbox tmp;
    EXPECT_FALSE(write_profile_string(tmp.wide("none.ini"), L"S", std::wstring_view(L"k"), std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(tmp.str() + "/none.ini"));
}

}  // namespace
