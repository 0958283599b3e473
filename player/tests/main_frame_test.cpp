// The main window, headless, with a recording player control and a
// scripted play server: the resource list and its menu, the codes of
// message 2028, the forwarded address, the close rule and the size table.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cairo.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "platform/process/process.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "player/install.h"
#include "player/start_up.h"
#include "player/update/update_config.h"
#include "player/windows.h"
#include "support/pump.h"
#include "support/scripted_server.h"
#include "support/shown_texts.h"
#include "tests/support/file_names.h"
#include "tests/support/netns.h"
#include "tests/support/page_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "ui_toolkit/menu_logic.h"
#include "ui_toolkit/menu_wnd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using morvid_test::list_reply;
using morvid_test::player_log;
using morvid_test::res_row;
using morvid_test::scripted_server;

using morvid_test::pump;
using morvid_test::pump_until;

class MainFrame : public ::testing::Test {
protected:
    void SetUp() override {
        if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("no private network namespace");
        kavo::ui::SelectDisplay(nullptr);
        // A tray takes the icon unless a test says none runs.
        kavo::ui::SetHeadlessTray(true);
        morvid_test::RegisterFakePlayer();
        player_log() = {};
        fs::copy(MORVID_BUILD_DIR "language", box_ / "language", fs::copy_options::recursive);
        DuiLib::CPaintManagerUI::SetResourcePath(utf8_to_wide(MORVID_BUILD_DIR "skin/default/").c_str());
        ini_ = std::make_unique<CSystemIniFile>(box_.wide("config/system.ini"));
        fs::create_directories(box_ / "config");
        ini_->SetShowClose(2);
        ini_->SetCloseStyle(1);
        ini_->SetUpdateStyle(3);
    }
    void TearDown() override {
        if (frame_ && IsWindow(frame_->GetHWND())) DestroyWindow(frame_->GetHWND());
        pump();
        frame_.reset();
        server_.reset();
        instance_.reset();
        kavo::ui::SetHeadlessTray(false);
    }
    void Serve(std::function<std::string()> list) {
        server_ = std::make_unique<scripted_server>([list, this](const PLAY_HEAD& h) {
            std::lock_guard<std::mutex> hold(mu_);
            if (h.fun == static_cast<int32_t>(play_cmd::delete_res)) {
                deleted_.push_back(std::string(h.Id()));
                if (!confirm_delete_) return std::vector<std::string>{};
                return std::vector<std::string>{std::string(kPlayHeadSize, '\0')};
            }
            return std::vector<std::string>{list_reply(list())};
        });
    }
    void Open(const std::wstring& command_line = L"", bool wait_for_control = true) {
        morvid::CMainFrameWnd::options o;
        o.app_dir = box_.wide();
        o.service.app_dir = o.app_dir;
        o.service.port = server_ ? server_->port() : 1;
        o.service.port_steps = 1;  // the scripted server's port alone
        o.service.check_reply = false;
        o.service.start_service = false;
        o.service.connect_tries = 2;
        o.service.reconnect_tries = 1;
        o.service.connect_delay = std::chrono::milliseconds(10);
        o.service.reply_timeout = std::chrono::milliseconds(500);
        o.check_updates = check_updates_;
        o.started_by_updater = started_by_updater_;
        o.service_found = service_found_;
        o.quit_checks = quit_checks_;
        o.quit_delay = quit_delay_;
        // A scripted server is no service process: the watch asks the test.
        o.service_runs = [this] {
            ++service_asked_;
            return service_runs_.load();
        };
        o.service_watch = std::chrono::milliseconds(20);
        frame_ = std::make_unique<morvid::CMainFrameWnd>(command_line, o);
        ASSERT_NE(frame_->Create(nullptr, morvid::kAppTitle, WS_VISIBLE | WS_OVERLAPPEDWINDOW, WS_EX_WINDOWEDGE),
                  nullptr);
        frame_->SetMessageBoxHook([this](const std::wstring& text) {
            boxes_.push_back(text);
            if (on_box_) on_box_();
            return box_answer_;
        });
        // A hidden window lays out (and so attaches its control) when first shown.
        if (command_line != L"-hide" && wait_for_control) {
            ASSERT_TRUE(pump_until("the player control attached", [] { return player_log().set_mode_calls > 0; }));
        }
    }
    HWND hwnd() { return frame_->GetHWND(); }
    DuiLib::CListUI* list() { return dynamic_cast<DuiLib::CListUI*>(frame_->Manager().FindControl(L"resourcelist")); }
    void Menu(const wchar_t* name) {
        SendMessageW(hwnd(), kMenuCommand, reinterpret_cast<WPARAM>(name), reinterpret_cast<LPARAM>(L""));
    }
    std::vector<std::string> deleted() {
        std::lock_guard<std::mutex> hold(mu_);
        return deleted_;
    }

    kavo_test::sandbox box_;
    std::unique_ptr<CSystemIniFile> ini_;
    std::unique_ptr<scripted_server> server_;
    std::unique_ptr<morvid::CMainFrameWnd> frame_;
    std::unique_ptr<morvid::single_instance> instance_;
    std::wstring Misc(const wchar_t* key) { return frame_->Language().GetText(L"misc", key); }

    std::vector<std::wstring> boxes_;
    int box_answer_ = IDYES;
    std::function<void()> on_box_;  // runs while a message box is up
    int quit_checks_ = 2;
    std::chrono::milliseconds quit_delay_{10};
    bool check_updates_ = false;
    bool started_by_updater_ = false;
    bool service_found_ = false;
    std::mutex mu_;
    std::vector<std::string> deleted_;
    std::atomic<bool> confirm_delete_{true};
    std::atomic<bool> service_runs_{false};
    std::atomic<int> service_asked_{0};
};

TEST_F(MainFrame, TheListFillsFromTheServiceAndReloadsOnCode11) {
    std::atomic<int> rows{1};
    Serve([&] {
        std::string p = "l";
        for (int i = 0; i < rows; ++i)
            p += res_row("id" + std::to_string(i), "f" + std::to_string(i) + ".mp4", "/d", "a");
        return p + "e";
    });
    Open();
    EXPECT_EQ(player_log().mode, static_cast<LONG>(reinterpret_cast<uintptr_t>(hwnd())));
    ASSERT_EQ(list()->GetCount(), 1);
    rows = 3;
    PostMessageW(hwnd(), morvid::kFrameMessage, morvid::kCodeReloadList, 0);
    ASSERT_TRUE(pump_until("the reload", [&] { return list()->GetCount() == 3; }));
    EXPECT_EQ(frame_->ListView()->GetRow(2)->file, L"f2.mp4");
    EXPECT_EQ(frame_->ListView()->GetRow(3), nullptr);
    // The service gone: a reload empties the list.
    server_.reset();
    PostMessageW(hwnd(), morvid::kFrameMessage, morvid::kCodeReloadList, 0);
    ASSERT_TRUE(pump_until("the empty list", [&] { return list()->GetCount() == 0; }));
}

