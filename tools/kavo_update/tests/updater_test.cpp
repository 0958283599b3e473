// The updater stand-in end to end: packages made by tools/make_update_package,
// served by a real nginx in a private network namespace, downloaded with
// "-down", handed over by the player's RunPendingUpdate and installed with
// "-overlay". The player is a stand-in program (it needs no display and
// starts at once, and each release's can be told apart): it takes the
// player's single-instance object and notes
// "started VERSION PID" in log/player.log, VERSION being the
// player_version.txt installed beside it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/window.h"
#include "player/update/pending_update.h"
#include "support/local_servers.h"
#include "tests/support/netns.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "tools/kavo_update/updater.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInstanceObject = "{22B0DD16-7DCE-448c-A19D-95EA420907FB}";

std::string source_dir() {
    const char* s = std::getenv("KAVO_SOURCE_DIR");
    return s ? s : "";
}

// Every file below `dir` with its content, but the log and a pending update.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (rel == "log" || rel.starts_with("morvupdate")) {
            it.disable_recursion_pending();
            continue;
        }
        files[rel] = it->is_regular_file() ? kavo_test::read_file(it->path()) : "<dir>";
    }
    return files;
}

class UpdaterTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        netns_ = play_test::enter_private_netns();
        // Players the updater starts outlive it; they come to us to be reaped.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void SetUp() override {
        if (!netns_) KAVO_SKIP_OR_FAIL("no private network namespace (needs root or a user namespace)");
        if (local_servers::seed_server::program().empty()) KAVO_SKIP_OR_FAIL("nginx is not installed");
        if (::system("command -v openssl >/dev/null && command -v tar >/dev/null") != 0)
            KAVO_SKIP_OR_FAIL("openssl or tar is not installed");
        nginx_ = std::make_unique<local_servers::seed_server>(box_ / "web");
        ASSERT_TRUE(nginx_->Start(8080)) << nginx_->error();
        fs::create_directories(box_.path() / "web" / "morvpack");
        fs::create_directories(box_.path() / "keys");
        make_key("k.pem");
        install();
        ::unsetenv("KAVO_UPDATE_START_MS");
    }
    // The installed player, version 2.0.1, afresh.
    void install() {
        fs::remove_all(app());
        make_release(app(), "2.0.1", "old lib");
        fs::copy_file(KAVO_UPDATER_PROGRAM, app() / "update");
        ASSERT_TRUE(kavo_test::write_file(app() / "config/system.ini", "[system]\nver=2.0.1\n"));
        fs::copy_file(box_.path() / "keys/k.pem.pub", app() / "update_key.pub");
    }
    void TearDown() override {
        TearDownPlayers();
        if (nginx_) nginx_->Stop();
    }
    // Players started by the updaters: ends and reaps each one, and forgets them.
    void TearDownPlayers() {
        for (pid_t pid : player_pids()) {
            ::kill(pid, SIGKILL);
            EXPECT_TRUE(kavo_test::wait_until("a player to be reaped", [&] {
                const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
                return r == pid || (r < 0 && ::kill(pid, 0) != 0);
            }));
        }
        fs::remove(app() / "log/player.log");
    }

    fs::path app() const { return box_.path() / "app"; }
    std::string app_dir() const { return app().string() + "/"; }

    // A release folder: the stand-in player as morvid, its version, a library file.
    void make_release(const fs::path& dir, const std::string& version, const std::string& lib) {
        fs::create_directories(dir / "plugins");
        fs::copy_file(KAVO_TEST_PLAYER, dir / "morvid", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(kavo_test::write_file(dir / "player_version.txt", version + "\n"));
        ASSERT_TRUE(kavo_test::write_file(dir / "plugins/lib.txt", lib));
    }
    void make_key(const std::string& name) {
        const std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + (box_ / "keys") + "/" + name +
                                "' 2>/dev/null && openssl pkey -in '" + (box_ / "keys") + "/" + name +
                                "' -pubout -out '" + (box_ / "keys") + "/" + name + ".pub'";
        ASSERT_EQ(::system(cmd.c_str()), 0);
    }
    // tools/make_update_package of `release` into the server's /morvpack/.
    void package(const fs::path& release, const std::string& version, const std::string& key = "k.pem") {
        const std::string cmd = "'" + source_dir() + "/tools/make_update_package' --install '" + release.string() +
                                "' --version " + version + " --key '" + (box_ / "keys") + "/" + key + "' --out '" +
                                (box_ / "web/morvpack") + "' >/dev/null";
        ASSERT_EQ(::system(cmd.c_str()), 0) << cmd;
    }
    fs::path served(const std::string& version) const {
        return box_.path() / "web/morvpack" / ("morvid-" + version + ".tar");
    }

    // Starts the updater with `args` (output into updater.out); its pid or -1.
    pid_t start_updater(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KAVO_UPDATER_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (box_ / "updater.out").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int r = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return r == 0 ? pid : -1;
    }
    // Runs the updater with `args` to its end; its exit status.
    int updater(const std::vector<std::string>& args) {
        const pid_t pid = start_updater(args);
        if (pid < 0) return -1;
        int status = -1;
        if (!kavo_test::wait_until(
                "the updater to end", [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000ms)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // "started VERSION PID" lines of log/player.log.
    std::vector<std::string> player_starts() const {
        std::istringstream in(kavo_test::read_file(app() / "log/player.log"));
        std::vector<std::string> versions;
        for (std::string word, version, pid; in >> word >> version >> pid;) versions.push_back(version);
        return versions;
    }
    std::vector<pid_t> player_pids() const {
        std::istringstream in(kavo_test::read_file(app() / "log/player.log"));
        std::vector<pid_t> pids;
        for (std::string word, version; in >> word >> version;) {
            pid_t pid = 0;
            in >> pid;
            pids.push_back(pid);
        }
        return pids;
    }
    std::wstring installed() const {
        return CIniFile(kavo::platform::from_fs_name((app() / "config/system.ini").native()))
            .GetString(L"system", L"ver", L"");
    }
    std::string update_log() const { return kavo_test::read_file(app() / "log/update.log"); }
    // A file as the install's journal names it: "DEV:INODE:SIZE:MTIME_NS".
    static std::string id(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return "?";
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
               std::to_string(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                              static_cast<uint64_t>(st.st_mtim.tv_nsec));
    }

    static inline bool netns_ = false;
    kavo_test::sandbox box_{"updater"};
    std::unique_ptr<local_servers::seed_server> nginx_;
};

TEST_F(UpdaterTest, SignedPackageIsDownloadedInstalledAndTheNewPlayerStarts) {
    make_release(box_.path() / "release", "2.0.2", "new lib");
    ASSERT_TRUE(kavo_test::write_file(box_.path() / "release/plugins/added.txt", "added"));
    ASSERT_TRUE(kavo_test::write_file(box_.path() / "release/skins/new/a.xml", "<a/>"));
    package(box_.path() / "release", "2.0.2");

    ASSERT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 0) << update_log();
    EXPECT_TRUE(fs::exists(app() / "morvupdate/package.tar"));
    EXPECT_EQ(installed(), L"2.0.1");  // nothing installed by a download

    // The player's next start hands over to the updater and ends.
    ASSERT_TRUE(RunPendingUpdate(kavo::platform::from_fs_name(app().native()) + L"/"));
    ASSERT_TRUE(kavo_test::wait_until("the new player to start", [&] { return !player_starts().empty(); }));
    EXPECT_EQ(player_starts(), std::vector<std::string>{"2.0.2"});
    ASSERT_TRUE(kavo_test::wait_until("the update to be recorded", [&] { return installed() == L"2.0.2"; }))
        << update_log();
    EXPECT_EQ(kavo_test::read_file(app() / "plugins/lib.txt"), "new lib");
    EXPECT_EQ(kavo_test::read_file(app() / "plugins/added.txt"), "added");
    EXPECT_EQ(kavo_test::read_file(app() / "skins/new/a.xml"), "<a/>");
    EXPECT_FALSE(fs::exists(app() / "PACKAGE_VERSION"));
    // Nothing of the swap is left behind.
    for (const auto& [path, content] : snapshot(app())) {
        EXPECT_FALSE(path.ends_with(".kavo-old") || path.ends_with(".kavo-new")) << path;
    }
    EXPECT_FALSE(fs::exists(app() / "morvupdate"));
    EXPECT_FALSE(fs::exists(app() / "morvupdate.applying"));
    EXPECT_NE(kavo_test::read_file(app() / "config/system.ini").find("ver=2.0.2"), std::string::npos);
}

struct refused_case {
    const char* name;
    std::function<void(UpdaterTest&)> make;  // leaves morvid-2.0.2.tar(.sig) on the server
};

TEST_F(UpdaterTest, RefusedPackagesChangeNothing) {
    auto release = [](UpdaterTest& t, const std::string& version) {
        t.make_release(t.box_.path() / ("release-" + version), version, "new lib");
        t.package(t.box_.path() / ("release-" + version), version);
    };
    const std::vector<refused_case> cases = {
        {"tampered",
         [&](UpdaterTest& t) {
             release(t, "2.0.2");
             std::string tar = kavo_test::read_file(t.served("2.0.2"));
             const size_t at = tar.find("new lib");
             tar.replace(at, 7, "bad lib");
             ASSERT_TRUE(kavo_test::write_file(t.served("2.0.2"), tar));
         }},
        {"unsigned",
         [&](UpdaterTest& t) {
             release(t, "2.0.2");
             fs::remove(t.served("2.0.2").string() + ".sig");
         }},
        {"truncated",
         [&](UpdaterTest& t) {
             release(t, "2.0.2");
             const std::string tar = kavo_test::read_file(t.served("2.0.2"));
             ASSERT_TRUE(kavo_test::write_file(t.served("2.0.2"), tar.substr(0, tar.size() / 2)));
         }},
        {"signed with another key",
         [&](UpdaterTest& t) {
             t.make_key("other.pem");
             t.make_release(t.box_.path() / "release-other", "2.0.2", "new lib");
             t.package(t.box_.path() / "release-other", "2.0.2", "other.pem");
         }},
        {"naming a file twice",
         [&](UpdaterTest& t) {
             // Signed with the right key, but the second "morvid" would be
             // installed over the first, and undoing that could not give
             // the original back.
             release(t, "2.0.2");
             t.make_release(t.box_.path() / "release-twice", "2.0.2", "other lib");
             const std::string tar = t.served("2.0.2").string();
             const std::string cmd = "tar --format=ustar -rf '" + tar + "' -C '" + (t.box_ / "release-twice") +
                                     "' morvid && openssl pkeyutl -sign -inkey '" + (t.box_ / "keys") +
                                     "/k.pem' -rawin -in '" + tar + "' -out '" + tar + ".sig'";
             ASSERT_EQ(::system(cmd.c_str()), 0) << cmd;
         }},
        {"taking a name of the updater's own work",
         [&](UpdaterTest& t) {
             // Signed with the right key, but "lib.txt.kavo-old" is where the
             // install sets the old lib.txt aside: written there, the
             // original would be lost while the journal still promised it.
             release(t, "2.0.2");
             const fs::path extra = t.box_.path() / "release-work-name";
             ASSERT_TRUE(kavo_test::write_file(extra / "plugins/lib.txt.KAVO-OLD", "package bytes"));
             const std::string tar = t.served("2.0.2").string();
             const std::string cmd = "tar --format=ustar -rf '" + tar + "' -C '" + extra.string() +
                                     "' plugins/lib.txt.KAVO-OLD && openssl pkeyutl -sign -inkey '" +
                                     (t.box_ / "keys") + "/k.pem' -rawin -in '" + tar + "' -out '" + tar + ".sig'";
             ASSERT_EQ(::system(cmd.c_str()), 0) << cmd;
         }},
        {"older, under a newer name",
         [&](UpdaterTest& t) {
             release(t, "2.0.0");
             fs::rename(t.served("2.0.0"), t.served("2.0.2"));
             fs::rename(t.served("2.0.0").string() + ".sig", t.served("2.0.2").string() + ".sig");
         }},
    };
    const auto before = snapshot(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box_.path() / "web/morvpack");
        fs::create_directories(box_.path() / "web/morvpack");
        c.make(*this);
        // Refused by the download...
        EXPECT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 1);
        EXPECT_FALSE(fs::exists(app() / "morvupdate"));
        // ... and, left in morvupdate by other means, by the player's start and by the install.
        for (const bool by_player : {true, false}) {
            fs::create_directories(app() / "morvupdate");
            if (fs::exists(served("2.0.2")))
                fs::copy_file(served("2.0.2"), app() / "morvupdate/package.tar", fs::copy_options::overwrite_existing);
            if (fs::exists(served("2.0.2").string() + ".sig"))
                fs::copy_file(served("2.0.2").string() + ".sig", app() / "morvupdate/package.tar.sig",
                              fs::copy_options::overwrite_existing);
            if (by_player) {
                EXPECT_FALSE(RunPendingUpdate(kavo::platform::from_fs_name(app().native()) + L"/"));
            } else {
                EXPECT_EQ(updater({"-overlay", app_dir()}), 1);
                // The old player is started instead.
                EXPECT_TRUE(kavo_test::wait_until("the old player to start", [&] { return !player_starts().empty(); }));
                EXPECT_EQ(player_starts(), std::vector<std::string>{"2.0.1"});
                TearDownPlayers();
            }
            EXPECT_FALSE(fs::exists(app() / "morvupdate"));
            EXPECT_FALSE(fs::exists(app() / "morvupdate.applying"));
            EXPECT_EQ(snapshot(app()), before);
        }
    }
}

