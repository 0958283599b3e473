#include "foundation/mini_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/sandbox.h"

namespace {

// The store in a fresh sandbox for each test.
class Registry : public ::testing::Test {
protected:
    void seed(const std::string& hive, const std::string& text) {
        ASSERT_TRUE(kavo_test::write_file(tmp_.registry_root() / (hive + ".reg"), text));
    }
    kavo_test::sandbox tmp_;
};

TEST_F(Registry, OpenCreatesOnlyForWriting) {
    mini_registry reg;
    EXPECT_FALSE(reg.Open(L"SOFTWARE\\Vendor\\App", false));
    EXPECT_FALSE(reg.IsOpen());
    EXPECT_FALSE(reg.Open(L"", true));
    EXPECT_FALSE(reg.Open(L"\\\\", true));
    EXPECT_TRUE(reg.Open(L"SOFTWARE\\Vendor\\App", true));
    EXPECT_TRUE(reg.Open(L"software\\VENDOR\\app", false)) << "keys compare without case";
    EXPECT_TRUE(reg.Open(L"\\Software\\Vendor\\", false)) << "parents are created with the key";
    EXPECT_FALSE(reg.SetString(L"x", L"y")) << "opened for reading only";
}

TEST_F(Registry, TypedValuesSurviveReopening) {
    const std::vector<uint8_t> blob = {0, 1, 0xFE, 0xFF, 0x80};
    const std::wstring tricky = L"C:\\Program Files\\\"quoted\"\nnext line \u4E2D";
    {
        mini_registry reg;
        ASSERT_TRUE(reg.Open(L"SOFTWARE\\Kavo", true));
        EXPECT_TRUE(reg.SetString(L"Path", tricky));
        EXPECT_TRUE(reg.SetDword(L"Port", 9000));
        EXPECT_TRUE(reg.SetBinary(L"Blob", blob));
        EXPECT_TRUE(reg.SetString(L"", L"default value"));
        EXPECT_TRUE(reg.SetDword(L"PORT", 9001)) << "same value, other spelling";
    }
    mini_registry reg;
    ASSERT_TRUE(reg.Open(L"Software\\kavo", false));
    EXPECT_EQ(reg.QueryString(L"path"), tricky);
    EXPECT_EQ(reg.QueryString(L""), L"default value");
    uint32_t port = 0;
    EXPECT_TRUE(reg.QueryDword(L"Port", port));
    EXPECT_EQ(port, 9001u);
    std::vector<uint8_t> got;
    EXPECT_TRUE(reg.QueryBinary(L"blob", got));
    EXPECT_EQ(got, blob);

    // Wrong types and missing values.
    EXPECT_FALSE(reg.QueryDword(L"Path", port));
    EXPECT_FALSE(reg.QueryBinary(L"Port", got));
    EXPECT_FALSE(reg.QueryDword(L"Missing", port));
    EXPECT_EQ(reg.QueryString(L"Missing"), L"");

    std::vector<std::wstring> names;
    reg.EnumValueNames(names);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Path", L"Port", L"Blob", L""}));
}

TEST_F(Registry, AnyValueReadsAsText) {
    mini_registry reg;
    ASSERT_TRUE(reg.Open(L"K", true));
    const uint8_t utf16[] = {'h', 0, 'i', 0, 0, 0, 'x', 0};
    ASSERT_TRUE(reg.SetBinary(L"b", utf16));
    ASSERT_TRUE(reg.SetDword(L"d", 0x00420041));
    ASSERT_TRUE(reg.SetString(L"s", std::wstring(L"ab\0cd", 5)));
    EXPECT_EQ(reg.QueryString(L"b"), L"hi");
    EXPECT_EQ(reg.QueryString(L"d"), L"AB");
    EXPECT_EQ(reg.QueryString(L"s"), L"ab") << "text ends at its first NUL";
}

TEST_F(Registry, PreSeededStoreAndSeparateHives) {
    seed("HKEY_LOCAL_MACHINE",
         "; written by hand\n"
         "[SOFTWARE\\Kavo\\Service]\r\n"
         "\"InstallDir\"=\"/opt/kavo\"\r\n"
         "\"Version\"=dword:0000002a\r\n"
         "\"Version\"=dword:00000001\r\n"  // first one wins
         "\"Key\"=hex:de,ad,be,ef\r\n"
         "\"Broken\"=dword:xyz\r\n"  // unreadable lines are skipped
         "[SOFTWARE\\Kavo\\Service\\Sub]\n");
    seed("HKEY_CLASSES_ROOT", "[qvtp\\shell\\open\\command]\n@=\"/opt/kavo/morvid \\\"%1\\\"\"\n");

    mini_registry lm;
    ASSERT_TRUE(lm.Open(L"SOFTWARE\\KAVO\\SERVICE", false));
    EXPECT_EQ(lm.QueryString(L"InstallDir"), L"/opt/kavo");
    uint32_t v = 0;
    EXPECT_TRUE(lm.QueryDword(L"version", v));
    EXPECT_EQ(v, 42u);
    std::vector<uint8_t> key;
    EXPECT_TRUE(lm.QueryBinary(L"Key", key));
    EXPECT_EQ(key, (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
    std::vector<std::wstring> names, subs;
    lm.EnumValueNames(names);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"InstallDir", L"Version", L"Key"}));
    lm.EnumKeyNames(subs);
    EXPECT_EQ(subs, std::vector<std::wstring>{L"Sub"});
    EXPECT_FALSE(lm.Open(L"qvtp\\shell", false)) << "classes live in their own hive";

