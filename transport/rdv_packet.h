#pragma once
// The rendezvous protocol spoken between the transport engine and the
// rendezvous server: the 41-byte head both directions share, the request and
// reply builders, and the checked parsers both sides run on what arrives.
//
// Head layout (integers little-endian unless marked network order):
//   0       command
//   1-20    sender's peer id (zero in replies and in the peer-list request)
//   21-24   zero
//   25      NAT style of the sender
//   26      flag byte
//   27-30   IPv4 address, network order (client: its bound address;
//           replies 0, 3, 4: the address the server saw)
//   31-32   UDP port, network order, paired with 27-30
//   33-36   nDataLen: payload length after the head (signed 32-bit)
//   37-40   keep-alive: 1 when the client holds a UPnP mapping
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rdv {

inline constexpr size_t STUN_TITLE_LEN = 41;
// Neither side ever sends more: the server answers from a 1024-byte buffer
// and reads requests into one. A longer datagram is not ours.
inline constexpr size_t kMaxPacket = 1024;
inline constexpr size_t kPeerIdLen = 20;
inline constexpr size_t kNatInfoLen = 43;
// Peer-list reply: head, 4-byte count, records.
inline constexpr size_t kPeerListHead = STUN_TITLE_LEN + 4;
// The most records a peer-list reply can carry (45 + 43 * 22 = 991).
inline constexpr int kMaxListedPeers = static_cast<int>((kMaxPacket - kPeerListHead) / kNatInfoLen);
inline constexpr size_t kLoginReplyLen = STUN_TITLE_LEN + 12;
inline constexpr size_t kShortReplyLen = STUN_TITLE_LEN + 1;

enum command : uint8_t {
    CMD_LOGIN = 0,
    CMD_TEST2 = 2,
    CMD_TEST3 = 3,
    CMD_TEST4 = 4,
    CMD_IGNORED5 = 5,
    CMD_KEEP = 108,
    CMD_GET_PEER_LIST = 109,
};

// An IPv4 endpoint with both parts in network byte order, as the wire and
// sockaddr_in hold them. Compared as a pair, never as a sum.
struct endpoint {
    uint32_t addr = 0;
    uint16_t port = 0;

    friend bool operator==(const endpoint&, const endpoint&) = default;
    friend auto operator<=>(const endpoint&, const endpoint&) = default;

    static endpoint from(const sockaddr_in& sa) { return {sa.sin_addr.s_addr, sa.sin_port}; }
    sockaddr_in to_sockaddr() const;
};

// Reads and writes the head fields of a packet buffer.
struct head {
    uint8_t cmd = 0;
    std::array<uint8_t, kPeerIdLen> peer_id{};
    uint8_t style = 0;
    uint8_t flag = 0;
    endpoint addr;
    int32_t data_len = 0;
    int32_t upnp = 0;

    // Writes the 41 head bytes (21-24 zero).
    void write(uint8_t* out) const;
    // Reads the 41 head bytes; the caller checked the length.
    static head read(const uint8_t* in);
};

// A client request: always 41 bytes, nDataLen 0.
std::array<uint8_t, STUN_TITLE_LEN> build_request(const head& h);

// ---- what the client accepts from the server --------------------------

struct reply {
    head h;
    // Login reply: the server's addresses 2 and 3.
    endpoint addr2, addr3;
    // Peer-list reply: the payload (count, then records) as it arrived,
    // trimmed to the records the count announces.
    const uint8_t* list = nullptr;
    size_t list_len = 0;
    int32_t list_count = 0;
};

// Checks a datagram from the server and splits it. Empty when it is shorter
// than the head, longer than any reply, its nDataLen is negative or exceeds
// what arrived, or it is shorter than its command's fixed size (login 53,
// peer list 45 with a count that its nDataLen and the datagram cover).
// `data` must outlive the result's list pointer.
std::optional<reply> parse_reply(const uint8_t* data, size_t len);

// ---- what the server accepts and answers --------------------------------

// Why a request was refused (the server logs the first two as it always has).
enum class request_error { none, short_head, short_payload, oversized, bad_length };

// Checks a request datagram: at least the head, nDataLen not negative and
// covered by the datagram, not longer than kMaxPacket.
request_error check_request(const uint8_t* data, size_t len);

std::vector<uint8_t> build_login_reply(endpoint observed, endpoint addr2, endpoint addr3);
// Replies 2, 3, 4 and 108: 42 bytes; 3 and 4 carry the observed endpoint.
std::vector<uint8_t> build_short_reply(uint8_t cmd, endpoint observed);

// One 43-byte peer-list record.
struct peer_record {
    uint8_t style = 0;
    endpoint local;
    endpoint observed;
    std::array<uint8_t, kPeerIdLen> peer_id{};
    uint8_t flag = 0;

    void write(uint8_t* out) const;
    static peer_record read(const uint8_t* in);
};

// The peer-list reply for at most kMaxListedPeers records (more are cut).
std::vector<uint8_t> build_peer_list_reply(const std::vector<peer_record>& peers);

}  // namespace rdv
