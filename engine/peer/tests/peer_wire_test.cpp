// The byte format: handshake reading in any split, frame limits, and the
// checks every message passes before it is acted on.
#include <gtest/gtest.h>

#include <string>

#include "engine/peer/peer_wire.h"

namespace {

const std::array<uint8_t, 20> kHash = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const std::array<uint8_t, 20> kId = {'p', 'e', 'e', 'r'};

std::string handshake() {
    const auto h = build_handshake(kHash.data(), kId.data());
    return {reinterpret_cast<const char*>(h.data()), h.size()};
}

std::string frame(const std::string& body) {
    std::string f(4, '\0');
    put_u32_be(reinterpret_cast<uint8_t*>(f.data()), static_cast<uint32_t>(body.size()));
    return f + body;
}

std::string u32(uint32_t v) {
    std::string s(4, '\0');
    put_u32_be(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}

void feed(wire_reader& r, const std::string& s) { r.Append(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The handshake and the frames written out byte by byte, read and built.
TEST(WireImage, HandshakeAndMessagesMatchTheirByteImages) {
    // The expected handshake is the length byte 0x13 (19), the 19-byte protocol name, eight zero
    // reserved bytes, kHash and kId. The size 68 has to be given because the literal holds NULs,
    // and a C-string constructor would stop at the first one.
    const std::string hs(
        "\x13"
        "BitTorrent protocol"
        "\0\0\0\0\0\0\0\0"
        "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14"
        "peer\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
        68);
    EXPECT_EQ(handshake(), hs);
    // The explicit 74 bytes keep the embedded NULs. The bitfield bytes a5 80 read 1010 0101 1,
    // which gives the nine flags checked below. In the piece frame, 0x0b (11) is the id, the
    // index, the begin and the two block bytes.
    const std::string frames(
        "\0\0\0\0"                                         // keep-alive
        "\0\0\0\x01\x02"                                   // interested
        "\0\0\0\x05\x04\0\0\x01\x02"                       // have 258
        "\0\0\0\x03\x05\xa5\x80"                           // bitfield of 9 pieces
        "\0\0\0\x0d\x06\0\0\0\x01\0\0\x40\0\0\0\x3f\xfc"   // request 1, 16384, 16380
        "\0\0\0\x0b\x07\0\0\0\x02\0\0\0\x10\xab\xcd"       // piece 2 at 16: two bytes
        "\0\0\0\x0d\x08\0\0\0\x01\0\0\x40\0\0\0\x3f\xfc",  // cancel
        4 + 5 + 9 + 7 + 17 + 15 + 17);
    // The reader takes a frame limit of 1 MiB and starts in kNameLength, so it expects a handshake
    // before any frame. It checks the handshake against kHash and is told 300 pieces; that count
    // is separate from the count given to check_message below.
    wire_reader r(1 << 20, wire_reader::kNameLength, kHash, 300);
    feed(r, hs + frames);
    // kGotPeerId comes only once all 68 handshake bytes are buffered. The frames fed along with
    // them are then read one per Next.
    ASSERT_EQ(r.Next(), wire_reader::kGotPeerId);
    EXPECT_EQ(r.PeerId(), kId);
    ASSERT_EQ(r.Next(), wire_reader::kKeepAlive);
    struct want {
        uint8_t id;
        int32_t index, begin, length;
        size_t block;
    };
    // Index, begin and length are zero for messages that carry none of them. block is the size of
    // the piece payload.
    const want wants[] = {{kMsgInterested, 0, 0, 0, 0}, {kMsgHave, 258, 0, 0, 0},
                          {kMsgBitfield, 0, 0, 0, 0},   {kMsgRequest, 1, 16384, 16380, 0},
                          {kMsgPiece, 2, 16, 0, 2},     {kMsgCancel, 1, 16384, 16380, 0}};
    for (const want& w : wants) {
        ASSERT_EQ(r.Next(), wire_reader::kMessage) << int{w.id};
        peer_message m;
        // The bitfield is checked against 9 pieces, so its second byte has seven spare bits. The
        // third argument is false only for the bitfield, because the table test shows a bitfield
        // passed with true is refused as kBitfieldNotFirst.
        ASSERT_EQ(check_message(r.Body(), w.id == kMsgBitfield ? 9 : 300, w.id != kMsgBitfield, m), msg_check::kOk)
            << int{w.id};
        EXPECT_EQ(m.id, w.id);
        EXPECT_EQ(m.index, w.index);
        EXPECT_EQ(m.begin, w.begin);
        EXPECT_EQ(m.length, w.length);
        EXPECT_EQ(m.block.size(), w.block);
        if (w.id == kMsgBitfield) {
            EXPECT_EQ(m.have, (std::vector<bool>{true, false, true, false, false, true, false, true, true}));
        }
    }
    // All seven frames are consumed and nothing is left over, so the reader asks for more.
    EXPECT_EQ(r.Next(), wire_reader::kNeedMore);
    // Packing goes most significant bit first, with zero padding, so the same nine flags give back
    // a5 80.
    EXPECT_EQ(Booleans_To_Bitfield({true, false, true, false, false, true, false, true, true}),
              (std::vector<uint8_t>{0xa5, 0x80}));
}

TEST(WireReader, HandshakeSplitAnywhereReadsTheSame) {
    // The 68-byte handshake plus one 5-byte interested frame makes 73 bytes.
    const std::string bytes = handshake() + frame("\x02");
    // Each cut list sums to 73. In {1, 30, 37, 5}, the first cut splits off the length byte, the
    // second lands inside the hash (bytes 28..47), and the last chunk is the whole frame.
    for (const std::vector<size_t>& cuts :
         std::vector<std::vector<size_t>>{{68 + 5}, {1, 30, 37, 5}, {3, 3, 3, 3, 61}}) {
        wire_reader r(1 << 20, wire_reader::kNameLength, kHash);
        std::vector<wire_reader::event> events;
        size_t at = 0;
        for (size_t n : cuts) {
            feed(r, bytes.substr(at, n));
            at += n;
            // Events are drained after every chunk until kNeedMore. However the bytes arrive, the
            // reader must report exactly the same two events.
            for (auto e = r.Next(); e != wire_reader::kNeedMore; e = r.Next()) events.push_back(e);
        }
        ASSERT_EQ(events, (std::vector<wire_reader::event>{wire_reader::kGotPeerId, wire_reader::kMessage}));
        EXPECT_EQ(r.PeerId(), kId);
    }
}

TEST(WireReader, HandshakeFailures) {
    struct row {
        std::string bytes;
        wire_reader::failure failure;
        int64_t value;
    };
    // The handshake is mutated at the length byte (its value 20 becomes the fail value), inside
    // the name (offsets 5 and 10), inside the hash (offset 30) and across the reserved bytes
    // 20..27. Setting the reserved bytes must still be accepted.
    std::string bad_len = handshake();
    bad_len[0] = 20;
    std::string bad_name = handshake();
    bad_name[5] = 'x';
    std::string nul_name = handshake();
    nul_name[10] = '\0';
    std::string bad_hash = handshake();
    bad_hash[30] ^= 1;
    std::string any_reserved = handshake();
    for (int i = 20; i < 28; ++i) any_reserved[static_cast<size_t>(i)] = static_cast<char>(0xFF);
    const std::vector<row> rows = {
        {bad_len, wire_reader::kBadNameLength, 20}, {bad_name, wire_reader::kBadName, 0},
        {nul_name, wire_reader::kBadName, 0},       {bad_hash, wire_reader::kBadInfoHash, 0},
        {any_reserved, wire_reader::kNone, 0},
    };
    for (const auto& row : rows) {
        wire_reader r(100, wire_reader::kNameLength, kHash);
        feed(r, row.bytes);
        const auto e = r.Next();
        // Failure() is checked on success too, where it must read kNone.
        EXPECT_EQ(r.Failure(), row.failure);
        if (row.failure == wire_reader::kNone) {
            EXPECT_EQ(e, wire_reader::kGotPeerId);
        } else {
            EXPECT_EQ(e, wire_reader::kFail);
            EXPECT_EQ(r.FailValue(), row.value);
        }
    }
}

TEST(WireReader, FrameLengthLimit) {
    const uint32_t max = 64;
    struct row {
        uint32_t length;
        bool ok;
    };
    // With a limit of 64, a length of exactly 64 passes and 65 fails. The value 0x80000001 has its
    // top bit set, and its fail value must come back as the full unsigned number, not a negative
    // one.
    for (const row& row : std::vector<row>{{0, true}, {max, true}, {max + 1, false}, {0x80000001u, false}}) {
        wire_reader r(max, wire_reader::kLength, kHash);
        std::string f(4, '\0');
        put_u32_be(reinterpret_cast<uint8_t*>(f.data()), row.length);
        // Only rows that should pass get a body. Failing rows must fail on the 4-byte prefix
        // alone.
        if (row.ok) f += std::string(row.length, '\x07');
        feed(r, f);
        const auto e = r.Next();
        if (row.ok) {
            EXPECT_EQ(e, row.length == 0 ? wire_reader::kKeepAlive : wire_reader::kMessage) << row.length;
        } else {
            EXPECT_EQ(e, wire_reader::kFail);
            EXPECT_EQ(r.Failure(), wire_reader::kTooLong);
            EXPECT_EQ(r.FailValue(), int64_t{row.length});
        }
    }
}

// Only the length prefix and the id byte are fed. kNeedMore means the declared length was allowed;
// kFail means it was refused before any body arrived.
TEST(WireReader, AMessageIsBoundedByItsRealSizeOnceItsIdIsRead) {
    struct row {
        uint8_t id;
        int32_t pieces;
        uint32_t length;
        bool fails;
    };
    // The largest piece message is the id byte, 4 index bytes, 4 begin bytes and a full block.
    const uint32_t piece_most = 9 + kMaxBlockLength;
    // With 1000 pieces, a bitfield needs ceil(1000/8) = 125 bytes plus the id, so 126 passes and
    // 127 fails. Choke passes at 16 but fails at 17. With 0 pieces, only the 8 MiB frame limit
    // applies to the bitfield.
    const std::vector<row> rows = {
        {kMsgChoke, 1000, 16, false},  // short malformed ones reach their own checks
        {kMsgChoke, 1000, 17, true},
        {kMsgHave, 1000, 8u << 20, true},
        {kMsgRequest, 1000, 17, true},
        {kMsgBitfield, 1000, 126, false},
        {kMsgBitfield, 1000, 127, true},
        {kMsgBitfield, 0, 8u << 20, false},  // piece count unknown: the frame limit only
        {kMsgPiece, 1000, piece_most, false},
        {kMsgPiece, 1000, piece_most + 1, true},
        {20, 1000, 17, true},
    };
    for (const auto& row : rows) {
        // The frame limit is set at 8 MiB, so most rows hit the bound for each id rather than the
        // frame limit.
        wire_reader r(8u << 20, wire_reader::kLength, kHash, row.pieces);
        feed(r, u32(row.length) + std::string(1, static_cast<char>(row.id)));
        EXPECT_EQ(r.Next(), row.fails ? wire_reader::kFail : wire_reader::kNeedMore)
            << int{row.id} << " " << row.length;
        if (row.fails) {
            EXPECT_EQ(r.FailValue(), int64_t{row.length});
        }
    }
}

TEST(WireReader, KeepAlivesBetweenMessages) {
    wire_reader r(100, wire_reader::kLength, kHash);
    // A one-byte body of NUL is a choke message, not a keep-alive, because its length is 1. It is
    // built with std::string(1, '\0') since the literal "\0" would be empty.
    feed(r, frame("\x01") + frame("") + frame("") + frame(std::string(1, '\0')));
    EXPECT_EQ(r.Next(), wire_reader::kMessage);
    EXPECT_EQ(r.Next(), wire_reader::kKeepAlive);
    EXPECT_EQ(r.Next(), wire_reader::kKeepAlive);
    EXPECT_EQ(r.Next(), wire_reader::kMessage);
    // Body() starts at the id byte, after the length prefix.
    EXPECT_EQ(r.Body()[0], 0);
    EXPECT_EQ(r.Next(), wire_reader::kNeedMore);
}

TEST(CheckMessage, TableOfCases) {
    // With 12 pieces, valid indexes are 0..11 and a bitfield is two bytes whose low four bits must
    // be zero. So 0xf0 passes, while 0xf8 and 0xff set spare bits.
    const int32_t pieces = 12;
    struct row {
        std::string body;
        bool first_seen;
        msg_check expect;
    };
    // A request for piece 3 at offset 0 for 16380 bytes; the row that appends a byte must fail as
    // kRequestLength.
    const std::string req = "\x06" + u32(3) + u32(0) + u32(16380);
    const std::vector<row> rows = {
        {std::string(1, '\0'), false, msg_check::kOk},
        {std::string("\x01\x00", 2), true, msg_check::kBadLength1},
        {"\x02"
         "x",
         true, msg_check::kBadLength1},
        {"\x03", true, msg_check::kOk},
        {"\x04" + u32(11), true, msg_check::kOk},
        {"\x04" + u32(12), true, msg_check::kHaveIndex},
        {"\x04" + u32(0xFFFFFFFF), true, msg_check::kHaveIndex},
        {"\x04" + u32(1) + "x", true, msg_check::kHaveLength},
        {"\x05"
         "\xff\xf0",
         false, msg_check::kOk},
        {"\x05"
         "\xff\xff",
         false, msg_check::kBitfieldSize},  // spare bits set
        {"\x05"
         "\xff\xf8",
         false, msg_check::kBitfieldSize},
        {"\x05"
         "\xff",
         false, msg_check::kBitfieldSize},
        {"\x05"
         "\xff\xff\xff",
         false, msg_check::kBitfieldSize},
        {"\x05"
         "\xff\xf0",
         true, msg_check::kBitfieldNotFirst},
        {req, true, msg_check::kOk},
        {req + "x", true, msg_check::kRequestLength},
        {"\x06" + u32(12) + u32(0) + u32(1), true, msg_check::kRequestIndex},
        {"\x06" + u32(1) + u32(0) + u32(0x80000000u), true, msg_check::kRequestLength},
        {"\x08" + u32(1) + u32(0) + u32(0xFFFFFFFFu), true, msg_check::kCancelLength},
        {"\x07" + u32(1) + u32(0), true, msg_check::kPieceLength},
        {"\x07" + u32(1) + u32(0) + "b", true, msg_check::kOk},
        {"\x07" + u32(99) + u32(0) + "b", true, msg_check::kPieceIndex},
        {"\x08" + u32(1) + u32(0) + u32(5), true, msg_check::kOk},
        {"\x08" + u32(1) + u32(0), true, msg_check::kCancelLength},
        {"\x08" + u32(12) + u32(0) + u32(5), true, msg_check::kCancelIndex},
        {"\x09", true, msg_check::kUnknownId},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        peer_message m;
        const auto& b = rows[i].body;
        EXPECT_EQ(check_message({reinterpret_cast<const uint8_t*>(b.data()), b.size()}, pieces, rows[i].first_seen, m),
                  rows[i].expect)
            << "row " << i;
    }
}

// Ten flags pack into 1011 0000 = 0xB0, then the ninth and tenth flags (false, true) into 0100
// 0000 = 0x40.
TEST(Bitfield, RoundTripAndPadding) {
    std::vector<bool> flags = {true, false, true, true, false, false, false, false, false, true};
    const auto bytes = Booleans_To_Bitfield(flags);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xB0);
    EXPECT_EQ(bytes[1], 0x40);
    std::vector<bool> back;
    // Ten pieces need exactly two bytes. Seventeen would need three bytes and eight need one, so
    // both are refused; no bytes with zero pieces is accepted.
    ASSERT_TRUE(Bitfield_To_Booleans(bytes, 10, back));
    EXPECT_EQ(back, flags);
    EXPECT_FALSE(Bitfield_To_Booleans(bytes, 17, back));
    EXPECT_FALSE(Bitfield_To_Booleans(bytes, 8, back));
    EXPECT_TRUE(Bitfield_To_Booleans({}, 0, back));
}

}  // namespace
