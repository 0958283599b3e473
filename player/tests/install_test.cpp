// Deleting folders, ending the system's processes, install and uninstall
// in a temporary install folder and registry store.
#include "player/install.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "foundation/text.h"
#include "platform/process/process.h"
#include "platform/registry/store.h"
#include "player/tests/support/install_copy.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace reg = kavo::platform::registry;

TEST(DeleteTree, RemovesLinksButNeverWhatTheyPointAt) {
    kavo_test::sandbox box;
    kavo_test::write_file(box / "outside/keep.txt", "mine");
    kavo_test::write_file(box / "tree/a.txt", "a");
    kavo_test::write_file(box / "tree/sub/b.txt", "b");
    fs::create_directory_symlink(box / "outside", box / "tree/sub/link_dir");
    fs::create_symlink(box / "outside/keep.txt", box / "tree/link_file");
    morvid::DeleteTree(box.wide("tree"), true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(box / "tree")));
    EXPECT_EQ(kavo_test::read_file(box / "outside/keep.txt"), "mine");
}

TEST(DeleteTree, LeavesDotFoldersAndSoTheRoot) {
    kavo_test::sandbox box;
    kavo_test::write_file(box / "tree/.hidden/x", "x");
    kavo_test::write_file(box / "tree/sub/y", "y");
    morvid::DeleteTree(L"  " + box.wide("tree") + L"  ", true);  // trimmed, no trailing '/'
    EXPECT_TRUE(fs::exists(box / "tree/.hidden/x"));
    EXPECT_FALSE(fs::exists(box / "tree/sub"));
}