// An install that never recorded a version is the version it was built
// as: the update server offering that version starts nothing.
TEST_F(UpdaterTest, TheBuildsOwnVersionIsNoUpdate) {
    ASSERT_TRUE(kavo_test::write_file(app() / "config/system.ini", "[system]\nvol=40\n"));
    make_release(box_.path() / "release", "2.0.1", "same lib");
    package(box_.path() / "release", "2.0.1");
    const auto before = snapshot(app());
    EXPECT_EQ(updater({"-down", app_dir(), "2.0.1", "-hide"}), 1);
    EXPECT_NE(update_log().find("(installed 2.0.1)"), std::string::npos) << update_log();
    EXPECT_NE(update_log().find("not newer than the installed version"), std::string::npos) << update_log();
    // A hidden download says why on its standard error too.
    EXPECT_NE(kavo_test::read_file(box_ / "updater.out")
                  .find("update: the download of 2.0.1 failed: it is not newer than the installed version"),
              std::string::npos)
        << kavo_test::read_file(box_ / "updater.out");
    EXPECT_FALSE(fs::exists(app() / "morvupdate"));
    EXPECT_EQ(snapshot(app()), before);
    // The package was never asked for.
    EXPECT_EQ(kavo_test::read_file(box_.path() / "web/logs/access.log").find("morvid-2.0.1.tar"), std::string::npos);
}

