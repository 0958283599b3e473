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

// One socket's line of a table: its addresses, state and user.
struct table_line {
    std::string local, remote, state;
    long long uid = -1;
};

// Calls `match` with each line of `table` (past the column heads) until
// it returns true; that line's user, or nothing.
template <class Match>
std::optional<uid_t> first_owner(std::string_view table, Match match) {
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        table_line t;
        std::string slot, queues, timer, retransmits;
        if (!(fields >> slot >> t.local >> t.remote >> t.state >> queues >> timer >> retransmits >> t.uid)) continue;
        if (t.uid >= 0 && match(t)) return static_cast<uid_t>(t.uid);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcp_socket_owner(std::string_view table, const sockaddr_in& local, const sockaddr_in& remote) {
    const std::string want_local = table_address(local), want_remote = table_address(remote);
    const std::string mapped_local = mapped_table_address(local), mapped_remote = mapped_table_address(remote);
    return first_owner(table, [&](const table_line& t) {
        return (t.local == want_local && t.remote == want_remote) ||
               (t.local == mapped_local && t.remote == mapped_remote);
    });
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

std::optional<uid_t> tcp_listener_owner(std::string_view table, uint16_t port) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", static_cast<unsigned>(port));
    // 127.0.0.1 and "any", as IPv4 and as a dual-stack socket shows them.
    static const char* const kHosts[] = {"0100007F", "00000000", "0000000000000000FFFF00000100007F",
                                         "00000000000000000000000000000000"};
    return first_owner(table, [&](const table_line& t) {
        if (t.state != "0A") return false;  // listening
        for (const char* host : kHosts)
            if (t.local == std::string(host) + suffix) return true;
        return false;
    });
}

std::optional<uid_t> loopback_listener_owner(uint16_t port) {
    for (const char* name : {"tcp", "tcp6"})
        if (auto owner = tcp_listener_owner(read_table(name), port)) return owner;
    return std::nullopt;
}

}  // namespace kavo::platform
