#pragma once
// The byte format of peer connections: the 68-byte handshake, length-framed
// messages, and the checks a message passes before anything acts on it.
// Pure code over buffers, so the parser can be fuzzed on its own.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr char kProtocolName[] = "BitTorrent protocol";
inline constexpr int kProtocolNameLength = 19;
inline constexpr int kHandshakeSize = 68;
// The longest block any side asks for or serves; a piece message carries
// one block behind its 9 header bytes.
inline constexpr uint32_t kMaxBlockLength = 131072;

enum peer_msg_id : uint8_t {
    kMsgChoke = 0,
    kMsgUnchoke = 1,
    kMsgInterested = 2,
    kMsgNotInterested = 3,
    kMsgHave = 4,
    kMsgBitfield = 5,
    kMsgRequest = 6,
    kMsgPiece = 7,
    kMsgCancel = 8,
};

std::array<uint8_t, kHandshakeSize> build_handshake(const uint8_t* info_hash20, const uint8_t* peer_id20);

void put_u32_be(uint8_t* p, uint32_t v);
uint32_t get_u32_be(const uint8_t* p);

// Reads the handshake (states 0-4) and then frames (states 5-6) from bytes
// as they arrive. A connection this side opened starts in state 0, one
// whose handshake was read elsewhere in state 5.
class wire_reader {
public:
    enum state : int { kNameLength = 0, kName, kReserved, kInfoHash, kPeerId, kLength, kBody };
    enum event : int {
        kNeedMore,   // nothing more in the buffer
        kGotPeerId,  // PeerId() holds the remote id; the handshake is done
        kKeepAlive,
        kMessage,  // Body() holds one message (id and payload)
        kFail,     // Failure() says which check failed; stop reading
    };
    enum failure : int {
        kNone,
        kBadNameLength,  // FailValue(): the byte read, signed
        kBadName,
        kBadInfoHash,
        kTooLong,  // FailValue(): the length read
    };

    // `piece_count` bounds a bitfield (0: only `max_length` does). Every
    // message but a piece is bounded by its real size as soon as its id is
    // read, a piece by 9 + kMaxBlockLength, so an announced length holds no
    // more than the message can be.
    wire_reader(uint32_t max_length, int start_state, std::span<const uint8_t, 20> info_hash, int32_t piece_count = 0);

    void Append(const uint8_t* data, size_t length);
    // The next event from the buffered bytes.
    event Next();

    int State() const { return state_; }
    failure Failure() const { return failure_; }
    int64_t FailValue() const { return fail_value_; }
    // kTooLong: the bound the length broke.
    uint32_t FailLimit() const { return fail_limit_; }
    const std::array<uint8_t, 20>& PeerId() const { return peer_id_; }
    std::span<const uint8_t> Body() const { return body_; }
    size_t Buffered() const { return buffer_.size() - pos_; }
    // The longest body a message of this id may have. Short malformed
    // messages stay readable so their own checks report them.
    static uint32_t MaxBodyFor(uint8_t id, int32_t piece_count, uint32_t max_length);

private:
    bool Take(size_t n, const uint8_t*& out);

    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;
    int state_;
    uint32_t max_length_;
    int32_t piece_count_;
    uint32_t length_ = 0;
    std::array<uint8_t, 20> info_hash_{};
    std::array<uint8_t, 20> peer_id_{};
    std::span<const uint8_t> body_;
    failure failure_ = kNone;
    int64_t fail_value_ = 0;
    uint32_t fail_limit_ = 0;
};

// One message after its checks.
struct peer_message {
    uint8_t id = 0;
    int32_t index = 0;
    int32_t begin = 0;
    int32_t length = 0;              // request and cancel
    std::span<const uint8_t> block;  // piece
    std::vector<bool> have;          // bitfield, one flag per piece
};

enum class msg_check : int {
    kOk,
    kBitfieldNotFirst,  // "CConnectMgr pEConnection->Close()"
    kBadLength1,        // ids 0-3 with a body other than the id
    kHaveLength,
    kHaveIndex,
    kBitfieldSize,
    kRequestLength,
    kRequestIndex,
    kPieceLength,
    kPieceIndex,
    kCancelLength,
    kCancelIndex,
    kUnknownId,
};

// Checks a message body (id first, at least one byte) against the torrent's
// piece count. `first_seen` tells whether an earlier message arrived (a
// bitfield is allowed only first). On kOk, `out` holds the fields.
msg_check check_message(std::span<const uint8_t> body, int32_t piece_count, bool first_seen, peer_message& out);

// The log line of a failed check (its texts are the system's own).
const wchar_t* msg_check_text(msg_check c);

// Accepts when 0 <= 8 x bytes - pieces < 8 and the spare bits of the last
// byte are zero.
bool Bitfield_To_Booleans(std::span<const uint8_t> bytes, int32_t piece_count, std::vector<bool>& out);
std::vector<uint8_t> Booleans_To_Bitfield(const std::vector<bool>& flags);