// The watch on the service, with a faked answer to whether it runs: a
// service never seen running says nothing; one seen and gone empties the
// list and says so; one that runs again fills it.
TEST_F(MainFrame, TheListFollowsWhetherTheServiceRuns) {
    Serve([] { return "l" + res_row("id0", "f0.mp4", "/d", "a") + "e"; });
    Open();
    ASSERT_EQ(list()->GetCount(), 1);
    auto hint = [&] { return std::wstring(frame_->Manager().FindControl(L"list_hint")->GetText().str()); };
    const std::wstring usual = frame_->Language().GetText(L"main_form", L"list_hint");
    const std::wstring down = frame_->Language().GetText(L"main_form", L"service_down");
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(hint(), usual);
    // Many ticks of the watch: a service it never saw run did not end.
    const auto still = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < still) pump();
    EXPECT_EQ(list()->GetCount(), 1);
    EXPECT_EQ(hint(), usual);

    struct step {
        bool runs;
        int rows;
        const std::wstring& hint;
    };
    for (const step& s : {step{true, 1, usual}, step{false, 0, down}, step{true, 1, usual}, step{false, 0, down}}) {
        service_runs_ = s.runs;
        // Two ticks: the second at least after the change.
        const int asked = service_asked_;
        EXPECT_TRUE(
            pump_until("the list to follow the service",
                       [&] { return service_asked_ > asked + 1 && list()->GetCount() == s.rows && hint() == s.hint; }))
            << "runs " << s.runs << ": rows " << list()->GetCount();
    }
}

TEST_F(MainFrame, ListPlayOpensTheSelectedRowsAddress) {
    Serve([] {
        return "l" + res_row("a", "a.mp4", "/d", "qvtp://x|a") + res_row("b", "b.mp4", "/d", "qvtp://x|b") + "e";
    });
    Open();
    list()->SelectItem(1);
    Menu(L"list_play");
    ASSERT_EQ(player_log().opened.size(), 1u);
    EXPECT_EQ(player_log().opened[0], L"qvtp://x|b");
    // A double click on a row plays it too.
    const RECT r = list()->GetItemAt(0)->GetPos();
    DWORD t = GetTickCount();
    for (UINT m : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP})
        kavo::ui::PostMouseInput(hwnd(), m, r.left + 5, r.top + 5, t += 10);
    ASSERT_TRUE(pump_until("the activated row played", [] { return player_log().opened.size() == 2; }));
    EXPECT_EQ(player_log().opened[1], L"qvtp://x|a");
}

TEST_F(MainFrame, ListDelFileRemovesTheRowOnlyWhenTheFileIsGoneAndTheServiceAgreed) {
    const std::string cache = box_ / "cache";
    fs::create_directories(cache);
    ini_->SetCachePath(utf8_to_wide(cache));  // no trailing separator: joined with one
    kavo_test::write_file(box_ / "cache/one.mp4", "x");
    kavo_test::write_file(box_ / "cacheone.mp4", "beside the folder");
    Serve([&] { return "l" + res_row("id1", "one.mp4", "", "a") + res_row("id2", "../escape.mp4", "", "b") + "e"; });
    Open();
    ASSERT_EQ(list()->GetCount(), 2);

    // A name that leaves the folder is refused; the row stays.
    list()->SelectItem(1);
    Menu(L"list_del_file");
    EXPECT_EQ(list()->GetCount(), 2);
    EXPECT_EQ(boxes_, (std::vector<std::wstring>{Misc(L"1006"), Misc(L"1004")}));

    // The service does not confirm: the file is gone but the row stays.
    confirm_delete_ = false;
    list()->SelectItem(0);
    Menu(L"list_del_file");
    EXPECT_FALSE(fs::exists(box_ / "cache/one.mp4"));
    EXPECT_TRUE(fs::exists(box_ / "cacheone.mp4"));
    EXPECT_EQ(list()->GetCount(), 2);

    // Asked again, the file is absent already and the service agrees.
    confirm_delete_ = true;
    list()->SelectItem(0);
    Menu(L"list_del_file");
    EXPECT_EQ(list()->GetCount(), 1);
    EXPECT_EQ(frame_->ListView()->GetRow(0)->task_id, L"id2");
    EXPECT_EQ(deleted().back(), "id1");
}

TEST_F(MainFrame, AFileThatCannotBeDeletedKeepsItsRow) {
    fs::create_directories(box_ / "dl/locked.mp4");  // a folder where the file should be
    Serve([&] { return "l" + res_row("id1", "locked.mp4", box_ / "dl", "a") + "e"; });
    Open();
    list()->SelectItem(0);
    Menu(L"list_del_file");
    EXPECT_EQ(list()->GetCount(), 1);
    EXPECT_TRUE(deleted().empty());
    EXPECT_EQ(boxes_, (std::vector<std::wstring>{Misc(L"1006"), Misc(L"1004")}));
}

TEST_F(MainFrame, DeletingAsksFirstAndStopsTheFilmThatPlaysBeforeItsFileGoes) {
    fs::create_directories(box_ / "dl");
    kavo_test::write_file(box_ / "dl/one.mp4", "x");
    kavo_test::write_file(box_ / "dl/two.mp4", "x");
    Serve([&] {
        return "l" + res_row("id1", "one.mp4", box_ / "dl", "qvtp://x|1") +
               res_row("id2", "two.mp4", box_ / "dl", "qvtp://x|2") + "e";
    });
    Open();
    // Declined: nothing is deleted, nothing asked of the service.
    box_answer_ = IDNO;
    list()->SelectItem(0);
    Menu(L"list_del_file");
    EXPECT_TRUE(fs::exists(box_ / "dl/one.mp4"));
    EXPECT_EQ(list()->GetCount(), 2);
    EXPECT_TRUE(deleted().empty());
    EXPECT_EQ(boxes_, std::vector<std::wstring>{Misc(L"1006")});

    // The second row plays: the question says so; declined, it plays on.
    list()->SelectItem(1);
    Menu(L"list_play");
    player_log().playing = 1;
    Menu(L"list_del_file");
    EXPECT_EQ(boxes_.back(), Misc(L"1007"));
    EXPECT_EQ(player_log().stops, 0);
    EXPECT_TRUE(fs::exists(box_ / "dl/two.mp4"));

    // Confirmed: the film stops first, then its file and row go.
    box_answer_ = IDYES;
    Menu(L"list_del_file");
    EXPECT_EQ(player_log().stops, 1);
    EXPECT_FALSE(fs::exists(box_ / "dl/two.mp4"));
    EXPECT_EQ(deleted(), std::vector<std::string>{"id2"});
    ASSERT_EQ(list()->GetCount(), 1);
    // A row that does not play is deleted without stopping anything.
    player_log().playing = 1;
    list()->SelectItem(0);
    Menu(L"list_del_file");
    EXPECT_EQ(boxes_.back(), Misc(L"1006"));
    EXPECT_EQ(player_log().stops, 1);
    EXPECT_EQ(list()->GetCount(), 0);
}