TEST_F(UpdaterTest, PlayerThatDoesNotStartGetsTheOldFilesBack) {
    const struct {
        const char* name;
        const char* morvid;  // the new release's player
    } cases[] = {
        {"exits at once", "#!/bin/sh\nexit 3\n"},
        {"never takes its instance object", "#!/bin/sh\nexec sleep 30\n"},
    };
    ::setenv("KAVO_UPDATE_START_MS", "1500", 1);
    const auto before = snapshot(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box_.path() / "web/morvpack");
        fs::create_directories(box_.path() / "web/morvpack");
        const fs::path release = box_.path() / "broken";
        fs::remove_all(release);
        make_release(release, "2.0.2", "new lib");
        ASSERT_TRUE(kavo_test::write_file(release / "morvid", c.morvid));
        ASSERT_TRUE(kavo_test::write_file(release / "skins/new/a.xml", "<a/>"));  // folders new to the install
        ::chmod((release / "morvid").c_str(), 0755);
        package(release, "2.0.2");
        ASSERT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 0) << update_log();

        EXPECT_EQ(updater({"-overlay", app_dir()}), 1);
        EXPECT_NE(update_log().find("did not start; the old files are back"), std::string::npos) << update_log();
        EXPECT_EQ(snapshot(app()), before);
        EXPECT_EQ(installed(), L"2.0.1");
        EXPECT_TRUE(kavo_test::wait_until("the old player to start", [&] { return !player_starts().empty(); }));
        EXPECT_EQ(player_starts(), std::vector<std::string>{"2.0.1"});
        TearDownPlayers();
    }
}

