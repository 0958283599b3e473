// The shared test support: what a sandbox leaves behind, which ports the
// kernel hands out, what a timed-out wait says, when a skip turns into
// a failure, reading windows back that go while they are read, and the
// display number a test's own X server takes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/ports.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "tests/support/wm_session.h"
#include "tests/support/x_screen.h"

namespace {

TEST(Sandbox, OwnsItsFolderAndTheRegistryRootWhileItLives) {
    ::setenv("KAVO_REGISTRY_ROOT", "/outer/registry", 1);
    std::filesystem::path kept;
    {
        kavo_test::sandbox box("support");
        kept = box.path();
        ASSERT_TRUE(std::filesystem::is_directory(kept));
        EXPECT_EQ(std::getenv("KAVO_REGISTRY_ROOT"), box.registry_root().string());
        ASSERT_TRUE(kavo_test::write_file(box / "deep/er/file.bin", std::string("a\0b", 3)));
        EXPECT_EQ(kavo_test::read_file(box / "deep/er/file.bin"), std::string("a\0b", 3));
        EXPECT_EQ(box.wide("x"), L"" + box.wide() + L"x");
        {
            kavo_test::sandbox inner;
            EXPECT_EQ(std::getenv("KAVO_REGISTRY_ROOT"), inner.registry_root().string());
        }
        EXPECT_EQ(std::getenv("KAVO_REGISTRY_ROOT"), box.registry_root().string());
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_STREQ(std::getenv("KAVO_REGISTRY_ROOT"), "/outer/registry");
    ::unsetenv("KAVO_REGISTRY_ROOT");
    { kavo_test::sandbox box; }
    EXPECT_EQ(std::getenv("KAVO_REGISTRY_ROOT"), nullptr);
}

// A listener accepts on the port it reports; the port is free again once it
// goes, and a second one asking for that port while the first lives fails.
TEST(Ports, ListenerHoldsItsPortAndFreePortsAreBindable) {
    uint16_t held = 0;
    {
        kavo_test::loopback_listener l;
        ASSERT_TRUE(l);
        held = l.port();
        ASSERT_NE(held, 0);
        EXPECT_EQ(kavo_test::bound_port(l.fd()), held);
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = kavo_test::loopback_address(held);
        EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(c);
        const kavo_test::loopback_listener taken(1, held);
        EXPECT_FALSE(taken);
        EXPECT_EQ(taken.fd(), -1);
        EXPECT_EQ(taken.port(), 0);
    }
    EXPECT_TRUE(kavo_test::loopback_listener(1, held, true));
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const uint16_t port = kavo_test::free_port(type);
        ASSERT_NE(port, 0);
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a = kavo_test::loopback_address(port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << type;
        EXPECT_EQ(kavo_test::bound_port(fd), port);
        ::close(fd);
    }
    EXPECT_EQ(kavo_test::bound_port(-1), 0);
}

// A bound socket holds its port on the address asked for, and an address
// that is no IPv4 text gives no socket.
TEST(Ports, BoundSocketsHoldTheirPortOnTheirAddress) {
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        kavo_test::bound_socket s(SOCK_DGRAM, 0, ip);
        ASSERT_TRUE(s) << ip;
        const sockaddr_in a = s.address();
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, ip);
        EXPECT_EQ(ntohs(a.sin_port), s.port());
        EXPECT_FALSE(kavo_test::bound_socket(SOCK_DGRAM, s.port(), ip)) << "the port is held";
        const int fd = s.release();
        EXPECT_EQ(kavo_test::bound_port(fd), ntohs(a.sin_port)) << "released, still open";
        ::close(fd);
    }
    const kavo_test::bound_socket bad(SOCK_DGRAM, 0, "not an address");
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.port(), 0);
    EXPECT_NE(kavo_test::free_port(SOCK_DGRAM, "127.0.0.2"), 0);
}

TEST(Wait, ReturnsOnceTheConditionHolds) {
    std::atomic<bool> set{false};
    std::thread t([&] { set = true; });
    EXPECT_TRUE(kavo_test::wait_until("the flag", [&] { return set.load(); }));
    t.join();
}

TEST(Wait, FailsNamingWhatItWaitedFor) {
    EXPECT_NONFATAL_FAILURE(
        {
            const bool held = kavo_test::wait_until(
                "the moon", [] { return false; }, std::chrono::milliseconds(20));
            EXPECT_FALSE(held);
        },
        "waiting for the moon");
    std::mutex m;
    std::condition_variable cv;
    EXPECT_NONFATAL_FAILURE(
        {
            std::unique_lock lock(m);
            const bool held = kavo_test::wait_until(
                "a signal", cv, lock, [] { return false; }, std::chrono::milliseconds(20));
            EXPECT_FALSE(held);
        },
        "waiting for a signal");
}

TEST(Skip, FailsInCiUnlessAllowed) {
    const char* old = std::getenv("CI");
    const std::string saved = old ? old : "";
    struct row {
        const char* ci;  // nullptr: unset
        const char* reason;
        bool fails;
    } rows[] = {
        {nullptr, "KAVO_TEST_DISPLAY not set", false},       {"false", "KAVO_TEST_DISPLAY not set", false},
        {"true", "KAVO_TEST_DISPLAY not set", true},         {"1", "no private network namespace (needs root)", true},
        {"true", "no interface with a gateway here", false}, {"true", "descriptor limit too low to test", false},
    };
    for (const auto& r : rows) {
        if (r.ci)
            ::setenv("CI", r.ci, 1);
        else
            ::unsetenv("CI");
        EXPECT_EQ(kavo_test::skip_must_fail(r.reason), r.fails) << (r.ci ? r.ci : "(unset)") << " " << r.reason;
    }
    if (old)
        ::setenv("CI", saved.c_str(), 1);
    else
        ::unsetenv("CI");
}

