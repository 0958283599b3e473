// The morvid program itself, in a temporary install folder and registry
// store, in a network namespace of the test's own: a first start plays its
// address, later starts hand theirs over and end, -install and -uninstall.
// The player control is a recording stand-in registered by class id; the
// service is a scripted play server and a process named "quorra".
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/text.h"
#include "platform/ipc/named_object.h"
#include "platform/registry/store.h"
#include "player/install.h"
#include "player/start_up.h"
#include "player/tests/support/install_copy.h"
#include "player/tests/support/player_names_squatter.h"
#include "support/scripted_server.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "ui_toolkit/ini_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace reg = kavo::platform::registry;

// `errors`, when given, is the file its standard error goes to.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& errors = {}) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!errors.empty()) posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The wait status once the process has ended (reaped), or -1 after the wait.
int wait_end(pid_t pid) {
    int status = 0;
    const bool done = kavo_test::wait_until(
        "the process to end", [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kavo_test::default_deadline,
        std::chrono::milliseconds(20));
    return done ? status : -1;
}

// The exit code, or -1 when it did not exit by itself in time.
int wait_exit(pid_t pid) {
    const int status = wait_end(pid);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool killed(int status) { return status >= 0 && WIFSIGNALED(status); }

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("no private network namespace");
        app_ = box_.dir() + "app/";
        fs::create_directories(app_ + "config");
        ASSERT_TRUE(install_copy::link_or_copy(MORVID_PROGRAM, app_ + "morvid"));
        fs::copy(MORVID_BUILD_DIR "skin", app_ + "skin", fs::copy_options::recursive);
        fs::copy(MORVID_BUILD_DIR "language", app_ + "language", fs::copy_options::recursive);
        CSystemIniFile ini(utf8_to_wide(app_ + "config/system.ini"));
        ini.SetUpdateStyle(3);
        ini.SetShowClose(2);
        ini.SetCloseStyle(2);
        ASSERT_TRUE(reg::set_value(reg::hive::classes_root,
                                   L"CLSID\\{1357E826-5027-4526-B284-5A942BAAB77B}\\InprocServer32",
                                   {L"", reg::value_type::string, utf8_to_wide(FAKE_CONTROL_LIBRARY), 0, {}}));
        server_ = std::make_unique<morvid_test::scripted_server>(
            [](const PLAY_HEAD&) { return std::vector<std::string>{morvid_test::list_reply("le")}; });
        ::setenv("KAVO_PLAY_PORT", std::to_string(server_->port()).c_str(), 1);
        ::unsetenv("DISPLAY");
        open_log_ = box_ / "opened.txt";
        ::setenv("MORVID_TEST_OPEN_LOG", open_log_.c_str(), 1);
        // The service as the player sees it: a process of that name.
        fs::copy_file("/bin/sleep", app_ + "quorra");
        service_ = spawn(app_ + "quorra", {"60"});
    }
    void TearDown() override {
        for (pid_t p : {player_, service_}) {
            if (p > 0) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        }
        // A killed player leaves its shared block behind.
        ::unlink(kavo::platform::shared_mapping::file_path(morvid::kInstanceShareName).c_str());
        ::unsetenv("MORVID_TEST_OPEN_LOG");
        ::unsetenv("KAVO_PLAY_PORT");
    }
    std::vector<std::string> opened() {
        std::vector<std::string> lines;
        std::ifstream in(open_log_);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    kavo_test::sandbox box_;
    std::string app_, open_log_;
    std::unique_ptr<morvid_test::scripted_server> server_;
    pid_t service_ = -1, player_ = -1;
};

TEST_F(Program, AFirstStartPlaysItsAddressAndLaterStartsHandTheirsOver) {
    const std::string first = box_.dir() + "My Films/Clip One.MP4";
    player_ = spawn(app_ + "morvid", {"-url:" + first});
    ASSERT_TRUE(kavo_test::wait_until("the first address played", [&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], first);

    const std::string twenty_one = "/media/clip-0001.mp4x";
    ASSERT_EQ(twenty_one.size(), 21u);
    EXPECT_EQ(wait_exit(spawn(app_ + "morvid", {"-URL:" + twenty_one})), 0);
    ASSERT_TRUE(kavo_test::wait_until("the forwarded address played", [&] { return opened().size() == 2; }));
    EXPECT_EQ(opened()[1], twenty_one);

    // Twenty characters only show the running player.
    EXPECT_EQ(wait_exit(spawn(app_ + "morvid", {"-url:" + twenty_one.substr(0, 20)})), 0);
    // A long address arrives cut to 1000 characters.
    const std::string long_one = "/" + std::string(1199, 'L');
    EXPECT_EQ(wait_exit(spawn(app_ + "morvid", {"-url:" + long_one})), 0);
    ASSERT_TRUE(kavo_test::wait_until("the long address played", [&] { return opened().size() == 3; }));
    EXPECT_EQ(opened()[2], long_one.substr(0, 1000));
}

// File names in any language, or with bytes that are not UTF-8, reach the
// control as they are: the first start's own and one handed over.
TEST_F(Program, AddressesOfAnyNameReachTheControl) {
    const std::string first = box_.dir() + "\xE5\xBD\xB1\xE7\x89\x87/\xE7\x94\xB5\xE5\xBD\xB1 \xF0\x9F\x8E\xAC.mp4";
    const std::string second = box_.dir() + "\xE6\x98\xA0\xE7\x94\xBB/clip \xFF\xFE\xE3\x83.mkv";
    player_ = spawn(app_ + "morvid", {"-url:" + first});
    ASSERT_TRUE(kavo_test::wait_until("the first address played", [&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], first);
    EXPECT_EQ(wait_exit(spawn(app_ + "morvid", {"-url:" + second})), 0);
    ASSERT_TRUE(kavo_test::wait_until("the forwarded address played", [&] { return opened().size() == 2; }));
    EXPECT_EQ(opened()[1], second);
}

// A downloaded update waits in "morvupdate", but the updater is missing:
// the player starts as usual rather than ending.
TEST_F(Program, APendingUpdateWithoutItsUpdaterStartsThePlayer) {
    fs::create_directories(app_ + "morvupdate");
    kavo_test::write_file(app_ + "morvupdate/morvid", "new");
    const std::string film = box_.dir() + "films/one.mp4";
    player_ = spawn(app_ + "morvid", {"-url:" + film});
    ASSERT_TRUE(kavo_test::wait_until("the address played", [&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], film);
}

// Another user takes every name the player and its service use before the
// player starts. The player still starts and plays, later starts still hand
// their addresses to it, and nothing of it reaches the other user.
TEST_F(Program, AnotherUsersNamesNeitherStopThePlayerNorHearWhatItForwards) {
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root to run a second user");
    kavo_test::player_names_squatter other;
    ASSERT_TRUE(other.ready());

    const std::string first = box_.dir() + "first-address-played.mp4";
    player_ = spawn(app_ + "morvid", {"-url:" + first});
    ASSERT_TRUE(kavo_test::wait_until("the first address played", [&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], first);
    const std::string forwarded = "/media/a-forwarded-address.mp4";
    EXPECT_EQ(wait_exit(spawn(app_ + "morvid", {"-url:" + forwarded})), 0);
    ASSERT_TRUE(kavo_test::wait_until("the forwarded address played", [&] { return opened().size() == 2; }));
    EXPECT_EQ(opened()[1], forwarded);

    EXPECT_EQ(other.finish(), 0) << "what reached the other user, bit by bit";
}

TEST_F(Program, InstallAndUninstallDoTheirDutyAndEnd) {
    EXPECT_EQ(wait_exit(spawn(app_ + "morvid", {"-INSTALL"})), 0);
    auto path = reg::get_value(reg::hive::local_machine, L"SOFTWARE\\MozillaPlugins\\@kavo.example/kavo", L"Path");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->text, utf8_to_wide(app_ + "libnpmorvid.so"));
    // The service of this install is ended; a running player is asked and
    // quits by itself; the settings stay.
    // Up with its control loaded (it played an address), so the uninstall
    // does not take the libraries from under a player still starting.
    player_ = spawn(app_ + "morvid", {"-url:" + box_.dir() + "up.mp4"});
    ASSERT_TRUE(kavo_test::wait_until("the player runs", [&] { return opened().size() == 1; }));
    ASSERT_EQ(morvid::ProcessesIn(utf8_to_wide(app_), L"morvid").size(), 1u);
    EXPECT_EQ(wait_exit(spawn(app_ + "morvid", {"-uninstall"})), 0);
    EXPECT_EQ(wait_exit(player_), 0);
    EXPECT_TRUE(killed(wait_end(service_)));
    player_ = service_ = -1;
    EXPECT_FALSE(fs::exists(app_ + "morvid"));
    EXPECT_FALSE(fs::exists(app_ + "skin"));
    EXPECT_TRUE(fs::exists(app_ + "config/system.ini"));
}

// A player that found no service at its start stops the one there when it
// quits; a service that does not end when asked is ended, and the user is
// told, as after a second signal. The service here is a sleeper of that
// name started once the player is up (the player's own start of it fails).
TEST_F(Program, AQuitThatHadToEndTheServiceSaysSo) {
    ::kill(service_, SIGKILL);
    ::waitpid(service_, nullptr, 0);
    service_ = -1;
    server_.reset();  // nothing answers on the play port either
    const std::string errors = box_.dir() + "player_errors.txt";
    player_ = spawn(app_ + "morvid", {"-url:" + box_.dir() + "up.mp4"}, errors);
    ASSERT_TRUE(kavo_test::wait_until("the player runs", [&] { return opened().size() == 1; }));
    service_ = spawn(app_ + "quorra", {"60"});
    ASSERT_TRUE(kavo_test::wait_until("the service runs",
                                      [&] { return morvid::ProcessesIn(utf8_to_wide(app_), L"quorra").size() == 1; }));
    ASSERT_EQ(::kill(player_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(player_), 0);
    player_ = -1;
    EXPECT_TRUE(killed(wait_end(service_)));
    service_ = -1;
    EXPECT_NE(kavo_test::read_file(errors).find("morvid: the service quorra did not end when asked, and was ended\n"),
              std::string::npos)
        << kavo_test::read_file(errors);
}

TEST_F(Program, AnInstallCutShortGoesToTheUpdaterAtTheNextStart) {
    // What an updater that died in the middle of its swap leaves: the
    // package claimed, no "morvupdate" any more. The next start hands the
    // install to the updater, which undoes the swap, and does not run
    // the half-swapped install itself.
    fs::create_directories(app_ + "morvupdate.applying");
    const std::string args_file = box_.dir() + "updater_args.txt";
    {
        // The stand-in notes its process id and arguments.
        std::ofstream script(app_ + "update");
        script << "#!/bin/sh\necho \"$$ $*\" > '" << args_file << ".part' && mv '" << args_file << ".part' '"
               << args_file << "'\n";
    }
    fs::permissions(app_ + "update", fs::perms::owner_all);
    // The updater's private copy is made below TMPDIR: inside the sandbox.
    fs::create_directories(box_.dir() + "tmp");
    ::setenv("TMPDIR", (box_.dir() + "tmp").c_str(), 1);
    // The updater outlives the player that started it: it is reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    player_ = spawn(app_ + "morvid", {});
    ::unsetenv("TMPDIR");
    const int status = wait_exit(player_);
    if (status >= 0) player_ = -1;
    EXPECT_EQ(status, 0) << "the player ran the half-swapped install";
    const bool ran = status == 0 && kavo_test::wait_until("the updater to run", [&] { return fs::exists(args_file); });
    if (ran) {
        std::ifstream in(args_file);
        pid_t updater = -1;
        std::string args;
        in >> updater;
        std::getline(in, args);
        EXPECT_EQ(args, " -overlay " + app_);
        // Reaped here once the player has gone, or by the player before.
        if (updater > 0) {
            EXPECT_TRUE(kavo_test::wait_until("the updater to end", [&] {
                const pid_t r = ::waitpid(updater, nullptr, WNOHANG);
                return r == updater || (r < 0 && errno == ECHILD);
            }));
        }
    }
    EXPECT_TRUE(ran);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