// A copy of a long sleeper named as one of the system's programs.
pid_t start_copy(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

bool ended(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

TEST(KillProcessesIn, EndsOnlyTheProgramsOfThatFolder) {
    kavo_test::sandbox box;
    const pid_t inside = start_copy(box / "app/quorra");
    const pid_t elsewhere = start_copy(box / "other/quorra");
    ASSERT_TRUE(kavo_test::wait_until("both copies run", [&] {
        return morvid::ProcessesIn(box.wide("app/"), L"quorra").size() == 1 &&
               morvid::ProcessesIn(box.wide("other/"), L"quorra").size() == 1;
    }));
    EXPECT_EQ(morvid::KillProcessesIn(box.wide("app/"), L"quorra"), 1);
    EXPECT_TRUE(kavo_test::wait_until("the copy inside ends", [&] { return ended(inside); }));
    EXPECT_FALSE(ended(elsewhere));
    ::kill(elsewhere, SIGKILL);
    ::waitpid(elsewhere, nullptr, 0);
}

// A program of that folder in another network namespace is not ours: it
// serves another loopback, and a stop or kill of this install's is not
// about it.
TEST(KillProcessesIn, LeavesTheFoldersProgramsOfAnotherNetworkNamespace) {
    if (std::system("unshare -n true 2>/dev/null") != 0) KAVO_SKIP_OR_FAIL("cannot make a network namespace here");
    kavo_test::sandbox box;
    const std::string exe = box / "app/quorra";
    fs::create_directories(fs::path(exe).parent_path());
    fs::copy_file("/bin/sleep", exe);
    const pid_t elsewhere = ::fork();
    if (elsewhere == 0) {
        ::execlp("unshare", "unshare", "-n", exe.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(kavo_test::wait_until("the copy runs", [&] {
        for (pid_t p : kavo::platform::find_processes("quorra"))
            if (p == elsewhere) return true;
        return false;
    }));
    EXPECT_TRUE(morvid::ProcessesIn(box.wide("app/"), L"quorra").empty());
    EXPECT_EQ(morvid::KillProcessesIn(box.wide("app/"), L"quorra"), 0);
    EXPECT_FALSE(ended(elsewhere));
    ::kill(elsewhere, SIGKILL);
    ::waitpid(elsewhere, nullptr, 0);
}

// Run in a private copy of this program (below): there the calling process
// is the only one of its name in its folder, so nothing else is ended.
TEST(ChildOnlyKillProcessesIn, NeverTheCallingProcess) {
    if (std::getenv("KAVO_KILL_SELF_CHECK") == nullptr) GTEST_SKIP() << "runs only inside the copy";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::wstring dir = utf8_to_wide(self.substr(0, self.rfind('/') + 1));
    const std::wstring name = utf8_to_wide(self.substr(self.rfind('/') + 1));
    EXPECT_TRUE(morvid::ProcessesIn(dir, name).empty());
    EXPECT_EQ(morvid::KillProcessesIn(dir, name), 0);
}

// The test program's own folder holds other runs of it (the suite runs its
// cases side by side), so the check runs in a copy in a folder of its own.
TEST(KillProcessesIn, NeverTheCallingProcess) {
    kavo_test::sandbox box("kill-self");
    const std::string copy = box / "app/morvid_self_check";
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KAVO_KILL_SELF_CHECK", "1", 1);
        ::execl(copy.c_str(), copy.c_str(), "--gtest_filter=ChildOnlyKillProcessesIn.NeverTheCallingProcess",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the copy was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = box_.dir() + "kavo/";
        fs::create_directories(app_);
#ifdef BRANNOCK_LIBRARY
        fs::copy_file(BRANNOCK_LIBRARY, app_ + "libbrannock.so");
#endif
    }
    std::wstring app() const { return utf8_to_wide(app_); }
    kavo_test::sandbox box_;
    std::string app_;
};

TEST_F(Install, WritesThePluginKeysAndTheFirewallRule) {
    morvid::InstallPlugin(app());
    const std::wstring key = L"SOFTWARE\\MozillaPlugins\\@kavo.example/kavo";
    auto path = reg::get_value(reg::hive::local_machine, key, L"Path");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->text, app() + L"libnpmorvid.so");
    auto version = reg::get_value(reg::hive::local_machine, key, L"Version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->text, L"2.0.0.1");
    EXPECT_TRUE(reg::key_exists(reg::hive::local_machine, key + L"\\MimeTypes\\application/kavo-plugin"));
#ifdef BRANNOCK_LIBRARY
    const auto apps =
        reg::value_names(reg::hive::local_machine,
                         L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
                         L"StandardProfile\\AuthorizedApplications\\List");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0], app() + L"morvider");
#endif
}

TEST_F(Install, RemovesTheOldFolderOnlyWhenItHoldsTheOldProgram) {
    // A folder of that name that is not the old program's stays.
    kavo_test::write_file(box_ / "kestane/notes.txt", "the user's");
    morvid::InstallPlugin(app());
    EXPECT_TRUE(fs::exists(box_ / "kestane/notes.txt"));
    kavo_test::write_file(box_ / "kestane/kestane", "old program");
    morvid::InstallPlugin(app());
    EXPECT_FALSE(fs::exists(box_ / "kestane"));
}

TEST_F(Install, UninstallRemovesWhatTheInstallPutThereAndKeepsTheUsers) {
    for (const char* f : {"morvid", "quorra", "libpalvane.so", "skin/default/Main_Form.xml",
                          "language/morvid/English.xml", "config/system.ini", "log/morvapp.log", "downloads/film.mp4"})
        kavo_test::write_file(app_ + f, "x");
    morvid::InstallPlugin(app());
    const morvid::uninstall_report report = morvid::Uninstall(app());
    EXPECT_EQ(report.service, kavo::local_service::stop_result::none);
    EXPECT_EQ(report.players, kavo::local_service::stop_result::none);
    for (const char* gone : {"morvid", "quorra", "libpalvane.so", "skin", "language"})
        EXPECT_FALSE(fs::exists(app_ + gone)) << gone;
    for (const char* kept : {"config/system.ini", "log/morvapp.log", "downloads/film.mp4"})
        EXPECT_TRUE(fs::exists(app_ + kept)) << kept;
    EXPECT_FALSE(reg::key_exists(reg::hive::local_machine, L"SOFTWARE\\MozillaPlugins\\@kavo.example/kavo"));
}

// The install's other players are asked to end (SIGTERM, which a player
// takes as its tray's Quit) and ended only when they do not within the
// bound; the uninstall says which. The stand-in player is a sleeper of that
// name, one that never hears SIGTERM (blocked across its exec) for a player
// caught in a modal loop.
TEST_F(Install, UninstallAsksThePlayersToEndAndEndsTheOnesThatDoNot) {
    struct row {
        const char* name;
        bool hears_sigterm;
        int ended_by;  // the signal the stand-in ends by
        kavo::local_service::stop_result said;
    } rows[] = {
        {"a player that quits when asked", true, SIGTERM, kavo::local_service::stop_result::ended},
        {"a player that does not", false, SIGKILL, kavo::local_service::stop_result::killed},
    };
    for (const row& r : rows) {
        const std::string exe = app_ + "morvid";
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        const pid_t player = ::fork();
        if (player == 0) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            ::sigprocmask(r.hears_sigterm ? SIG_UNBLOCK : SIG_BLOCK, &term, nullptr);
            ::execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(kavo_test::wait_until("the stand-in player runs", [&] {
            return morvid::ProcessesIn(app(), L"morvid").size() == 1;
        })) << r.name;
        const morvid::uninstall_report report = morvid::Uninstall(app());
        EXPECT_EQ(report.players, r.said) << r.name;
        EXPECT_EQ(report.service, kavo::local_service::stop_result::none) << r.name;
        // Ended before the uninstall returned: it has only to be reaped.
        int status = 0;
        const pid_t reaped = ::waitpid(player, &status, WNOHANG);
        EXPECT_EQ(reaped, player) << r.name << ": still running after the uninstall";
        if (reaped != player) {
            ::kill(player, SIGKILL);
            ::waitpid(player, &status, 0);
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.ended_by) << r.name;
        fs::create_directories(app_);
    }
}

TEST_F(Install, ThePlayerControlIsRegisteredAgainUnlessItNamesThisInstallsLibrary) {
    // kavo_regsvr as a script that notes each run's arguments.
    kavo_test::write_file(app_ + "kavo_regsvr", "#!/bin/sh\necho \"$@\" >> \"$0.runs\"\n");
    fs::permissions(app_ + "kavo_regsvr", fs::perms::owner_all);
    kavo_test::write_file(app_ + "libnpmorvid.so", "x");
    kavo_test::write_file(box_ / "elsewhere/libnpmorvid.so", "x");
    const std::wstring server = std::wstring(morvid::kPlayerControlKey) + L"\\InprocServer32";
    struct row {
        const char* name;
        std::optional<std::string> registered;  // the library the class entry names
        bool runs;
    } rows[] = {
        {"no class entry", std::nullopt, true},
        {"this install's library", app_ + "libnpmorvid.so", false},
        {"the same, named another way", app_ + "./libnpmorvid.so", false},
        {"a library that is gone (a moved install)", box_ / "gone/libnpmorvid.so", true},
        {"another install's library", box_ / "elsewhere/libnpmorvid.so", true},
    };
    for (const row& r : rows) {
        reg::delete_key(reg::hive::classes_root, morvid::kPlayerControlKey);
        if (r.registered) {
            reg::value v;
            v.type = reg::value_type::string;
            v.text = utf8_to_wide(*r.registered);
            ASSERT_TRUE(reg::create_key(reg::hive::classes_root, server));
            ASSERT_TRUE(reg::set_value(reg::hive::classes_root, server, v));
        }
        fs::remove(app_ + "kavo_regsvr.runs");
        morvid::RegisterPlayerControl(app());
        const std::string runs = kavo_test::read_file(app_ + "kavo_regsvr.runs");
        EXPECT_EQ(runs, r.runs ? "/s " + app_ + "libnpmorvid.so\n" : "") << r.name;
    }
}

TEST_F(Install, UninstallOfAnEmptyInstallRemovesTheFolder) {
    kavo_test::write_file(app_ + "morvid", "x");
    EXPECT_EQ(morvid::Uninstall(app()).players, kavo::local_service::stop_result::none);
    EXPECT_FALSE(fs::exists(app_));
}

TEST_F(Install, UninstallLeavesNothingOfTheRealInstall) {
    // What the build installs, less what a run makes there (settings, logs,
    // state, the resource list, the registry store): all of it is the
    // install's, and uninstalling removes it and so the folder.
    const char* install = std::getenv("KAVO_INSTALL_DIR");
    if (install == nullptr || !fs::exists(fs::path(install) / "morvid"))
        KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR names no install with morvid");
    const auto users = [](const std::string& name) {
        return name == "config" || name == "log" || name == "state" || name == "registry" ||
               name.rfind("morvid.dll", 0) == 0 || name.rfind("morvupdate", 0) == 0;
    };
    ASSERT_TRUE(
        install_copy::link_or_copy_install(install, app_, [&](const std::string& name) { return !users(name); }));
    EXPECT_EQ(morvid::Uninstall(app()).players, kavo::local_service::stop_result::none);
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_, ec)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
    EXPECT_FALSE(fs::exists(app_));
}

}  // namespace