// One film opened under two titles: two rows name one file. The question
// names both; declined, everything stays; confirmed, the file and both rows
// go, and a row naming another file stays.
TEST_F(MainFrame, RowsSharingAFileGoTogetherWithIt) {
    fs::create_directories(box_ / "dl");
    kavo_test::write_file(box_ / "dl/film.mp4", "x");
    kavo_test::write_file(box_ / "dl/other.mp4", "x");
    Serve([&] {
        return "l" + res_row("id1", "film.mp4", box_ / "dl", "qvtp://x|h|first", "first") +
               res_row("id3", "other.mp4", box_ / "dl", "qvtp://x|o|other", "other") +
               res_row("id2", "film.mp4", box_ / "dl/", "qvtp://x|h|second", "second") + "e";
    });
    Open();
    ASSERT_EQ(list()->GetCount(), 3);
    box_answer_ = IDNO;
    list()->SelectItem(2);
    Menu(L"list_del_file");
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], Misc(L"shared_file") + L"\nfirst\nsecond\n" + Misc(L"1006"));
    EXPECT_TRUE(fs::exists(box_ / "dl/film.mp4"));
    EXPECT_EQ(list()->GetCount(), 3);
    EXPECT_TRUE(deleted().empty());

    box_answer_ = IDYES;
    Menu(L"list_del_file");
    EXPECT_FALSE(fs::exists(box_ / "dl/film.mp4"));
    EXPECT_EQ(deleted(), (std::vector<std::string>{"id2", "id1"}));
    ASSERT_EQ(list()->GetCount(), 1);
    EXPECT_EQ(frame_->ListView()->GetRow(0)->task_id, L"id3");
    EXPECT_TRUE(fs::exists(box_ / "dl/other.mp4"));
}

// The service adds a resource while the question is up: the list reloads
// under it, and the answer no longer names the row it was asked about.
TEST_F(MainFrame, AListReloadedWhileDeletionIsAskedDeletesNothing) {
    fs::create_directories(box_ / "dl");
    kavo_test::write_file(box_ / "dl/one.mp4", "x");
    kavo_test::write_file(box_ / "dl/two.mp4", "x");
    std::atomic<bool> added{false};
    Serve([&] {
        return "l" + std::string(added ? res_row("id2", "two.mp4", box_ / "dl", "b") : "") +
               res_row("id1", "one.mp4", box_ / "dl", "a") + "e";
    });
    Open();
    on_box_ = [&] {
        added = true;
        SendMessageW(hwnd(), morvid::kFrameMessage, morvid::kCodeReloadList, 0);
    };
    list()->SelectItem(0);
    Menu(L"list_del_file");
    EXPECT_TRUE(fs::exists(box_ / "dl/one.mp4"));
    EXPECT_TRUE(fs::exists(box_ / "dl/two.mp4"));
    EXPECT_TRUE(deleted().empty());
    EXPECT_EQ(list()->GetCount(), 2);
}

TEST_F(MainFrame, TheListMenuOpensOnlyOnARow) {
    std::atomic<int> rows{0};
    Serve([&] { return rows ? "l" + res_row("id1", "one.mp4", "/d", "a") + "e" : std::string("le"); });
    Open();
    ASSERT_EQ(list()->GetCount(), 0);
    frame_->Manager().SendNotify(list(), L"menu");
    EXPECT_EQ(DuiLib::CMenuWnd::FromHandle(GetActiveWindow()), nullptr);
    rows = 1;
    PostMessageW(hwnd(), morvid::kFrameMessage, morvid::kCodeReloadList, 0);
    ASSERT_TRUE(pump_until("the row listed", [&] { return list()->GetCount() == 1; }));
    list()->SelectItem(0);
    frame_->Manager().SendNotify(list(), L"menu");
    DuiLib::CMenuWnd* menu = DuiLib::CMenuWnd::FromHandle(GetActiveWindow());
    ASSERT_NE(menu, nullptr);
    EXPECT_NE(menu->GetManager()->FindControl(L"list_del_file"), nullptr);
    PostMessageW(menu->GetHWND(), WM_CLOSE, 0, 0);
    pump();
}

