// The main window's list follows the service that runs, with the real
// service quorra from a private copy of the install, on the test display,
// in a network namespace of the test's own: the service killed, the list
// empties and says why, and no other service is started behind the
// user's back; a play (which starts the service, as the player control's
// media client does) brings the list back. The player control is the
// in-process stand-in.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "foundation/text.h"
#include "platform/ui/duilib/UIActiveX.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "player/install.h"
#include "player/start_up.h"
#include "player/tests/support/install_copy.h"
#include "player/windows.h"
#include "service/res_db.h"
#include "service/service_client.h"
#include "support/fake_player.h"
#include "support/pump.h"
#include "tests/support/netns.h"
#include "tests/support/sandbox.h"
#include "tests/support/service_process.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "ui_toolkit/ini_file.h"

namespace {

namespace fs = std::filesystem;
using morvid_test::pump;

constexpr const wchar_t* kHash = L"0123456789abcdef0123456789abcdef01234567";
constexpr const wchar_t* kAddress = L"qvtp://1|0123456789abcdef0123456789abcdef01234567|film.mp4";

// Runs the window's messages until `done` holds, at most `deadline`.
template <class Done>
bool pump_until(const char* what, Done&& done, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    return kavo_test::wait_until(
        what,
        [&] {
            pump();
            return done();
        },
        deadline, std::chrono::milliseconds(5));
}

class MainFrameWithService : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("KAVO_TEST_DISPLAY");
        if (display == nullptr || *display == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        install_ = std::getenv("KAVO_INSTALL_DIR") ? std::getenv("KAVO_INSTALL_DIR") : "";
        if (install_.empty() || !fs::exists(fs::path(install_) / "quorra"))
            KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR names no installed service");
        if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("no private network namespace");
        ASSERT_TRUE(kavo::ui::SelectDisplay(display));
        kavo::ui::SetHeadlessTray(true);
        // The stand-in control: a play starts the service from the player's
        // folder when none runs, as the media client behind the real one does.
        DuiLib::RegisterControlClass(CLSID_WebPlayerWnd, [this] {
            morvid_test::fake_player_hooks hooks;
            hooks.open = [this](const std::wstring& url) {
                opened_.push_back(url);
                if (!kavo::local_service::ServiceRunning())
                    played_service_ = std::make_unique<kavo_test::service_process>(app_ / "quorra");
            };
            auto* p = new morvid_test::fake_player(std::move(hooks));
            p->AddRef();
            return static_cast<IUnknown*>(static_cast<IWebPlayerWnd*>(p));
        });
        ASSERT_TRUE(install_copy::link_or_copy_install(
            install_, app_, [](const std::string& name) { return name == "quorra" || name.rfind("lib", 0) == 0; }));
        fs::copy(MORVID_BUILD_DIR "language", app_ / "language", fs::copy_options::recursive);
        DuiLib::CPaintManagerUI::SetResourcePath(utf8_to_wide(MORVID_BUILD_DIR "skin/default/").c_str());
        fs::create_directories(app_ / "config");
        CSystemIniFile ini(utf8_to_wide((app_ / "config/system.ini").string()));
        ini.SetShowClose(2);
        ini.SetCloseStyle(1);
        ini.SetUpdateStyle(3);
        // One downloaded film in the service's own list.
        const fs::path films = box_.path() / "films";
        fs::create_directories(films);
        std::ofstream(films / "film.mp4") << std::string(4096, 'x');
        res_store store(utf8_to_wide((app_ / "morvid.dll").string()));
        ASSERT_EQ(store.Save(kHash, kAddress, utf8_to_wide(films.string() + "/"), 4096, L"film.mp4"), 0);
    }
    void TearDown() override {
        if (frame_ && IsWindow(frame_->GetHWND())) DestroyWindow(frame_->GetHWND());
        pump();
        frame_.reset();
        played_service_.reset();
        // Whatever of this copy still runs (nothing, when all went well) goes too.
        if (!app_.empty()) morvid::KillProcessesIn(utf8_to_wide(app_.string() + "/"), L"quorra");
        kavo::ui::SetHeadlessTray(false);
    }
    void Open() {
        morvid::CMainFrameWnd::options o;
        o.app_dir = utf8_to_wide(app_.string() + "/");
        o.service = morvid::service_client::settings::Defaults(o.app_dir);
        o.check_updates = false;
        o.quit_checks = 2;
        o.quit_delay = std::chrono::milliseconds(10);
        frame_ = std::make_unique<morvid::CMainFrameWnd>(L"", o);
        ASSERT_NE(frame_->Create(nullptr, morvid::kAppTitle, WS_VISIBLE | WS_OVERLAPPEDWINDOW, WS_EX_WINDOWEDGE),
                  nullptr);
    }
    DuiLib::CListUI* list() { return dynamic_cast<DuiLib::CListUI*>(frame_->Manager().FindControl(L"resourcelist")); }
    std::wstring hint() { return frame_->Manager().FindControl(L"list_hint")->GetText().str(); }
    std::wstring Text(const wchar_t* name) { return frame_->Language().GetText(L"main_form", name); }
    // The player's and the service's logs, for a failure's message.
    std::string Logs() {
        std::string all;
        for (const char* name : {"log/morvapp.log", "log/quorra.log"}) {
            std::ifstream in(app_ / name);
            all += std::string("\n--- ") + name + "\n" +
                   std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        return all;
    }
    std::vector<int> services() { return morvid::ProcessesIn(utf8_to_wide(app_.string() + "/"), L"quorra"); }

    kavo_test::sandbox box_{"morvid-watch"};
    fs::path app_ = box_.path() / "app";
    std::string install_;
    std::unique_ptr<morvid::CMainFrameWnd> frame_;
    std::unique_ptr<kavo_test::service_process> played_service_;
    std::vector<std::wstring> opened_;
};

TEST_F(MainFrameWithService, AKilledServiceEmptiesTheListAndAPlayBringsItBack) {
    Open();
    ASSERT_TRUE(pump_until("the service's row", [&] { return list()->GetCount() == 1; })) << Logs();
    EXPECT_EQ(frame_->ListView()->GetRow(0)->file, L"film.mp4");
    EXPECT_EQ(hint(), Text(L"list_hint"));
    const std::vector<int> started = services();
    ASSERT_EQ(started.size(), 1u);

    ::kill(started[0], SIGKILL);
    EXPECT_TRUE(pump_until("the list to empty and say why",
                           [&] { return list()->GetCount() == 0 && hint() == Text(L"service_down"); }))
        << "rows " << list()->GetCount() << ", hint " << wide_to_utf8(hint());
    // The list asked for again (as after a download elsewhere) and a few
    // more ticks of the watch: no service starts from the player's folder.
    PostMessageW(frame_->GetHWND(), morvid::kFrameMessage, morvid::kCodeReloadList, 0);
    const auto still = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    bool restarted = false;
    while (std::chrono::steady_clock::now() < still && !restarted) {
        pump();
        restarted = !services().empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(restarted) << "a service was started behind the user's back";
    EXPECT_EQ(list()->GetCount(), 0);
    EXPECT_EQ(hint(), Text(L"service_down"));

    // The user plays a film: the service it starts fills the list again.
    ASSERT_NE(frame_->Player(), nullptr);
    BSTR url = SysAllocString(kAddress);
    frame_->Player()->OpenURL(url);
    SysFreeString(url);
    ASSERT_NE(played_service_, nullptr);
    EXPECT_TRUE(pump_until("the list back from the service the play started",
                           [&] { return list()->GetCount() == 1 && hint() == Text(L"list_hint"); }))
        << "rows " << list()->GetCount() << ", hint " << wide_to_utf8(hint());
    EXPECT_EQ(services().size(), 1u);
}

}  // namespace
