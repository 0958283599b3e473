// Registration of the player control with kavo_regsvr: exactly the keys and
// values of the class, its program ids, its application id and its type
// library in HKEY_CLASSES_ROOT, and their removal.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "media_client/tests/support/shell.h"
#include "platform/codepage/codepage.h"
#include "platform/registry/store.h"
#include "support/ax_support.h"
#include "tests/support/sandbox.h"

namespace reg = kavo::platform::registry;

namespace {

using values = std::map<std::wstring, std::wstring>;  // name ("" the default) -> text
using hive_map = std::map<std::wstring, values>;      // key -> its values

// The whole HKEY_CLASSES_ROOT of the store (string values; other types show as "?").
hive_map classes_root() {
    hive_map out;
    for (const auto& k : reg::parse_hive(kavo_test::read_file(reg::hive_file(reg::hive::classes_root)))) {
        // Indexing with out[k.path] adds the key even when it has no values, so bare parents such
        // as "AppID" show up as empty maps and take part in the comparison.
        values& v = out[k.path];
        // A value of any type other than string reads as "?", so a registration that writes a
        // non-string value where kRegistered expects text makes the maps differ.
        for (const auto& value : k.values) v[value.name] = value.type == reg::value_type::string ? value.text : L"?";
    }
    return out;
}

// What registration leaves in an empty store; MODULE and DIR stand for the
// library's path and folder.
const hive_map kRegistered = {
    {L"AppID", {}},
    {L"AppID\\{01F35A1D-BA5A-4206-9BA0-E38DC1483068}", {{L"", L"npmorvid"}}},
    {L"AppID\\npmorvid.DLL", {{L"AppID", L"{01F35A1D-BA5A-4206-9BA0-E38DC1483068}"}}},
    {L"npmorvid.WebPlayerWnd.1", {{L"", L"WebPlayerWnd Class"}}},
    {L"npmorvid.WebPlayerWnd.1\\CLSID", {{L"", L"{1357E826-5027-4526-B284-5A942BAAB77B}"}}},
    {L"npmorvid.WebPlayerWnd", {{L"", L"WebPlayerWnd Class"}}},
    {L"npmorvid.WebPlayerWnd\\CLSID", {{L"", L"{1357E826-5027-4526-B284-5A942BAAB77B}"}}},
    {L"npmorvid.WebPlayerWnd\\CurVer", {{L"", L"npmorvid.WebPlayerWnd.1"}}},
    {L"CLSID", {}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}",
     {{L"", L"WebPlayerWnd Class"}, {L"AppID", L"{01F35A1D-BA5A-4206-9BA0-E38DC1483068}"}}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\ProgID", {{L"", L"npmorvid.WebPlayerWnd.1"}}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\VersionIndependentProgID", {{L"", L"npmorvid.WebPlayerWnd"}}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\Programmable", {}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\InprocServer32",
     {{L"", L"MODULE"}, {L"ThreadingModel", L"Apartment"}}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\Control", {}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\ToolboxBitmap32", {{L"", L"MODULE, 102"}}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\MiscStatus", {{L"", L"0"}}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\MiscStatus\\1", {{L"", L"131473"}}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\TypeLib", {{L"", L"{93B21FB5-BAE0-4177-B373-FD1F87C0387F}"}}},
    {L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\Version", {{L"", L"1.0"}}},
    {L"TypeLib", {}},
    {L"TypeLib\\{93B21FB5-BAE0-4177-B373-FD1F87C0387F}", {}},
    {L"TypeLib\\{93B21FB5-BAE0-4177-B373-FD1F87C0387F}\\1.0", {{L"", L"npmorvid 1.0 类型库"}}},
    {L"TypeLib\\{93B21FB5-BAE0-4177-B373-FD1F87C0387F}\\1.0\\0", {}},
    {L"TypeLib\\{93B21FB5-BAE0-4177-B373-FD1F87C0387F}\\1.0\\0\\linux64", {{L"", L"MODULE"}}},
    {L"TypeLib\\{93B21FB5-BAE0-4177-B373-FD1F87C0387F}\\1.0\\FLAGS", {{L"", L"0"}}},
    {L"TypeLib\\{93B21FB5-BAE0-4177-B373-FD1F87C0387F}\\1.0\\HELPDIR", {{L"", L"DIR"}}},
    {L"Interface", {}},
    {L"Interface\\{36013E1B-028C-4930-8BB7-D9E9DA9098E5}", {{L"", L"IWebPlayerWnd"}}},
    {L"Interface\\{36013E1B-028C-4930-8BB7-D9E9DA9098E5}\\ProxyStubClsid",
     {{L"", L"{00020424-0000-0000-C000-000000000046}"}}},
    {L"Interface\\{36013E1B-028C-4930-8BB7-D9E9DA9098E5}\\ProxyStubClsid32",
     {{L"", L"{00020424-0000-0000-C000-000000000046}"}}},
    {L"Interface\\{36013E1B-028C-4930-8BB7-D9E9DA9098E5}\\TypeLib",
     {{L"", L"{93B21FB5-BAE0-4177-B373-FD1F87C0387F}"}, {L"Version", L"1.0"}}},
};

// Takes the map by value, so kRegistered itself stays as written and each test gets its own
// filled-in copy.
hive_map with_module(hive_map m, const std::wstring& module, const std::wstring& dir) {
    for (auto& [key, vals] : m)
        for (auto& [name, text] : vals) {
            // Only the first "MODULE" in a text is replaced, and 6 is its length: "MODULE, 102"
            // becomes the library's path followed by ", 102".
            if (auto at = text.find(L"MODULE"); at != std::wstring::npos) text.replace(at, 6, module);
            // "DIR" is replaced only when it is the whole text, which is the HELPDIR default in
            // kRegistered.
            if (text == L"DIR") text = dir;
        }
    return m;
}

// Each test gets a fresh "ax-reg" sandbox; SetUp builds the plug-in folder in it, keeping the
// library's path in library_ and the sandbox folder with "inst" appended in dir_.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = ax_test::make_plugin_folder(box_);
        dir_ = box_.dir() + "inst";
    }
    // stderr is merged into stdout, so output holds everything the tool printed; args go in
    // unquoted, so callers quote paths themselves.
    shell::result regsvr(const std::string& args) {
        return shell::run(shell::quote(KAVO_REGSVR) + " " + args + " 2>&1");
    }
    // Converts to wide text for comparison with the store's wide-string keys and values.
    std::wstring wide(const std::string& s) { return kavo::platform::utf8_decode(s); }

