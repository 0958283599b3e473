#pragma once
// Peer packets between two engines. Addresses and ports travel in network
// order; every other multi-byte field in little-endian order.
//
//   control (101-105), 33 bytes: cmd, task id(1-4), 20(5-6), sender conn id
//     (7-8), receiver conn id (9-10, 0 in 101), nonce (11-12), sender's
//     peer id (13-32)
//   keep-alive (108), 13 bytes: cmd, task id, 0, sender id (7-8), receiver
//     id (9-10), 0
//   data (106), 13+n bytes: cmd, task id, n (5-6, 1..512), receiver id
//     (7-8), sequence number (9-12), payload
//   acknowledgement (107), 13 bytes: cmd, task id, 0, receiver id (7-8),
//     acknowledged sequence number (9-12)
#include <cstdint>
#include <cstring>

namespace wire {

constexpr uint8_t CMD_UDP_ACK = 101;
constexpr uint8_t CMD_UDP_ACK_RES = 102;
constexpr uint8_t CMD_UDP_ACK_ACCEPT = 103;
constexpr uint8_t CMD_UDP_ACK_ACCEPT_RES = 104;
constexpr uint8_t CMD_UDP_CLOSE = 105;
constexpr uint8_t CMD_UDP_DATA = 106;
constexpr uint8_t CMD_UDP_DATA_SEQ = 107;
constexpr uint8_t CMD_KEEP = 108;

constexpr int kHeadLen = 13;
constexpr int kControlLen = 33;
constexpr int kPeerIdLen = 20;
constexpr int kMaxPayload = 512;
constexpr int kMaxDataLen = kHeadLen + kMaxPayload;
// The transport thread drops a peer datagram whose length field is above
// this before looking further.
constexpr int kMaxLengthField = 1024;

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The transport thread's first look at a datagram that is not from the
// server: long enough for a head, a sane length field.
inline bool plausible_peer_datagram(const uint8_t* d, int len) {
    return len >= kHeadLen && get16(d + 5) <= kMaxLengthField;
}

inline bool is_control(uint8_t cmd) { return cmd >= CMD_UDP_ACK && cmd <= CMD_UDP_CLOSE; }

// One peer packet after its checks. Pointers point into the datagram.
struct peer_packet {
    uint8_t cmd = 0;
    int32_t task_id = 0;
    uint16_t length_field = 0;
    // control and keep-alive
    uint16_t sender_id = 0;
    uint16_t receiver_id = 0;
    uint16_t nonce = 0;
    const uint8_t* peer_id = nullptr;  // 20 bytes, control only
    // data and acknowledgement
    uint32_t seq = 0;
    const uint8_t* payload = nullptr;  // data only
    int payload_len = 0;
};

// Reads and checks one datagram: every packet has at least its fixed size,
// a control packet holds the id its length field announces, a data packet
// carries 1 to 512 bytes and holds them all. False for anything else
// (short, inconsistent, unknown command).
inline bool parse_peer_packet(const uint8_t* d, int len, peer_packet* out) {
    if (!d || len < kHeadLen) return false;
    peer_packet p;
    p.cmd = d[0];
    p.task_id = int32_t(get32(d + 1));
    p.length_field = get16(d + 5);
    if (is_control(p.cmd)) {
        if (len < kControlLen || p.length_field < kPeerIdLen || len < p.length_field + kHeadLen) return false;
        p.sender_id = get16(d + 7);
        p.receiver_id = get16(d + 9);
        p.nonce = get16(d + 11);
        p.peer_id = d + 13;
    } else if (p.cmd == CMD_KEEP) {
        p.sender_id = get16(d + 7);
        p.receiver_id = get16(d + 9);
    } else if (p.cmd == CMD_UDP_DATA) {
        if (p.length_field < 1 || p.length_field > kMaxPayload || len < kHeadLen + p.length_field) return false;
        p.receiver_id = get16(d + 7);
        p.seq = get32(d + 9);
        p.payload = d + kHeadLen;
        p.payload_len = p.length_field;
    } else if (p.cmd == CMD_UDP_DATA_SEQ) {
        p.receiver_id = get16(d + 7);
        p.seq = get32(d + 9);
    } else {
        return false;
    }
    *out = p;
    return true;
}

inline void build_control(uint8_t out[kControlLen], uint8_t cmd, int32_t task_id, uint16_t sender_id,
                          uint16_t receiver_id, uint16_t nonce, const uint8_t peer_id[kPeerIdLen]) {
    out[0] = cmd;
    put32(out + 1, uint32_t(task_id));
    put16(out + 5, kPeerIdLen);
    put16(out + 7, sender_id);
    put16(out + 9, receiver_id);
    put16(out + 11, nonce);
    std::memcpy(out + 13, peer_id, kPeerIdLen);
}

inline void build_keep(uint8_t out[kHeadLen], int32_t task_id, uint16_t sender_id, uint16_t receiver_id) {
    std::memset(out, 0, kHeadLen);
    out[0] = CMD_KEEP;
    put32(out + 1, uint32_t(task_id));
    put16(out + 7, sender_id);
    put16(out + 9, receiver_id);
}

// The head of a data packet; the payload follows at out + 13.
inline void build_data_head(uint8_t* out, int32_t task_id, uint16_t n, uint16_t receiver_id, uint32_t seq) {
    out[0] = CMD_UDP_DATA;
    put32(out + 1, uint32_t(task_id));
    put16(out + 5, n);
    put16(out + 7, receiver_id);
    put32(out + 9, seq);
}

inline void build_ack(uint8_t out[kHeadLen], int32_t task_id, uint16_t receiver_id, uint32_t seq) {
    out[0] = CMD_UDP_DATA_SEQ;
    put32(out + 1, uint32_t(task_id));
    put16(out + 5, 0);
    put16(out + 7, receiver_id);
    put32(out + 9, seq);
}

}  // namespace wire