// When a file cannot be given back, the log says which, never that the old
// files are back. The new player takes the old library set aside with it.
TEST_F(UpdaterTest, RollBackThatCannotRestoreAFileSaysWhich) {
    ::setenv("KAVO_UPDATE_START_MS", "1500", 1);
    const fs::path release = box_.path() / "release";
    make_release(release, "2.0.2", "new lib");
    ASSERT_TRUE(kavo_test::write_file(release / "morvid",
                                      "#!/bin/sh\nrm -f \"$(dirname \"$0\")/plugins/lib.txt.kavo-old\"\nexit 3\n"));
    ::chmod((release / "morvid").c_str(), 0755);
    package(release, "2.0.2");
    ASSERT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 0) << update_log();
    EXPECT_EQ(updater({"-overlay", app_dir()}), 1);
    const std::string log = update_log();
    EXPECT_EQ(log.find("the old files are back"), std::string::npos) << log;
    EXPECT_NE(log.find("1 paths could not be put back"), std::string::npos) << log;
    EXPECT_NE(log.find((app() / "plugins/lib.txt").string()), std::string::npos) << log;
    // What the log says is what is on disk: that file keeps the new bytes, the rest is back.
    EXPECT_EQ(kavo_test::read_file(app() / "plugins/lib.txt"), "new lib");
    EXPECT_EQ(kavo_test::read_file(app() / "player_version.txt"), "2.0.1\n");
    EXPECT_EQ(installed(), L"2.0.1");
    EXPECT_TRUE(kavo_test::wait_until("the old player to start", [&] { return !player_starts().empty(); }));
}

