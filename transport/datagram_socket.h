#pragma once
// The one UDP socket of an engine behind a small interface, so tests can put
// an in-memory network with loss, duplication, reordering and delay in its
// place.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>

// One datagram of a batch to send.
struct datagram_out {
    const void* data;
    int len;
    sockaddr_in to;
};

// One slot of a batch to receive into; RecvBatch fills len and from.
struct datagram_in {
    void* buf;
    int cap;
    int len;
    sockaddr_in from;
};

class datagram_socket {
public:
    virtual ~datagram_socket() = default;

    // Binds to addr:port (addr network order, port host order). 0; -1.
    virtual int Bind(uint32_t addr, uint16_t port) = 0;
    // The bound port (host order); 0 before a successful Bind.
    virtual uint16_t LocalPort() const = 0;
    // Sends one datagram. The byte count sent, or -1 with the last socket
    // error set. Safe from any thread.
    virtual int SendTo(const void* data, int len, const sockaddr_in& to) = 0;
    // Waits at most timeout_ms for one datagram and reads it into buf. The
    // datagram's length (a datagram longer than cap is reported with its
    // full length, its bytes cut to cap), 0 on time-out, -1 on an error or
    // once Shutdown was called. One receiving thread at a time.
    virtual int RecvFrom(void* buf, int cap, sockaddr_in* from, int timeout_ms) = 0;
    // Sends d[0..n) in order: the count sent before the first that failed
    // (n when all went; the last socket error set for d[count]). Safe from
    // any thread. The default sends one at a time.
    virtual int SendBatch(const datagram_out* d, int n);
    // Waits at most timeout_ms for a first datagram, then takes those already
    // waiting, up to n, each as RecvFrom would (len above cap: cut off). The
    // count read, 0 on time-out, -1 on an error before any was read. The
    // default reads one at a time.
    virtual int RecvBatch(datagram_in* d, int n, int timeout_ms);
    // Wakes a blocked RecvFrom for good; later receives fail at once.
    virtual void Shutdown() = 0;
    // The descriptor for log lines; -1 when there is none.
    virtual int Handle() const { return -1; }
};

// Makes a fresh, unbound socket; null when none can be had.
using datagram_socket_factory = std::function<std::unique_ptr<datagram_socket>()>;

// A real IPv4 UDP socket: poll for the wait, MSG_NOSIGNAL on sends,
// shutdown before close.
std::unique_ptr<datagram_socket> make_udp_socket();
