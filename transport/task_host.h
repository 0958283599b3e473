#pragma once
// What a task thread and its connections need of their engine. udpx
// provides it; tests put a small fake in its place to drive a task thread
// pass by pass against a hand-moved clock.
#include <netinet/in.h>

#include <cstdint>

#include "platform/time/clock.h"
#include "transport/datagram_socket.h"
#include "transport/fenwrit.h"

class mini_log;
class packet_pool;

struct conn_callbacks {
    nat_connect_cb connect = nullptr;
    nat_accept_cb accept = nullptr;
    nat_data_cb data = nullptr;
    nat_sent_cb sent = nullptr;
    nat_event_cb event = nullptr;
};

class task_host {
public:
    virtual ~task_host() = default;
    // One datagram on the engine's socket: bytes sent, or -1.
    virtual int SendDatagram(const void* data, int len, const sockaddr_in& to) = 0;
    // d[0..n) in order: the count sent before the first that failed (its
    // error is the last socket error). The default sends one at a time.
    virtual int SendDatagrams(const datagram_out* d, int n) {
        for (int i = 0; i < n; ++i)
            if (SendDatagram(d[i].data, d[i].len, d[i].to) < 1) return i;
        return n;
    }
    virtual packet_pool& Pool() = 0;
    virtual kavo::clock& Clock() = 0;
    // May be null.
    virtual mini_log* Log() = 0;
    virtual conn_callbacks Callbacks() = 0;
    // The 20-byte local peer id.
    virtual void LocalPeerId(uint8_t out[20]) = 0;
    // Silence limit of connected links, seconds.
    virtual int32_t SilenceLimit() = 0;
    // The socket's descriptor for log lines; -1 when there is none.
    virtual int SocketHandle() = 0;
    // The sequence number of the first data packet a link sends and expects.
    virtual uint32_t FirstSequence() { return 1; }
};
