// kavo_nphost finds the plug-in through the key the install writes in the
// registry store: the plug-in id's key whose MimeTypes names the type.
#include <gtest/gtest.h>

#include "platform/registry/store.h"
#include "tests/support/sandbox.h"
#include "tools/kavo_nphost/np_browser.h"

namespace {

namespace reg = kavo::platform::registry;

void Register(const std::wstring& id, const std::wstring& path, const std::wstring& mime) {
    const std::wstring key = L"SOFTWARE\\MozillaPlugins\\" + id;
    reg::value v;
    v.name = L"Path";
    v.text = path;
    ASSERT_TRUE(reg::set_value(reg::hive::local_machine, key, v));
    if (!mime.empty()) {
        ASSERT_TRUE(reg::create_key(reg::hive::local_machine, key + L"\\MimeTypes\\" + mime));
    }
}

TEST(FindPlugin, TakesThePathOfTheKeyNamingTheType) {
    kavo_test::sandbox box("nphost-reg");
    EXPECT_EQ(kavo::nphost::FindPluginInRegistry("application/kavo-plugin"), "");
    Register(L"@other.example/viewer", L"/opt/other/libviewer.so", L"application/x-other");
    EXPECT_EQ(kavo::nphost::FindPluginInRegistry("application/kavo-plugin"), "");
    Register(L"@kavo.example/kavo", L"/opt/kavo/libnpmorvid.so", L"application/kavo-plugin");
    EXPECT_EQ(kavo::nphost::FindPluginInRegistry("application/kavo-plugin"), "/opt/kavo/libnpmorvid.so");
    // Key and type names compare without case, as the store's do.
    EXPECT_EQ(kavo::nphost::FindPluginInRegistry("Application/Kavo-Plugin"), "/opt/kavo/libnpmorvid.so");
}

TEST(FindPlugin, KeyWithoutTypesServesWhenNoneNamesIt) {
    kavo_test::sandbox box("nphost-reg");
    Register(L"@kavo.example/kavo", L"/opt/kavo/libnpmorvid.so", L"");
    EXPECT_EQ(kavo::nphost::FindPluginInRegistry("application/kavo-plugin"), "/opt/kavo/libnpmorvid.so");
    Register(L"@kavo.example/empty", L"", L"application/kavo-plugin");
    EXPECT_EQ(kavo::nphost::FindPluginInRegistry("application/kavo-plugin"), "/opt/kavo/libnpmorvid.so");
}

}  // namespace