TEST_F(UpdaterTest, InstallCutShortIsUndoneAtTheNextStart) {
    make_release(box_.path() / "release", "2.0.2", "new lib");
    package(box_.path() / "release", "2.0.2");
    ASSERT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 0) << update_log();
    const auto before = snapshot(app());
    // As an updater leaves it when it dies in the middle of the swap: the
    // package claimed with its journal, one old file set aside and the new
    // one in place, one file new to the install in place, one still beside.
    fs::rename(app() / "morvupdate", app() / "morvupdate.applying");
    const std::string lib = (app() / "plugins/lib.txt").string(), added = (app() / "plugins/added.txt").string(),
                      version = (app() / "player_version.txt").string();
    ASSERT_TRUE(kavo_test::write_file(lib + ".kavo-new", "new lib"));
    ASSERT_TRUE(kavo_test::write_file(added + ".kavo-new", "added"));
    ASSERT_TRUE(kavo_test::write_file(version + ".kavo-new", "2.0.2\n"));
    ASSERT_TRUE(kavo_test::write_file(app() / "morvupdate.applying/journal",
                                      "1 " + id(lib) + " " + id(lib + ".kavo-new") + " " + lib + "\n0 - " +
                                          id(added + ".kavo-new") + " " + added + "\n1 " + id(version) + " " +
                                          id(version + ".kavo-new") + " " + version + "\n"));
    fs::rename(lib, lib + ".kavo-old");
    fs::rename(lib + ".kavo-new", lib);
    fs::rename(added + ".kavo-new", added);

    ASSERT_TRUE(RunPendingUpdate(kavo::platform::from_fs_name(app().native()) + L"/"));
    ASSERT_TRUE(kavo_test::wait_until("the old player to start", [&] { return !player_starts().empty(); }));
    EXPECT_EQ(player_starts(), std::vector<std::string>{"2.0.1"});
    EXPECT_EQ(snapshot(app()), before);
    EXPECT_FALSE(fs::exists(app() / "morvupdate.applying"));
    EXPECT_NE(update_log().find("an install cut short was undone"), std::string::npos) << update_log();
    EXPECT_EQ(update_log().find("but for"), std::string::npos) << update_log();
}

// An updater killed while it writes the new files beside their targets,
// before its journal exists, at several moments: the next start removes
// exactly the files and folders it had made (a file of the same kind of
// name that it did not make stays), says what it found, and installs the
// package after all. The updater is held at a moment by a FIFO in the
// place of one new file, whose opening waits for a reader.
TEST_F(UpdaterTest, InstallKilledBeforeItsJournalLeavesNothingBehind) {
    for (const char* held : {"morvid", "player_version.txt", "plugins/lib.txt"}) {
        SCOPED_TRACE(held);
        install();
        fs::remove_all(box_.path() / "web/morvpack");
        fs::create_directories(box_.path() / "web/morvpack");
        const fs::path release = box_.path() / "release";
        fs::remove_all(release);
        make_release(release, "2.0.2", "new lib");
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(kavo_test::write_file(release / "extra/deeper" / ("f" + std::to_string(i)), "extra"));
        package(release, "2.0.2");
        ASSERT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 0) << update_log();
        const fs::path users = app() / "plugins/notes.txt.kavo-new";
        ASSERT_TRUE(kavo_test::write_file(users, "the user's"));
        const std::string fifo = (app() / held).string() + ".kavo-new";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

        const pid_t overlay = start_updater({"-overlay", app_dir()});
        ASSERT_GT(overlay, 0);
        const bool holding = kavo_test::wait_until("the updater to come to the held file", [&] {
            return kavo_test::read_file(app() / "morvupdate.applying/staged").find("f " + fifo + "\n") !=
                   std::string::npos;
        });
        ::kill(overlay, SIGKILL);
        ::waitpid(overlay, nullptr, 0);
        ASSERT_TRUE(holding) << update_log();
        ASSERT_FALSE(fs::exists(app() / "morvupdate.applying/journal"));

        ASSERT_TRUE(RunPendingUpdate(kavo::platform::from_fs_name(app().native()) + L"/"));
        ASSERT_TRUE(kavo_test::wait_until("the install to end", [&] {
            return update_log().find("2.0.2 installed and started") != std::string::npos;
        })) << update_log();
        const std::string log = update_log();
        EXPECT_EQ(player_starts(), std::vector<std::string>{"2.0.2"}) << log;
        EXPECT_EQ(installed(), L"2.0.2") << log;
        EXPECT_NE(log.find("an install cut short before any file was swapped had made"), std::string::npos) << log;
        EXPECT_NE(log.find("its package is installed again"), std::string::npos) << log;
        EXPECT_EQ(kavo_test::read_file(users), "the user's");
        EXPECT_EQ(kavo_test::read_file(app() / "extra/deeper/f5"), "extra");
        std::vector<std::string> strays;
        for (const auto& e : fs::recursive_directory_iterator(app())) {
            const std::string name = e.path().string();
            if (name != users.string() && (name.ends_with(".kavo-new") || name.ends_with(".kavo-old") ||
                                           name.find("morvupdate") != std::string::npos))
                strays.push_back(name);
        }
        EXPECT_TRUE(strays.empty()) << strays.front();
        TearDownPlayers();
    }
}