void skip_for(const char* reason) { KAVO_SKIP_OR_FAIL(reason); }

TEST(Skip, MacroFailsTheTestInCi) {
    const char* old = std::getenv("CI");
    const std::string saved = old ? old : "";
    ::setenv("CI", "true", 1);
    EXPECT_FATAL_FAILURE(skip_for("KAVO_TEST_DISPLAY not set"), "may not skip itself: KAVO_TEST_DISPLAY not set");
    if (old)
        ::setenv("CI", saved.c_str(), 1);
    else
        ::unsetenv("CI");
}

// A window that goes while a test reads it (another program's, destroyed
// between listing and reading) is passed over: Xlib's default handler
// would end the whole test program. Other errors still reach the handler
// that was there before.
TEST(XScreen, WindowsThatAreGoneArePassedOver) {
    const char* name = std::getenv("KAVO_TEST_DISPLAY");
    if (name == nullptr || *name == '\0') KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    Display* d = XOpenDisplay(name);
    ASSERT_NE(d, nullptr) << "cannot open " << name;
    const ::Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 20, 20, 0, 0, 0);
    const std::string title = "kavo gone window " + std::to_string(::getpid());
    XChangeProperty(d, gone, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    XMapWindow(d, gone);
    XSync(d, False);
    EXPECT_EQ(kavo_test::named_window(d, DefaultRootWindow(d), title.c_str()), gone);
    XDestroyWindow(d, gone);
    XSync(d, False);

    EXPECT_EQ(kavo_test::named_window(d, gone, title.c_str()), 0u);
    EXPECT_EQ(kavo_test::named_window(d, DefaultRootWindow(d), title.c_str()), 0u);
    EXPECT_EQ(kavo_test::screen_rgb(d, gone, 1, 1), 0xFFFFFFFFu);
    (void)kavo_test::mapped_toplevels(d);
    {
        kavo_test::x_gone_window_trap trap(d);
        const int before = trap.gone_count();
        XMapWindow(d, gone);
        EXPECT_EQ(trap.gone_count(), before + 1);
    }

    static int others = 0;
    const auto count_others = [](Display*, XErrorEvent*) -> int {
        ++others;
        return 0;
    };
    XErrorHandler was = XSetErrorHandler(count_others);
    {
        kavo_test::x_gone_window_trap outer(d);
        kavo_test::x_gone_window_trap inner(d);
        XMapWindow(d, gone);                            // gone: taken by the trap
        XFreeColormap(d, static_cast<Colormap>(gone));  // BadColor: not about a window
        XSync(d, False);
    }
    EXPECT_EQ(others, 1);
    XSetErrorHandler(was);
    XCloseDisplay(d);
}

// A test's own X server never takes the display of a server that runs
// already: where a display's socket file is there (its server's lock file
// elsewhere, or the server in another network namespace, where its
// socket looks free), the number is passed over and the file is left as
// it was. The file here stands at the number the server would take by the
// lock files alone: the lowest whose lock and socket files are free.
TEST(XServer, TakesNoDisplayWhoseSocketFileIsThere) {
    if (!kavo_test::on_path("Xvfb")) KAVO_SKIP_OR_FAIL("Xvfb is not installed");
    int held = 0;
    while (held < 1000 && !kavo_test::display_number_free(held)) ++held;
    ASSERT_LT(held, 1000);
    const std::string dir = "/tmp/.X11-unix";
    const bool made_dir = ::mkdir(dir.c_str(), 01777) == 0;
    if (made_dir) ::chmod(dir.c_str(), 01777);
    const std::string path = dir + "/X" + std::to_string(held);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    ASSERT_EQ(::listen(fd, 1), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    {
        kavo_test::child server;
        const int number = kavo_test::start_x_server(server);
        EXPECT_GE(number, 0);
        EXPECT_NE(number, held);
    }  // the server ends here
    struct stat after {};
    EXPECT_EQ(::lstat(path.c_str(), &after), 0) << path << " was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << path << " was replaced";
    ::close(fd);
    ::unlink(path.c_str());
    if (made_dir) ::rmdir(dir.c_str());
}

// A test that dies leaves no program of its own behind: the runner would
// wait for the output that program still holds, until its time-out.
TEST(Child, EndsWithATestThatDies) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        ::close(fds[0]);
        kavo_test::child* sleeper = new kavo_test::child({"sleep", "60"}, {});
        const pid_t pid = sleeper->pid;
        if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
        ::_exit(0);  // dies without ending it, as a crash would
    }
    ::close(fds[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(::read(fds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(fds[0]);
    ASSERT_GT(sleeper, 0);
    ASSERT_EQ(::waitpid(test, nullptr, 0), test);
    // The sleeper was the dead test's child: it is gone once no signal can
    // reach a pid of that number any more (or the number is another's).
    const bool ended = kavo_test::wait_until("the dead test's program to end", [&] {
        char stat[64];
        std::snprintf(stat, sizeof stat, "/proc/%d/cmdline", static_cast<int>(sleeper));
        std::string line;
        if (FILE* f = std::fopen(stat, "r")) {
            char buf[64] = {};
            line.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
            std::fclose(f);
        }
        return line.rfind("sleep", 0) != 0;
    });
    EXPECT_TRUE(ended);
    if (!ended) ::kill(sleeper, SIGKILL);  // nothing left behind by the failure either
}

}  // namespace
