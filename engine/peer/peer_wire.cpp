/*
 * Encodes and decodes the peer wire format: big-endian 32-bit fields, the handshake, bitfields and
 * the fixed-layout messages. wire_reader is an incremental parser. The caller Appends the bytes it
 * received, then calls Next until it gets kNeedMore or kFail. Next walks the handshake fields,
 * reports the peer id once, then alternates between a length state and a body state to yield
 * messages. A body view from Next stays valid only until the next Append. check_message then
 * checks a body's id, length and piece index and fills a peer_message. msg_check_text supplies the
 * log texts for each result.
 */
#include "engine/peer/peer_wire.h"

#include <algorithm>
#include <cstring>

// Writes the most significant byte first: 0x00004000 becomes 00 00 40 00.
void put_u32_be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened to uint32_t before shifting, so a first byte of 0x80 or more is never
// shifted as an int into its sign bit.
uint32_t get_u32_be(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The array starts zeroed by h{}, so the reserved bytes between the name and offset 28 go out as
// all zero. Both pointers must cover 20 bytes each.
std::array<uint8_t, kHandshakeSize> build_handshake(const uint8_t* info_hash20, const uint8_t* peer_id20) {
    std::array<uint8_t, kHandshakeSize> h{};
    h[0] = kProtocolNameLength;
    std::memcpy(h.data() + 1, kProtocolName, kProtocolNameLength);
    std::memcpy(h.data() + 28, info_hash20, 20);
    std::memcpy(h.data() + 48, peer_id20, 20);
    return h;
}

// start_state picks where Next begins. Starting at kLength reads messages only, with no handshake.
// The info hash is copied, so the caller's span need not outlive the reader.
wire_reader::wire_reader(uint32_t max_length, int start_state, std::span<const uint8_t, 20> info_hash,
                         int32_t piece_count)
    : state_(start_state), max_length_(max_length), piece_count_(piece_count) {
    std::memcpy(info_hash_.data(), info_hash.data(), 20);
}

void wire_reader::Append(const uint8_t* data, size_t length) {
    // Drop what was consumed before growing, so the buffer holds at most one
    // frame in progress plus the new bytes.
    if (pos_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    // Erasing and inserting can move or overwrite the bytes the previous body view pointed at, so
    // that view is cleared first.
    body_ = {};
    // A large message read earlier leaves no large buffer behind.
    if (buffer_.capacity() > 65536 && buffer_.size() + length < buffer_.capacity() / 4) buffer_.shrink_to_fit();
    // A null or empty input only compacts the buffer.
    if (data && length) buffer_.insert(buffer_.end(), data, data + length);
}

// Gives the largest body each message id may have. It is checked as soon as the id byte arrives,
// so an oversized frame fails without being buffered. A bitfield is one id byte plus one bit per
// piece: 1000 pieces give 1 + 125 = 126. A piece message is 9 header bytes plus one block. Every
// result is at least 16 unless max_length is lower, and never above max_length.
uint32_t wire_reader::MaxBodyFor(uint8_t id, int32_t piece_count, uint32_t max_length) {
    constexpr uint32_t kSlack = 16;
    uint32_t real = kSlack;
    switch (id) {
        case kMsgBitfield:
            // With no known piece count, the bitfield's size cannot be worked out, so only the
            // general limit applies.
            if (piece_count <= 0) return max_length;
            real = 1 + (static_cast<uint32_t>(piece_count) + 7) / 8;
            break;
        case kMsgPiece:
            real = 9 + kMaxBlockLength;
            break;
        default:
            break;  // every other message is at most 13 bytes
    }
    return std::min(max_length, std::max(real, kSlack));
}

// Fails without moving pos_ when fewer than n bytes are unread. A state that waits for more data
// therefore rereads its field from the same place. pos_ never passes the buffer's size, so the
// subtraction cannot wrap.
bool wire_reader::Take(size_t n, const uint8_t*& out) {
    if (buffer_.size() - pos_ < n) return false;
    out = buffer_.data() + pos_;
    pos_ += n;
    return true;
}

wire_reader::event wire_reader::Next() {
    // A failure sticks: once one is recorded, every later call reports it again without reading.
    if (failure_ != kNone) return kFail;
    const uint8_t* p = nullptr;
    while (true) {
        switch (state_) {
            case kNameLength:
                if (!Take(1, p)) return kNeedMore;
                // The byte is kept as a signed value for the log.
                if (p[0] != kProtocolNameLength) {
                    failure_ = kBadNameLength;
                    fail_value_ = static_cast<int8_t>(p[0]);
                    return kFail;
                }
                state_ = kName;
                break;
            case kName: {
                if (!Take(kProtocolNameLength, p)) return kNeedMore;
                // Compared up to the first zero byte.
                const size_t n = strnlen(reinterpret_cast<const char*>(p), kProtocolNameLength);
                if (n != kProtocolNameLength || std::memcmp(p, kProtocolName, n) != 0) {
                    failure_ = kBadName;
                    return kFail;
                }
                state_ = kReserved;
                break;
            }
            case kReserved:
                // The reserved flag bytes are skipped without being read.
                if (!Take(8, p)) return kNeedMore;
                state_ = kInfoHash;
                break;
            case kInfoHash:
                if (!Take(20, p)) return kNeedMore;
                // The peer must name the same torrent as this reader.
                if (std::memcmp(p, info_hash_.data(), 20) != 0) {
                    failure_ = kBadInfoHash;
                    return kFail;
                }
                state_ = kPeerId;
                break;
            case kPeerId:
                if (!Take(20, p)) return kNeedMore;
                std::memcpy(peer_id_.data(), p, 20);
                state_ = kLength;
                // Returns before any message so the caller can judge the peer id first. The next
                // call continues at kLength.
                return kGotPeerId;
            case kLength:
                if (!Take(4, p)) return kNeedMore;
                length_ = get_u32_be(p);
                // This bound holds for every id. fail_limit_ records which limit was broken.
                if (length_ > max_length_) {
                    failure_ = kTooLong;
                    fail_value_ = length_;
                    fail_limit_ = max_length_;
                    return kFail;
                }
                state_ = kBody;
                break;
            case kBody:
                // Only the id byte needs to be buffered for the per-id check. A 50000-byte body
                // whose id is 0 fails against the limit of 16 at once.
                if (length_ > 0 && Buffered() > 0) {
                    const uint32_t most = MaxBodyFor(buffer_[pos_], piece_count_, max_length_);
                    if (length_ > most) {
                        failure_ = kTooLong;
                        fail_value_ = length_;
                        fail_limit_ = most;
                        return kFail;
                    }
                }
                // On kNeedMore the state stays kBody, and the id check repeats on the next call.
                if (!Take(length_, p)) return kNeedMore;
                state_ = kLength;
                // A zero length is a keep-alive frame with no body.
                if (length_ == 0) return kKeepAlive;
                body_ = {p, length_};
                return kMessage;
            // An unknown state counts as a failure.
            default:
                failure_ = kBadNameLength;
                return kFail;
        }
    }
}

// Bits run from the most significant bit down: piece 0 is bit 7 of byte 0. The byte count must be
// exactly ceil(piece_count / 8), so slack is between 0 and 7. With 10 pieces and 2 bytes, slack is
// 6, and the mask 0x3F must find the last byte's low bits clear.
bool Bitfield_To_Booleans(std::span<const uint8_t> bytes, int32_t piece_count, std::vector<bool>& out) {
    const int64_t slack = int64_t{8} * static_cast<int64_t>(bytes.size()) - piece_count;
    if (piece_count < 0 || slack < 0 || slack >= 8) return false;
    // Spare bits set say the sender counts pieces otherwise: refused.
    if (slack > 0 && (bytes.back() & ((1u << slack) - 1)) != 0) return false;
    out.assign(static_cast<size_t>(piece_count), false);
    for (int32_t i = 0; i < piece_count; ++i)
        out[static_cast<size_t>(i)] = bytes[static_cast<size_t>(i / 8)] >> (7 - i % 8) & 1;
    return true;
}

// The spare trailing bits stay zero, so Bitfield_To_Booleans accepts what this returns.
std::vector<uint8_t> Booleans_To_Bitfield(const std::vector<bool>& flags) {
    std::vector<uint8_t> bytes((flags.size() + 7) / 8, 0);
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return bytes;
}

// A bitfield is refused whenever first_seen is set. Fields of out are filled as they are read, so
// on a failed check they may be partly written.
msg_check check_message(std::span<const uint8_t> body, int32_t piece_count, bool first_seen, peer_message& out) {
    if (body.empty()) return msg_check::kUnknownId;
    const size_t L = body.size();
    const uint8_t id = body[0];
    out.id = id;
    if (id == kMsgBitfield && first_seen) return msg_check::kBitfieldNotFirst;
    // Ids up to kMsgNotInterested carry no payload, so the body must be the id byte alone.
    if (id <= kMsgNotInterested) return L == 1 ? msg_check::kOk : msg_check::kBadLength1;
    const auto index_ok = [&](const uint8_t* p) {
        out.index = static_cast<int32_t>(get_u32_be(p));
        // An index read as unsigned above 2^31 reads negative here: refused.
        return out.index >= 0 && out.index < piece_count;
    };
    switch (id) {
        case kMsgHave:
            // A have message is the id plus a 4-byte index.
            if (L != 5) return msg_check::kHaveLength;
            return index_ok(&body[1]) ? msg_check::kOk : msg_check::kHaveIndex;
        case kMsgBitfield:
            return Bitfield_To_Booleans(body.subspan(1), piece_count, out.have) ? msg_check::kOk
                                                                                : msg_check::kBitfieldSize;
        case kMsgRequest:
        case kMsgCancel: {
            const bool req = id == kMsgRequest;
            // The id, index, begin and length add up to 13 bytes. begin is not checked against the
            // piece length here.
            if (L != 13) return req ? msg_check::kRequestLength : msg_check::kCancelLength;
            if (!index_ok(&body[1])) return req ? msg_check::kRequestIndex : msg_check::kCancelIndex;
            out.begin = static_cast<int32_t>(get_u32_be(&body[5]));
            // A length of 2^31 or more reads negative: no block is that long.
            if (get_u32_be(&body[9]) >= 0x80000000u) return req ? msg_check::kRequestLength : msg_check::kCancelLength;
            out.length = static_cast<int32_t>(get_u32_be(&body[9]));
            return msg_check::kOk;
        }
        case kMsgPiece:
            // At least one block byte must follow the 9 header bytes. out.block views body and
            // lives only as long as body does.
            if (L <= 9) return msg_check::kPieceLength;
            if (!index_ok(&body[1])) return msg_check::kPieceIndex;
            out.begin = static_cast<int32_t>(get_u32_be(&body[5]));
            out.block = body.subspan(9);
            return msg_check::kOk;
        default:
            return msg_check::kUnknownId;
    }
}

// Gives the log text for each check result. kBadLength1's text carries a %d for the caller to fill
// in. kOk has an empty text.
const wchar_t* msg_check_text(msg_check c) {
    switch (c) {
        case msg_check::kOk:
            return L"";
        case msg_check::kBitfieldNotFirst:
            return L"CConnectMgr pEConnection->Close()";
        case msg_check::kBadLength1:
            return L"CConnectMgr length != 1, length = %d";
        case msg_check::kHaveLength:
            return L"HAVE len error, so Close";
        case msg_check::kHaveIndex:
            return L"HAVE Index > m_lNumPieces pCon->Close";
        case msg_check::kBitfieldSize:
            return L"CConnectMgr::Bitfield_To_Booleans error Close";
        case msg_check::kRequestLength:
            return L"CConnectMgr::REQUEST len error Close";
        case msg_check::kRequestIndex:
            return L"CConnectMgr::REQUEST pCon->Close()";
        case msg_check::kPieceLength:
            return L"PIECE pCon->Close()";
        case msg_check::kPieceIndex:
            return L"PIECE_1 pCon->Close()";
        case msg_check::kCancelLength:
            return L"CANCEL pCon->Close()";
        case msg_check::kCancelIndex:
            return L"CANCEL_1 pCon->Close()";
        case msg_check::kUnknownId:
            return L"Error defalut";
    }
    // Reached only for a value outside the listed cases.
    return L"";
}
