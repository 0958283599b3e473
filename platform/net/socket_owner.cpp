#include "platform/net/socket_owner.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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

// The same address as a dual-stack socket shows it in the IPv6 table:
// ::ffff:a.b.c.d, printed as four 32-bit words.
std::string mapped_table_address(const sockaddr_in& a) {
    uint8_t bytes[16] = {};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes + 12, &a.sin_addr.s_addr, 4);
    uint32_t words[4];
    std::memcpy(words, bytes, sizeof words);
    char text[48];
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", static_cast<unsigned>(words[0]),
                  static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3]),
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return text;
}

// The table of the calling thread's namespace (a thread may have entered
// one of its own); the process's when the system has no per-thread view.
std::string read_table(const char* name) {
    std::ifstream in(std::string("/proc/thread-self/net/") + name);
    if (!in) in.open(std::string("/proc/net/") + name);
    std::stringstream table;
    table << in.rdbuf();
    return table.str();
}

}  // namespace

std::optional<uid_t> tcp_socket_owner(std::string_view table, const sockaddr_in& local, const sockaddr_in& remote) {
    const std::string want_local = table_address(local), want_remote = table_address(remote);
    const std::string mapped_local = mapped_table_address(local), mapped_remote = mapped_table_address(remote);
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state, queues, timer, retransmits;
        long long uid = -1;
        if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
        const bool v4 = l == want_local && r == want_remote;
        const bool v6 = l == mapped_local && r == mapped_remote;
        if ((v4 || v6) && uid >= 0) return static_cast<uid_t>(uid);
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
    // The other end's own line: its local address is our peer. A
    // dual-stack listener's connections are in the IPv6 table.
    for (const char* name : {"tcp", "tcp6"})
        if (auto owner = tcp_socket_owner(read_table(name), peer, self)) return owner;
    return std::nullopt;
}

}  // namespace kavo::platform
