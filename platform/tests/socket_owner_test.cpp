// Whose is the other end of a local connection: only a live socket (an
// established one that a process holds, or one queued on a live listener)
// is anybody's. An end that closed before the question is nobody's, even
// where the kernel lists it under uid 0 and the asker is root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/net/socket_owner.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/skip.h"

using namespace kavo::platform;

namespace {

// A listener on 127.0.0.1 (or a dual-stack one on [::]) at a port the
// kernel picks.
unique_fd listen_loopback(bool dual_stack, uint16_t* port) {
    unique_fd fd(::socket(dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage a{};
    socklen_t len;
    if (dual_stack) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
        a6.sin6_family = AF_INET6;
        len = sizeof a6;
    } else {
        auto& a4 = reinterpret_cast<sockaddr_in&>(a);
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof a4;
    }
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 4096) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return {};
    *port =
        ntohs(dual_stack ? reinterpret_cast<sockaddr_in6&>(a).sin6_port : reinterpret_cast<sockaddr_in&>(a).sin_port);
    return fd;
}

unique_fd connect_loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

// The next connection of `listener`, waited for at most 10 s.
unique_fd accept_one(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    return unique_fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Closes with a reset: the end is gone at once, no closing state is kept.
void reset_close(unique_fd fd) {
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

enum class who { ours, theirs, nobody };

struct row {
    const char* what;
    tcp_peer_status status;
    who owner;
};

void expect_peer(const row& r, int fd, uid_t theirs) {
    SCOPED_TRACE(r.what);
    const tcp_peer p = loopback_peer(fd);
    EXPECT_EQ(static_cast<int>(p.status), static_cast<int>(r.status));
    const std::optional<uid_t> owner = loopback_peer_owner(fd);
    switch (r.owner) {
        case who::ours:
            EXPECT_EQ(owner, std::optional<uid_t>(::geteuid()));
            break;
        case who::theirs:
            EXPECT_EQ(owner, std::optional<uid_t>(theirs));
            break;
        case who::nobody:
            EXPECT_EQ(owner, std::nullopt) << "a socket nobody holds was taken for uid " << *owner;
            break;
    }
}

// Connections of this process's user, from both ends, on a plain and on a
// dual-stack listener: live and ours while open; closed (or gone) once the
// other end closed, however the question is put.
TEST(LoopbackPeer, OwnConnectionsAreOursOnlyWhileTheOtherEndLives) {
    for (const bool dual_stack : {false, true}) {
        SCOPED_TRACE(dual_stack ? "listener on [::]" : "listener on 127.0.0.1");
        uint16_t port = 0;
        unique_fd listener = listen_loopback(dual_stack, &port);
        ASSERT_TRUE(listener);

        unique_fd client = connect_loopback(port);
        ASSERT_TRUE(client);
        expect_peer({"queued on our live listener, from the client", tcp_peer_status::live, who::ours}, client.get(),
                    0);
        unique_fd server = accept_one(listener.get());
        ASSERT_TRUE(server);
        expect_peer({"live, from the client", tcp_peer_status::live, who::ours}, client.get(), 0);
        expect_peer({"live, from the listener's side", tcp_peer_status::live, who::ours}, server.get(), 0);
        client.reset();
        expect_peer({"the client closed before the check", tcp_peer_status::closed, who::nobody}, server.get(), 0);

        client = connect_loopback(port);
        server = accept_one(listener.get());
        ASSERT_TRUE(client && server);
        server.reset();
        expect_peer({"the server closed before the check", tcp_peer_status::closed, who::nobody}, client.get(), 0);

        client = connect_loopback(port);
        server = accept_one(listener.get());
        ASSERT_TRUE(client && server);
        reset_close(std::move(client));
        expect_peer({"the client is gone (reset)", tcp_peer_status::not_connected, who::nobody}, server.get(), 0);
    }
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    unique_fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    expect_peer({"no socket", tcp_peer_status::not_connected, who::nobody}, read_end.get(), 0);
}

// A connection of the process's first namespace, asked about from a thread
// in a namespace of its own, is not found there: no answer about another
// connection with the same addresses is taken for it.
TEST(LoopbackPeer, AConnectionOfAnotherNamespaceIsNotAnswered) {
    uint16_t port = 0;
    unique_fd listener = listen_loopback(false, &port);
    unique_fd client = connect_loopback(port);
    unique_fd server = accept_one(listener.get());
    ASSERT_TRUE(client && server);
    if (!play_test::in_private_netns([&] {
            expect_peer({"from another namespace", tcp_peer_status::not_connected, who::nobody}, server.get(), 0);
        }))
        KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
}

// Another user's sockets, with and without 3,000 listening sockets of
// theirs beside: their live connection and their listener's queue are
// theirs; their connection that closed before the check is nobody's, not
// root's.
TEST(LoopbackPeer, AnotherUsersAndClosedEndsWhateverTheDecoys) {
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root to run a second user");
    const uid_t theirs = kavo_test::unused_uid();
    ASSERT_NE(theirs, 0u);
    for (const int decoy_count : {0, 3000}) {
        SCOPED_TRACE(std::to_string(decoy_count) + " decoys");
        uint16_t ours_port = 0, their_port = 0;
        unique_fd listener = listen_loopback(false, &ours_port);
        ASSERT_TRUE(listener);
        int decoys_made = -1;
        int made_pipe[2];
        ASSERT_EQ(::pipe(made_pipe), 0);
        unique_fd made_read(made_pipe[0]), made_write(made_pipe[1]);
        std::vector<unique_fd> held;
        kavo_test::stranger other(
            [&] {
                listener.reset();
                made_read.reset();
                const std::vector<int> decoys = play_test::listening_decoys(decoy_count);
                int count = static_cast<int>(decoys.size());
                unique_fd mine = listen_loopback(false, &their_port);
                unique_fd live = connect_loopback(ours_port);
                // Connected, then closed at once.
                { unique_fd gone = connect_loopback(ours_port); }
                held.push_back(std::move(mine));
                held.push_back(std::move(live));
                (void)!::write(made_write.get(), &count, sizeof count);
                (void)!::write(made_write.get(), &their_port, sizeof their_port);
            },
            [] { return 0; }, theirs);
        made_write.reset();
        ASSERT_TRUE(other.ready());
        ASSERT_EQ(::read(made_read.get(), &decoys_made, sizeof decoys_made), static_cast<ssize_t>(sizeof decoys_made));
        ASSERT_EQ(::read(made_read.get(), &their_port, sizeof their_port), static_cast<ssize_t>(sizeof their_port));
        if (decoys_made < decoy_count) KAVO_SKIP_OR_FAIL("descriptor limit too low to test");

        unique_fd live = accept_one(listener.get());
        unique_fd closed = accept_one(listener.get());
        unique_fd to_them = connect_loopback(their_port);
        ASSERT_TRUE(live && closed && to_them);
        expect_peer({"another user's live connection", tcp_peer_status::live, who::theirs}, live.get(), theirs);
        expect_peer({"another user's connection, closed before the check", tcp_peer_status::closed, who::nobody},
                    closed.get(), theirs);
        expect_peer({"queued on another user's live listener", tcp_peer_status::live, who::theirs}, to_them.get(),
                    theirs);
        EXPECT_EQ(other.finish(), 0);
        // Their listener went with their process: the queued connection was
        // reset with it, and this end is connected no more.
        expect_peer({"their listener is gone", tcp_peer_status::not_connected, who::nobody}, to_them.get(), theirs);
    }
}

namespace listeners {

// A TCP socket bound to `address` (IPv4, IPv6, or "[::]" / "[::]v6only")
// at `port` (0: the kernel picks one), listening unless told not to.
unique_fd bound(const char* address, uint16_t* port, bool listen = true) {
    const bool v6 = address[0] == '[';
    unique_fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
        const std::string text(address);
        const int only = text.find("v6only") != std::string::npos ? 1 : 0;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(*port);
        const std::string host = text.substr(1, text.find(']') - 1);
        if (::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) != 1) return {};
        len = sizeof a6;
    } else {
        auto& a4 = reinterpret_cast<sockaddr_in&>(a);
        a4.sin_family = AF_INET;
        a4.sin_port = htons(*port);
        if (::inet_pton(AF_INET, address, &a4.sin_addr) != 1) return {};
        len = sizeof a4;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || (listen && ::listen(fd.get(), 8) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return {};
    *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port : reinterpret_cast<sockaddr_in&>(a).sin_port);
    return fd;
}

// The user of the listener for `address` ("127.0.0.1", "::1", ...) at `port`.
std::optional<uid_t> owner_at(const char* address, uint16_t port) {
    sockaddr_storage a{};
    socklen_t len;
    if (std::string(address).find(':') != std::string::npos) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address, &a6.sin6_addr) != 1) return std::nullopt;
        len = sizeof a6;
    } else {
        auto& a4 = reinterpret_cast<sockaddr_in&>(a);
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        if (::inet_pton(AF_INET, address, &a4.sin_addr) != 1) return std::nullopt;
        len = sizeof a4;
    }
#ifdef KAVO_OLD
    (void)len;
    if (std::string(address) == "127.0.0.1") return loopback_listener_owner(port);
    return std::nullopt;
#else
    return tcp_listener_owner(reinterpret_cast<const sockaddr*>(&a), len);
#endif
}

}  // namespace listeners

