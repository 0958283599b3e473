// Page script on the plug-in's object: the methods before and after the
// first window, wrong arguments, page addresses, the "Name" and "Version"
// properties, and the object outliving its instance.
#include <gtest/gtest.h>

#include <unistd.h>

#include <pwd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "np_host_fixture.h"
#include "platform/ui/shell/shell.h"

namespace {

using np_test::kAddress;

class NpScript : public ::testing::Test {
protected:
    np_test::host_window host_{640, 400};
    np_test::page page_;

    void Open() {
        ASSERT_EQ(page_.SetWindow(host_, 640, 400), NPERR_NO_ERROR);
        ASSERT_NE(page_.Object(), nullptr);
    }
};

TEST_F(NpScript, EveryMethodFailsBeforeTheFirstWindow) {
    ASSERT_NE(page_.Object(), nullptr);
    for (const char* line : {"IsInit", "IsInstalled", "GetVersion", "IsPlaying", "IsPause", "IsBuffing", "IsFullScreen",
                             "GetListCount", "Play", "Stop", "FullScreen", "ClearList",
                             "OpenURL \"qvtp://1|0123456789abcdef0123456789abcdef01234567|a\"", "AddUrl \"x\""})
        EXPECT_EQ(page_.Run(line), "error") << line;
    // The object asked for before the window keeps no panel until asked again.
    ASSERT_EQ(page_.SetWindow(host_, 640, 400), NPERR_NO_ERROR);
    EXPECT_EQ(page_.Run("IsInit"), "error");
    ASSERT_NE(page_.Object(), nullptr);
    EXPECT_EQ(page_.Run("IsInit"), "1");
}

TEST_F(NpScript, MethodsAnswerOnceThePanelExists) {
    Open();
    struct row {
        const char* line;
        const char* result;
    };
    const row rows[] = {
        {"IsInit", "1"},
        {"IsInstalled", "1"},
        {"GetVersion", "20141015"},
        {"IsPlaying", "0"},
        {"IsPause", "0"},
        {"IsBuffing", "0"},
        {"IsFullScreen", "0"},
        {"GetListCount", "0"},
        {"Stop", "void"},
        {"ClearList", "void"},
        // Arguments beyond the ones read are ignored.
        {"GetVersion 1, \"x\"", "20141015"},
        // Known to the has-method query, not to invoke.
        {"Add \"x\"", "error"},
        {"NoSuchMethod", "error"},
        {"openurl \"x\"", "error"},  // names compare exactly
    };
    for (const row& r : rows) EXPECT_EQ(page_.Run(r.line), r.result) << r.line;
}

// Wrong counts and types fail and change nothing: nothing opens, nothing
// is queued.
TEST_F(NpScript, WrongArgumentsFailWithoutEffect) {
    Open();
    const std::string a = "\"" + kAddress + "\"";
    for (const std::string& line : std::vector<std::string>{
             std::string("OpenURL"),
             "OpenURL 5",
             "OpenURL " + a + ", " + a,
             "OpenURL null",
             "OpenURLEx " + a + ", \"\", \"\", 0, 0",         // five
             "OpenURLEx " + a + ", 7, \"\", 0, 0, 0",         // a number second
             "OpenURLEx " + a + ", \"\", 7, 0, 0, 0",         // a number third
             "OpenURLEx " + a + ", \"\", \"\", \"0\", 0, 0",  // a string fourth
             "OpenURLEx " + a + ", \"\", \"\", 0, 0, 0, 0",   // seven
             "OpenURLEx " + a + ", \"\", \"\", 0, true, 0",
             "AddUrl",
             "AddUrl 12",
             "AddUrl " + a + ", " + a,
             // A text holding a NUL: the address up to it is never taken.
             "OpenURL \"" + kAddress + std::string(1, '\0') + "x\"",
             "OpenURLEx " + a + ", \"a" + std::string(1, '\0') + "b\", \"\", 0, 0, 0",
             "AddUrl \"" + kAddress + std::string(1, '\0') + "\"",
         })
        EXPECT_EQ(page_.Run(line), "error") << line;
    EXPECT_EQ(page_.Run("IsPlaying"), "0");
    EXPECT_EQ(page_.Run("GetListCount"), "0");
}

TEST_F(NpScript, OpenAndQueuePageAddresses) {
    Open();
    const std::string a = "\"" + kAddress + "\"";
    EXPECT_EQ(page_.Run("AddUrl " + a), "void");
    EXPECT_EQ(page_.Run("AddUrl " + a), "void");
    EXPECT_EQ(page_.Run("GetListCount"), "2");
    EXPECT_EQ(page_.Run("ClearList"), "void");
    EXPECT_EQ(page_.Run("GetListCount"), "0");
    EXPECT_EQ(page_.Run("OpenURLEx " + a + ", \"\", \"\", 0, 2.9, 1"), "void");
    EXPECT_EQ(page_.Run("IsPlaying"), "1");
    EXPECT_EQ(page_.Run("Stop"), "void");
    EXPECT_EQ(page_.Run("IsPlaying"), "0");
    EXPECT_EQ(page_.Run("OpenURL " + a), "void");
    EXPECT_EQ(page_.Run("IsPlaying"), "1");
}

// What a page queues is bounded in count and address length (the panel's
// 256 and 4096 characters), and every address is one the service would
// read: past the bounds, and for a hash that is not hexadecimal, the call fails.
TEST_F(NpScript, QueueAndAddressesAreBounded) {
    Open();
    const std::string a = "\"" + kAddress + "\"";
    for (int i = 0; i < 256; ++i) ASSERT_EQ(page_.Run("AddUrl " + a), "void") << i;
    EXPECT_EQ(page_.Run("AddUrl " + a), "error");
    EXPECT_EQ(page_.Run("GetListCount"), "256");
    EXPECT_EQ(page_.Run("ClearList"), "void");
    const std::string prefix = "qvtp://1|0123456789abcdef0123456789abcdef01234567|";
    const std::string bad_hash = "\"qvtp://1|0123456789abcdef0123456789abcdef0123456g|a\"";
    const struct {
        std::string line;
        std::string answer;
    } rows[] = {
        {"AddUrl \"" + prefix + std::string(4096 - prefix.size(), 'n') + "\"", "void"},
        {"AddUrl \"" + prefix + std::string(4097 - prefix.size(), 'n') + "\"", "error"},
        {"AddUrl \"" + prefix + std::string(1 << 20, 'n') + "\"", "error"},
        {"AddUrl " + bad_hash, "error"},
        // A refused address opens nothing and answers as an opened one.
        {"OpenURL " + bad_hash, "void"},
        {"OpenURLEx " + bad_hash + ", \"\", \"\", 0, 0, 0", "void"},
    };
    for (const auto& r : rows) EXPECT_EQ(page_.Run(r.line), r.answer) << r.line.substr(0, 80);
    EXPECT_EQ(page_.Run("GetListCount"), "1");
    EXPECT_EQ(page_.Run("IsPlaying"), "0");
}

// A page may not reach the user's files: an existing file is refused by
// every opening method, as are other schemes. The open methods answer as
// for any address (nothing), AddUrl fails as for a wrong one.
TEST_F(NpScript, PageScriptCannotOpenLocalFiles) {
    // The folder leaves the environment alone: the media client's thread
    // reads it when it starts the service.
    kavo_test::sandbox box("np-local", kavo_test::sandbox::registry::shared);
    Open();
    ASSERT_TRUE(kavo_test::write_file(box / "clip.mp4", "not really a clip"));
    const std::string file = "\"" + (box / "clip.mp4") + "\"";
    for (const std::string& line :
         {"OpenURL " + file, "OpenURL \"file://" + (box / "clip.mp4") + "\"",
          "OpenURLEx " + file + ", \"\", \"\", 0, 0, 0", std::string("OpenURL \"/etc/passwd\"")})
        EXPECT_EQ(page_.Run(line), "void") << line;
    EXPECT_EQ(page_.Run("AddUrl " + file), "error");
    EXPECT_EQ(page_.Run("IsPlaying"), "0");
    EXPECT_EQ(page_.Run("GetListCount"), "0");
}

TEST_F(NpScript, NameAndVersionProperties) {
    Open();
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(page_.Run("Name"), "\"" + std::string(pw->pw_name) + "\"");
    EXPECT_EQ(page_.Run("Version"), "\"Version 1.0\"");
    EXPECT_EQ(page_.Run("Name = \"abc\""), "void");
    EXPECT_EQ(page_.Run("Name"), "\"abc\"");
    // Only a string replaces the name; other properties are not written.
    EXPECT_EQ(page_.Run("Name = 5"), "error");
    EXPECT_EQ(page_.Run("Version = \"2\""), "error");
    EXPECT_EQ(page_.Run("Other = \"x\""), "error");
    EXPECT_EQ(page_.Run("Name = \"a" + std::string(1, '\0') + "b\""), "error");
    EXPECT_EQ(page_.Run("Name"), "\"abc\"");
    EXPECT_EQ(page_.Run("Version"), "\"Version 1.0\"");
}

// A long name is cut to the 200-byte text, never across a character.
TEST_F(NpScript, LongNameIsBounded) {
    Open();
    std::string name;
    for (int i = 0; i < 300; ++i) name += "\xC3\xA9";  // 600 bytes of two-byte characters
    EXPECT_EQ(page_.Run("Name = \"" + name + "\""), "void");
    EXPECT_EQ(page_.Run("Name"), "\"" + name.substr(0, 198) + "\"");
    const std::string ascii(1000, 'n');
    EXPECT_EQ(page_.Run("Name = \"" + ascii + "\""), "void");
    EXPECT_EQ(page_.Run("Name"), "\"" + ascii.substr(0, 199) + "\"");
}

// The page calls the object itself: a message box, then the answer.
TEST_F(NpScript, InvokeDefaultShowsABoxAndAnswers) {
    std::atomic<int> boxes{0};
    kavo::ui::SetDialogHook([&](HWND box, DuiLib::CPaintManagerUI&) {
        ++boxes;
        PostMessageW(box, WM_CLOSE, 0, 0);
    });
    Open();
    NPObject* o = page_.Object();
    np_test::nph::variant result;
    ASSERT_TRUE(np_test::nph::BrowserFuncs().invokeDefault(page_.instance().npp(), o, nullptr, 0, result.out()));
    EXPECT_EQ(result.Text(), "\"default method return val\"");
    EXPECT_EQ(boxes, 1);
    kavo::ui::SetDialogHook(nullptr);
}

// The page may hold the object past the instance: after NPP_Destroy every
// call answers false and touches nothing of the gone windows.
TEST_F(NpScript, ObjectOutlivingItsInstanceAnswersFalse) {
    Open();
    const int objects = np_test::nph::LiveObjects();
    EXPECT_EQ(page_.Run("OpenURL \"" + kAddress + "\""), "void");
    ASSERT_EQ(page_.instance().Destroy(), NPERR_NO_ERROR);
    for (const char* line : {"IsInit", "IsPlaying", "Stop", "Play", "FullScreen", "GetListCount", "ClearList"})
        EXPECT_EQ(page_.Run(line), "error") << line;
    EXPECT_EQ(page_.Run("Name = \"still\""), "void");
    EXPECT_EQ(page_.Run("Name"), "\"still\"");
    // The plug-in let go of its own reference; the page's is the last.
    page_.Release();
    EXPECT_EQ(np_test::nph::LiveObjects(), objects - 1);
}

// A later window record (the page resized the area) refits the player as
// the control does on every sizing: the video above, the panel along the
// bottom. An area under 10 pixels wide leaves both as they were.
TEST_F(NpScript, LaterWindowRecordRefitsVideoAndPanel) {
    Open();
    const HWND video = WindowFromPoint({10, 10});
    const HWND panel = WindowFromPoint({10, 395});
    ASSERT_EQ(GetClassNameString(video), L"UIVideoWnd");
    ASSERT_EQ(GetClassNameString(panel), L"UIControlWnd");
    RECT first{};
    GetWindowRect(panel, &first);
    const int panel_height = first.bottom - first.top;
    ASSERT_GT(panel_height, 0);
    const struct {
        int width, height;          // the new area
        int fit_width, fit_height;  // what the player fills
    } rows[] = {{900, 700, 900, 700}, {400, 300, 400, 300}, {5, 300, 400, 300}};
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.width << "x" << r.height);
        MoveWindow(host_.hwnd(), 0, 0, r.width, r.height, TRUE);
        EXPECT_EQ(page_.SetWindow(host_, r.width, r.height), NPERR_NO_ERROR);
        np_test::Pump();
        RECT v{}, p{};
        GetWindowRect(video, &v);
        GetWindowRect(panel, &p);
        EXPECT_EQ((std::vector<int>{v.left, v.top, v.right, v.bottom}),
                  (std::vector<int>{0, 0, r.fit_width, r.fit_height - panel_height}));
        EXPECT_EQ((std::vector<int>{p.left, p.top, p.right, p.bottom}),
                  (std::vector<int>{0, r.fit_height - panel_height, r.fit_width, r.fit_height}));
    }
    EXPECT_EQ(page_.Run("IsInit"), "1");
}

}  // namespace
