#pragma once
// Who holds the other end of a local TCP connection. The kernel lists every
// TCP socket of a network namespace in /proc/net/tcp (IPv4) and
// /proc/net/tcp6 (IPv6, where an IPv4 peer of a dual-stack socket shows as
// ::ffff:a.b.c.d) with the user that created it; the other end of a
// loopback connection is the line whose local and remote address are this
// end's remote and local ones. A connection not yet accepted is listed
// there too, under its listener's user.
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavo::platform {

// The user id of the socket at `local` connected to `remote`, read from a
// table in the form of /proc/net/tcp or /proc/net/tcp6 (an IPv4 address
// matches its IPv4-mapped IPv6 form there); nothing when no line matches.
std::optional<uid_t> tcp_socket_owner(std::string_view table, const sockaddr_in& local, const sockaddr_in& remote);

// The user id of the process that holds the other end of the accepted
// (or connected) loopback IPv4 TCP socket `fd`, read from the tables of the
// calling thread's network namespace; nothing when it cannot be told (the
// other end is not on this machine, or it is already gone).
std::optional<uid_t> loopback_peer_owner(int fd);

// The user id of a socket listening on TCP `port` of 127.0.0.1 (or of every
// address, which takes that one too), read from a table in the form of
// /proc/net/tcp or /proc/net/tcp6; nothing when none listens there. A
// listener is live, so the user the table gives is the holder's.
std::optional<uid_t> tcp_listener_owner(std::string_view table, uint16_t port);
// The same, from the tables of the calling thread's network namespace.
std::optional<uid_t> loopback_listener_owner(uint16_t port);

}  // namespace kavo::platform
