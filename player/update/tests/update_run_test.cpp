// The update run of 2028 code 13 with a fake main window: a headless owner
// for the real message boxes (read back and answered through the dialog
// hook) and a flag for QuitPlayer; a stand-in updater script records the
// argument vector it was started with.
#include "player/update/update_run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "player/temp_file.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "ui_toolkit/ini_file.h"

namespace {

// The owner window only exists to parent the message boxes, so it takes the default handling.
LRESULT owner_proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

struct box_seen {
    std::wstring text, caption;
};

class UpdateRunTest : public ::testing::Test {
protected:
    // The display is selected and the class registered once for all tests in the suite.
    static void SetUpTestSuite() {
        kavo::ui::SelectDisplay(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = owner_proc;
        wc.lpszClassName = L"UpdateRunOwner";
        RegisterClassW(&wc);
    }
    void SetUp() override {
        owner_ =
            CreateWindowExW(0, L"UpdateRunOwner", L"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr);
        // For each dialog, the hook records the "mb_text" control and the window caption. It then
        // clicks answer_ if the box has that button, or mb_ok otherwise, so boxes with only an OK
        // button still close.
        kavo::ui::SetDialogHook([this](HWND h, DuiLib::CPaintManagerUI& pm) {
            boxes_.push_back({std::wstring(pm.FindControl(L"mb_text")->GetText().GetData()), ::GetWindowTextString(h)});
            const wchar_t* button = pm.FindControl(answer_) ? answer_ : L"mb_ok";
            DuiLib::CControlUI* c = pm.FindControl(button);
            ASSERT_NE(c, nullptr);
            const RECT r = c->GetPos();
            // t only grows across every box the process shows: 1000 between clicks and 10 between
            // press and release.
            static DWORD t = 70000;
            kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, (r.left + r.right) / 2, (r.top + r.bottom) / 2, t += 1000);
            kavo::ui::PostMouseInput(h, WM_LBUTTONUP, (r.left + r.right) / 2, (r.top + r.bottom) / 2, t += 10);
        });
    }
    void TearDown() override {
        // The hook is cleared first, so no later dialog calls into a fixture that is being torn
        // down.
        kavo::ui::SetDialogHook(nullptr);
        DestroyWindow(owner_);
    }
    // An updater that writes its library path into libs.txt and its
    // argument vector, one per line, into args.txt.
    void install_updater() {
        // The script writes args.tmp and then renames it, so args.txt appears only when complete.
        // "$0" records the path the updater ran from.
        const std::string script = "#!/bin/sh\nprintf '%s' \"$LD_LIBRARY_PATH\" > '" + (box_ / "libs.txt") +
                                   "'\nprintf '%s\\n' \"$0\" \"$@\" > '" + (box_ / "args.tmp") + "' && mv '" +
                                   (box_ / "args.tmp") + "' '" + (box_ / "args.txt") + "'\n";
        ASSERT_TRUE(kavo_test::write_file(box_ / "update", script));
        ::chmod((box_ / "update").c_str(), 0755);
    }
    std::vector<std::string> updater_args() {
        // On a timeout it returns no arguments, which fails the size check in the caller.
        if (!kavo_test::wait_until("the updater to run", [&] { return std::filesystem::exists(box_ / "args.txt"); }))
            return {};
        std::istringstream in(kavo_test::read_file(box_ / "args.txt"));
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }
    update_run_result run(const std::wstring& version) {
        // quits_ counts how often the host's quit callback runs.
        window_update_host host(owner_, [this] { ++quits_; });
        return RunUpdate(host, box_.wide(), version, nullptr);
    }
    std::wstring new_ver() {
        // "(none)" tells an absent new_ver apart from an empty one.
        return CIniFile(box_.wide("config/system.ini")).GetString(L"system", L"new_ver", L"(none)");
    }

    kavo_test::sandbox box_{"update-run"};
    HWND owner_ = nullptr;
    const wchar_t* answer_ = L"mb_yes";
    std::vector<box_seen> boxes_;
    int quits_ = 0;
};

struct style_case {
    const char* name;
    int style;
    const wchar_t* answer;
    bool updater_present;
    update_run_result result;
    std::vector<std::wstring> box_texts;
    int quits;
    const char* show_arg;  // the last argument, or null when the updater must not run
};

// update_sytle is the key name the code reads. Style 1 starts silently with -hide. Style 2 asks;
// on yes it starts with -show and quits once. Style 3 neither asks nor starts. A missing updater
// adds a notice only when the user was asked.
TEST_F(UpdateRunTest, EachStyleAsksStartsAndQuitsAsItShould) {
    const std::vector<style_case> cases = {
        {"style 1", 1, L"mb_yes", true, update_run_result::started, {}, 0, "-hide"},
        {"style 2, yes", 2, L"mb_yes", true, update_run_result::started, {kUpdateAskText}, 1, "-show"},
        {"style 2, no", 2, L"mb_no", true, update_run_result::declined, {kUpdateAskText}, 0, nullptr},
        {"style 3", 3, L"mb_yes", true, update_run_result::declined, {}, 0, nullptr},
        {"style 2, no updater",
         2,
         L"mb_yes",
         false,
         update_run_result::updater_missing,
         {kUpdateAskText, kUpdaterMissingText},
         0,
         nullptr},
        {"style 1, no updater", 1, L"mb_yes", false, update_run_result::updater_missing, {}, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture persists across cases, so its records are reset each time.
        boxes_.clear();
        quits_ = 0;
        answer_ = c.answer;
        // Files left by the previous case are removed so they cannot pass for this run's output.
        std::filesystem::remove(box_ / "args.txt");
        std::filesystem::remove(box_ / "update");
        ASSERT_TRUE(kavo_test::write_file(box_ / "config/system.ini",
                                          "[system]\nver=2.0.1\nupdate_sytle=" + std::to_string(c.style) + "\n"));
        if (c.updater_present) install_updater();

        EXPECT_EQ(run(L"2.0.2"), c.result);
        std::vector<std::wstring> texts;
        for (const auto& b : boxes_) {
            texts.push_back(b.text);
            EXPECT_EQ(b.caption, kUpdateCaption);
        }
        EXPECT_EQ(texts, c.box_texts);
        EXPECT_EQ(quits_, c.quits);
        if (!c.show_arg) {
            EXPECT_FALSE(std::filesystem::exists(box_ / "args.txt"));
            EXPECT_EQ(new_ver(), L"(none)");
            continue;
        }
        const auto args = updater_args();
        // Five lines: the path the updater ran from, -down, the install folder, the version, and
        // the show flag.
        ASSERT_EQ(args.size(), 5u);
        EXPECT_EQ(args[1], "-down");
        EXPECT_EQ(args[2], box_.dir());
        EXPECT_EQ(args[3], "2.0.2");
        EXPECT_EQ(args[4], c.show_arg);
        // new_ver is written only when the updater is started.
        EXPECT_EQ(new_ver(), L"2.0.2");
        // The copy finds the install's libraries (the real updater links
        // the UI library, which its own folder lacks).
        const std::string libs = kavo_test::read_file(box_ / "libs.txt");
        // The install folder must be the first entry of LD_LIBRARY_PATH.
        EXPECT_EQ(libs.substr(0, libs.find(':')), args[2]);
        // It ran from a private copy, not from the application directory.
        const std::filesystem::path copy = args[0];
        EXPECT_NE(copy.parent_path(), box_.path());
        struct stat st {};
        ASSERT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Removing the copy also removes its private folder.
        RemoveTempFile(kavo::platform::from_fs_name(copy.native()));
        EXPECT_FALSE(std::filesystem::exists(copy.parent_path()));
    }
}

TEST_F(UpdateRunTest, OnlyACheckedVersionReachesTheUpdater) {
    ASSERT_TRUE(kavo_test::write_file(box_ / "config/system.ini", "[system]\nver=2.0.1\nupdate_sytle=1\n"));
    install_updater();
    // A trailing newline, extra words, quotes and empty text all stop the run before any updater
    // starts.
    for (const wchar_t* v : {L"2.0.2\n", L"2.0.2 -overlay /", L"\"2.0.2\"", L""}) {
        EXPECT_EQ(run(v), update_run_result::bad_version);
    }
    EXPECT_FALSE(std::filesystem::exists(box_ / "args.txt"));
    EXPECT_EQ(new_ver(), L"(none)");
}

TEST(TempFileTest, MadeExclusivelyInAPrivateFolderAndRemovedWithIt) {
    kavo_test::sandbox box("temp-file");
    // Each name gets its own folder, which is made private and owned by the effective user and
    // holds an empty regular file.
    const std::wstring a = MakeTempFileName(), b = MakeTempFileName();
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::filesystem::path pa = a, pb = b;
    EXPECT_NE(pa.parent_path(), pb.parent_path());
    struct stat st {};
    ASSERT_EQ(::stat(pa.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(::stat(pa.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Something else in its folder keeps the folder; a path not made here is left alone.
    ASSERT_TRUE(kavo_test::write_file(pb.parent_path() / "other", "x"));
    // b's folder still holds "other", so only b itself goes.
    RemoveTempFile(a);
    RemoveTempFile(b);
    EXPECT_FALSE(std::filesystem::exists(pa.parent_path()));
    EXPECT_FALSE(std::filesystem::exists(pb));
    EXPECT_TRUE(std::filesystem::exists(pb.parent_path() / "other"));
    std::filesystem::remove_all(pb.parent_path());
    ASSERT_TRUE(kavo_test::write_file(box / "keep", "x"));
    // A file that MakeTempFileName did not make stays in place.
    RemoveTempFile(box.wide("keep"));
    EXPECT_TRUE(std::filesystem::exists(box / "keep"));
}

}  // namespace