// Rows of names in any language, and one whose bytes are not UTF-8: the
// list shows them (the view name first, else the file name), and "show
// file" and "delete" reach the very file on disk.
TEST_F(MainFrame, RowsOfAnyNameListShowAndDeleteTheirFile) {
    const std::string folder = box_ / "\xE5\xBD\xB1\xE7\x89\x87";  // "影片"
    fs::create_directories(folder);
    const auto& names = kavo_test::kFileNames;
    std::string rows = "l";
    for (size_t i = 0; i < std::size(names); ++i) {
        kavo_test::write_file(folder + "/" + names[i].bytes, "x");
        rows += res_row("id" + std::to_string(i), names[i].bytes, folder, "qvtp://x|" + std::to_string(i));
    }
    // A view name, when there is one, is shown instead of the file's.
    rows += res_row("named", names[0].bytes, folder, "qvtp://x|n", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88");
    Serve([rows] { return rows + "e"; });
    Open();
    ASSERT_EQ(list()->GetCount(), static_cast<int>(std::size(names)) + 1);
    EXPECT_EQ(std::wstring(frame_->ListView()->GetItemText(list(), list()->GetCount() - 1, 0)), L"テスト");
    for (size_t i = 0; i < std::size(names); ++i) {
        const int row = static_cast<int>(i);
        EXPECT_EQ(std::wstring(frame_->ListView()->GetItemText(list(), row, 0)), names[i].shown) << names[i].what;
        EXPECT_EQ(std::wstring(frame_->ListView()->GetItemText(list(), row, 1)), L" ") << names[i].what;
        list()->SelectItem(row);
        Menu(L"list_file_path");
        EXPECT_EQ(kavo::platform::fs_name(frame_->ExplorerParams()),
                  "/n,/select, \"" + folder + "/" + names[i].bytes + "\"")
            << names[i].what;
    }
    // Each is deleted from the disk, the last first.
    for (size_t i = std::size(names); i-- > 0;) {
        list()->SelectItem(static_cast<int>(i));
        Menu(L"list_del_file");
        EXPECT_FALSE(fs::exists(folder + "/" + names[i].bytes)) << names[i].what;
    }
    // The named row lists the first file too: it went with it.
    EXPECT_EQ(list()->GetCount(), 0);
}

// Without a file manager on a session bus and without a desktop opener,
// "show file" tells where the file is instead of doing nothing.
TEST_F(MainFrame, ShowFileSaysSoWhenNoFileManagerAnswers) {
    for (const char* opener : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open"})
        if (::access(opener, X_OK) == 0) GTEST_SKIP() << "a desktop opener is installed";
    std::optional<std::string> bus;
    if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus = b;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string folder = box_ / "\xE5\xBD\xB1\xE7\x89\x87";
    fs::create_directories(folder);
    kavo_test::write_file(folder + "/a\xFF.mp4", "x");
    Serve([&] { return "l" + res_row("id1", "a\xFF.mp4", folder, "a") + "e"; });
    Open();
    list()->SelectItem(0);
    Menu(L"list_file_path");
    const bool told = pump_until("the notice", [&] { return !boxes_.empty(); });
    if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    ASSERT_TRUE(told);
    EXPECT_EQ(boxes_[0], Misc(L"1008") + L"\n" + kavo::platform::from_fs_name(box_ / "") + L"影片/a\uFFFD.mp4");
}

TEST_F(MainFrame, APercentageFollowsTheDownloadWhileItPlays) {
    std::atomic<int64_t> down{5};
    Serve([&] { return "l" + res_row("id1", "one.mp4", "/d", "qvtp://x|1", "", 100, down) + "e"; });
    Open();
    auto cell = [&] { return std::wstring(frame_->ListView()->GetItemText(list(), 0, 2)); };
    EXPECT_EQ(cell().substr(0, 3), L"5% ");
    player_log().playing = 1;
    list()->SelectItem(0);
    Menu(L"list_play");
    down = 60;
    ASSERT_TRUE(pump_until("the new figure", [&] { return cell().substr(0, 4) == L"60% "; })) << cell();
    down = 100;
    ASSERT_TRUE(pump_until("the download complete", [&] { return cell().find(L'%') == std::wstring::npos; })) << cell();
}

// A film the plug-in downloads: this window plays nothing, yet its row
// follows the download to its end, also one that went on while the window
// was hidden.
TEST_F(MainFrame, APercentageFollowsADownloadOfAnotherPlayer) {
    std::atomic<int64_t> down{0};
    Serve([&] { return "l" + res_row("id1", "one.mp4", "/d", "qvtp://x|1", "", 100, down) + "e"; });
    Open();
    auto cell = [&] { return std::wstring(frame_->ListView()->GetItemText(list(), 0, 2)); };
    EXPECT_EQ(cell().substr(0, 3), L"0% ");
    // The service adds the row as the plug-in starts: the list reloads.
    PostMessageW(hwnd(), morvid::kFrameMessage, morvid::kCodeReloadList, 0);
    down = 30;
    ASSERT_TRUE(pump_until("the new figure", [&] { return cell().substr(0, 4) == L"30% "; })) << cell();
    down = 60;
    ASSERT_TRUE(pump_until("the next figure", [&] { return cell().substr(0, 4) == L"60% "; })) << cell();
    ShowWindow(hwnd(), SW_HIDE);
    pump();
    down = 100;
    ShowWindow(hwnd(), SW_SHOW);
    ASSERT_TRUE(pump_until("the download complete", [&] { return cell().find(L'%') == std::wstring::npos; })) << cell();
}

TEST_F(MainFrame, ListFilePathNamesTheFileForTheFileManager) {
    Serve([&] { return "l" + res_row("id1", "one.mp4", "/films", "a") + "e"; });
    Open();
    list()->SelectItem(0);
    Menu(L"list_file_path");
    EXPECT_EQ(frame_->ExplorerParams(), L"/n,/select, \"/films/one.mp4\"");
}

TEST_F(MainFrame, AForwardedAddressWaitsForTheControlThenPlaysOnce) {
    ASSERT_FALSE(morvid::single_instance::CheckSingleInstance(L"", &instance_));
    Open();
    instance_->Publish(hwnd());
    ini_->WriteInt(system_ini::kApp, system_ini::kOcxInit, 0);
    instance_->ForwardToSelf(hwnd(), L"/films/My Clip.mp4");
    // Several timer periods with the control not ready: nothing is opened.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < until) pump();
    EXPECT_TRUE(player_log().opened.empty());
    ini_->WriteInt(system_ini::kApp, system_ini::kOcxInit, 1);
    ASSERT_TRUE(pump_until("the forwarded address played", [] { return !player_log().opened.empty(); }));
    const auto again = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < again) pump();
    ASSERT_EQ(player_log().opened.size(), 1u);
    EXPECT_EQ(player_log().opened[0], L"/films/My Clip.mp4");
}

// A first start with -url: forwards its address to itself right after the
// window is made, before the first paint attaches the control; the flag the
// control sets is still 1 from the last run. The address must wait for this
// run's control and play once, not be handed to no control and dropped.
TEST_F(MainFrame, AFirstStartsAddressPlaysOnceTheControlIsAttached) {
    ASSERT_FALSE(morvid::single_instance::CheckSingleInstance(L"", &instance_));
    ini_->WriteInt(system_ini::kApp, system_ini::kOcxInit, 1);
    Open(L"-url:/films/first.mp4", false);
    instance_->Publish(hwnd());
    instance_->ForwardToSelf(hwnd(), L"/films/first.mp4");
    ASSERT_TRUE(pump_until("the first start's address played", [] { return !player_log().opened.empty(); }));
    const auto again = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < again) pump();
    ASSERT_EQ(player_log().opened.size(), 1u);
    EXPECT_EQ(player_log().opened[0], L"/films/first.mp4");
}

TEST_F(MainFrame, HideStartsHiddenAndCloseFollowsTheSettings) {
    Open(L"-hide");
    ASSERT_TRUE(pump_until("hidden", [&] { return !IsWindowVisible(hwnd()); }));
    EXPECT_EQ(player_log().set_mode_calls, 0);
    ShowWindow(hwnd(), SW_SHOW);
    ASSERT_TRUE(pump_until("the player control attached", [] { return player_log().set_mode_calls > 0; }));
    // show_close 2, close_sytle 1: hidden, no dialog.
    auto* close = frame_->Manager().FindControl(L"closebtn");
    ASSERT_NE(close, nullptr);
    frame_->Manager().SendNotify(close, L"click");
    EXPECT_FALSE(IsWindowVisible(hwnd()));
    EXPECT_TRUE(IsWindow(hwnd()));
    // close_sytle 2: the player ends.
    ini_->SetCloseStyle(2);
    frame_->Manager().SendNotify(close, L"click");
    ASSERT_TRUE(pump_until("the window closed", [&] { return !IsWindow(hwnd()); }));
}

