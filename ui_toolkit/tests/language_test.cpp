/*
 * Tests the language table read from a UTF-8 XML file. Texts are looked up by section element and
 * item name. ApplyToWindow puts an item's text and tooltip onto the control of the same name. The
 * fakes supply only a name lookup and the two setters, while the last test runs the same call
 * against the library's own paint manager and controls.
 */
#include "ui_toolkit/language.h"

#include "platform/ui/duilib/UIlib.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/sandbox.h"

namespace {

// Records the last text and tooltip set, so a test can see exactly what ApplyToWindow wrote.
struct fake_control {
    std::wstring text, tooltip;
    void SetText(const wchar_t* t) { text = t; }
    void SetToolTip(const wchar_t* t) { tooltip = t; }
};

// Returns null for a name with no entry, which the nameless and "absent" items reach. The pointer
// into the map stays valid while the entry exists.
struct fake_manager {
    std::map<std::wstring, fake_control> controls;
    fake_control* FindControl(const wchar_t* name) {
        auto it = controls.find(name);
        return it == controls.end() ? nullptr : &it->second;
    }
};

// Covers an item with empty text, one with no tooltip, one with no name, and one with no matching
// control. It also has the name 1000 twice in misc and a section named misc_more that starts like
// misc.
const char kFile[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<language>\r\n"
    "<main_form>\r\n"
    "  <item name=\"playbtn\" text=\"\xE6\x92\xAD\xE6\x94\xBE\" tooltip=\"Play &amp; pause\"/>\r\n"
    "  <item name=\"stopbtn\" text=\"\" tooltip=\"Stop\"/>\r\n"
    "  <item name=\"titlelbl\" text=\"Title\"/>\r\n"
    "  <item name=\"\" text=\"nameless\"/>\r\n"
    "  <item name=\"absent\" text=\"no control\"/>\r\n"
    "</main_form>\r\n"
    "<misc><text name=\"1000\" text=\"first\"/><text name=\"1000\" text=\"second\"/>"
    "<text name=\"10001\" text=\"longer\"/></misc>\r\n"
    "<misc_more><text name=\"1001\" text=\"wrong section\"/></misc_more>\r\n"
    "</language>\r\n";

}  // namespace

TEST(Language, TextsBySectionAndName) {
    kavo_test::sandbox dir;
    kavo_test::write_file(dir / "lang.xml", kFile);
    CLanguage lang(dir.wide("lang.xml"));
    // With two items named 1000, the first one in the file is returned.
    EXPECT_EQ(lang.GetText(L"misc", L"1000"), L"first");
    EXPECT_EQ(lang.GetText(L"misc", L"10001"), L"longer");
    EXPECT_EQ(lang.GetText(L"misc", L"100"), L"");   // names compare whole
    EXPECT_EQ(lang.GetText(L"misc", L"1001"), L"");  // not in a section named alike
    EXPECT_EQ(lang.GetText(L"misc_more", L"1001"), L"wrong section");
    EXPECT_EQ(lang.GetText(L"main_form", L"playbtn"), L"\u64ad\u653e");
    // An unknown or empty section name gives an empty text rather than a failure.
    EXPECT_EQ(lang.GetText(L"nosuch", L"1000"), L"");
    EXPECT_EQ(lang.GetText(L"", L"1000"), L"");

    fake_manager pm;
    pm.controls[L"playbtn"] = {L"old", L"old tip"};
    pm.controls[L"stopbtn"] = {L"keep", L"old tip"};
    pm.controls[L"titlelbl"] = {L"old", L"keep tip"};
    // An empty text attribute leaves the control's text unchanged, and a missing tooltip leaves
    // its tooltip unchanged. The &amp; entity arrives decoded.
    lang.ApplyToWindow(pm, L"main_form");
    EXPECT_EQ(pm.controls[L"playbtn"].text, L"\u64ad\u653e");
    EXPECT_EQ(pm.controls[L"playbtn"].tooltip, L"Play & pause");
    EXPECT_EQ(pm.controls[L"stopbtn"].text, L"keep");
    EXPECT_EQ(pm.controls[L"stopbtn"].tooltip, L"Stop");
    EXPECT_EQ(pm.controls[L"titlelbl"].text, L"Title");
    EXPECT_EQ(pm.controls[L"titlelbl"].tooltip, L"keep tip");
    EXPECT_EQ(pm.controls.size(), 3u);
}

TEST(Language, MissingFileGivesEmptyTexts) {
    kavo_test::sandbox dir;
    // The file does not exist: every lookup is empty and controls keep what they had.
    CLanguage lang(dir.wide("language/ChineseSimplified.xml"));
    EXPECT_EQ(lang.GetText(L"misc", L"1000"), L"");
    fake_manager pm;
    pm.controls[L"playbtn"] = {L"old", L""};
    lang.ApplyToWindow(pm, L"main_form");
    EXPECT_EQ(pm.controls[L"playbtn"].text, L"old");

    // The process-wide one reads the file beside the program (none here).
    EXPECT_EQ(&CLanguage::Instance(), &CLanguage::Instance());
    EXPECT_EQ(CLanguage::Instance().GetText(L"misc", L"1000"), L"");
    std::wstring path = CLanguage::DefaultPath();
    // 31 is the length of "/language/ChineseSimplified.xml" (10 + 17 + 4).
    EXPECT_EQ(path.substr(path.size() - 31), L"/language/ChineseSimplified.xml");
}

TEST(Language, AppliesToTheLibrarysControls) {
    kavo_test::sandbox dir;
    kavo_test::write_file(dir / "lang.xml", kFile);
    CLanguage lang(dir.wide("lang.xml"));
    DuiLib::CPaintManagerUI pm;
    DuiLib::CDialogBuilder builder;
    // Builds the layout from inline markup. Attaching it to the manager is what lets FindControl
    // find the controls by name.
    DuiLib::CControlUI* root = builder.Create(
        L"<VerticalLayout><Button name=\"playbtn\" text=\"old\"/><Label name=\"titlelbl\"/></VerticalLayout>", nullptr,
        nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachDialog(root);
    lang.ApplyToWindow(pm, L"main_form");
    EXPECT_EQ(pm.FindControl(L"playbtn")->GetText(), L"\u64ad\u653e");
    EXPECT_EQ(pm.FindControl(L"playbtn")->GetToolTip(), L"Play & pause");
    EXPECT_EQ(pm.FindControl(L"titlelbl")->GetText(), L"Title");
}
