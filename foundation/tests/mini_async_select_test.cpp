#include "foundation/mini_async_select.h"
#include "foundation/ipv4_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"

namespace {

// An owned descriptor.
class fd_owner {
public:
    explicit fd_owner(int fd = -1) : fd_(fd) {}
    ~fd_owner() { reset(); }
    fd_owner(fd_owner&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    fd_owner& operator=(fd_owner&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A loopback listener on a free port.
struct listener {
    fd_owner fd;
    uint16_t port = 0;

    explicit listener(int backlog) {
        fd = fd_owner(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto a = loopback(0);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd.get(), backlog), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    fd_owner accept_one() { return fd_owner(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// A blocking client connect (used to fill a listener's queue).
fd_owner blocking_connect(uint16_t port) {
    fd_owner c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = loopback(port);
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return c;
}

// A port that nothing listens on (bound once, then released).
uint16_t closed_port() {
    listener l(1);
    return l.port;
}

// Records its events; closes itself when the peer has gone, as the
// system's HTTP clients do.
struct recorder : mini_async_select {
    std::vector<int> connects;
    int receives = 0, closes = 0;
    std::string received;
    bool read_on_receive = true;
    recorder* close_on_receive = nullptr;

    explicit recorder(mini_select_loop& loop) { SetLoop(&loop); }
    void OnConnect(int code) override { connects.push_back(code); }
    void OnClose(int code) override {
        EXPECT_EQ(code, 0);
        ++closes;
    }
    void OnReceive(int code) override {
        EXPECT_EQ(code, 0);
        ++receives;
        if (close_on_receive) close_on_receive->Close();
        if (!read_on_receive) return;
        char buf[256];
        const int n = Recv(buf, sizeof buf, 0);
        if (n > 0)
            received.append(buf, static_cast<size_t>(n));
        else
            Close();
    }
};

class SelectLoop : public ::testing::Test {
protected:
    int64_t now = 1'000'000;
    mini_select_loop loop{[this] { return now; }};

    void SetUp() override { loop.SetWaitTimeout(20); }

    // Steps until the condition holds; a bounded number of short waits.
    template <class F>
    bool step_until(F done, int steps = 250) {
        for (int i = 0; i < steps && !done(); ++i) loop.SelectStep();
        return done();
    }

    std::unique_ptr<recorder> connect_to(uint16_t port) {
        auto r = std::make_unique<recorder>(loop);
        EXPECT_TRUE(r->Create());
        EXPECT_TRUE(r->Connect("127.0.0.1", port));
        return r;
    }
};

TEST_F(SelectLoop, ConnectReceiveAndCloseOnce) {
    listener l(8);
    auto c = connect_to(l.port);
    ASSERT_TRUE(step_until([&] { return !c->connects.empty(); }));
    EXPECT_EQ(c->connects, std::vector<int>{0});
    EXPECT_TRUE(c->IsConnected());
    fd_owner server = l.accept_one();

    // A connected socket never times out.
    now += 100;
    loop.SelectStep();
    EXPECT_EQ(c->connects, std::vector<int>{0});

    ASSERT_EQ(::send(server.get(), "hello", 5, 0), 5);
    ASSERT_TRUE(step_until([&] { return c->received == "hello"; }));
    char none[4];
    EXPECT_EQ(c->Recv(none, -1, 0), -1);  // not mistaken for the peer's close
    EXPECT_EQ(c->Send("ping", -1, 0), -1);
    ASSERT_EQ(c->Send("ping", 4, 0), 4);
    char buf[8] = {};
    ASSERT_EQ(::recv(server.get(), buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    server.reset();  // the peer goes away: the recorder reads 0 and closes
    ASSERT_TRUE(step_until([&] { return c->closes > 0; }));
    EXPECT_EQ(c->Socket(), -1);
    EXPECT_EQ(loop.Count(), 0u);
    c->Close();
    EXPECT_EQ(c->closes, 1);
    EXPECT_EQ(loop.SelectStep(), 0);  // empty again
}

TEST_F(SelectLoop, CloseOfUnconnectedSocketRaisesNothing) {
    listener l(8);
    auto c = connect_to(l.port);
    ASSERT_TRUE(c->IsConnecting());
    EXPECT_EQ(loop.Count(), 1u);
    c->Close();
    EXPECT_EQ(loop.Count(), 0u);
    EXPECT_EQ(c->closes, 0);
    EXPECT_FALSE(c->IsConnecting());
    loop.SelectStep();
    EXPECT_TRUE(c->connects.empty());
}

// A listener whose accept queue is full drops further handshakes, so their
// connects hang without leaving loopback.
struct full_listener {
    listener l{0};
    std::vector<fd_owner> fillers;
    full_listener() { fillers.push_back(blocking_connect(l.port)); }
};

// A failed connect is reported from the socket's own error, with the clock
// standing still, and only once: a refused one through the socket's error
// state, one the platform refuses at once (a second connect while the first
// is pending) from the next step.
TEST_F(SelectLoop, FailedConnectIsReportedPromptlyAndOnce) {
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "second connect");
        full_listener full;
        auto c = connect_to(refused ? closed_port() : full.l.port);
        if (!refused) {
            ASSERT_TRUE(c->Connect("127.0.0.1", full.l.port));
        }
        ASSERT_TRUE(step_until([&] { return !c->connects.empty(); }));
        EXPECT_EQ(c->connects, std::vector<int>{-1});
        EXPECT_FALSE(c->IsConnected());
        for (int i = 0; i < 5; ++i) loop.SelectStep();
        now += 60;
        loop.SelectStep();
        EXPECT_EQ(c->connects, std::vector<int>{-1});
        EXPECT_EQ(c->receives, 0);
        // It stays registered with its socket until its owner closes it.
        EXPECT_EQ(loop.Count(), 1u);
        EXPECT_GE(c->Socket(), 0);
        c->Close();
    }
}

TEST_F(SelectLoop, HangingConnectsTimeOutOnePerStepInListOrder) {
    full_listener full;
    auto a = connect_to(full.l.port);
    auto b = connect_to(full.l.port);
    // Exactly 15 seconds is not yet too long.
    now += 15;
    for (int i = 0; i < 3; ++i) loop.SelectStep();
    ASSERT_TRUE(a->connects.empty());
    ASSERT_TRUE(b->connects.empty());

    now += 1;
    loop.SelectStep();
    EXPECT_EQ(a->connects, std::vector<int>{-1});
    EXPECT_TRUE(b->connects.empty());
    loop.SelectStep();
    EXPECT_EQ(b->connects, std::vector<int>{-1});
    loop.SelectStep();
    EXPECT_EQ(a->connects.size(), 1u);
    EXPECT_EQ(b->connects.size(), 1u);
}

// Readiness on other sockets does not hold back a connect's time-out.
TEST_F(SelectLoop, TimeOutAlsoComesWhenTheLoopIsBusy) {
    listener l(8);
    auto busy = connect_to(l.port);
    ASSERT_TRUE(step_until([&] { return busy->IsConnected(); }));
    fd_owner server = l.accept_one();
    busy->read_on_receive = false;  // stays readable on every step
    ASSERT_EQ(::send(server.get(), "x", 1, 0), 1);
    ASSERT_TRUE(step_until([&] { return busy->receives > 0; }));

    full_listener full;
    auto hanging = connect_to(full.l.port);
    now += 16;
    EXPECT_GT(loop.SelectStep(), 0);
    EXPECT_EQ(hanging->connects, std::vector<int>{-1});
}

TEST_F(SelectLoop, ConnectRefusesBadArguments) {
    struct row {
        bool create;
        bool with_loop;
        const char* ip;
        int port;
    };
    const row rows[] = {
        {false, true, "127.0.0.1", 80},  // no socket
        {true, false, "127.0.0.1", 80},  // no loop
        {true, true, "bad host", 80},     {true, true, "127.0.0.256", 80}, {true, true, "", 80},
        {true, true, "127.0.0.1", 65536}, {true, true, "127.0.0.1", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.ip);
        recorder c(loop);
        if (!r.with_loop) c.SetLoop(nullptr);
        if (r.create) {
            ASSERT_TRUE(c.Create());
        }
        EXPECT_FALSE(c.Connect(r.ip, r.port));
        EXPECT_EQ(loop.Count(), 0u);
        EXPECT_FALSE(c.IsConnecting());
    }
}

TEST_F(SelectLoop, RegistrationKeepsOneEntryPerSocket) {
    recorder c(loop);
    loop.Add(&c);
    loop.Add(&c);
    EXPECT_EQ(loop.Count(), 1u);
    loop.Remove(&c);
    EXPECT_EQ(loop.Count(), 0u);
    EXPECT_EQ(loop.SelectStep(), 0);
}

// A loop that goes first leaves its sockets no dangling pointer to it.
TEST_F(SelectLoop, SocketOutlivingItsLoop) {
    listener l(8);
    auto other = std::make_unique<mini_select_loop>();
    recorder c(*other);
    ASSERT_TRUE(c.Create());
    ASSERT_TRUE(c.Connect("127.0.0.1", l.port));
    other.reset();
    EXPECT_EQ(c.Loop(), nullptr);
    c.Close();
    EXPECT_EQ(c.Socket(), -1);
}

// A handler that closes another socket of the same step: that socket gets
// no event, and its old descriptor is not used.
TEST_F(SelectLoop, HandlerClosingALaterSocketSkipsIt) {
    listener l(8);
    auto first = connect_to(l.port);
    auto second = connect_to(l.port);
    ASSERT_TRUE(step_until([&] { return first->IsConnected() && second->IsConnected(); }));
    fd_owner s1 = l.accept_one(), s2 = l.accept_one();
    first->read_on_receive = second->read_on_receive = false;
    first->close_on_receive = second.get();
    ASSERT_EQ(::send(s2.get(), "b", 1, 0), 1);
    ASSERT_EQ(::send(s1.get(), "a", 1, 0), 1);
    ASSERT_TRUE(step_until([&] { return first->receives > 0; }));
    EXPECT_EQ(second->receives, 0);
    EXPECT_EQ(second->closes, 1);
    EXPECT_EQ(loop.Count(), 1u);
}

// At most 64 sockets are watched per step; the rest wait for a later one.
TEST_F(SelectLoop, WatchesAtMostSixtyFourSockets) {
    constexpr size_t kSockets = 70;
    listener l(128);
    std::vector<std::unique_ptr<recorder>> clients;
    for (size_t i = 0; i < kSockets; ++i) {
        clients.push_back(connect_to(l.port));
        clients.back()->read_on_receive = false;
    }
    ASSERT_TRUE(step_until([&] {
        for (auto& c : clients)
            if (!c->IsConnected()) return false;
        return true;
    }));
    std::vector<fd_owner> servers;
    for (size_t i = 0; i < kSockets; ++i) {
        servers.push_back(l.accept_one());
        ASSERT_EQ(::send(servers.back().get(), "x", 1, 0), 1);
    }
    // Wait until the last one has its byte, then take one step.
    pollfd last{clients.back()->Socket(), POLLIN, 0};
    ASSERT_EQ(::poll(&last, 1, 5000), 1);
    for (auto& c : clients) c->receives = 0;
    loop.SelectStep();
    for (size_t i = 0; i < kSockets; ++i) {
        EXPECT_EQ(clients[i]->receives, i < 64 ? 1 : 0) << i;
    }
}

// With MSG_NOSIGNAL a send to a vanished peer fails instead of killing the
// process.
TEST_F(SelectLoop, SendToAVanishedPeerReturnsAnError) {
    listener l(8);
    auto c = connect_to(l.port);
    ASSERT_TRUE(step_until([&] { return c->IsConnected(); }));
    l.accept_one().reset();
    int result = 0;
    for (int i = 0; i < 200 && result >= 0; ++i) {
        result = c->Send("data", 4, 0);
        if (result >= 0) ::poll(nullptr, 0, 5);  // let the reset arrive
    }
    EXPECT_EQ(result, -1);
}

// Descriptors numbered past the 1024 that a select set can hold are watched
// like any other (a busy process has many files open).
TEST_F(SelectLoop, SocketNumberedPastTheSelectSetLimitWorks) {
    constexpr int kHigh = FD_SETSIZE + 64;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < static_cast<rlim_t>(kHigh) + 64)
        KAVO_SKIP_OR_FAIL("descriptor limit too low to test");
    rlimit raised = saved;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < static_cast<rlim_t>(kHigh) + 64)
        raised.rlim_cur = static_cast<rlim_t>(kHigh) + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        // Fill the low numbers so the socket gets a high one.
        fd_owner null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(null.get(), 0);
        std::vector<fd_owner> filler;
        while (filler.empty() || (filler.back().get() >= 0 && filler.back().get() < kHigh))
            filler.emplace_back(::dup(null.get()));
        listener l(8);
        auto c = connect_to(l.port);
        ASSERT_GE(c->Socket(), FD_SETSIZE);
        filler.clear();

        ASSERT_TRUE(step_until([&] { return !c->connects.empty(); }));
        EXPECT_EQ(c->connects, std::vector<int>{0});
        fd_owner server = l.accept_one();
        ASSERT_EQ(::send(server.get(), "far", 3, 0), 3);
        EXPECT_TRUE(step_until([&] { return c->received == "far"; }));
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Host names are looked up off the loop, through the system's resolver: a
// child process in network and mount namespaces of its own runs dnsmasq on
// its loopback as the only name server and checks three names: one that
// resolves to a listener, one the server does not know, and one whose
// look-up gets no answer (dnsmasq forwards it to a socket that never
// replies), which the loop's connect time-out ends long before the
// resolver would give up. The child reports by its exit code.
int resolve_child(const std::string& dir) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 10;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (!play_test::loopback_up()) return 12;
    const std::string conf = dir + "/resolv.conf";
    {
        std::ofstream out(conf);
        out << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    }
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 13;
    // The upstream of the slow name: it takes queries and never answers.
    fd_owner mute(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in m = loopback(5454);
    if (::bind(mute.get(), reinterpret_cast<sockaddr*>(&m), sizeof m) != 0) return 14;
    const pid_t dns = ::fork();
    if (dns == 0) {
        ::execl("/usr/sbin/dnsmasq", "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
                "--group=root", "--pid-file=", "--address=/seed.kavo.test/127.0.0.1",
                "--server=/slow.kavo.test/127.0.0.1#5454", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int code = 0;
    {
        int64_t now = 1'000'000;
        mini_select_loop loop([&now] { return now; });
        loop.SetWaitTimeout(20);
        listener l(8);
        // The outcome, and the steps (each moving the loop's clock by
        // `advance` seconds) it took.
        const auto run = [&](const char* host, int64_t advance, int& steps) {
            recorder r(loop);
            if (!r.Create() || !r.Connect(host, l.port) || !r.IsResolving()) return -100;
            for (steps = 0; steps < 1000 && r.connects.empty(); ++steps) {
                loop.SelectStep();
                now += advance;
            }
            return r.connects.size() == 1 ? r.connects[0] : -200;
        };
        int steps = 0;
        // dnsmasq may need a moment before it answers.
        int first = -1;
        for (int attempt = 0; attempt < 50 && first != 0; ++attempt) {
            first = run("seed.kavo.test", 0, steps);
            if (first != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (first != 0)
            code = 20;
        else if (l.accept_one().get() < 0)
            code = 21;
        else if (run("unknown.kavo.test", 0, steps) != -1)
            code = 22;
        else if (run("slow.kavo.test", 1, steps) != -1 || steps <= mini_select_loop::kConnectTimeoutSeconds ||
                 steps > mini_select_loop::kConnectTimeoutSeconds + 5)
            code = 23;
    }
    if (code == 0) {
        // The look-up on its own, as the threads that block on it use it:
        // a wait for a name nobody answers ends unfinished, a known name is
        // found.
        bool found = true;
        in_addr addr{};
        const auto slow = ipv4_lookup::Start("slow.kavo.test");
        const auto known = ipv4_lookup::Start("seed.kavo.test");
        if (!slow || slow->Wait(300, &found, &addr))
            code = 24;
        else if (!known || !known->Wait(10000, &found, &addr) || !found || addr.s_addr != htonl(INADDR_LOOPBACK))
            code = 25;
    }
    ::kill(dns, SIGTERM);
    ::waitpid(dns, nullptr, 0);
    return code;
}

TEST(SelectLoopNames, ANameIsLookedUpOffTheLoopWithABoundedWait) {
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) KAVO_SKIP_OR_FAIL("dnsmasq not installed");
    kavo_test::sandbox dir{"resolve"};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(resolve_child(dir.path().string()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code >= 10 && code <= 14) KAVO_SKIP_OR_FAIL("no network and mount namespaces here");
    // 20: a known name did not connect; 21: nothing reached the listener;
    // 22: an unknown name did not fail; 23: a look-up without answer did
    // not end with the connect time-out; 24: a bounded wait for a name
    // without answer did not end unfinished; 25: a known name was not found.
    EXPECT_EQ(code, 0);
}

}  // namespace