TEST_F(MainFrame, TheCloseDialogDecidesWhenShowCloseIsOne) {
    ini_->SetShowClose(1);
    Open();
    auto* close = frame_->Manager().FindControl(L"closebtn");
    // Cancelled: nothing happens. The window says what it is about.
    wchar_t title[64] = {};
    frame_->SetDialogHook([&](DuiLib::WindowImplBase& d) {
        auto* pm = dynamic_cast<morvid::CCloseWindow&>(d).GetPaintManager();
        (void)pm;
        GetWindowTextW(d.GetHWND(), title, 64);
        PostMessageW(d.GetHWND(), WM_CLOSE, 0, 0);
    });
    frame_->Manager().SendNotify(close, L"click");
    EXPECT_TRUE(IsWindowVisible(hwnd()));
    EXPECT_EQ(std::wstring(title), frame_->Language().GetText(L"close_form", L"caption_label"));
    // Confirmed with "quit" and "do not ask again".
    frame_->SetDialogHook([](DuiLib::WindowImplBase& d) {
        auto* pm = d.GetPaintManager();
        dynamic_cast<DuiLib::COptionUI*>(pm->FindControl(L"button2"))->Selected(true);
        dynamic_cast<DuiLib::COptionUI*>(pm->FindControl(L"button3"))->Selected(true);
        pm->SendNotify(pm->FindControl(L"okbtn"), L"click", 0, 0, true);
    });
    frame_->Manager().SendNotify(close, L"click");
    ASSERT_TRUE(pump_until("the window closed", [&] { return !IsWindow(hwnd()); }));
    EXPECT_EQ(ini_->GetCloseStyle(), 2);
    EXPECT_EQ(ini_->GetShowClose(), 2);
}

// With no tray to bring it back from, the window is never hidden unasked:
// the close button asks whether to quit (hiding is not offered, and the
// saved choices stay), and hiding asks first, saying how to bring it back.
TEST_F(MainFrame, WithoutATrayTheWindowIsNotLost) {
    kavo::ui::SetHeadlessTray(false);
    ini_->SetShowClose(2);
    ini_->SetCloseStyle(1);
    Open();
    struct seen_dialog {
        bool hide_shown = true, dont_ask_shown = true, quit_selected = false, note_shown = false;
    } seen;
    bool confirm = false;
    frame_->SetDialogHook([&](DuiLib::WindowImplBase& d) {
        auto* pm = d.GetPaintManager();
        seen.hide_shown = pm->FindControl(L"button1")->IsVisible();
        seen.dont_ask_shown = pm->FindControl(L"button3")->IsVisible();
        seen.quit_selected = dynamic_cast<DuiLib::COptionUI*>(pm->FindControl(L"button2"))->IsSelected();
        seen.note_shown = pm->FindControl(L"no_tray_note")->IsVisible();
        pm->SendNotify(pm->FindControl(confirm ? L"okbtn" : L"cancelbtn"), L"click", 0, 0, true);
    });
    // Hiding: asked, with how the window comes back; declined, it stays.
    box_answer_ = IDNO;
    frame_->Manager().SendNotify(frame_->Manager().FindControl(L"minbtn"), L"click");
    EXPECT_EQ(boxes_, std::vector<std::wstring>{Misc(L"no_tray_hide")});
    EXPECT_TRUE(IsWindowVisible(hwnd()));
    box_answer_ = IDYES;
    frame_->Manager().SendNotify(frame_->Manager().FindControl(L"minbtn"), L"click");
    EXPECT_FALSE(IsWindowVisible(hwnd()));
    ShowWindow(hwnd(), SW_SHOW);

    auto* close = frame_->Manager().FindControl(L"closebtn");
    frame_->Manager().SendNotify(close, L"click");
    EXPECT_TRUE(IsWindowVisible(hwnd())) << "cancelled, the window stays";
    EXPECT_FALSE(seen.hide_shown);
    EXPECT_FALSE(seen.dont_ask_shown);
    EXPECT_TRUE(seen.quit_selected);
    EXPECT_TRUE(seen.note_shown);
    confirm = true;
    frame_->Manager().SendNotify(close, L"click");
    ASSERT_TRUE(pump_until("the player quit", [&] { return !IsWindow(hwnd()); }));
    EXPECT_EQ(ini_->GetCloseStyle(), 1);
    EXPECT_EQ(ini_->GetShowClose(), 2);
}

TEST_F(MainFrame, TheTrayMenuOpensUpwardAndADoubleClickShowsTheWindow) {
    Open();
    HWND tray = kavo::ui::TrayIconWindow(hwnd(), 1);
    ASSERT_NE(tray, nullptr);
    kavo::ui::SetHeadlessCursorPos(700, 500);
    PostMessageW(tray, WM_RBUTTONUP, 0, 0);
    DuiLib::CMenuWnd* menu = nullptr;
    ASSERT_TRUE(pump_until("the tray menu", [&] { return (menu = DuiLib::CMenuWnd::FromHandle(GetActiveWindow())); }));
    RECT rc{};
    GetWindowRect(menu->GetHWND(), &rc);
    EXPECT_EQ(rc.bottom, 500);  // its bottom at the cursor
    EXPECT_EQ(rc.left, 700);
    EXPECT_NE(menu->GetManager()->FindControl(L"exit_play"), nullptr);
    PostMessageW(menu->GetHWND(), WM_CLOSE, 0, 0);
    pump();

    ShowWindow(hwnd(), SW_HIDE);
    PostMessageW(tray, WM_LBUTTONDBLCLK, 0, 0);
    ASSERT_TRUE(pump_until("the window shown", [&] { return IsWindowVisible(hwnd()) != FALSE; }));
    // "exit_play" of that menu ends the player.
    Menu(L"exit_play");
    ASSERT_TRUE(pump_until("the window closed", [&] { return !IsWindow(hwnd()); }));
}

// A name longer than its cell, in the smallest window, ends in an
// ellipsis: drawn as the list draws it, it fits the cell instead of being
// cut off at the cell's edge.
TEST_F(MainFrame, ALongNameEndsInAnEllipsisInItsCell) {
    const std::string name = "a film whose name goes on and on far beyond what any cell shows.mp4";
    Serve([&] { return "l" + res_row("id1", name, "/d", "qvtp://x|1", name) + "e"; });
    Open();
    ASSERT_TRUE(pump_until("the row listed", [&] { return list()->GetCount() == 1; }));
    MoveWindow(hwnd(), 0, 0, 640, 480, TRUE);
    pump();
    frame_->Manager().PaintAll();
    DuiLib::TListInfoUI* info = list()->GetListInfo();
    const RECT column = frame_->Manager().FindControl(L"col_name")->GetPos();
    const int room = column.right - column.left - info->rcTextPadding.left - info->rcTextPadding.right;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    RECT drawn{0, 0, room, 40};
    DuiLib::CRenderEngine::DrawTextW(cr, &frame_->Manager(), drawn, frame_->ListView()->GetItemText(list(), 0, 0), 0,
                                     info->nFont, DT_SINGLELINE | DT_CALCRECT | info->uTextStyle);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    EXPECT_GT(room, 40);
    EXPECT_LE(drawn.right - drawn.left, room) << "the name runs past its cell";
}

