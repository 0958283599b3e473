// The clients' side of the service: which running service is ours,
// starting one and waiting for it, stopping one, the player control's
// notification codes and the players' address rule.
#include "service/service_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/mini_log.h"
#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "platform/process/process.h"
#include "service/play_head.h"
#include "service/tests/support/stranger_port.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace ls = kavo::local_service;
namespace platform = kavo::platform;

namespace {

// A copy of sleep under a name of its own, run here, in a network
// namespace of its own or as another user; ended and reaped when it goes
// out of scope.
struct probe_process {
    pid_t pid = -1;
    probe_process(const std::string& exe, const char* seconds, bool own_namespace, std::vector<std::string> args = {}) {
        if (own_namespace) args = {"unshare", "-n"};
        args.insert(args.end(), {exe, seconds});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    ~probe_process() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        Reap();
    }
    // Whether it runs under its own name yet (unshare hands over by exec).
    bool Runs(const std::string& name) const {
        return kavo_test::wait_until("the probe to run as " + name, [&] {
            for (pid_t p : kavo::platform::find_processes(name))
                if (p == pid) return true;
            return false;
        });
    }
    // Still running (not reaped here yet): reaps it once it has ended.
    bool Alive() {
        if (pid <= 0) return false;
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) != pid) return true;
        status = st;
        pid = -1;
        return false;
    }
    void Reap() {
        int st = 0;
        if (pid > 0 && ::waitpid(pid, &st, 0) == pid) status = st;
        pid = -1;
    }
    std::optional<int> status;  // once reaped
};

std::string copy_of_sleep(const kavo_test::sandbox& box, const std::string& name) {
    const std::string exe = box / name;
    std::error_code ec;
    std::filesystem::copy_file("/bin/sleep", exe, ec);
    return ec ? std::string() : exe;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// A service a client can use is one on its own loopback and of its own
// user: a process of that name in another network namespace, or of another
// user, is not ours.
TEST(OurProcessesTest, FindsByNameOfThisUserInThisNetworkNamespaceOnly) {
    kavo_test::sandbox dir;
    const std::string name = "kavoprobe" + std::to_string(::getpid());
    const std::string exe = copy_of_sleep(dir, name);
    ASSERT_FALSE(exe.empty());
    std::wstring upper_name;
    for (char c : name) upper_name.push_back(static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(c))));

    EXPECT_TRUE(ls::OurProcesses(upper_name).empty());
    {
        probe_process here(exe, "30", false);
        ASSERT_TRUE(here.Runs(name));
        EXPECT_EQ(ls::OurProcesses(upper_name), std::vector<pid_t>{here.pid});
        EXPECT_TRUE(ls::IsOurs(here.pid));
    }
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) {
        // Another user's process of that name serves only its own user.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
        probe_process stranger(exe, "30", false,
                               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        ASSERT_TRUE(stranger.Runs(name));
        EXPECT_TRUE(ls::OurProcesses(upper_name).empty()) << "another user's process was taken for ours";
        EXPECT_FALSE(ls::IsOurs(stranger.pid));
    }
    if (std::system("unshare -n true 2>/dev/null") != 0) KAVO_SKIP_OR_FAIL("cannot make a network namespace here");
    probe_process elsewhere(exe, "30", true);
    ASSERT_TRUE(elsewhere.Runs(name));
    EXPECT_TRUE(ls::OurProcesses(upper_name).empty());
    EXPECT_FALSE(ls::IsOurs(elsewhere.pid));
    // A thread in a namespace of its own: what runs in the process's first
    // namespace is not its own, what it starts there is.
    probe_process first(exe, "30", false);
    ASSERT_TRUE(first.Runs(name));
    ASSERT_TRUE(play_test::in_private_netns([&] {
        EXPECT_FALSE(ls::IsOurs(first.pid)) << "a service the thread cannot reach was taken for ours";
        probe_process inside(exe, "30", false);
        ASSERT_TRUE(inside.Runs(name));
        EXPECT_TRUE(ls::IsOurs(inside.pid));
        EXPECT_EQ(ls::OurProcesses(upper_name), std::vector<pid_t>{inside.pid});
    }));
}

