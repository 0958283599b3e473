#pragma once
// The sending side of one connection: the bytes nat_send took, packed into
// data packets of at most 512 bytes, sent under a window of unacknowledged
// packets, resent after 500 ms without an acknowledgement.
//
// Window rule: it starts at 5; after every 50 data packets it drops to 1
// when a packet was resent in that stretch and grows by 1 otherwise, never
// beyond what the receiver holds (recv_window::kWindow), so the sender
// never runs past the peer's queue.
#include <climits>
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/mini_mutex.h"

class packet_pool;
struct packet_record;

class send_window {
public:
    static constexpr int kInitialWindow = 5;
    static constexpr int kAdjustEvery = 50;
    static constexpr int64_t kResendMs = 500;
    static constexpr int kBufferSize = 16384;

    // What the window needs of its connection.
    class link {
    public:
        // Puts one datagram on the way to the peer.
        virtual int SendTo(const void* data, int len) = 0;
        // The same for bytes that stay put until the task's pass ends (a
        // packet in flight, freed only by an acknowledgement or a delete,
        // which a pass handles before it queues sends): they may go out
        // without a copy.
        virtual int SendHeld(const void* data, int len) = 0;
        // The ids a data packet's head carries.
        virtual int32_t TaskId() const = 0;
        virtual uint16_t RemoteId() const = 0;

    protected:
        ~link() = default;
    };

    struct stats {
        uint64_t packets = 0;        // data packets sent for the first time
        uint64_t resends = 0;        // data packets sent again
        int64_t resent_wait_ms = 0;  // first send to acknowledgement, summed over resent packets
    };

    send_window(link& conn, packet_pool& pool, int max_window);
    ~send_window();
    send_window(const send_window&) = delete;
    send_window& operator=(const send_window&) = delete;

    // Takes up to len bytes: the count taken, or 0 (last socket error
    // 10035) when the buffer is full. Any thread.
    int Append(const uint8_t* data, int len);
    // Resends what is overdue, then sends new packets while the window has
    // room. Task thread.
    void Pump(int64_t now_ms);
    // An acknowledgement for seq: frees its packet. True when it was still
    // in flight. Task thread.
    bool OnAck(uint32_t seq, int64_t now_ms);
    // The earliest tick at which Pump has work without new acknowledgements
    // or bytes: at once when bytes wait and the window has room, else the
    // next resend; INT64_MAX when nothing is in flight. Task thread.
    int64_t NextDueMs(int64_t now_ms);

    // Makes `next` the sequence number of the next new data packet (tests
    // reach the 2^32 wrap).
    void StartAt(uint32_t next);

    // Bytes Append ever took (to tell whether a callback added any).
    uint64_t Appended();
    int Window();
    size_t InFlight();
    size_t Buffered();
    stats Stats();

private:
    // Packs the next payload into `rec` and sends it as a new packet in
    // flight. Under mutex_, with bytes buffered and room in the window.
    void SendNew(packet_record* rec, int64_t now_ms);
    // The window and buffer bounds; called under mutex_ after each change.
    void CheckInvariant() const;

    struct in_flight {
        packet_record* rec;
        int64_t first_send_ms;
        int64_t last_send_ms;
        int resends;
    };

    link& conn_;
    packet_pool& pool_;
    const int max_window_;
    mini_mutex mutex_;
    int window_;
    int sent_since_adjust_ = 0;
    bool resent_ = false;
    bool ever_resent_ = false;
    uint32_t last_seq_ = 0;
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    size_t size_ = 0;
    uint64_t appended_ = 0;
    std::map<uint32_t, in_flight> flight_;
    // Table entries of acknowledged packets, kept for the next ones: a
    // packet in flight costs no allocation (at most a window's worth).
    std::vector<std::map<uint32_t, in_flight>::node_type> spare_nodes_;
    // Records of acknowledged packets, given back to the pool together at
    // the next Pump: the pool's lock, shared with the receiving thread, is
    // taken once a pass rather than once a packet.
    std::vector<packet_record*> acked_;
    // No packet in flight is due for a resend before this tick, so most
    // passes skip the walk over the table.
    int64_t next_resend_check_ms_ = INT64_MAX;
    stats stats_;
};
