/*
 * Checks mini_inifile against a settings file full of edge cases: how strings, integers and
 * booleans are read, how writes change one line and keep the rest, which writes are refused, and
 * how concurrent writers behave. The fixture writes a CRLF file before each test, and most tests
 * read it through an object that was built before the file existed. The last three tests share one
 * file between several objects, processes or threads, and check afterwards that every write can be
 * read back.
 */
#include "foundation/mini_inifile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

// The members are initialised in declaration order, and file_ and ini_ both use tmp_, so tmp_ must
// stay declared first.
class IniFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Binary mode writes each "\r\n" byte for byte. Each line is a case for the tests: an
        // unclosed quote (Half), a value with trailing letters (Digits), values past the int
        // range, a padded key, a repeated key, a commented key, a line without '=' and a second
        // section whose name differs only in case.
        std::ofstream(file_, std::ios::binary) << "; settings\r\n"
                                                  "[General]\r\n"
                                                  "Name = \" quoted value \"\r\n"
                                                  "Single='x'\r\n"
                                                  "Half=\"abc\r\n"
                                                  "Empty=\r\n"
                                                  "Digits=12abc\r\n"
                                                  "Letters=abc\r\n"
                                                  "Neg=-42\r\n"
                                                  "Huge=99999999999999\r\n"
                                                  "NegHuge=-99999999999999\r\n"
                                                  "   Spaces   =   padded   \r\n"
                                                  "Dup=first\r\n"
                                                  "Dup=second\r\n"
                                                  ";Commented=1\r\n"
                                                  "NoEquals\r\n"
                                                  "\r\n"
                                                  "[general]\r\n"
                                                  "Other=only in the second copy\r\n"
                                                  "[Second]\r\n"
                                                  "Key=2\r\n";
    }
    kavo_test::sandbox tmp_;
    std::string file_ = tmp_.str() + "/settings.ini";
    // ini_ is constructed before SetUp writes the file, so its reads must see content that
    // appeared after construction.
    mini_inifile ini_{tmp_.wide("settings.ini")};
};

TEST_F(IniFile, StringRules) {
    struct {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* expect;
    } cases[] = {
        {L"General", L"Name", L" quoted value "},  // trimmed, then one pair of quotes goes
        {L"GENERAL", L"nAmE", L" quoted value "},  // names compare without case
        {L"General", L"Single", L"x"},
        {L"General", L"Half", L"\"abc"},     // no pair, nothing removed
        {L"General", L"Empty", L"default"},  // empty value gives the default
        {L"General", L"Missing", L"default"},
        {L"Nowhere", L"Name", L"default"},
        {L"General", L"Spaces", L"padded"},
        {L"General", L"Dup", L"first"},  // first match wins
        {L"General", L"Commented", L"default"},
        {L"General", L"NoEquals", L"default"},
        {L"general", L"Other", L"default"},  // only the first section of a name counts
        {L"Second", L"Key", L"2"},
    };
    // The section and key streamed after the check tell which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(ini_.GetString(c.section, c.key, L"default"), c.expect) << c.section << "/" << c.key;
    }
}

