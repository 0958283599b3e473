/*
 * Tests the system settings store against files in a throwaway sandbox folder. It checks the
 * defaults a missing file or empty value gives and how stored text turns into numbers. It also
 * checks that values are written with the key spellings the code uses, that a second store on the
 * same file sees each write, and how long texts and large numbers are limited.
 */
#include "ui_toolkit/ini_file.h"

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

TEST(SystemIniFile, DefaultsWhenMissingOrEmpty) {
    kavo_test::sandbox dir;
    CSystemIniFile missing(dir.wide("config/system.ini"));
    EXPECT_EQ(missing.GetCachePath(), L"");
    EXPECT_EQ(missing.GetUpdateStyle(), 1);
    EXPECT_EQ(missing.GetCloseStyle(), 1);
    EXPECT_EQ(missing.GetShowClose(), 1);
    EXPECT_EQ(missing.GetVolume(), 100);
    EXPECT_EQ(missing.GetTrack(), 0);
    EXPECT_EQ(missing.GetInt(system_ini::kSystem, system_ini::kMute, 0), 0);
    EXPECT_EQ(missing.GetInt(system_ini::kSystem, system_ini::kGatePort, system_ini::kDefaultGatePort), 8095);

    // Each value here is malformed in a different way: empty, blanks only, letters, digits
    // followed by letters, negative, and quoted. The checks below show how each one resolves.
    kavo_test::write_file(dir.str() + "/system.ini",
                          "[system]\r\nvol=\r\nclose_sytle=  \r\ntrack=abc\r\nupdate_sytle=3xyz\r\nshow_close=-2\r\n"
                          "CachePath=\"/data/cache\"\r\n");
    CSystemIniFile ini(dir.wide("system.ini"));
    EXPECT_EQ(ini.GetVolume(), 100);     // present but empty: the default
    EXPECT_EQ(ini.GetCloseStyle(), 1);   // blanks only: empty after trimming
    EXPECT_EQ(ini.GetTrack(), 0);        // letters: 0
    EXPECT_EQ(ini.GetUpdateStyle(), 3);  // leading digits
    EXPECT_EQ(ini.GetShowClose(), -2);
    EXPECT_EQ(ini.GetCachePath(), L"/data/cache");
    // The existing object sees the rewritten file, so a read is not answered from an earlier load.
    // Section and key match regardless of case. A value that is present but not a number gives 0,
    // not the default 100.
    kavo_test::write_file(dir.str() + "/system.ini", "[SYSTEM]\r\nVOL=letters\r\n");
    EXPECT_EQ(ini.GetVolume(), 0);
}

TEST(SystemIniFile, WritesTheFileSpellingsAndSeesOtherWriters) {
    kavo_test::sandbox dir;
    CSystemIniFile ini(dir.wide("system.ini"));
    EXPECT_TRUE(ini.SetUpdateStyle(2));
    EXPECT_TRUE(ini.SetCloseStyle(2));
    EXPECT_TRUE(ini.SetShowClose(2));
    EXPECT_TRUE(ini.SetVolume(35));
    EXPECT_TRUE(ini.SetTrack(1));
    EXPECT_TRUE(ini.SetNewVersion(L"2.0.1"));
    EXPECT_TRUE(ini.SetCachePath(L"/home/u/\u89c6\u9891"));
    EXPECT_TRUE(ini.WriteInt(system_ini::kApp, system_ini::kOcxInit, 1));
    std::string bytes = kavo_test::read_file(dir.str() + "/system.ini");
    // Only substrings are matched, so the order of lines is not checked. The cache path is
    // expected as UTF-8 bytes in the file.
    for (const char* line : {"update_sytle=2", "close_sytle=2", "show_close=2", "vol=35", "track=1", "new_ver=2.0.1",
                             "CachePath=/home/u/\xE8\xA7\x86\xE9\xA2\x91", "[app]", "ocx_init=1"}) {
        EXPECT_NE(bytes.find(line), std::string::npos) << line << " in " << bytes;
    }
    // A second store on the same file (another deliverable) sees the values,
    // and its writes are seen by the first at its next read.
    CSystemIniFile other(dir.wide("system.ini"));
    EXPECT_EQ(other.GetVolume(), 35);
    EXPECT_TRUE(other.SetVolume(60));
    EXPECT_EQ(ini.GetVolume(), 60);
    EXPECT_EQ(ini.GetCachePath(), L"/home/u/\u89c6\u9891");

    // A write that cannot reach the file says so.
    CIniFile nowhere(dir.wide("no/such/folder/system.ini"));
    // The folder does not exist. The writes report false and do not create the folder.
    EXPECT_FALSE(nowhere.WriteString(L"system", L"vol", L"1"));
    EXPECT_FALSE(nowhere.WriteInt(L"system", L"vol", 1));
}

TEST(SystemIniFile, LongTextsAreCut) {
    kavo_test::sandbox dir;
    CIniFile ini(dir.wide("system.ini"));
    std::wstring long_text(3000, L'x');
    // The 'y' sits at index 2046, so a read result that ends in 'y' with 2047 characters shows
    // that the first 2047 characters are kept.
    long_text[2046] = L'y';
    ASSERT_TRUE(ini.WriteString(L"system", L"CachePath", long_text));
    std::wstring got = ini.GetString(L"system", L"CachePath", L"");
    EXPECT_EQ(got.size(), 2047u);
    EXPECT_EQ(got.back(), L'y');
    // Text that is not a number gives 0 here, not the default 5.
    EXPECT_EQ(ini.GetInt(L"system", L"CachePath", 5), 0);
    ASSERT_TRUE(ini.WriteString(L"system", L"n", L"99999999999"));
    EXPECT_EQ(ini.GetInt(L"system", L"n", 5), 2147483647);  // clamped, not wrapped
}

TEST(SystemIniFile, InstanceLivesBesideTheProgram) {
    // Every call returns the same object.
    EXPECT_EQ(&CSystemIniFile::Instance(), &CSystemIniFile::Instance());
    std::wstring path = CSystemIniFile::Instance().Path();
    ASSERT_GE(path.size(), 18u);
    EXPECT_EQ(path.substr(path.size() - 18), L"/config/system.ini");
    EXPECT_EQ(path, CSystemIniFile::DefaultPath());
}