// An updater killed while the new player starts leaves every file swapped
// and its journal. The next start puts back only what the disk shows to be
// the old files, and the log says "undone" only when every path holds what
// it held before; any other path is named with what is wrong with it.
TEST_F(UpdaterTest, InstallKilledMidwayIsUndoneOnlyAsFarAsTheDiskShows) {
    ::setenv("KAVO_UPDATE_START_MS", "60000", 1);
    const struct {
        const char* name;
        std::function<void(const fs::path& app)> meddle;  // with the files the install set aside
        const char* named;                                // the path the log must name, or null
        const char* why;
    } cases[] = {
        {"as the install left it", [](const fs::path&) {}, nullptr, nullptr},
        {"an old file set aside is replaced",
         [](const fs::path& a) {
             fs::remove(a / "plugins/lib.txt.kavo-old");
             ASSERT_TRUE(kavo_test::write_file(a / "plugins/lib.txt.kavo-old", "other bytes"));
         },
         "plugins/lib.txt", "does not hold the file it held before"},
        {"an old file set aside is gone", [](const fs::path& a) { fs::remove(a / "player_version.txt.kavo-old"); },
         "player_version.txt", "does not hold the file it held before"},
        {"a file new to the install is replaced",
         [](const fs::path& a) {
             fs::remove(a / "plugins/added.txt");
             ASSERT_TRUE(kavo_test::write_file(a / "plugins/added.txt", "someone else's"));
         },
         "plugins/added.txt", "holds a file the install did not write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install();
        const auto before = snapshot(app());
        fs::remove_all(box_.path() / "web/morvpack");
        fs::create_directories(box_.path() / "web/morvpack");
        const fs::path release = box_.path() / "release";
        fs::remove_all(release);
        make_release(release, "2.0.2", "new lib");
        ASSERT_TRUE(kavo_test::write_file(release / "plugins/added.txt", "added"));
        // The new player notes its pid and never takes its instance object.
        ASSERT_TRUE(kavo_test::write_file(release / "morvid",
                                          "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/new.pid.tmp\"\n"
                                          "mv \"$(dirname \"$0\")/new.pid.tmp\" \"$(dirname \"$0\")/new.pid\"\n"
                                          "exec sleep 60\n"));
        ::chmod((release / "morvid").c_str(), 0755);
        package(release, "2.0.2");
        ASSERT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 0) << update_log();

        const pid_t overlay = start_updater({"-overlay", app_dir()});
        ASSERT_GT(overlay, 0);
        const bool waiting =
            kavo_test::wait_until("the new player to run", [&] { return fs::exists(app() / "new.pid"); });
        ::kill(overlay, SIGKILL);
        ::waitpid(overlay, nullptr, 0);
        ASSERT_TRUE(waiting) << update_log();
        pid_t new_player = 0;
        std::istringstream(kavo_test::read_file(app() / "new.pid")) >> new_player;
        ASSERT_GT(new_player, 0);
        ::kill(new_player, SIGKILL);
        ASSERT_TRUE(kavo_test::wait_until("the new player to be reaped", [&] {
            const pid_t r = ::waitpid(new_player, nullptr, WNOHANG);
            return r == new_player || (r < 0 && ::kill(new_player, 0) != 0);
        }));
        fs::remove(app() / "new.pid");
        ASSERT_TRUE(fs::exists(app() / "morvupdate.applying/journal"));
        const std::string lib_aside = kavo_test::read_file(app() / "plugins/lib.txt.kavo-old");
        ASSERT_EQ(lib_aside, "old lib");  // killed with every file swapped
        c.meddle(app());

        // The next start finds the install cut short and hands over.
        ASSERT_TRUE(RunPendingUpdate(kavo::platform::from_fs_name(app().native()) + L"/"));
        ASSERT_TRUE(kavo_test::wait_until("a player to start", [&] { return !player_starts().empty(); }))
            << update_log();
        const std::string log = update_log();
        EXPECT_FALSE(fs::exists(app() / "morvupdate.applying"));
        EXPECT_EQ(installed(), L"2.0.1");
        if (!c.named) {
            EXPECT_NE(log.find("an install cut short was undone"), std::string::npos) << log;
            EXPECT_EQ(log.find("but for"), std::string::npos) << log;
            EXPECT_EQ(snapshot(app()), before);
        } else {
            EXPECT_NE(log.find("an install cut short was undone but for 1 paths"), std::string::npos) << log;
            EXPECT_NE(log.find((app() / c.named).string() + ": it " + c.why), std::string::npos) << log;
            // Every other path is as it was.
            auto now = snapshot(app()), was = before;
            for (auto* m : {&now, &was})
                for (auto it = m->begin(); it != m->end();)
                    it = it->first.starts_with(c.named) ? m->erase(it) : std::next(it);
            EXPECT_EQ(now, was);
        }
        TearDownPlayers();
    }
}

