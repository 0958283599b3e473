#pragma once
// Who holds the other end of a local TCP connection. The kernel's socket
// diagnostics (a sock_diag netlink socket of the calling thread's network
// namespace) are asked about the one connection, by its exact addresses and
// ports: the answer is the socket's state, its inode and its user. Only a
// live socket tells whose it is: one that is established and held by a
// process (it has an inode). A closed end (fin-wait, time-wait, gone) is
// owned by nobody — the kernel lists a time-wait end under uid 0 — so it is
// never taken for anyone's.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kavo::platform {

// What the kernel says of the other end of a connection.
enum class tcp_peer_status {
    live,           // established and held by a process (or queued on a live listener): `uid` is its user
    closed,         // closing or closed (fin-wait, time-wait and the like): nobody's
    no_inode,       // established but held by no process (not accepted, and no live listener)
    not_found,      // the kernel knows no such connection in this namespace
    not_connected,  // `fd` is no connected TCP socket of this namespace
    netlink_error,  // the diagnostics could not be asked or gave an answer that does not fit
};

struct tcp_peer {
    tcp_peer_status status = tcp_peer_status::netlink_error;
    // The user of the socket found: set for `live`, and for a socket that is
    // held (or queued) but fails the other conditions; never for a closed end.
    std::optional<uid_t> uid;
};

// The other end of the connected TCP socket `fd` (IPv4, or IPv6 including
// IPv4-mapped addresses), looked up in the calling thread's network
// namespace. `fd`'s own end must be the connection the kernel finds there
// (same socket inode), else `not_connected`. A connection the other end's
// process has not accepted yet is `live` only when the listener it waits on
// is live itself and of the same user as the queued end.
tcp_peer loopback_peer(int fd);

// The user of the other end of `fd` when loopback_peer() finds it `live`;
// nothing otherwise.
std::optional<uid_t> loopback_peer_owner(int fd);

// The user of the live socket that takes TCP connections to `address` (a
// sockaddr_in, or a sockaddr_in6 with an IPv6 or IPv4-mapped address, of
// `length` bytes): a listener bound to that address and port or to every
// address of the family, and for an IPv4 address a dual-stack IPv6
// listener too (a v6-only one takes none). Asked of the kernel like the
// connections above, in the calling thread's namespace; nothing when none
// listens there or the kernel could not be asked.
std::optional<uid_t> tcp_listener_owner(const sockaddr* address, socklen_t length);
// The same for TCP `port` of 127.0.0.1.
std::optional<uid_t> loopback_listener_owner(uint16_t port);

}  // namespace kavo::platform
