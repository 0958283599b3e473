#include "ui_toolkit/hot_key.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/sandbox.h"

namespace {

// The file as the program writes it for these entries.
std::string expected_file(const std::vector<hotkey_node>& entries) {
    std::wstring text = L"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<play>\r\n<hotkey>\r\n";
    for (const hotkey_node& n : entries) {
        text += L"<node id=\"" + CXmlDocument::EscapeText(n.id, true) + L"\" label_text=\"" +
                CXmlDocument::EscapeText(n.label_text, true) + L"\" text=\"" + CXmlDocument::EscapeText(n.text, true) +
                L"\" ctrl=\"" + std::to_wstring(n.ctrl) + L"\" key=\"" + std::to_wstring(n.key) + L"\"/>\r\n";
    }
    text += L"</hotkey>\r\n</play>\r\n";
    return CXmlDocument::ToUtf8(text);
}

}  // namespace

TEST(HotKey, MissingFileIsCreatedWithTheDefaults) {
    kavo_test::sandbox dir;
    std::string file = dir.str() + "/config/HotKey.dat";
    CHotKey keys(7, dir.wide("config/HotKey.dat"), CHotKey::at_path);
    EXPECT_EQ(keys.Owner(), 7u);
    ASSERT_EQ(keys.Entries(), CHotKey::Defaults());
    ASSERT_EQ(keys.Entries().size(), 12u);
    EXPECT_EQ(keys.Entries()[0].id, L"paly_label");
    EXPECT_EQ(keys.Entries()[11].id, L"nextfile_label");
    // The exact bytes, the first lines spelled out.
    std::string bytes = kavo_test::read_file(file);
    EXPECT_EQ(bytes, expected_file(CHotKey::Defaults()));
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<play>\r\n<hotkey>\r\n"
        "<node id=\"paly_label\" label_text=\"\xE6\x92\xAD\xE6\x94\xBE\xE6\x9A\x82\xE5\x81\x9C\" "
        "text=\"SPACE\" ctrl=\"0\" key=\"32\"/>\r\n";
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_NE(bytes.find("<node id=\"fast_label\" label_text=\"\xE5\xBF\xAB\xE8\xBF\x9B\" text=\"\xE2\x86\x92\" "
                         "ctrl=\"0\" key=\"39\"/>\r\n"),
              std::string::npos);
    EXPECT_NE(bytes.find("text=\"SHIFT + ENTER\" ctrl=\"4\" key=\"13\"/>"), std::string::npos);

    // A second user reads what the first wrote.
    CHotKey again(0, dir.wide("config/HotKey.dat"), CHotKey::at_path);
    EXPECT_EQ(again.Entries(), CHotKey::Defaults());
    EXPECT_EQ(kavo_test::read_file(file), bytes);
}

TEST(HotKey, LookupsAndSetKeyRoundTrip) {
    kavo_test::sandbox dir;
    std::wstring path = dir.wide("HotKey.dat");
    CHotKey keys(0, path, CHotKey::at_path);
    EXPECT_EQ(keys.GetActionByKey(kHotKeyCtrl, 83), L"stop_label");
    EXPECT_EQ(keys.GetActionByKey(0, 83), L"");
    EXPECT_EQ(keys.GetActionByKey(kHotKeyShift, 13), L"simple_label");
    EXPECT_EQ(keys.GetActionByKey(0, 13), L"fullscreen_label");
    EXPECT_EQ(keys.GetKeyText(L"fast_label"), L"\u2192");
    EXPECT_EQ(keys.GetKeyText(L"nothing"), L"");

    keys.SetKey(L"stop_label", L"  ctrl + alt + x  ", 88);
    keys.SetKey(L"mute_label", L"shift + m", 77);
    keys.SetKey(L"nothing", L"ctrl + q", 81);  // no such action: nothing changes
    const hotkey_node& stop = keys.Entries()[1];
    EXPECT_EQ(stop.text, L"CTRL + ALT + X");
    EXPECT_EQ(stop.ctrl, 3);
    EXPECT_EQ(stop.key, 88);
    EXPECT_EQ(keys.GetActionByKey(3, 88), L"stop_label");
    EXPECT_EQ(keys.GetActionByKey(kHotKeyShift, 77), L"mute_label");
    // Not saved yet: the file still has the defaults.
    EXPECT_EQ(CHotKey(0, path, CHotKey::at_path).Entries(), CHotKey::Defaults());

    ASSERT_TRUE(keys.Save());
    CHotKey reread(0, path, CHotKey::at_path);
    EXPECT_EQ(reread.Entries(), keys.Entries());
    EXPECT_EQ(kavo_test::read_file(dir.str() + "/HotKey.dat"), expected_file(keys.Entries()));
}