TEST_F(UpdaterTest, PlayerStartedByTheUpdaterNeverHandsOverAgain) {
    make_release(box_.path() / "release", "2.0.2", "new lib");
    package(box_.path() / "release", "2.0.2");
    ASSERT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 0) << update_log();
    ::setenv("KAVO_UPDATER_STARTED", "1", 1);
    EXPECT_FALSE(RunPendingUpdate(kavo::platform::from_fs_name(app().native()) + L"/"));
    EXPECT_EQ(std::getenv("KAVO_UPDATER_STARTED"), nullptr);
    EXPECT_TRUE(fs::exists(app() / "morvupdate/package.tar"));  // it waits for a later start
    EXPECT_TRUE(RunPendingUpdate(kavo::platform::from_fs_name(app().native()) + L"/"));
    ASSERT_TRUE(kavo_test::wait_until("the new player to start", [&] { return !player_starts().empty(); }));
    EXPECT_EQ(player_starts(), std::vector<std::string>{"2.0.2"});
    // The updater's last step: only then may the player be ended.
    EXPECT_TRUE(kavo_test::wait_until("the update to be recorded", [&] { return installed() == L"2.0.2"; }));
}

TEST_F(UpdaterTest, InstallWaitsWhileAPlayerRuns) {
    make_release(box_.path() / "release", "2.0.2", "new lib");
    package(box_.path() / "release", "2.0.2");
    ASSERT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 0) << update_log();
    const auto before = snapshot(app());
    {
        auto running = kavo::platform::named_event::Create(kInstanceObject, false);
        ASSERT_NE(running, nullptr);
        EXPECT_EQ(updater({"-overlay", app_dir()}), 1);
    }
    EXPECT_TRUE(fs::exists(app() / "morvupdate/package.tar"));
    EXPECT_EQ(snapshot(app()), before);
    EXPECT_TRUE(player_starts().empty());
}

TEST_F(UpdaterTest, ShowDownloadsWithAWindowAndStartsThePlayer) {
    make_release(box_.path() / "release", "2.0.2", "new lib");
    package(box_.path() / "release", "2.0.2");
    // On the test display when there is one, headless otherwise.
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (display)
        ::setenv("DISPLAY", display, 1);
    else
        ::unsetenv("DISPLAY");
    EXPECT_EQ(updater({"-down", app_dir(), "2.0.2", "-show"}), 0) << update_log();
    EXPECT_TRUE(fs::exists(app() / "morvupdate/package.tar"));
    // The player quit for the update; the updater starts it again (the stand-in does not install).
    EXPECT_TRUE(kavo_test::wait_until("the player to start", [&] { return !player_starts().empty(); }));
}