    kavo_test::sandbox box_{"ax-reg"};
    std::string library_;
    std::string dir_;
};

// Registering by folder plus a bare "npmorvid", with no extension, must still find the library.
// With /s the tool prints nothing, and the store must equal kRegistered once MODULE and DIR are
// filled in.
TEST_F(Registration, WritesExactlyTheScriptsAndUnregisteringLeavesOnlyTheSharedParents) {
    // The way the desktop player names the library: its folder and "npmorvid".
    const auto r = regsvr("/s " + shell::quote(dir_ + "/npmorvid"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(classes_root(), with_module(kRegistered, wide(library_), wide(dir_)));

    // Unregistering by the library's full path removes everything but the four top-level parents,
    // which stay as empty keys.
    const auto u = regsvr("/u /s " + shell::quote(library_));
    EXPECT_EQ(u.status, 0) << u.output;
    EXPECT_EQ(classes_root(), (hive_map{{L"AppID", {}}, {L"CLSID", {}}, {L"TypeLib", {}}, {L"Interface", {}}}));
}

// Seeds a stale subkey under the control's own class key, plus another class's server and another
// application id, to show which keys registration may touch.
TEST_F(Registration, ReplacesTheClassKeyWholeAndLeavesOtherServersAlone) {
    const std::wstring stale = L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\Stale";
    const std::wstring other = L"CLSID\\{01234567-89AB-CDEF-0123-456789ABCDEF}\\InprocServer32";
    reg::value v;
    v.text = L"/elsewhere/libother.so";
    ASSERT_TRUE(reg::set_value(reg::hive::classes_root, stale, v));
    ASSERT_TRUE(reg::set_value(reg::hive::classes_root, other, v));
    ASSERT_TRUE(reg::set_value(reg::hive::classes_root, L"AppID\\{01234567-89AB-CDEF-0123-456789ABCDEF}", v));

    // The stale subkey is gone after registration, so the class key is replaced as a whole rather
    // than merged.
    ASSERT_EQ(regsvr("/s " + shell::quote(library_)).status, 0);
    EXPECT_FALSE(reg::key_exists(reg::hive::classes_root, stale));
    ASSERT_EQ(regsvr("/s /u " + shell::quote(library_)).status, 0);
    // After unregistration the other class's server value and the other AppID key are unchanged.
    EXPECT_EQ(reg::get_value(reg::hive::classes_root, other, L"")->text, v.text);
    EXPECT_TRUE(reg::key_exists(reg::hive::classes_root, L"AppID\\{01234567-89AB-CDEF-0123-456789ABCDEF}"));
}

// Each row pairs arguments with the exit status and a fragment of the output: 0 for success, 1 for
// a bad option or no arguments, 3 for a library that does not load, 4 for one without
// DllRegisterServer.
TEST_F(Registration, TheToolSaysWhatWentWrongUnlessSilent) {
    struct row {
        std::string args;
        int status;
        const char* says;  // part of the output; null: no output
    } rows[] = {
        {shell::quote(dir_ + "/npmorvid.dll"), 0, "DllRegisterServer in "},
        {"/u " + shell::quote(library_), 0, "DllUnregisterServer in "},
        {"/x " + shell::quote(library_), 1, "unknown option /x"},
        {"", 1, "usage"},
        {shell::quote(dir_ + "/nothing"), 3, "does not load"},
        {"/s " + shell::quote(dir_ + "/nothing"), 3, nullptr},
        {shell::quote(KAVO_TEST_CONTROL_LIBRARY), 4, "has no DllRegisterServer"},
    };
    for (const auto& r : rows) {
        const auto out = regsvr(r.args);
        EXPECT_EQ(out.status, r.status) << r.args << "\n" << out.output;
        // A null fragment means the tool must stay silent. With /s a failing load still exits with
        // 3 but prints nothing.
        if (r.says == nullptr) {
            EXPECT_EQ(out.output, "") << r.args;
        } else {
            EXPECT_NE(out.output.find(r.says), std::string::npos) << r.args << "\n" << out.output;
        }
    }
}

}  // namespace