// Who listens where: a listener takes the connections to its own address
// and, bound to every address, to all of them (a dual-stack one to the IPv4
// ones too, a v6-only one not); a socket that only is bound, a connection,
// or a listener on another address holds nothing. Another user's listener
// is theirs. Asked in a namespace of the test's own, with and without
// 3,000 listeners of another user beside.
TEST(ListenerOwner, TheListenerThatTakesTheConnectionsNamesItsUser) {
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root to run a second user");
    const uid_t theirs = kavo_test::unused_uid();
    ASSERT_NE(theirs, 0u);
    const uid_t ours = ::geteuid();
    bool ipv6 = true;
    if (!play_test::in_private_netns([&] {
            uint16_t probe = 0;
            ipv6 = static_cast<bool>(listeners::bound("[::1]", &probe));
            for (const int decoy_count : {0, 3000}) {
                SCOPED_TRACE(std::to_string(decoy_count) + " decoys");
                // Another user's listener (and their decoys) in the same namespace.
                uint16_t their_port = 0;
                int pipe_ends[2];
                ASSERT_EQ(::pipe(pipe_ends), 0);
                unique_fd made_read(pipe_ends[0]), made_write(pipe_ends[1]);
                std::vector<unique_fd> kept;
                kavo_test::stranger other(
                    [&] {
                        made_read.reset();
                        for (int fd : play_test::listening_decoys(decoy_count)) kept.emplace_back(fd);
                        kept.push_back(listeners::bound("0.0.0.0", &their_port));
                        (void)!::write(made_write.get(), &their_port, sizeof their_port);
                    },
                    [] { return 0; }, theirs);
                made_write.reset();
                ASSERT_TRUE(other.ready());
                ASSERT_EQ(::read(made_read.get(), &their_port, sizeof their_port),
                          static_cast<ssize_t>(sizeof their_port));
                ASSERT_NE(their_port, 0);

                struct row {
                    const char* what;
                    const char* listen_on;  // null: nothing of ours there
                    bool listening;
                    const char* asked;
                    std::optional<uid_t> owner;
                    bool needs_ipv6;
                };
                const row rows[] = {
                    {"127.0.0.1", "127.0.0.1", true, "127.0.0.1", ours, false},
                    {"every IPv4 address", "0.0.0.0", true, "127.0.0.1", ours, false},
                    {"dual-stack, asked as IPv4", "[::]", true, "127.0.0.1", ours, true},
                    {"dual-stack, asked as mapped IPv4", "[::]", true, "::ffff:127.0.0.1", ours, true},
                    {"dual-stack, asked as IPv6", "[::]", true, "::1", ours, true},
                    {"v6-only takes no IPv4", "[::]v6only", true, "127.0.0.1", std::nullopt, true},
                    {"v6-only, asked as IPv6", "[::]v6only", true, "::1", ours, true},
                    {"::1, asked as IPv6", "[::1]", true, "::1", ours, true},
                    {"::1 takes no IPv4", "[::1]", true, "127.0.0.1", std::nullopt, true},
                    {"IPv4 listener, asked as mapped IPv4", "127.0.0.1", true, "::ffff:127.0.0.1", ours, false},
                    {"IPv4 listener, asked as IPv6", "127.0.0.1", true, "::1", std::nullopt, true},
                    {"another address", "127.0.0.2", true, "127.0.0.1", std::nullopt, false},
                    {"bound, not listening", "127.0.0.1", false, "127.0.0.1", std::nullopt, false},
                };
                for (const row& r : rows) {
                    SCOPED_TRACE(r.what);
                    if (r.needs_ipv6 && !ipv6) continue;
                    uint16_t port = 0;
                    // Where nobody may hold 127.0.0.1 at the port, this test
                    // takes it first (bound only): a port picked for another
                    // address may be one a decoy listens on there.
                    unique_fd reserved;
                    if (!r.owner && std::string(r.asked) == "127.0.0.1" && r.listening) {
                        reserved = listeners::bound("127.0.0.1", &port, false);
                        ASSERT_TRUE(reserved);
                    }
                    unique_fd mine = listeners::bound(r.listen_on, &port, r.listening);
                    ASSERT_TRUE(mine);
                    EXPECT_EQ(listeners::owner_at(r.asked, port), r.owner);
                    if (std::string(r.asked) == "127.0.0.1") {
                        EXPECT_EQ(loopback_listener_owner(port), r.owner) << "127.0.0.1 by port alone";
                    }
                }
                // A connection's ends are no listeners.
                uint16_t port = 0;
                unique_fd listener = listeners::bound("127.0.0.1", &port);
                unique_fd client = connect_loopback(port);
                ASSERT_TRUE(client);
                sockaddr_in self{};
                socklen_t len = sizeof self;
                ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&self), &len), 0);
                EXPECT_EQ(loopback_listener_owner(ntohs(self.sin_port)), std::nullopt) << "a connection's own port";

                EXPECT_EQ(loopback_listener_owner(their_port), std::optional<uid_t>(theirs)) << "another user's";
                EXPECT_EQ(listeners::owner_at("::ffff:127.0.0.1", their_port), std::optional<uid_t>(theirs))
                    << "another user's, asked as mapped IPv4";
                EXPECT_EQ(other.finish(), 0);
                EXPECT_EQ(loopback_listener_owner(their_port), std::nullopt) << "their listener went with them";
            }
        }))
        KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
    if (!ipv6) std::printf("no IPv6 loopback here: the IPv6 rows were left out\n");
}