// Integers take the leading digits ("12abc" gives 12) and clamp past the int range. Text with no
// digits gives 0, not the default ("abc" and the unquoted 'x' both give 0). Only a missing or
// empty value gives the default.
TEST_F(IniFile, IntegerAndBooleanRules) {
    struct {
        const wchar_t* key;
        int def;
        int expect;
    } cases[] = {
        {L"Digits", 5, 12},       {L"Letters", 5, 0}, {L"Neg", 5, -42},   {L"Huge", 5, INT_MAX},
        {L"NegHuge", 5, INT_MIN}, {L"Missing", 7, 7}, {L"Empty", -3, -3}, {L"Single", 9, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ini_.GetInt(L"General", c.key, c.def), c.expect) << c.key;
    // GetBool follows the integer value: Digits reads as 12 and gives true, Letters reads as 0 and
    // gives false, and a missing key gives the default.
    EXPECT_TRUE(ini_.GetBool(L"General", L"Digits", false));
    EXPECT_FALSE(ini_.GetBool(L"General", L"Letters", true));
    EXPECT_TRUE(ini_.GetBool(L"General", L"Missing", true));
    EXPECT_FALSE(ini_.GetBool(L"General", L"Missing", false));
}

// The first write matches "DIGITS" in [General] without regard to case. The second appends a key
// to an existing section, and the third creates a section.
TEST_F(IniFile, WritesKeepTheRestOfTheFile) {
    EXPECT_TRUE(ini_.WriteString(L"general", L"DIGITS", L"77"));
    EXPECT_TRUE(ini_.WriteInt(L"Second", L"New", -5));
    EXPECT_TRUE(ini_.WriteString(L"Third", L"k", L"v"));
    EXPECT_EQ(ini_.GetInt(L"General", L"Digits", 0), 77);
    EXPECT_EQ(ini_.GetInt(L"Second", L"New", 0), -5);
    EXPECT_EQ(ini_.GetString(L"Third", L"k", L""), L"v");
    std::string text = kavo_test::read_file(file_);
    // The opening comment and the first section header must survive the rewrite byte for byte.
    EXPECT_NE(text.find("; settings\r\n[General]\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nDigits=77\r\n"), std::string::npos) << "the key keeps its spelling";
    // The new key goes right after the last line of [Second], and the new section is appended
    // after it at the end of the file.
    EXPECT_NE(text.find("Key=2\r\nNew=-5\r\n[Third]\r\nk=v\r\n"), std::string::npos) << text;
    // Only the first Dup is ever read, but its second line must still be kept.
    EXPECT_NE(text.find("Dup=second\r\n"), std::string::npos);
}

// Each write would put a line break, a '=' in a key, a ']' in a section name, or an empty name
// into the file. All of them must fail and leave the file byte-identical.
TEST_F(IniFile, RefusesTextThatWouldSplitIntoOtherLines) {
    std::string before = kavo_test::read_file(file_);
    EXPECT_FALSE(ini_.WriteString(L"General", L"Name", L"x\r\n[Injected]\r\nEvil=1"));
    EXPECT_FALSE(ini_.WriteString(L"General", L"a=b", L"1"));
    EXPECT_FALSE(ini_.WriteString(L"Gen]eral", L"a", L"1"));
    EXPECT_FALSE(ini_.WriteString(L"", L"a", L"1"));
    EXPECT_FALSE(ini_.WriteString(L"General", L"", L"1"));
    EXPECT_EQ(kavo_test::read_file(file_), before);
}

// Reading a file that does not exist returns the default. The first write creates the file with
// just the section header and the key, both ending in CRLF. A write into a directory that does not
// exist returns false.
TEST(IniFileNew, FirstWriteCreatesTheFile) {
    kavo_test::sandbox tmp;
    mini_inifile ini(tmp.wide("fresh.ini"));
    EXPECT_EQ(ini.GetString(L"S", L"k", L"none"), L"none");
    EXPECT_TRUE(ini.WriteString(L"S", L"k", L"v"));
    EXPECT_EQ(kavo_test::read_file(tmp.str() + "/fresh.ini"), "[S]\r\nk=v\r\n");
    mini_inifile nowhere(tmp.wide("missing-dir/x.ini"));
    EXPECT_FALSE(nowhere.WriteString(L"S", L"k", L"v"));
}

TEST(IniFileShared, OtherWritersAreSeenAtTheNextRead) {
    kavo_test::sandbox tmp;
    mini_inifile reader(tmp.wide("shared.ini"));
    mini_inifile writer(tmp.wide("shared.ini"));
    EXPECT_TRUE(writer.WriteInt(L"S", L"n", 1));
    EXPECT_EQ(reader.GetInt(L"S", L"n", 0), 1);

    // The child ends with _exit so that it reports only through its exit code and runs none of the
    // parent's test teardown.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mini_inifile other(tmp.wide("shared.ini"));
        ::_exit(other.WriteInt(L"S", L"n", 2) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(reader.GetInt(L"S", L"n", 0), 2);
}

// Four processes each write 25 keys into a section of their own on the same file. All 100 values
// must read back, so no write may drop keys that another process wrote.
TEST(IniFileShared, ConcurrentWritersLoseNoUpdate) {
    kavo_test::sandbox tmp;
    const std::wstring path = tmp.wide("race.ini");
    const int kProcs = 4, kKeys = 25;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            mini_inifile ini(path);
            bool ok = true;
            for (int k = 0; k < kKeys; ++k) {
                // The write comes before "&& ok" so that it still runs after an earlier failure,
                // because the short-circuit would otherwise skip it.
                ok = ini.WriteInt(L"P" + std::to_wstring(p), L"k" + std::to_wstring(k), k) && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        kids.push_back(child);
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    mini_inifile ini(path);
    for (int p = 0; p < kProcs; ++p) {
        for (int k = 0; k < kKeys; ++k) {
            EXPECT_EQ(ini.GetInt(L"P" + std::to_wstring(p), L"k" + std::to_wstring(k), -1), k) << p << "/" << k;
        }
    }
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        EXPECT_EQ(e.path().filename(), "race.ini") << "no temporary file left behind";
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

// Many writers in one process at once, all on the same file: each write
// must land, however often another writer replaces the file under it.
TEST(IniFileShared, ConcurrentThreadsLoseNoUpdate) {
    // Each of the 16 threads has its own mini_inifile on the same path. The refusal count is
    // atomic because every thread may increment it.
    kavo_test::sandbox tmp;
    const std::wstring path = tmp.wide("threads.ini");
    constexpr int kThreads = 16, kKeys = 60;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            mini_inifile ini(path);
            for (int k = 0; k < kKeys; ++k) {
                if (!ini.WriteInt(L"T" + std::to_wstring(t), L"k" + std::to_wstring(k), k)) ++refused;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(refused.load(), 0);
    mini_inifile ini(path);
    int missing = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            // The comparison adds 1 for each key that is missing (read as the default -1) or has
            // the wrong value.
            missing += ini.GetInt(L"T" + std::to_wstring(t), L"k" + std::to_wstring(k), -1) != k;
        }
    }
    EXPECT_EQ(missing, 0);
}

}  // namespace