    mini_registry cr(mini_registry::root::classes_root);
    ASSERT_TRUE(cr.Open(L"QVTP\\Shell\\Open\\Command", false));
    EXPECT_EQ(cr.QueryString(L""), L"/opt/kavo/morvid \"%1\"");
}

TEST_F(Registry, DeletingValuesAndKeys) {
    mini_registry reg;
    ASSERT_TRUE(reg.Open(L"A\\B\\C", true));
    ASSERT_TRUE(reg.SetDword(L"n", 1));
    ASSERT_TRUE(reg.Open(L"A", true));
    ASSERT_TRUE(reg.SetDword(L"keep", 2));
    EXPECT_TRUE(reg.DeleteKey(L"b"));
    EXPECT_FALSE(reg.DeleteKey(L"b")) << "already gone";
    EXPECT_TRUE(reg.DeleteValue(L"KEEP"));
    EXPECT_FALSE(reg.DeleteValue(L"keep"));
    mini_registry check;
    EXPECT_FALSE(check.Open(L"A\\B\\C", false));
    EXPECT_FALSE(check.Open(L"A\\B", false));
    EXPECT_TRUE(check.Open(L"A", false));
}

TEST_F(Registry, WritesReplaceTheHiveWhole) {
    mini_registry reg;
    ASSERT_TRUE(reg.Open(L"K", true));
    for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(reg.SetDword(L"v" + std::to_wstring(i), i));
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.registry_root())) {
        EXPECT_EQ(e.path().filename(), "HKEY_LOCAL_MACHINE.reg") << "no temporary file left behind";
        ++files;
    }
    EXPECT_EQ(files, 1);
}

}  // namespace

namespace {

// A key name is one line of the hive file; line breaks in it must not let
// it add keys or values of its own.
TEST_F(Registry, KeyNamesCannotInjectKeysOrValues) {
    const std::wstring evil[] = {
        L"SOFTWARE\\A]\n\"Injected\"=\"1\"\n[SOFTWARE\\B",
        L"SOFTWARE\\A]\r\n[SOFTWARE\\B",
        L"SOFTWARE\\A\r",
    };
    for (const auto& key : evil) {
        mini_registry reg;
        EXPECT_FALSE(reg.Open(key, true));
        EXPECT_FALSE(reg.IsOpen());
    }
    mini_registry check;
    EXPECT_FALSE(check.Open(L"SOFTWARE\\B", false));
    EXPECT_FALSE(check.Open(L"SOFTWARE\\A", false));
}

// Writers in several threads at once, each through its own object: every
// value written survives (no writer replaces the hive with a copy that
// misses another's value).
TEST_F(Registry, ConcurrentWritersLoseNoValue) {
    constexpr int kThreads = 6, kValues = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            mini_registry reg;
            // Half the threads share one key, the others use a key each.
            const std::wstring key = t % 2 ? L"Shared" : L"Own\\" + std::to_wstring(t);
            if (!reg.Open(key, true)) {
                ++failures;
                return;
            }
            for (int v = 0; v < kValues; ++v) {
                if (!reg.SetDword(L"t" + std::to_wstring(t) + L"v" + std::to_wstring(v),
                                  static_cast<uint32_t>(t * 100 + v)))
                    ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        mini_registry reg;
        ASSERT_TRUE(reg.Open(t % 2 ? L"Shared" : L"Own\\" + std::to_wstring(t), false));
        for (int v = 0; v < kValues; ++v) {
            uint32_t got = 0;
            EXPECT_TRUE(reg.QueryDword(L"t" + std::to_wstring(t) + L"v" + std::to_wstring(v), got)) << t << "/" << v;
            EXPECT_EQ(got, static_cast<uint32_t>(t * 100 + v));
        }
    }
}

}  // namespace
