/*
 * Wraps one UDP socket bound on the given address, for sending hand-built rendezvous requests and
 * reading replies within a deadline. The constructor records the socket's own endpoint, which
 * request() puts into every request as the local record. The probe owns the descriptor and closes
 * it when destroyed.
 */
#pragma once
// A bare UDP socket for talking to the rendezvous server by hand.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ports.h"
#include "transport/rdv_packet.h"

namespace rdv_test {

struct datagram {
    std::vector<uint8_t> bytes;
    rdv::endpoint from;
};

class udp_probe {
public:
    explicit udp_probe(const std::string& ip = "127.0.0.1") {
        kavo_test::bound_socket s(SOCK_DGRAM, 0, ip.c_str());
        self_ = rdv::endpoint::from(s.address());
        fd_ = s.release();
    }
    ~udp_probe() { ::close(fd_); }
    // Copies would close the same descriptor twice.
    udp_probe(const udp_probe&) = delete;
    udp_probe& operator=(const udp_probe&) = delete;

    rdv::endpoint self() const { return self_; }
    int fd() const { return fd_; }

    void send(rdv::endpoint to, const void* data, size_t len) {
        const sockaddr_in sa = to.to_sockaddr();
        ::sendto(fd_, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    void send(rdv::endpoint to, const std::vector<uint8_t>& b) { send(to, b.data(), b.size()); }

    // A request of `cmd` with this id and local record.
    void request(rdv::endpoint to, uint8_t cmd, const std::string& id, uint8_t style = 0, int32_t upnp = 0) {
        rdv::head h;
        h.cmd = cmd;
        // At most 20 bytes of the id are copied; a longer id is cut.
        std::copy_n(id.begin(), std::min<size_t>(id.size(), 20), h.peer_id.begin());
        h.style = style;
        h.upnp = upnp;
        // The request announces the probe's own bound endpoint.
        h.addr = self_;
        const auto b = rdv::build_request(h);
        send(to, b.data(), b.size());
    }

    // The next datagram within `ms`, if any.
    std::optional<datagram> receive(int ms = 10000) {
        pollfd p{fd_, POLLIN, 0};
        // poll gives 0 on timeout and a negative value on error; both mean no datagram.
        if (::poll(&p, 1, ms) <= 0) return std::nullopt;
        datagram d;
        // A larger UDP datagram is cut to 2048 bytes by recvfrom.
        d.bytes.resize(2048);
        sockaddr_in from{};
        socklen_t sl = sizeof from;
        const ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &sl);
        if (n < 0) return std::nullopt;
        // Shrinks to the byte count actually received.
        d.bytes.resize(static_cast<size_t>(n));
        d.from = rdv::endpoint::from(from);
        return d;
    }

private:
    int fd_ = -1;
    rdv::endpoint self_;
};

}  // namespace rdv_test
