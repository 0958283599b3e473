#pragma once
// The receiving side of one connection: data packets delivered to the data
// callback in sequence order, each acknowledged. Packets ahead of their turn
// are held, but only within kWindow of the next expected one; anything
// further ahead is dropped unacknowledged, so the sender resends it later
// and a peer cannot make us hold without bound. Sequence numbers compare in
// serial-number arithmetic, so the stream runs on across the 2^32 wrap.
#include <cstdint>
#include <map>

#include "transport/wire.h"

class packet_pool;
struct packet_record;

class recv_window {
public:
    static constexpr uint32_t kWindow = 256;

    // What the window needs of its connection.
    class link {
    public:
        // Hands len payload bytes, in sequence order, to the data callback.
        virtual void Deliver(const uint8_t* payload, int len) = 0;
        // Acknowledges data packet seq to the peer.
        virtual void SendAck(uint32_t seq) = 0;

    protected:
        ~link() = default;
    };

    recv_window(link& conn, packet_pool& pool);
    ~recv_window();
    recv_window(const recv_window&) = delete;
    recv_window& operator=(const recv_window&) = delete;

    // Handles a checked data packet; true when the record was kept.
    bool OnData(packet_record* rec, const wire::peer_packet& p);

    uint32_t Expected() const { return expected_; }
    // Moves the next expected sequence number (tests reach the 2^32 wrap).
    void StartAt(uint32_t expected);
    size_t Held() const { return held_.size(); }

private:
    link& conn_;
    packet_pool& pool_;
    std::map<uint32_t, packet_record*> held_;
    uint32_t expected_ = 1;
};