// The time one listener lookup takes with 3,000 listeners beside, printed
// (no bound asserted: the figure is for reading). Run by name, with
// --gtest_also_run_disabled_tests --gtest_filter='*ListenerLookupTime*'.
TEST(ListenerOwner, DISABLED_ListenerLookupTime) {
    if (!play_test::in_private_netns([] {
            const std::vector<int> decoys = play_test::listening_decoys(3000);
            std::vector<unique_fd> kept(decoys.begin(), decoys.end());
            if (kept.size() < 3000) {
                std::printf("only %zu decoys could be made\n", kept.size());
                return;
            }
            uint16_t port = 0, absent = 0;
            unique_fd listener = listeners::bound("127.0.0.1", &port);
            unique_fd only_bound = listeners::bound("127.0.0.1", &absent, false);
            ASSERT_TRUE(listener && only_bound);
            for (const auto& [what, asked] : {std::pair{"found", port}, std::pair{"none", absent}}) {
                constexpr int kLookups = 200;
                const auto start = std::chrono::steady_clock::now();
                int found = 0;
                for (int i = 0; i < kLookups; ++i) found += loopback_listener_owner(asked).has_value();
                const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
                std::printf("3000 decoys, listener %s: %.1f us a lookup (%d of %d found)\n", what,
                            took.count() / kLookups, found, kLookups);
            }
        }))
        KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
}

}  // namespace