// The one rule of a play connection, from the client's end: a port held
// by another user (taken before the service, which moved on) is connected
// to, found not ours and sent nothing; the first port of ours is taken.
// Also through a dual-stack listener of ours, listed in the IPv6 table.
TEST(FindPlayServerTest, SkipsAPortOfAnotherUserAndSendsItNothing) {
    if (!play_test::can_squat_as_other_user()) KAVO_SKIP_OR_FAIL("needs root and a private network namespace");
    ASSERT_TRUE(play_test::in_private_netns([] {
        play_test::stranger_port other(9000);
        ASSERT_TRUE(other.ready());
        for (const bool dual_stack : {false, true}) {
            SCOPED_TRACE(dual_stack ? "ours listens on [::]" : "ours listens on 127.0.0.1");
            platform::unique_fd ours(::socket(dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(ours);
            int one = 1;
            ::setsockopt(ours.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a4{};
            a4.sin_family = AF_INET;
            a4.sin_port = htons(9001);
            a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sockaddr_in6 a6{};
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(9001);
            const bool bound = dual_stack ? ::bind(ours.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0
                                          : ::bind(ours.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
            ASSERT_TRUE(bound);
            ASSERT_EQ(::listen(ours.get(), 8), 0);

            ls::play_server_search search;
            search.first = 9000;
            search.check_reply = false;
            const ls::play_server_found found = ls::FindPlayServer(search);
            platform::unique_fd taken(found.fd);
            ASSERT_TRUE(taken);
            EXPECT_EQ(found.port, 9001);
            ASSERT_EQ(found.skipped.size(), 1u);
            EXPECT_EQ(found.skipped[0].port, 9000);
            EXPECT_EQ(found.skipped[0].why, ls::skip_reason::other_user);
            EXPECT_EQ(found.skipped[0].owner, other.uid());
            // The same rule as the service applies to whoever connects.
            std::optional<uid_t> owner;
            EXPECT_TRUE(ls::PeerIsOurs(taken.get(), &owner));
            EXPECT_EQ(owner, std::optional<uid_t>(::geteuid()));
        }
        EXPECT_EQ(other.finish(), play_test::stranger_port::connected_no_byte);
    }));
}

// The attack as it was found, from the client's end: another user's fake
// service, with 3,000 listening sockets beside it, accepts, answers the
// probe before it is asked and closes at once. Its closed end was then
// listed under uid 0, and a client run by root took it for its own service.
// No try takes it.
TEST(FindPlayServerTest, AFakeServerThatAnswersAndClosesIsNeverTaken) {
    if (!play_test::can_squat_as_other_user()) KAVO_SKIP_OR_FAIL("needs root and a private network namespace");
    const uid_t theirs = kavo_test::unused_uid();
    ASSERT_NE(theirs, 0u);
    constexpr int kTries = 20, kDecoys = 3000;
    ASSERT_TRUE(play_test::in_private_netns([&] {
        // The fake's end is in time-wait before our check: what the attack
        // got from 72,000 sockets that slowed every table read.
        ASSERT_TRUE(play_test::loopback_acks_at_once());
        std::vector<int> held;
        pid_t server = -1;
        kavo_test::stranger fake(
            [&] {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(9000);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
                    return;
                held = play_test::listening_decoys(kDecoys);
                held.insert(held.begin(), fd);
                // The fake answers from a process of its own, not a thread:
                // this child was forked from a process with threads.
                server = ::fork();
                if (server != 0) return;
                PLAY_HEAD head;
                head.pos = -1;
                uint8_t answer[kPlayHeadSize];
                head.Store(answer);
                for (;;) {
                    if (::getppid() == 1) ::_exit(0);  // the stranger is gone
                    pollfd p{held[0], POLLIN, 0};
                    if (::poll(&p, 1, 50) != 1) continue;
                    const int c = ::accept4(held[0], nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    (void)!::send(c, answer, sizeof answer, MSG_NOSIGNAL);
                    ::close(c);
                }
            },
            [&] {
                if (server > 0) {
                    ::kill(server, SIGKILL);
                    ::waitpid(server, nullptr, 0);
                }
                return server > 0 && static_cast<int>(held.size()) == kDecoys + 1 ? 0 : 2;
            },
            theirs);
        ASSERT_TRUE(fake.ready());
        int taken = 0;
        for (int i = 0; i < kTries; ++i) {
            ls::play_server_search search;
            search.first = 9000;
            search.steps = 1;
            const ls::play_server_found found = ls::FindPlayServer(search);
            platform::unique_fd fd(found.fd);
            if (fd) {
                ++taken;
                continue;
            }
            ASSERT_EQ(found.skipped.size(), 1u);
            EXPECT_EQ(found.skipped[0].why, ls::skip_reason::other_user);
        }
        const int made = fake.finish();
        if (made == 2) KAVO_SKIP_OR_FAIL("descriptor limit too low to test");
        EXPECT_EQ(made, 0);
        EXPECT_EQ(taken, 0) << "another user's fake service that closed at once was taken for ours";
    }));
}

// Who holds a port of the sequence: a listener on 127.0.0.1 or on every
// address, another user's or ours; a connection is no holder, nor is a
// listener off the sequence. The sentence names each holder with its ports.
TEST(PlayPortHoldersTest, ListenersOfThePortAreItsHolders) {
    if (!play_test::can_squat_as_other_user()) KAVO_SKIP_OR_FAIL("needs root and a private network namespace");
    ASSERT_TRUE(play_test::in_private_netns([] {
        play_test::stranger_port other(9001);
        ASSERT_TRUE(other.ready());
        auto listener = [](uint32_t host, uint16_t port) {
            platform::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(host);
            if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0)
                return platform::unique_fd();
            return fd;
        };
        platform::unique_fd first = listener(INADDR_LOOPBACK, 9000), any = listener(INADDR_ANY, 9006),
                            off = listener(INADDR_LOOPBACK, 9002);
        ASSERT_TRUE(first && any && off);
        // A connection to 9000: its client end is no holder of its port.
        platform::unique_fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9000);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::vector<ls::held_port> held = ls::PlayPortHolders(9000);
        std::vector<std::pair<uint16_t, uid_t>> got;
        for (const ls::held_port& h : held) got.emplace_back(h.port, h.owner);
        const std::vector<std::pair<uint16_t, uid_t>> want = {
            {9000, ::geteuid()}, {9001, other.uid()}, {9006, ::geteuid()}};
        EXPECT_EQ(got, want);
        EXPECT_EQ(other.finish(), play_test::stranger_port::nobody);
    }));
    const std::string text = ls::DescribePortHolders(9000, {{9000, 61001}, {9001, 61002}, {9003, 61001}});
    EXPECT_NE(text.find("3 of the 100 ports of the play-port sequence (127.0.0.1, 9000 to 13950) are held"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("by user 61001 (2 ports: 9000, 9003); by user 61002 (1 port: 9001)"), std::string::npos)
        << text;
}

// Starting: the program is started once, the ready event looked for until
// it exists, the wait bounded by its periods and ended early when the
// caller goes away. The pauses are the test's own: nothing sleeps.
TEST(StartAndWaitTest, WaitsForTheReadyEventWithinItsBound) {
    struct row {
        const char* what;
        const char* program;  // in the sandbox; null: none there
        int periods;
        int step_ms;      // 0: one look a period
        int ready_after;  // pauses before the event appears; -1 never
        int give_up_at;   // the pause that says "going away"; 0 none
        ls::start_result result;
        int looks, pauses, waits_logged;
        int ends_after = -1;  // pauses before the service is gone; -1 never
    };
    const row rows[] = {
        {"a stand-in that never becomes ready", "quorra", 5, 0, -1, 0, ls::start_result::not_ready, 5, 5, 5},
        {"ready at once", "quorra", 5, 0, 0, 0, ls::start_result::ready, 1, 0, 0},
        {"ready at the third look", "quorra", 5, 0, 2, 0, ls::start_result::ready, 3, 2, 2},
        {"looks four times a period", "quorra", 2, 10, -1, 0, ls::start_result::not_ready, 8, 8, 2},
        {"the caller goes away", "quorra", 5, 0, -1, 2, ls::start_result::given_up, 2, 2, 2},
        {"no program to start", nullptr, 5, 0, -1, 0, ls::start_result::spawn_failed, 0, 0, 0},
        // One that cannot serve ends at once: the wait ends with it.
        {"the service ended", "quorra", 50, 0, -1, 0, ls::start_result::ended, 5, 4, 4, 2},
        {"ended after it got ready", "quorra", 5, 0, 1, 0, ls::start_result::ready, 2, 1, 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        kavo_test::sandbox box;
        // A stand-in that ends at once and never makes the ready event.
        if (r.program) {
            std::error_code ec;
            std::filesystem::copy_file("/bin/true", box / r.program, ec);
            ASSERT_FALSE(ec) << ec.message();
        }
        ASSERT_TRUE(play_test::in_private_netns([&] {
            std::unique_ptr<kavo::platform::named_event> ready_event;
            int looks = 0, pauses = 0;
            std::vector<std::chrono::milliseconds> paused;
            ls::start_hooks hooks = ls::SystemStartHooks();
            const auto system_ready = hooks.ready;
            hooks.ready = [&] {
                ++looks;
                return system_ready();
            };
            hooks.pause = [&](std::chrono::milliseconds d) {
                paused.push_back(d);
                if (++pauses == r.ready_after)
                    ready_event = kavo::platform::named_event::Create(ls::kReadyEventName, true);
                return pauses == r.give_up_at;
            };
            // The stand-in's own end is not the service's.
            hooks.running = [&] { return r.ends_after < 0 || pauses < r.ends_after; };
            if (r.ready_after == 0) ready_event = kavo::platform::named_event::Create(ls::kReadyEventName, true);
            ls::ready_wait wait;
            wait.period = std::chrono::milliseconds(40);
            wait.periods = r.periods;
            wait.step = std::chrono::milliseconds(r.step_ms);
            wait.log_waits = true;
            int error = -1;
            {
                mini_log log(box.wide("log/client.log"), true);
                EXPECT_EQ(
                    ls::StartAndWait(box.wide(r.program ? r.program : "absent"), {"token"}, wait, &log, hooks, &error),
                    r.result);
            }
            EXPECT_EQ(error, r.result == ls::start_result::spawn_failed ? ENOENT : 0);
            EXPECT_EQ(looks, r.looks);
            EXPECT_EQ(pauses, r.pauses);
            for (auto d : paused) EXPECT_EQ(d.count(), r.step_ms ? r.step_ms : 40);
            const std::string log = read_file(box / "log/client.log");
            EXPECT_EQ(count_of(log, "begin run service..."), 1);
            EXPECT_EQ(count_of(log, "run quorra.exe error, code: "),
                      r.result == ls::start_result::spawn_failed ? 1 : 0);
            EXPECT_EQ(count_of(log, "end run service..."), r.result == ls::start_result::spawn_failed ? 0 : 1);
            EXPECT_EQ(count_of(log, "wait...<<"), r.waits_logged);
        }));
    }
}

// Stopping: the stop event is set; a service that heeds it is left to
// end, one that ignores it is ended once the checks are over. Ended at
// once (an uninstall), or asked by its termination signal, no event is set. What was ended is gone when the
// stop returns.
TEST(StopAndWaitTest, SetsTheStopEventAndEndsWhatOutlivesTheChecks) {
    kavo_test::sandbox box;
    const std::string exe = copy_of_sleep(box, "quorra");
    ASSERT_FALSE(exe.empty());
    struct row {
        const char* what;
        bool running;
        bool heeds;  // the stand-in ends when the stop event is set
        ls::stop_result result;
        int end_signal;  // what ended the stand-in
        ls::stop_mode mode = ls::stop_mode::ask_first;
    };
    const row rows[] = {
        {"nothing running", false, false, ls::stop_result::none, 0},
        {"a service that heeds the event", true, true, ls::stop_result::ended, SIGTERM},
        {"a stand-in that ignores the event", true, false, ls::stop_result::killed, SIGKILL},
        {"ended at once", true, false, ls::stop_result::killed, SIGKILL, ls::stop_mode::end_at_once},
        {"nothing to end at once", false, false, ls::stop_result::none, 0, ls::stop_mode::end_at_once},
        // Asked by its termination signal (a player), no event: it ends by it.
        {"asked by its signal", true, false, ls::stop_result::ended, SIGTERM, ls::stop_mode::signal_first},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(play_test::in_private_netns([&] {
            // The service's side of the event: its holder sees it set.
            auto stop_event = kavo::platform::named_event::Create(ls::kStopEventName, true);
            ASSERT_NE(stop_event, nullptr);
            std::optional<probe_process> service;
            if (r.running) service.emplace(exe, "60", false);
            std::thread heeding;
            if (r.heeds)
                heeding = std::thread([&stop_event, pid = service->pid] {
                    if (stop_event->Wait(std::chrono::seconds(30))) ::kill(pid, SIGTERM);
                });
            const auto running = [&] {
                return service && service->Alive() ? std::vector<pid_t>{service->pid} : std::vector<pid_t>{};
            };
            // The heeding stand-in is given all the time it may need; the
            // other is given a few short checks.
            const bool asked = r.heeds || r.mode == ls::stop_mode::signal_first;
            const ls::stop_wait wait = asked ? ls::stop_wait{3000, std::chrono::milliseconds(10)}
                                             : ls::stop_wait{3, std::chrono::milliseconds(10)};
            EXPECT_EQ(ls::StopAndWait(running, wait, r.mode), r.result);
            EXPECT_TRUE(running().empty()) << "what was stopped still ran";
            if (heeding.joinable()) heeding.join();
            if (!r.heeds) {
                EXPECT_EQ(stop_event->Wait(std::chrono::milliseconds(0)), r.mode == ls::stop_mode::ask_first)
                    << "the stop event was set, or not set, against the mode";
            }
            if (service) {
                service->Reap();
                ASSERT_TRUE(service->status.has_value());
                EXPECT_TRUE(WIFSIGNALED(*service->status) && WTERMSIG(*service->status) == r.end_signal);
            }
        }));
    }
}

// A window's thread hands the stop over and goes on: the stop event is
// set when Start returns, the stop is still waiting then (the stand-in,
// ended by the test after that, counts as ended, not killed), and a second
// stop meanwhile is refused.
TEST(StopThreadTest, StartReturnsWhileTheStopWaits) {
    kavo_test::sandbox box;
    const std::string exe = copy_of_sleep(box, "quorra");
    ASSERT_FALSE(exe.empty());
    ASSERT_TRUE(play_test::in_private_netns([&] {
        probe_process service(exe, "60", false);
        std::atomic<bool> alive{true};
        ls::stop_thread stop;
        EXPECT_EQ(stop.Wait(), std::nullopt);
        std::atomic<int> looked{0};
        const auto running = [&alive, &looked, pid = service.pid] {
            ++looked;
            return alive ? std::vector<pid_t>{pid} : std::vector<pid_t>{};
        };
        auto stop_event = kavo::platform::named_event::Create(ls::kStopEventName, true);
        ASSERT_NE(stop_event, nullptr);
        ASSERT_TRUE(stop.Start(running, {3000, std::chrono::milliseconds(10)}));
        EXPECT_TRUE(stop_event->Wait(std::chrono::milliseconds(0))) << "the stop event was not set by Start";
        EXPECT_FALSE(stop.Start(running, {1, std::chrono::milliseconds(1)}));
        EXPECT_TRUE(kavo_test::wait_until("the stop to look for the service", [&] { return looked > 0; }));
        ::kill(service.pid, SIGTERM);
        service.Reap();
        alive = false;
        EXPECT_EQ(stop.Wait(), ls::stop_result::ended);
        ASSERT_TRUE(service.status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*service.status) && WTERMSIG(*service.status) == SIGTERM);
    }));
}

// Message 2025's codes as the player control sends them; anything else is
// no code.
TEST(PlayerNotifyTest, CodesReadFromTheMessage) {
    using pn = ls::player_notify;
    const struct {
        uintptr_t wparam;
        std::optional<pn> code;
    } rows[] = {{0, std::nullopt}, {1, pn::opened},
                {2, pn::stopped},  {3, pn::open_local_file},
                {4, pn::open_url}, {5, pn::setting},
                {6, pn::download}, {7, pn::about},
                {8, std::nullopt}, {~uintptr_t{0}, std::nullopt}};
    for (const auto& r : rows) {
        EXPECT_EQ(ls::PlayerNotifyFrom(r.wparam), r.code) << r.wparam;
        if (r.code) {
            EXPECT_EQ(ls::ToWparam(*r.code), r.wparam);
        }
    }
}

// The players' address rule: the shape a dialog takes, and what a page may
// open (the service reads it without error).
TEST(QvtpAddressTest, ShapeAndServiceRules) {
    const std::wstring hex(40, L'a');
    const std::wstring not_hex(40, L'g');
    using e = play_address_errc;
    const struct {
        const char* what;
        std::wstring text;
        std::optional<e> shape, service;  // none: accepted
    } rows[] = {
        {"an address", L"qvtp://part|" + hex + L"|film", std::nullopt, std::nullopt},
        {"the scheme in capitals", L"QVTP://p|" + hex + L"|FILM", std::nullopt, std::nullopt},
        {"a direct address", L"qvtp://127.0.0.1:8080/p|" + hex + L"|n", std::nullopt, std::nullopt},
        {"an empty name", L"qvtp://p|" + hex + L"|", std::nullopt, std::nullopt},
        {"another scheme", L"http://p|" + hex + L"|n", e::not_qvtp, e::not_qvtp},
        {"empty", L"", e::not_qvtp, e::not_qvtp},
        {"the scheme cut short", L"qvtp:/", e::not_qvtp, e::not_qvtp},
        {"a local file", L"/tmp/film.mp4", e::not_qvtp, e::not_qvtp},
        {"no bar", L"qvtp://p", e::no_fields, e::no_fields},
        {"one bar", L"qvtp://p|" + hex, e::no_fields, e::no_fields},
        {"nothing before the first bar", L"qvtp://|" + hex + L"|n", e::no_part, e::no_part},
        {"39 characters", L"qvtp://p|" + hex.substr(1) + L"|n", e::bad_info_hash, e::bad_info_hash},
        {"41 characters", L"qvtp://p|" + hex + L"a|n", e::bad_info_hash, e::bad_info_hash},
        {"40 that are no hash", L"qvtp://p|" + not_hex + L"|n", std::nullopt, e::bad_info_hash},
        {"longer than a request holds", L"qvtp://p|" + hex + L"|" + std::wstring(70000, L'x'), std::nullopt,
         e::too_long},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::error_code shape = ls::CheckQvtpAddress(r.text, ls::qvtp_rule::shape);
        const std::error_code service = ls::CheckQvtpAddress(r.text, ls::qvtp_rule::service);
        EXPECT_EQ(shape, r.shape ? std::error_code(*r.shape) : std::error_code());
        EXPECT_EQ(service, r.service ? std::error_code(*r.service) : std::error_code());
    }
}
