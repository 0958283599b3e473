/*
 * Encodes and decodes the 41-byte rendezvous head and its payloads at fixed offsets. Integers are
 * written little-endian whatever the host order, while endpoints are copied raw in network order.
 * parse_reply and check_request bound each length by the datagram before any payload byte is read.
 * The builders size their buffers from the constants, so each write stays inside them.
 */
#include "transport/rdv_packet.h"

#include <algorithm>
#include <cstring>

namespace rdv {
namespace {

// Writes the low byte first on any host, so -1 becomes FF FF FF FF.
void put_le32(uint8_t* p, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

// The bytes are assembled as unsigned so no shift touches a sign bit; 00 01 00 00 reads as 256.
int32_t get_le32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

// Network-order values are copied byte for byte: they stay as stored.
void put_endpoint(uint8_t* p, endpoint e) {
    std::memcpy(p, &e.addr, 4);
    std::memcpy(p + 4, &e.port, 2);
}

endpoint get_endpoint(const uint8_t* p) {
    endpoint e;
    std::memcpy(&e.addr, p, 4);
    std::memcpy(&e.port, p + 4, 2);
    return e;
}

}  // namespace

sockaddr_in endpoint::to_sockaddr() const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    return sa;
}

void head::write(uint8_t* out) const {
    // Zeroing first leaves bytes 21-24 zero, since no field writes them.
    std::memset(out, 0, STUN_TITLE_LEN);
    out[0] = cmd;
    std::memcpy(out + 1, peer_id.data(), kPeerIdLen);
    out[25] = style;
    out[26] = flag;
    put_endpoint(out + 27, addr);
    put_le32(out + 33, data_len);
    put_le32(out + 37, upnp);
}

head head::read(const uint8_t* in) {
    head h;
    h.cmd = in[0];
    std::memcpy(h.peer_id.data(), in + 1, kPeerIdLen);
    h.style = in[25];
    h.flag = in[26];
    h.addr = get_endpoint(in + 27);
    h.data_len = get_le32(in + 33);
    h.upnp = get_le32(in + 37);
    return h;
}

std::array<uint8_t, STUN_TITLE_LEN> build_request(const head& h) {
    std::array<uint8_t, STUN_TITLE_LEN> out{};
    // Works on a copy so the caller's head keeps its data_len, while a request always announces no
    // payload.
    head copy = h;
    copy.data_len = 0;
    copy.write(out.data());
    return out;
}

std::optional<reply> parse_reply(const uint8_t* data, size_t len) {
    // These checks come before head::read, which reads 41 bytes without checking.
    if (data == nullptr || len < STUN_TITLE_LEN || len > kMaxPacket) return std::nullopt;
    reply r;
    r.h = head::read(data);
    // The announced length must fit in what arrived after the head; a 53-byte datagram allows at
    // most 12.
    if (r.h.data_len < 0 || static_cast<size_t>(r.h.data_len) > len - STUN_TITLE_LEN) return std::nullopt;
    const uint8_t* payload = data + STUN_TITLE_LEN;
    switch (r.h.cmd) {
        case CMD_LOGIN:
            // The login payload is two 6-byte endpoints.
            if (r.h.data_len < 12) return std::nullopt;
            r.addr2 = get_endpoint(payload);
            r.addr3 = get_endpoint(payload + 6);
            break;
        case CMD_GET_PEER_LIST: {
            // An empty payload is a valid reply that reports nothing.
            if (r.h.data_len == 0) break;
            if (r.h.data_len < 4) return std::nullopt;
            const int32_t count = get_le32(payload);
            // With data_len 90, room is (90 - 4) / 43 = 2, so a count of 3 is refused; list_len
            // then drops any bytes past the announced records.
            const size_t room = (static_cast<size_t>(r.h.data_len) - 4) / kNatInfoLen;
            if (count < 0 || static_cast<size_t>(count) > room) return std::nullopt;
            // Points into the caller's buffer; nothing is copied.
            r.list = payload;
            r.list_count = count;
            r.list_len = 4 + static_cast<size_t>(count) * kNatInfoLen;
            break;
        }
        default:
            // Other commands are accepted on the head alone, and their payload is not split out.
            break;
    }
    return r;
}

request_error check_request(const uint8_t* data, size_t len) {
    if (data == nullptr || len < STUN_TITLE_LEN) return request_error::short_head;
    if (len > kMaxPacket) return request_error::oversized;
    // Reads nDataLen straight from offset 33, without parsing the whole head.
    const int32_t n = get_le32(data + 33);
    if (n < 0) return request_error::bad_length;
    if (static_cast<size_t>(n) > len - STUN_TITLE_LEN) return request_error::short_payload;
    return request_error::none;
}

std::vector<uint8_t> build_login_reply(endpoint observed, endpoint addr2, endpoint addr3) {
    std::vector<uint8_t> out(kLoginReplyLen);
    head h;
    h.cmd = CMD_LOGIN;
    h.addr = observed;
    h.data_len = 12;
    h.write(out.data());
    put_endpoint(out.data() + STUN_TITLE_LEN, addr2);
    put_endpoint(out.data() + STUN_TITLE_LEN + 6, addr3);
    return out;
}

std::vector<uint8_t> build_short_reply(uint8_t cmd, endpoint observed) {
    std::vector<uint8_t> out(kShortReplyLen);
    head h;
    h.cmd = cmd;
    // Only tests 3 and 4 echo the observed endpoint; the other replies leave bytes 27-32 zero, and
    // the 42nd byte stays zero from the vector.
    if (cmd == CMD_TEST3 || cmd == CMD_TEST4) h.addr = observed;
    h.write(out.data());
    return out;
}

void peer_record::write(uint8_t* out) const {
    // Layout: style at 0, local at 1-6, observed at 7-12, id at 13-32, flag at 34; byte 33 and
    // bytes 35-42 stay zero.
    std::memset(out, 0, kNatInfoLen);
    out[0] = style;
    put_endpoint(out + 1, local);
    put_endpoint(out + 7, observed);
    std::memcpy(out + 13, peer_id.data(), kPeerIdLen);
    out[34] = flag;
}

peer_record peer_record::read(const uint8_t* in) {
    peer_record r;
    r.style = in[0];
    r.local = get_endpoint(in + 1);
    r.observed = get_endpoint(in + 7);
    std::memcpy(r.peer_id.data(), in + 13, kPeerIdLen);
    r.flag = in[34];
    return r;
}

std::vector<uint8_t> build_peer_list_reply(const std::vector<peer_record>& peers) {
    // A 25-peer list sends only the first 22, so the reply is at most 45 + 22 * 43 = 991 bytes.
    const size_t n = std::min(peers.size(), static_cast<size_t>(kMaxListedPeers));
    std::vector<uint8_t> out(kPeerListHead + n * kNatInfoLen);
    head h;
    h.cmd = CMD_GET_PEER_LIST;
    h.data_len = static_cast<int32_t>(4 + n * kNatInfoLen);
    h.write(out.data());
    put_le32(out.data() + STUN_TITLE_LEN, static_cast<int32_t>(n));
    for (size_t i = 0; i < n; ++i) peers[i].write(out.data() + kPeerListHead + i * kNatInfoLen);
    return out;
}

}  // namespace rdv
