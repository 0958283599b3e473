#include "platform/net/socket_owner.h"

#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kavo::platform {
namespace {

// "0100007F:2328": the address as the kernel prints its 32-bit value, the
// port as a number; both in hexadecimal.
std::string table_address(const sockaddr_in& a) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return text;
}

}  // namespace

std::optional<uid_t> tcp_socket_owner(std::string_view table, const sockaddr_in& local, const sockaddr_in& remote) {
    const std::string want_local = table_address(local), want_remote = table_address(remote);
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state, queues, timer, retransmits;
        long long uid = -1;
        if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (l == want_local && r == want_remote && uid >= 0) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_peer_owner(int fd) {
    sockaddr_in self{}, peer{};
    socklen_t self_len = sizeof self, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || self.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return std::nullopt;
    std::ifstream in("/proc/net/tcp");
    std::stringstream table;
    table << in.rdbuf();
    // The other end's own line: its local address is our peer.
    return tcp_socket_owner(table.str(), peer, self);
}

}  // namespace kavo::platform
