// "explorer /select, path" through a private session bus: the file manager
// on the bus is asked to show the path selected, with the path written as
// a file URI whatever characters it holds. The file manager is a stand-in
// answering the desktop's FileManager1 interface; the bus is a real
// dbus-daemon of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

extern char** environ;

namespace {

// Answers ShowItems by appending each URI, one per line, to argv[1];
// creates argv[2] once it owns the name.
constexpr const char* kFileManager = R"(
import sys
from gi.repository import Gio, GLib
rec, ready = sys.argv[1], sys.argv[2]
node = Gio.DBusNodeInfo.new_for_xml(
    '<node><interface name="org.freedesktop.FileManager1"><method name="ShowItems">'
    '<arg type="as" direction="in"/><arg type="s" direction="in"/></method></interface></node>')
def call(conn, sender, path, iface, method, params, inv):
    with open(rec, 'a') as f:
        f.write(''.join(u + '\n' for u in params.unpack()[0]))
    inv.return_value(None)
def bus(conn, name):
    conn.register_object('/org/freedesktop/FileManager1', node.interfaces[0], call, None, None)
def got(conn, name):
    open(ready, 'w').close()
Gio.bus_own_name(Gio.BusType.SESSION, 'org.freedesktop.FileManager1', Gio.BusNameOwnerFlags.NONE, bus, got, None)
GLib.MainLoop().run()
)";

// A child process, ended and reaped with its owner.
struct child {
    pid_t pid = -1;
    explicit child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~child() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
};

class FileManager : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/python3"})
            if (::access(tool, X_OK) != 0) KAVO_SKIP_OR_FAIL(std::string(tool) + " missing");
        if (std::system("/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null") != 0)
            KAVO_SKIP_OR_FAIL("python3-gi missing");
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_bus_ = old;
        const std::string address = "unix:path=" + box_ / "bus";
        daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                 "--address=" + address});
        ASSERT_GT(daemon_->pid, 0);
        ASSERT_TRUE(kavo_test::wait_until("the bus's socket", [&] { return std::filesystem::exists(box_ / "bus"); }));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        manager_.emplace(
            std::vector<std::string>{"/usr/bin/python3", "-c", kFileManager, box_ / "shown", box_ / "ready"});
        ASSERT_TRUE(kavo_test::wait_until("the file manager on the bus",
                                          [&] { return std::filesystem::exists(box_ / "ready"); }));
    }
    void TearDown() override {
        manager_.reset();
        daemon_.reset();
        if (old_bus_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    kavo_test::sandbox box_{"filemanager"};
    std::optional<std::string> old_bus_;
    std::optional<child> daemon_, manager_;
};

TEST_F(FileManager, ExplorerSelectShowsThePathAsAFileUri) {
    const std::string folder = box_ / "Films ü";
    std::filesystem::create_directories(folder);
    struct row {
        std::string path;  // made before the call
        std::string uri;   // what the file manager is asked to show
    } rows[] = {
        {folder + "/My Film (1) & 100%.mp4", "file://" + folder + "/My%20Film%20%281%29%20%26%20100%25.mp4"},
        {folder + "/x#1?.mp4", "file://" + folder + "/x%231%3F.mp4"},
        // Chinese with an emoji; Japanese with a byte that is not UTF-8.
        {folder + "/\xE7\x94\xB5\xE5\xBD\xB1 \xF0\x9F\x8E\xAC.mp4",
         "file://" + folder + "/%E7%94%B5%E5%BD%B1%20%F0%9F%8E%AC.mp4"},
        {folder + "/\xE6\x98\xA0\xE7\x94\xBB\xFF.mkv", "file://" + folder + "/%E6%98%A0%E7%94%BB%FF.mkv"},
        {folder, "file://" + folder},
    };
    // The sandbox folder is plain ASCII; the folder's own name is encoded.
    for (auto& r : rows) {
        const std::string own = "/Films ü";
        r.uri.replace(r.uri.find(own), own.size(), "/Films%20%C3%BC");
    }
    std::string expected;
    for (const row& r : rows) {
        if (r.path != folder) kavo_test::write_file(r.path, "x");
        const std::wstring params = L"/n,/select, \"" + kavo::platform::from_fs_name(r.path) + L"\"";
        const HINSTANCE got = ShellExecuteW(nullptr, L"open", L"explorer", params.c_str(), nullptr, SW_SHOWNORMAL);
        EXPECT_GT(reinterpret_cast<intptr_t>(got), 32) << r.path;
        expected += r.uri + "\n";
        ASSERT_TRUE(kavo_test::wait_until("the file manager to be asked",
                                          [&] { return kavo_test::read_file(box_ / "shown") == expected; }))
            << "shown so far:\n"
            << kavo_test::read_file(box_ / "shown");
    }
    // Nothing there: nothing is asked of the file manager.
    EXPECT_EQ(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", L"explorer", L"/select, \"/no/such/folder/x\"",
                                                       nullptr, SW_SHOWNORMAL)),
              2);
    EXPECT_EQ(kavo_test::read_file(box_ / "shown"), expected);
}

}  // namespace
