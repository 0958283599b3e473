/*
 * Tests the registry store. The hive text form (serialize_hive, then parse_hive) must keep key
 * paths and every value kind, including awkward names and contents. canonical_key drops leading,
 * trailing and doubled backslashes. The root comes from KAVO_REGISTRY_ROOT, or else sits beside
 * the program. Writes under a root that cannot be created fail.
 */
#include "platform/registry/store.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fs/fs.h"
#include "tests/support/sandbox.h"

using namespace kavo::platform;
using namespace kavo::platform::registry;

namespace {

TEST(RegistryStore, TextFormRoundTrips) {
    std::vector<key_record> keys(2);
    keys[0].path = L"Software";
    keys[1].path = L"Software\\K";
    // The explicit length of 10 keeps the embedded NUL and the 'e' after it, which a plain literal
    // would cut off.
    value s{L"s", value_type::string, std::wstring(L"a\\b\"c\r\nd\0e", 10), 0, {}};
    // An empty value name, with the largest dword.
    value d{L"", value_type::dword, L"", 0xFFFFFFFFu, {}};
    value b{L"bin \"x\"", value_type::binary, L"", 0, {0, 0x7f, 0xff}};
    value e{L"empty", value_type::binary, L"", 0, {}};
    keys[1].values = {s, d, b, e};
    std::vector<key_record> back = parse_hive(serialize_hive(keys));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].path, L"Software\\K");
    ASSERT_EQ(back[1].values.size(), 4u);
    EXPECT_EQ(back[1].values[0].text, s.text);
    EXPECT_EQ(back[1].values[1].number, 0xFFFFFFFFu);
    EXPECT_EQ(back[1].values[1].name, L"");
    EXPECT_EQ(back[1].values[2].name, L"bin \"x\"");
    EXPECT_EQ(back[1].values[2].bytes, b.bytes);
    EXPECT_TRUE(back[1].values[3].bytes.empty());
    EXPECT_EQ(back[1].values[3].type, value_type::binary);
}

TEST(RegistryStore, CanonicalKeys) {
    EXPECT_EQ(canonical_key(L"\\\\a\\\\b\\"), L"a\\b");
    EXPECT_EQ(canonical_key(L"a/b"), L"a/b") << "'/' is part of a key name";
    EXPECT_EQ(canonical_key(L"\\"), L"");
}

TEST(RegistryStore, RootDefaultsToTheInstallDirectory) {
    kavo_test::sandbox box;  // gives KAVO_REGISTRY_ROOT back afterwards
    ::unsetenv("KAVO_REGISTRY_ROOT");
    std::string self = program_path();
    // Unset, the root is the program's directory, up to and including its last '/', plus
    // "registry/".
    EXPECT_EQ(root_dir(), self.substr(0, self.rfind('/') + 1) + "registry/");
    ::setenv("KAVO_REGISTRY_ROOT", "/somewhere/else", 1);
    EXPECT_EQ(hive_file(hive::classes_root), "/somewhere/else/HKEY_CLASSES_ROOT.reg");
}

TEST(RegistryStore, UnwritableRootFailsWithoutHarm) {
    kavo_test::sandbox tmp;
    std::string blocker = tmp.str() + "/file";
    // A plain file takes the place of a directory, so no root under it can ever be made.
    ASSERT_TRUE(make_sparse(blocker, 0));
    ::setenv("KAVO_REGISTRY_ROOT", (blocker + "/reg").c_str(), 1);
    value v{L"n", value_type::dword, L"", 1, {}};
    EXPECT_FALSE(set_value(hive::local_machine, L"K", v));
    // The failed write leaves no key behind.
    EXPECT_FALSE(key_exists(hive::local_machine, L"K"));
}

}  // namespace