TEST(HotKey, ReadsWhatIsThereAndKeepsTheRest) {
    kavo_test::sandbox dir;
    std::string file = dir.str() + "/HotKey.dat";
    // Any child of hotkey is an entry; missing attributes are empty or 0;
    // values too large for the fields are held at their limit; a stray end
    // tag makes the file ill-formed, yet the entries are read.
    kavo_test::write_file(file,
                          "<?xml version=\"1.0\"?>\n<!-- mine -->\n<play><extra keep=\"1\"/>\n<hotkey>\n"
                          "  <node id=\"a&amp;b\" text=\"CTRL + &quot;\" ctrl=\"2\" key=\"222\"/>\n"
                          "  <other id='x' ctrl='70000' key='-70000'/>\n"
                          "  <bare/></stray>\n</hotkey>\n</play>\n");
    CHotKey keys(0, dir.wide("HotKey.dat"), CHotKey::at_path);
    ASSERT_EQ(keys.Entries().size(), 3u);
    EXPECT_EQ(keys.Entries()[0], (hotkey_node{L"a&b", L"", L"CTRL + \"", 2, 222}));
    EXPECT_EQ(keys.Entries()[1], (hotkey_node{L"x", L"", L"", 32767, -32768}));
    EXPECT_EQ(keys.Entries()[2], (hotkey_node{}));
    EXPECT_EQ(keys.GetActionByKey(2, 222), L"a&b");

    // Saving rewrites only the table: the comment and the other element stay.
    keys.SetKey(L"x", L"alt + f4", 115);
    ASSERT_TRUE(keys.Save());
    EXPECT_EQ(kavo_test::read_file(file),
              "<?xml version=\"1.0\"?>\n<!-- mine -->\n<play><extra keep=\"1\"/>\n<hotkey>\n  </stray>\n"
              "<node id=\"a&amp;b\" label_text=\"\" text=\"CTRL + &quot;\" ctrl=\"2\" key=\"222\"/>\r\n"
              "<node id=\"x\" label_text=\"\" text=\"ALT + F4\" ctrl=\"1\" key=\"115\"/>\r\n"
              "<node id=\"\" label_text=\"\" text=\"\" ctrl=\"0\" key=\"0\"/>\r\n</hotkey>\n</play>\n");
    CHotKey reread(0, dir.wide("HotKey.dat"), CHotKey::at_path);
    EXPECT_EQ(reread.Entries(), keys.Entries());
}

TEST(HotKey, FileWithoutATableIsMadeAfresh) {
    kavo_test::sandbox dir;
    for (const char* content : {"", "<?xml version=\"1.0\"?>\r\n<pl", "<play/>", "\xFF\xFE<\0p\0", "<hotkey/>"}) {
        kavo_test::write_file(dir.str() + "/HotKey.dat", content);
        CHotKey keys(0, dir.wide("HotKey.dat"), CHotKey::at_path);
        EXPECT_EQ(keys.Entries(), CHotKey::Defaults()) << content;
        EXPECT_EQ(kavo_test::read_file(dir.str() + "/HotKey.dat"), expected_file(CHotKey::Defaults())) << content;
    }
    // A table with no entries is the user's choice and stays.
    kavo_test::write_file(dir.str() + "/HotKey.dat", "<play><hotkey></hotkey></play>");
    CHotKey none(0, dir.wide("HotKey.dat"), CHotKey::at_path);
    EXPECT_TRUE(none.Entries().empty());
    EXPECT_EQ(none.GetActionByKey(0, 32), L"");
}

TEST(HotKey, DefaultFileLivesBesideTheProgram) {
    std::wstring path = CHotKey::DefaultPath();
    ASSERT_GE(path.size(), 18u);
    EXPECT_EQ(path.substr(path.size() - 18), L"/config/HotKey.dat");
}

// A table in use (the player's) takes the keys another one saved (the
// settings dialog's) at its next look, without a restart; a file that
// no longer holds a table leaves it as it was.
TEST(HotKey, ATableInUseTakesTheKeysSavedBesideIt) {
    kavo_test::sandbox dir;
    const std::wstring path = dir.wide("HotKey.dat");
    CHotKey in_use(0, path, CHotKey::at_path);
    EXPECT_FALSE(in_use.Refresh());
    {
        CHotKey settings(0, path, CHotKey::at_path);
        settings.SetKey(L"paly_label", L"P", 'P');
        ASSERT_TRUE(settings.Save());
    }
    EXPECT_TRUE(in_use.Refresh());
    EXPECT_EQ(in_use.GetActionByKey(0, 'P'), L"paly_label");
    EXPECT_EQ(in_use.GetActionByKey(0, 32), L"");
    EXPECT_EQ(in_use.GetKeyText(L"paly_label"), L"P");
    EXPECT_FALSE(in_use.Refresh());

    kavo_test::write_file(dir.str() + "/HotKey.dat", "<pl");
    EXPECT_FALSE(in_use.Refresh());
    EXPECT_EQ(in_use.GetActionByKey(0, 'P'), L"paly_label");
}