// While a download runs its size cell says how much is here and of what
// size, unit and all, at every width of the window: the column is as wide
// as its widest text needs.
TEST_F(MainFrame, TheSizeColumnShowsTheWholeFigureWithItsUnit) {
    // 76% of 12.61 MB, 99% of 1023.99 GB, and a finished 9.5 KB.
    Serve([] {
        return "l" + res_row("id1", "one.mp4", "/d", "qvtp://x|1", "", 13222000, 10048720) +
               res_row("id2", "two.mp4", "/d", "qvtp://x|2", "", 1099500000000, 1099400000000) +
               res_row("id3", "three.mp4", "/d", "qvtp://x|3", "", 9728, 9728) + "e";
    });
    Open();
    ASSERT_TRUE(pump_until("the rows listed", [&] { return list()->GetCount() == 3; }));
    EXPECT_EQ(std::wstring(frame_->ListView()->GetItemText(list(), 0, 2)), L"76% · 12.61 MB");
    EXPECT_EQ(std::wstring(frame_->ListView()->GetItemText(list(), 1, 2)), L"99% · 1023.99 GB");
    DuiLib::TListInfoUI* info = list()->GetListInfo();
    for (const int width : {640, 775, 968, 1224}) {
        SCOPED_TRACE(width);
        MoveWindow(hwnd(), 0, 0, width, 480, TRUE);
        pump();
        frame_->Manager().PaintAll();
        const RECT column = frame_->Manager().FindControl(L"col_size")->GetPos();
        const int room = column.right - column.left - info->rcTextPadding.left - info->rcTextPadding.right;
        for (int row = 0; row < 3; ++row) {
            const std::wstring text = frame_->ListView()->GetItemText(list(), row, 2);
            const int needs =
                DuiLib::CRenderEngine::GetCaretOffsets(&frame_->Manager(), text.c_str(), info->nFont).back();
            EXPECT_LE(needs, room) << wide_to_utf8(text) << " is cut";
        }
        const RECT name = frame_->Manager().FindControl(L"col_name")->GetPos();
        EXPECT_GE(name.right - name.left, 56) << "no room left for the name";
    }
}

// A small window leaves the picture most of its width; the list's texts
// stay whole and in one language, its menu's too.
TEST_F(MainFrame, TheListKeepsToItsShareAndItsTextsStayWhole) {
    // One row, since the list's menu opens only on a row.
    Serve([] { return "l" + res_row("id1", "one.mp4", "/d", "a") + "e"; });
    for (const bool english : {true, false}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        ini_->WriteString(L"system", L"language", english ? L"English" : L"ChineseSimplified");
        Open();
        ASSERT_TRUE(pump_until("the row listed", [&] { return list()->GetCount() == 1; }));
        for (const int width : {640, 775, 968, 1224}) {
            SCOPED_TRACE(width);
            MoveWindow(hwnd(), 0, 0, width, 480, TRUE);
            pump();
            frame_->Manager().PaintAll();
            const RECT pane = frame_->Manager().FindControl(L"rightPanelWnd")->GetPos();
            EXPECT_LE((pane.right - pane.left) * 100, width * 31) << "the list takes too much";
            EXPECT_GE(pane.right - pane.left, 180);
            auto* hint = dynamic_cast<DuiLib::CLabelUI*>(frame_->Manager().FindControl(L"list_hint"));
            ASSERT_NE(hint, nullptr);
            const RECT r = hint->GetPos();
            const RECT pad = hint->GetTextPadding();
            const int text =
                DuiLib::CRenderEngine::GetCaretOffsets(&frame_->Manager(), hint->GetText().GetData(), hint->GetFont())
                    .back();
            EXPECT_LE(text, r.right - r.left - pad.left - pad.right) << "the hint is cut";
        }
        for (const std::wstring& text : morvid_test::shown_texts(frame_->Manager())) {
            if (english) {
                EXPECT_FALSE(morvid_test::has_han(text)) << wide_to_utf8(text);
            }
        }
        // The list's menu.
        list()->SelectItem(0);
        frame_->Manager().SendNotify(list(), L"menu");
        DuiLib::CMenuWnd* menu = nullptr;
        ASSERT_TRUE(
            pump_until("the list menu", [&] { return (menu = DuiLib::CMenuWnd::FromHandle(GetActiveWindow())); }));
        const std::wstring play = menu->GetManager()->FindControl(L"list_play")->GetText().str();
        EXPECT_EQ(play, english ? L"Play" : L"播放");
        PostMessageW(menu->GetHWND(), WM_CLOSE, 0, 0);
        pump();
        DestroyWindow(hwnd());
        pump();
        frame_.reset();
    }
}

TEST_F(MainFrame, TheWindowTakesItsSizeFromTheMonitorItIsOn) {
    const std::pair<int, SIZE> cases[] = {{1280, {968, 600}}, {1281, {1040, 557}}, {1367, {1224, 760}}};
    for (const auto& [width, size] : cases) {
        kavo::ui::SetHeadlessMonitors({{{0, 0, width, 900}, {0, 0, width, 870}}});
        Open();
        RECT rc{};
        GetWindowRect(hwnd(), &rc);
        EXPECT_EQ(rc.right - rc.left, size.cx) << width;
        EXPECT_EQ(rc.bottom - rc.top, size.cy) << width;
        DestroyWindow(hwnd());
        pump();
        frame_.reset();
    }
    kavo::ui::SetHeadlessMonitors({{{0, 0, 1280, 720}, {0, 0, 1280, 720}}});
}

TEST_F(MainFrame, Code13WithoutACheckedVersionStartsNothing) {
    kavo_test::write_file(box_ / "update", "#!/bin/sh\ntouch \"$(dirname \"$0\")/update_ran\"\n");
    fs::permissions(box_ / "update", fs::perms::owner_all);
    Open();
    PostMessageW(hwnd(), morvid::kFrameMessage, morvid::kCodeUpdate, 0);
    pump_until("the message handled", [] { return true; });
    pump();
    EXPECT_TRUE(IsWindow(hwnd()));
    EXPECT_FALSE(fs::exists(box_ / "update_ran"));
    EXPECT_FALSE(fs::exists(box_ / "config/system.ini") &&
                 !ini_->GetString(system_ini::kSystem, system_ini::kNewVersion, L"").empty());
}

