#include "platform/net/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/fs.h"

namespace kavo::platform {
namespace {

// One end of a connection as the kernel's lookups take it: an IPv4 address
// in the first word (an IPv4-mapped IPv6 one folded to it), an IPv6 one in
// all four; both in network order, as is the port.
struct endpoint {
    int family = 0;
    uint32_t addr[4] = {};
    uint16_t port = 0;

    bool operator==(const endpoint& o) const {
        return family == o.family && port == o.port && std::memcmp(addr, o.addr, sizeof addr) == 0;
    }
};

bool mapped(const in6_addr& a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

std::optional<endpoint> v6_endpoint(const uint32_t words[4], uint16_t port) {
    in6_addr a{};
    std::memcpy(&a, words, sizeof a);
    endpoint e;
    e.port = port;
    if (mapped(a)) {
        e.family = AF_INET;
        std::memcpy(&e.addr[0], a.s6_addr + 12, 4);
    } else {
        e.family = AF_INET6;
        std::memcpy(e.addr, &a, sizeof a);
    }
    return e;
}

std::optional<endpoint> endpoint_of(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        endpoint e;
        e.family = AF_INET;
        e.addr[0] = a.sin_addr.s_addr;
        e.port = a.sin_port;
        return e;
    }
    if (s.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
        uint32_t words[4];
        std::memcpy(words, &a.sin6_addr, sizeof words);
        return v6_endpoint(words, a.sin6_port);
    }
    return std::nullopt;
}

// The address words of `e` as a request of `family` carries them: an IPv4
// address asked about in the IPv6 family goes as ::ffff:a.b.c.d.
void put_address(const endpoint& e, int family, __be32 out[4]) {
    std::memset(out, 0, 4 * sizeof(__be32));
    if (family == AF_INET6 && e.family == AF_INET) {
        uint8_t bytes[16] = {};
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes + 12, &e.addr[0], 4);
        std::memcpy(out, bytes, sizeof bytes);
    } else {
        std::memcpy(out, e.addr, 4 * sizeof(__be32));
    }
}

struct diag_reply {
    enum kind { found, absent, failed } kind = failed;
    inet_diag_msg msg{};
};

// A sock_diag socket of the calling thread's network namespace, asked for
// one socket at a time (the kernel's single-socket lookup: no table is read).
class diag_socket {
public:
    diag_socket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        // The kernel answers at once; the bound only keeps a broken one from
        // holding the caller.
        timeval bound{2, 0};
        if (fd_) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    explicit operator bool() const { return static_cast<bool>(fd_); }

    // The TCP socket at `local` whose other end is `remote`; a zero `remote`
    // (address and port) asks for the listener that takes connections to
    // `local`. An IPv4 pair is asked in both families: a dual-stack socket's
    // connection has its IPv4 form in the other one.
    diag_reply Find(const endpoint& local, const endpoint& remote, uint32_t states) {
        diag_reply r = Ask(local.family, local, remote, states);
        if (r.kind == diag_reply::absent && local.family == AF_INET) r = Ask(AF_INET6, local, remote, states);
        return r;
    }

    // The same in `family` alone.
    diag_reply Ask(int family, const endpoint& local, const endpoint& remote, uint32_t states) {
        struct {
            nlmsghdr head;
            inet_diag_req_v2 req;
        } msg{};
        msg.head.nlmsg_len = sizeof msg;
        msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        msg.head.nlmsg_flags = NLM_F_REQUEST;
        msg.head.nlmsg_seq = ++seq_;
        msg.req.sdiag_family = static_cast<uint8_t>(family);
        msg.req.sdiag_protocol = IPPROTO_TCP;
        msg.req.idiag_states = states;
        msg.req.id.idiag_sport = local.port;
        msg.req.id.idiag_dport = remote.port;
        put_address(local, family, msg.req.id.idiag_src);
        put_address(remote, family, msg.req.id.idiag_dst);
        msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        diag_reply r;
        ssize_t sent;
        do {
            sent = ::sendto(fd_.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(sizeof msg)) return r;
        // Answers to an earlier request that timed out are passed over; a few
        // only, so nothing keeps the caller in here.
        for (int reads = 0; reads < 8; ++reads) {
            alignas(nlmsghdr) char buf[8192];
            sockaddr_nl from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || from.nl_pid != 0) return r;
            // The messages of the datagram, each checked against what is left.
            size_t left = static_cast<size_t>(n);
            const char* at = buf;
            while (left >= sizeof(nlmsghdr)) {
                nlmsghdr h;
                std::memcpy(&h, at, sizeof h);
                if (h.nlmsg_len < sizeof h || h.nlmsg_len > left) return r;
                const char* payload = at + NLMSG_HDRLEN;
                const size_t payload_len = h.nlmsg_len - NLMSG_HDRLEN;
                if (h.nlmsg_seq == seq_) {
                    if (h.nlmsg_type == NLMSG_ERROR) {
                        if (payload_len < sizeof(nlmsgerr)) return r;
                        nlmsgerr e;
                        std::memcpy(&e, payload, sizeof e);
                        r.kind = e.error == -ENOENT ? diag_reply::absent : diag_reply::failed;
                        return r;
                    }
                    if (h.nlmsg_type == NLMSG_DONE) {
                        r.kind = diag_reply::absent;
                        return r;
                    }
                    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_len < sizeof(inet_diag_msg)) return r;
                    std::memcpy(&r.msg, payload, sizeof r.msg);
                    r.kind = diag_reply::found;
                    return r;
                }
                const size_t step = NLMSG_ALIGN(h.nlmsg_len);
                if (step >= left) break;
                at += step;
                left -= step;
            }
        }
        return r;
    }

private:
    unique_fd fd_;
    uint32_t seq_ = 0;
};