// The player quit for a "-show" download; when the download gives up, the
// window says why in the player's language and the installed player is
// started again. The updater runs in this process, so its window is read.
TEST_F(UpdaterTest, ShownDownloadThatGivesUpSaysSoAndStartsThePlayerAgain) {
    // On the test display when there is one, headless otherwise.
    if (const char* display = std::getenv("KAVO_TEST_DISPLAY"))
        ASSERT_TRUE(kavo::ui::SelectDisplay(display));
    else
        kavo::ui::SelectDisplay(nullptr);
    fs::create_directories(app() / "language/morvid");
    for (const char* f : {"English.xml", "ChineseSimplified.xml"})
        fs::copy_file(source_dir() + "/player/language/" + f, app() / "language/morvid" / f);
    const struct {
        const char* name;
        const char* language;
        std::function<void(UpdaterTest&)> serve;
        const wchar_t* reason;
    } cases[] = {
        {"no package on the server", "English", [](UpdaterTest&) {}, L"fail_fetch"},
        {"a package that fails its check", "ChineseSimplified",
         [](UpdaterTest& t) {
             t.make_release(t.box_.path() / "release", "2.0.2", "new lib");
             t.package(t.box_.path() / "release", "2.0.2");
             std::string tar = kavo_test::read_file(t.served("2.0.2"));
             tar.replace(tar.find("new lib"), 7, "bad lib");
             ASSERT_TRUE(kavo_test::write_file(t.served("2.0.2"), tar));
         },
         L"fail_refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box_.path() / "web/morvpack");
        fs::create_directories(box_.path() / "web/morvpack");
        c.serve(*this);
        ASSERT_TRUE(kavo_test::write_file(app() / "config/system.ini",
                                          std::string("[system]\nver=2.0.1\nlanguage=") + c.language + "\n"));
        CLanguage lang(
            kavo::platform::from_fs_name((app() / "language/morvid" / (std::string(c.language) + ".xml")).native()));
        const std::wstring reason = lang.GetText(L"update_form", c.reason),
                           restart = lang.GetText(L"update_form", L"restart"),
                           ok = lang.GetText(L"update_form", L"okbtn");
        ASSERT_FALSE(reason.empty() || restart.empty() || ok.empty());
        std::wstring shown, button;
        int messages = 0;
        kavo::updater::SetMessageHook([&](HWND, DuiLib::CPaintManagerUI& pm) {
            ++messages;
            shown = pm.FindControl(L"message")->GetText().str();
            button = pm.FindControl(L"okbtn")->GetText().str();
            EXPECT_TRUE(pm.FindControl(L"message")->IsVisible());
            EXPECT_FALSE(pm.FindControl(L"progress_page")->IsVisible());
            pm.SendNotify(pm.FindControl(L"okbtn"), L"click", 0, 0, false);
        });
        EXPECT_EQ(kavo::updater::Download(app_dir(), L"2.0.2", true), 1);
        kavo::updater::SetMessageHook(nullptr);
        EXPECT_EQ(messages, 1);
        EXPECT_NE(shown.find(reason), std::wstring::npos);
        EXPECT_NE(shown.find(restart), std::wstring::npos);
        EXPECT_EQ(button, ok);
        EXPECT_TRUE(kavo_test::wait_until("the player to start again", [&] { return !player_starts().empty(); }))
            << update_log();
        EXPECT_EQ(player_starts(), std::vector<std::string>{"2.0.1"});
        EXPECT_FALSE(fs::exists(app() / "morvupdate"));
        EXPECT_EQ(installed(), L"2.0.1");
        TearDownPlayers();
    }
}

// A download cut off in one run goes on from its bytes in the next; bytes
// that do not belong to the package are caught by the signature and
// dropped; a run that fails keeps what it held.
TEST_F(UpdaterTest, ACutDownloadGoesOnInTheNextRun) {
    make_release(box_.path() / "release", "2.0.2", "new lib");
    package(box_.path() / "release", "2.0.2");
    const std::string tar = kavo_test::read_file(served("2.0.2"));
    ASSERT_GT(tar.size(), 1000u);
    const fs::path part = app() / "morvupdate.2.0.2.part";
    const std::string access_log = (box_.path() / "web/logs/access.log").string();
    const auto ranged_requests = [&] {
        std::istringstream in(kavo_test::read_file(access_log));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("morvid-2.0.2.tar HTTP/1.1\" 206") != std::string::npos) ++n;
        return n;
    };

    // Half the package from an earlier run, and a part of an older version.
    ASSERT_TRUE(kavo_test::write_file(part, tar.substr(0, tar.size() / 2)));
    ASSERT_TRUE(kavo_test::write_file(app() / "morvupdate.2.0.0.part", "old"));
    ASSERT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 0) << update_log();
    EXPECT_EQ(kavo_test::read_file(app() / "morvupdate/package.tar"), tar);
    EXPECT_EQ(ranged_requests(), 1);  // only the rest was asked for
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(app() / "morvupdate.2.0.0.part"));
    fs::remove_all(app() / "morvupdate");

    // Bytes of something else: the whole fails its signature, nothing is
    // left to install and nothing kept; the next run fetches it afresh.
    std::string wrong = tar.substr(0, tar.size() / 2);
    wrong[wrong.size() / 2] ^= 0x55;
    ASSERT_TRUE(kavo_test::write_file(part, wrong));
    EXPECT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 1);
    EXPECT_FALSE(fs::exists(app() / "morvupdate"));
    EXPECT_FALSE(fs::exists(part));
    ASSERT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 0) << update_log();
    EXPECT_EQ(kavo_test::read_file(app() / "morvupdate/package.tar"), tar);
    fs::remove_all(app() / "morvupdate");

    // The server lost the package: the run fails and keeps what it held.
    ASSERT_TRUE(kavo_test::write_file(part, tar.substr(0, 100)));
    fs::remove(served("2.0.2"));
    EXPECT_EQ(updater({"-down", app_dir(), "2.0.2", "-hide"}), 1);
    EXPECT_EQ(kavo_test::read_file(part), tar.substr(0, 100));
    EXPECT_FALSE(fs::exists(app() / "morvupdate"));
}

TEST_F(UpdaterTest, WrongCommandLinesAreRefused) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {},
             {"-down", app_dir(), "2.0.2"},
             {"-down", app_dir(), "2.0.2\n", "-hide"},
             {"-down", app_dir(), "2.0.2;x", "-hide"},
             {"-down", "relative/", "2.0.2", "-hide"},
             {"-down", app_dir(), "2.0.2", "-quiet"},
             {"-overlay"},
         }) {
        EXPECT_EQ(updater(args), 2) << args.size();
    }
    EXPECT_FALSE(fs::exists(app() / "morvupdate"));
}

}  // namespace
