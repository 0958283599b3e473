// Whose is the other end of a local connection: only a live socket (an
// established one that a process holds, or one queued on a live listener)
// is anybody's. An end that closed before the question is nobody's, even
// where the kernel lists it under uid 0 and the asker is root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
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

}  // namespace