// One end of the socket the kernel answered about: its own (`local`) or
// the one it is connected to.
std::optional<endpoint> reply_end(const inet_diag_msg& m, bool local) {
    const uint32_t* addr = local ? m.id.idiag_src : m.id.idiag_dst;
    const uint16_t port = local ? m.id.idiag_sport : m.id.idiag_dport;
    if (m.idiag_family == AF_INET) {
        endpoint e;
        e.family = AF_INET;
        e.addr[0] = addr[0];
        e.port = port;
        return e;
    }
    if (m.idiag_family == AF_INET6) return v6_endpoint(addr, port);
    return std::nullopt;
}

// Whether the kernel answered about exactly the connection asked for (the
// lookup falls back to a listener when no connection matches).
bool is_connection(const diag_reply& r, const endpoint& local, const endpoint& remote) {
    return r.kind == diag_reply::found && reply_end(r.msg, true) == local && reply_end(r.msg, false) == remote;
}

// The live listener that takes TCP connections to `local`: one bound to
// its address or to every address (for an IPv4 one, a dual-stack IPv6
// socket too; a v6-only one not). The kernel's lookup is the one an
// incoming connection gets, by the exact port and family.
diag_reply find_listener(diag_socket& diag, const endpoint& local) {
    diag_reply r = diag.Ask(local.family, local, endpoint{local.family, {}, 0}, 1u << TCP_LISTEN);
    if (r.kind == diag_reply::found &&
        (r.msg.idiag_state != TCP_LISTEN || r.msg.idiag_inode == 0 || r.msg.id.idiag_sport != local.port))
        r.kind = diag_reply::absent;
    return r;
}

}  // namespace

tcp_peer loopback_peer(int fd) {
    tcp_peer out;
    sockaddr_storage self_addr{}, peer_addr{};
    socklen_t self_len = sizeof self_addr, peer_len = sizeof peer_addr;
    struct stat st {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self_addr), &self_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len) != 0 || ::fstat(fd, &st) != 0 ||
        !S_ISSOCK(st.st_mode)) {
        out.status = tcp_peer_status::not_connected;
        return out;
    }
    const std::optional<endpoint> self = endpoint_of(self_addr), peer = endpoint_of(peer_addr);
    if (!self || !peer || self->family != peer->family) {
        out.status = tcp_peer_status::not_connected;
        return out;
    }
    diag_socket diag;
    if (!diag) return out;

    // Our own end first: the connection the kernel finds by these addresses
    // in this namespace must be `fd`'s, or the answer below is of another.
    const diag_reply own = diag.Find(*self, *peer, ~0u);
    if (own.kind == diag_reply::failed) return out;
    if (!is_connection(own, *self, *peer) || own.msg.idiag_inode != st.st_ino) {
        out.status = tcp_peer_status::not_connected;
        return out;
    }

    const diag_reply other = diag.Find(*peer, *self, 1u << TCP_ESTABLISHED);
    if (other.kind == diag_reply::failed) return out;
    if (!is_connection(other, *peer, *self)) {
        out.status = tcp_peer_status::not_found;
        return out;
    }
    // A closed end is listed under uid 0 (time-wait) or under the user who
    // closed it: either way nobody holds it now.
    if (other.msg.idiag_state != TCP_ESTABLISHED) {
        out.status = tcp_peer_status::closed;
        return out;
    }
    out.uid = other.msg.idiag_uid;
    if (other.msg.idiag_inode != 0) {
        out.status = tcp_peer_status::live;
        return out;
    }
    // Established without an inode: waiting in a listener's queue. It is
    // that listener's user's only while the listener itself is live (its
    // queue goes with it) and of the same user.
    const diag_reply listener = find_listener(diag, *peer);
    if (listener.kind == diag_reply::failed) {
        out.status = tcp_peer_status::netlink_error;
        return out;
    }
    const bool live_listener = listener.kind == diag_reply::found && listener.msg.idiag_uid == other.msg.idiag_uid;
    out.status = live_listener ? tcp_peer_status::live : tcp_peer_status::no_inode;
    return out;
}

std::optional<uid_t> loopback_peer_owner(int fd) {
    const tcp_peer p = loopback_peer(fd);
    if (p.status != tcp_peer_status::live) return std::nullopt;
    return p.uid;
}

std::optional<uid_t> tcp_listener_owner(const sockaddr* address, socklen_t length) {
    sockaddr_storage a{};
    if (address == nullptr || length < sizeof(sa_family_t) || length > sizeof a) return std::nullopt;
    std::memcpy(&a, address, length);
    if ((a.ss_family == AF_INET && length < sizeof(sockaddr_in)) ||
        (a.ss_family == AF_INET6 && length < sizeof(sockaddr_in6)))
        return std::nullopt;
    const std::optional<endpoint> local = endpoint_of(a);
    if (!local) return std::nullopt;
    diag_socket diag;
    if (!diag) return std::nullopt;
    const diag_reply r = find_listener(diag, *local);
    if (r.kind != diag_reply::found) return std::nullopt;
    return r.msg.idiag_uid;
}

std::optional<uid_t> loopback_listener_owner(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return tcp_listener_owner(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

}  // namespace kavo::platform