// An update found by the check, style 2 (ask first), answered Yes: the
// updater starts and the player ends. The service it stops on the way out
// is its own only: one it found running when it started stays, as on any
// other quit that is not the user's. Started by the updater (whose update
// did not install), the player offers the update at a later start, not now.
TEST_F(MainFrame, AnUpdateAnsweredYesStopsOnlyTheServiceThePlayerStarted) {
    fs::copy_file("/bin/sleep", box_ / "quorra");
    // It runs from a private copy: it names the install's folder itself.
    kavo_test::write_file(box_ / "update", "#!/bin/sh\ntouch '" + box_.str() + "/update_ran'\n");
    fs::permissions(box_ / "update", fs::perms::owner_all);
    // The updater's private copy is made below TMPDIR: inside the sandbox.
    fs::create_directories(box_ / "tmp");
    ::setenv("TMPDIR", (box_ / "tmp").c_str(), 1);
    // The update server offers a newer version.
    kavo_test::page_server server(std::map<std::string, std::string>{{"/morvpack/ver.html", "9.9.9"}});
    ASSERT_TRUE(server.ok());
    const std::string host = server.address("");
    struct update_case {
        const char* what;
        bool found, by_updater;
        bool asked, stopped;
    } cases[] = {
        {"a service it started", false, false, true, true},
        {"a service it found", true, false, true, false},
        {"started by the updater", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(box_ / "update_ran");
        fs::remove(box_ / "log/morvapp.log");
        ini_->SetUpdateStyle(2);
        ini_->WriteString(system_ini::kSystem, system_ini::kVersion, L"2.0.1");
        ini_->WriteString(system_ini::kSystem, kavo::update::kUpdateHostKey,
                          utf8_to_wide(host.substr(std::string("http://").size())));
        auto stop = kavo::platform::named_event::Create(kavo::local_service::kStopEventName, true);
        ASSERT_NE(stop, nullptr);
        const std::string program = box_ / "quorra";
        const char* argv[] = {program.c_str(), "60", nullptr};
        pid_t service = -1;
        ASSERT_EQ(posix_spawn(&service, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        ASSERT_TRUE(kavo_test::wait_until("the stand-in to run",
                                          [&] { return !morvid::ProcessesIn(box_.wide(), L"quorra").empty(); }));
        int asked = 0;
        kavo::ui::SetDialogHook([&](HWND h, DuiLib::CPaintManagerUI& pm) {
            ++asked;
            DuiLib::CControlUI* yes = pm.FindControl(L"mb_yes");
            ASSERT_NE(yes, nullptr);
            const RECT r = yes->GetPos();
            DWORD t = GetTickCount();
            kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, (r.left + r.right) / 2, (r.top + r.bottom) / 2, t += 1000);
            kavo::ui::PostMouseInput(h, WM_LBUTTONUP, (r.left + r.right) / 2, (r.top + r.bottom) / 2, t += 10);
        });
        check_updates_ = true;
        service_found_ = c.found;
        started_by_updater_ = c.by_updater;
        quit_checks_ = 2;
        quit_delay_ = std::chrono::milliseconds(100);
        // The question may come (and its Yes close the window) before the
        // window first lays out its player control.
        Open(L"", false);
        if (c.asked) {
            ASSERT_TRUE(pump_until("the window closed", [&] { return !IsWindow(hwnd()); }));
            EXPECT_TRUE(kavo_test::wait_until("the updater to run", [&] { return fs::exists(box_ / "update_ran"); }));
        } else {
            ASSERT_TRUE(pump_until("the update put off", [&] {
                return kavo_test::read_file(box_ / "log/morvapp.log").find("update waits for a later start") !=
                       std::string::npos;
            }));
            pump();
            EXPECT_TRUE(IsWindow(hwnd()));
            EXPECT_FALSE(fs::exists(box_ / "update_ran"));
            DestroyWindow(hwnd());
            pump();
        }
        frame_.reset();  // waits for a stop under way
        kavo::ui::SetDialogHook(nullptr);
        EXPECT_EQ(asked, c.asked ? 1 : 0);
        EXPECT_EQ(stop->Wait(std::chrono::milliseconds(0)), c.stopped);
        int status = 0;
        if (c.stopped) {
            EXPECT_EQ(::waitpid(service, &status, 0), service);
        } else {
            EXPECT_EQ(::waitpid(service, &status, WNOHANG), 0) << "the service was ended";
            ::kill(service, SIGKILL);
            ::waitpid(service, &status, 0);
        }
    }
    ::unsetenv("TMPDIR");
}

// What the player control notifies: the caption follows the film, and the
// four dialogs open titled from the language file; what they give back is
// played.
TEST_F(MainFrame, ThePlayerControlsCodesSetTheCaptionAndOpenTheDialogs) {
    const std::string film = box_ / "\xE7\x94\xB5\xE5\xBD\xB1.mp4";  // "电影.mp4"
    kavo_test::write_file(film, "x");
    const std::wstring address = L"qvtp://name|" + std::wstring(40, L'a') + L"|x";
    Open();
    struct code_case {
        WPARAM code;
        const char* dialog;      // the dialog's class, or null when none opens
        const wchar_t* section;  // its title's language section
        std::wstring caption;    // the caption label afterwards
        std::wstring opened;     // what the control is given, if anything
    } cases[] = {
        {1, nullptr, nullptr, L"Sarvello - clip.mp4", L""},
        {2, nullptr, nullptr, L"Sarvello", L""},
        {3, "file", nullptr, L"Sarvello", kavo::platform::from_fs_name(film)},
        {4, "address", L"openurl_form", L"Sarvello", address},
        {5, "settings", L"setup_form", L"Sarvello", L""},
        {6, nullptr, nullptr, L"Sarvello", L""},
        {7, "about", L"about_form", L"Sarvello", L""},
    };
    for (const auto& c : cases) {
        std::string shown;
        std::wstring title;
        frame_->SetDialogHook([&](DuiLib::WindowImplBase& d) {
            wchar_t buf[256] = {};
            GetWindowTextW(d.GetHWND(), buf, 256);
            title = buf;
            auto* pm = d.GetPaintManager();
            if (dynamic_cast<morvid::COpenFileWnd*>(&d)) {
                shown = "address";
                pm->FindControl(L"selfnameedit")->SetText(address.c_str());
                pm->SendNotify(pm->FindControl(L"okbtn"), L"click", 0, 0, true);
                return;
            }
            shown = dynamic_cast<morvid::CSettingsWnd*>(&d) ? "settings"
                    : dynamic_cast<morvid::CAboutWnd*>(&d)  ? "about"
                                                            : "other";
            PostMessageW(d.GetHWND(), WM_CLOSE, 0, 0);
        });
        kavo::ui::SetDialogHook([&](HWND, DuiLib::CPaintManagerUI& pm) {
            shown = "file";
            pm.FindControl(L"fd_name")->SetText(kavo::platform::from_fs_name(film).c_str());
            pm.SendNotify(pm.FindControl(L"fd_ok"), L"click", 0, 0, true);
        });
        const size_t before = player_log().opened.size();
        SendMessageW(hwnd(), kavo::local_service::kPlayerNotifyMessage, c.code, 0);
        kavo::ui::SetDialogHook(nullptr);
        EXPECT_EQ(shown, c.dialog ? c.dialog : "") << c.code;
        if (c.section) {
            EXPECT_EQ(title, frame_->Language().GetText(c.section, L"caption_label")) << c.code;
        }
        EXPECT_EQ(frame_->Manager().FindControl(L"caption_label")->GetText().str(), c.caption) << c.code;
        if (c.opened.empty()) {
            EXPECT_EQ(player_log().opened.size(), before) << c.code;
        } else {
            ASSERT_EQ(player_log().opened.size(), before + 1) << c.code;
            EXPECT_EQ(player_log().opened.back(), c.opened) << c.code;
        }
    }
}

// Quitting sets the service's stop event and waits for it to end: a
// service that ends within the checks is left to end by itself, one still
// there after them is ended. The service is a stand-in process of that name.
TEST_F(MainFrame, QuitStopsTheServiceAndEndsOneThatOutlivesTheChecks) {
    fs::copy_file("/bin/sleep", box_ / "quorra");
    struct quit_case {
        const char* runs_for;  // the stand-in's own life, seconds
        int checks;
        bool ended_by_player;
    } cases[] = {{"0.1", 21, false}, {"60", 2, true}};
    for (const auto& c : cases) {
        auto stop = kavo::platform::named_event::Create(kavo::local_service::kStopEventName, true);
        ASSERT_NE(stop, nullptr);
        const std::string program = box_ / "quorra";
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(c.runs_for), nullptr};
        pid_t service = -1;
        ASSERT_EQ(posix_spawn(&service, program.c_str(), nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(kavo_test::wait_until("the stand-in to run",
                                          [&] { return !morvid::ProcessesIn(box_.wide(), L"quorra").empty(); }));
        quit_checks_ = c.checks;
        quit_delay_ = std::chrono::milliseconds(200);
        Open();
        Menu(L"exit_play");
        int status = 0;
        ASSERT_EQ(::waitpid(service, &status, 0), service);
        EXPECT_EQ(WIFSIGNALED(status), c.ended_by_player) << c.runs_for;
        if (!c.ended_by_player) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.runs_for;
        }
        EXPECT_TRUE(stop->Wait(std::chrono::milliseconds(0))) << "the stop event was not set";
        ASSERT_TRUE(pump_until("the window closed", [&] { return !IsWindow(hwnd()); }));
        // The stand-in that ends by itself may be gone before the quit looks
        // (none) or while it waits (ended): either way it was not killed.
        const auto quit = frame_->WaitForQuit();
        ASSERT_TRUE(quit.has_value()) << c.runs_for;
        EXPECT_EQ(*quit == kavo::local_service::stop_result::killed, c.ended_by_player) << c.runs_for;
        frame_.reset();
    }
}

// What a quit waits for and ends is what its stop event reaches: the
// services of this user in this network namespace. A program of that name
// in the install's own folder but another namespace is left alone.
TEST_F(MainFrame, QuitLeavesAServiceOfAnotherNetworkNamespace) {
    fs::copy_file("/bin/sleep", box_ / "quorra");
    const std::string program = box_ / "quorra";
    const char* argv[] = {"unshare", "-n", program.c_str(), "60", nullptr};
    pid_t elsewhere = -1;
    ASSERT_EQ(posix_spawnp(&elsewhere, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(kavo_test::wait_until("the stand-in to run", [&] {
        for (pid_t p : kavo::platform::find_processes("quorra"))
            if (p == elsewhere) return true;
        return false;
    }));
    quit_checks_ = 2;
    quit_delay_ = std::chrono::milliseconds(100);
    Open();
    Menu(L"exit_play");
    ASSERT_TRUE(pump_until("the window closed", [&] { return !IsWindow(hwnd()); }));
    frame_.reset();  // waits for the stop
    int status = 0;
    EXPECT_EQ(::waitpid(elsewhere, &status, WNOHANG), 0) << "the quit ended a service it does not reach";
    ::kill(elsewhere, SIGKILL);
    ::waitpid(elsewhere, &status, 0);
}

// The close dialog opens showing the settings it changes.
TEST_F(MainFrame, TheCloseDialogStartsFromTheSettings) {
    struct state_case {
        int close_style, show_close;
        bool hide_selected, quit_selected, dont_ask;
    } cases[] = {
        {1, 1, true, false, false}, {2, 1, false, true, false}, {1, 2, true, false, true}, {0, 0, false, true, true}};
    Open();
    for (const auto& c : cases) {
        ini_->SetCloseStyle(c.close_style);
        ini_->SetShowClose(c.show_close);
        morvid::CCloseWindow dlg(frame_->Language(), box_.wide());
        ASSERT_NE(dlg.Create(hwnd(), L"", WS_POPUP, 0), nullptr);
        auto* pm = dlg.GetPaintManager();
        auto selected = [&](const wchar_t* name) {
            auto* o = dynamic_cast<DuiLib::COptionUI*>(pm->FindControl(name));
            return o != nullptr && o->IsSelected();
        };
        EXPECT_EQ(selected(L"button1"), c.hide_selected) << c.close_style << "/" << c.show_close;
        EXPECT_EQ(selected(L"button2"), c.quit_selected) << c.close_style << "/" << c.show_close;
        EXPECT_EQ(selected(L"button3"), c.dont_ask) << c.close_style << "/" << c.show_close;
        DestroyWindow(dlg.GetHWND());
        pump();
    }
}

TEST(FrameSize, FollowsTheMonitorWidth) {
    const std::pair<int, SIZE> cases[] = {
        {1024, {775, 470}}, {1280, {968, 600}}, {1281, {1040, 557}}, {1366, {1040, 557}}, {1367, {1224, 760}}};
    for (const auto& [width, size] : cases) {
        const SIZE s = morvid::FrameSizeForMonitor(width);
        EXPECT_EQ(s.cx, size.cx) << width;
        EXPECT_EQ(s.cy, size.cy) << width;
    }
}

TEST(ListView, TheSizeColumnShowsHowMuchIsHereForAnySizesOfTheService) {
    DuiLib::CListUI list;
    morvid::COnlineListView view(&list);
    struct row_case {
        int64_t size, down;
        const wchar_t* progress;  // before the size; null: none shown
    };
    const row_case cases[] = {
        {1000, 250, L"25%"},
        {1000, 1000, nullptr},
        {1000, -1, nullptr},
        // Figures where the percentage's product passes 64 bits.
        {8000000000000000000, 2000000000000000000, L"25%"},
        {INT64_MAX, INT64_MAX - 1, L"99%"},
    };
    for (const auto& c : cases) {
        auto r = std::make_unique<morvid::res_record>();
        r->size = c.size;
        r->down_size = c.down;
        view.Rows().push_back(std::move(r));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::wstring want = cases[i].progress == nullptr
                                      ? format_size(cases[i].size)
                                      : std::wstring(cases[i].progress) + L" · " + format_size(cases[i].size);
        EXPECT_EQ(std::wstring(view.GetItemText(&list, static_cast<int>(i), 2)), want) << "row " << i;
    }
}

}  // namespace
