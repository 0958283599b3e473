#pragma once
// Who holds the other end of a local TCP connection. The kernel lists every
// IPv4 TCP socket of this network namespace in /proc/net/tcp with the user
// that created it; the client's end of a loopback connection is the line
// whose local and remote address are the server's remote and local ones.
#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kavo::platform {

// The user id of the socket at `local` connected to `remote`, read from a
// table in the form of /proc/net/tcp; nothing when no line matches.
std::optional<uid_t> tcp_socket_owner(std::string_view table, const sockaddr_in& local, const sockaddr_in& remote);

// The user id of the process that holds the other end of the accepted
// (or connected) loopback TCP socket `fd`; nothing when it cannot be told
// (the other end is not on this machine, or it is already gone).
std::optional<uid_t> loopback_peer_owner(int fd);

}  // namespace kavo::platform
