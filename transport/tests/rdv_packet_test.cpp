// The rendezvous packet codecs: every reply the client parses and every
// request the server accepts is checked against its own length fields.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "transport/rdv_packet.h"

namespace {

// Overwrites the 32-bit nDataLen field at byte 33 of the 41-byte head, so a well-formed packet can
// claim a payload it lacks. The vector is taken by value, so the caller's copy stays intact.
std::vector<uint8_t> with_len(std::vector<uint8_t> p, int32_t n) {
    std::memcpy(p.data() + 33, &n, 4);  // little-endian host
    return p;
}

TEST(RdvPacket, RepliesAreCheckedAgainstTheirLengthFields) {
    const rdv::endpoint obs{0x0100007f, htons(4000)}, a2{0x0200007f, htons(4001)}, a3{0x0100007f, htons(4002)};
    const auto login = rdv::build_login_reply(obs, a2, a3);
    // 53 bytes: the 41-byte head, whose address slot holds the observed endpoint, plus a 12-byte
    // payload with two 6-byte endpoints for addresses 2 and 3.
    ASSERT_EQ(login.size(), 53u);
    auto cut = login;
    cut.resize(52);
    std::vector<uint8_t> list = rdv::build_peer_list_reply({rdv::peer_record{}, rdv::peer_record{}});
    // A peer list reply is the head, a 4-byte record count at byte 41, then 43 bytes per record:
    // 41 + 4 + 2 × 43 = 131.
    ASSERT_EQ(list.size(), 45u + 86u);
    auto list_count_lies = list;
    const int32_t three = 3;
    std::memcpy(list_count_lies.data() + 41, &three, 4);
    auto list_negative = list;
    const int32_t minus = -1;
    std::memcpy(list_negative.data() + 41, &minus, 4);
    std::vector<uint8_t> oversized(rdv::kMaxPacket + 1, 0);

    // Each row pairs bytes with a verdict. Cut to 52, the login is one short of 41 + 12. A count
    // of 3 asks for 129 record bytes where 86 exist. The list cut to 43 bytes with nDataLen 2 has
    // no room for its 4-byte count.
    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
        bool accepted;
    } rows[] = {
        {"login", login, true},
        {"login cut short of its nDataLen", cut, false},
        {"login with nDataLen below its addresses", with_len(login, 6), false},
        {"head only, 40 bytes", std::vector<uint8_t>(40, 0), false},
        {"short reply 2", rdv::build_short_reply(2, obs), true},
        {"negative nDataLen", with_len(rdv::build_short_reply(2, obs), -5), false},
        {"nDataLen beyond the datagram", with_len(rdv::build_short_reply(3, obs), 2), false},
        {"nDataLen near INT32_MAX", with_len(rdv::build_short_reply(3, obs), 0x7fffffff), false},
        {"peer list", list, true},
        {"peer list whose count exceeds its records", list_count_lies, false},
        {"peer list with a negative count", list_negative, false},
        {"peer list with nDataLen 2", with_len(std::vector<uint8_t>(list.begin(), list.begin() + 43), 2), false},
        {"datagram longer than any reply", oversized, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(rdv::parse_reply(r.bytes.data(), r.bytes.size()).has_value(), r.accepted) << r.name;
    }
    // A null buffer is refused even with a nonzero length.
    EXPECT_FALSE(rdv::parse_reply(nullptr, 100).has_value());

    // The observed endpoint comes back in the head's address, and addresses 2 and 3 come from the
    // payload in order.
    const auto parsed = rdv::parse_reply(login.data(), login.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->h.addr, obs);
    EXPECT_EQ(parsed->addr2, a2);
    EXPECT_EQ(parsed->addr3, a3);
}

TEST(RdvPacket, PeerListIsCutAtWhatOneReplyHolds) {
    // Thirty peers are more than one reply can carry. The builder keeps the first ones in order
    // and drops the rest rather than exceed kMaxPacket.
    std::vector<rdv::peer_record> peers(30);
    for (size_t i = 0; i < peers.size(); ++i) {
        peers[i].style = static_cast<uint8_t>(i % 6);
        peers[i].observed = {static_cast<uint32_t>(i), static_cast<uint16_t>(i + 1)};
        peers[i].peer_id[0] = static_cast<uint8_t>('a' + i);
        peers[i].flag = 7;
    }
    const auto full = rdv::build_peer_list_reply(peers);
    // 45 + 22 × 43 = 991. A 23rd record would make 1034 bytes, which the builder does not emit.
    EXPECT_EQ(full.size(), 991u);
    EXPECT_LE(full.size(), rdv::kMaxPacket);
    const auto parsed = rdv::parse_reply(full.data(), full.size());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->list_count, 22);
    for (int i = 0; i < 22; ++i) {
        // list points at the payload, so records start after its 4-byte count, kNatInfoLen bytes
        // apart.
        const auto rec = rdv::peer_record::read(parsed->list + 4 + i * rdv::kNatInfoLen);
        EXPECT_EQ(rec.observed, peers[i].observed);
        EXPECT_EQ(rec.style, peers[i].style);
        EXPECT_EQ(rec.flag, 7);
        EXPECT_EQ(rec.peer_id, peers[i].peer_id);
    }
    // An empty list still carries its count: 45 bytes, a payload of 4 and a count of 0.
    const auto empty = rdv::build_peer_list_reply({});
    EXPECT_EQ(empty.size(), 45u);
    const auto e = rdv::parse_reply(empty.data(), empty.size());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->list_count, 0);
    EXPECT_EQ(e->list_len, 4u);
}

TEST(RdvPacket, RequestsAreCheckedBeforeTheServerReadsThem) {
    rdv::head h;
    h.cmd = rdv::CMD_LOGIN;
    h.addr = {0x0202000a, htons(7000)};
    h.peer_id[0] = 'x';
    h.style = 3;
    h.upnp = 1;
    // A request is the bare 41-byte head with nDataLen 0, and every field set above survives the
    // round trip.
    const auto req = rdv::build_request(h);
    EXPECT_EQ(rdv::check_request(req.data(), req.size()), rdv::request_error::none);
    const auto back = rdv::head::read(req.data());
    EXPECT_EQ(back.addr, h.addr);
    EXPECT_EQ(back.data_len, 0);
    EXPECT_EQ(back.upnp, 1);
    EXPECT_EQ(back.style, 3);
    // One byte short of the head is refused before any field is read.
    EXPECT_EQ(rdv::check_request(req.data(), 40), rdv::request_error::short_head);
    // nDataLen 5 on a 41-byte datagram claims an absent payload. Padding to 46 = 41 + 5 then
    // satisfies it.
    auto longer = with_len(std::vector<uint8_t>(req.begin(), req.end()), 5);
    EXPECT_EQ(rdv::check_request(longer.data(), longer.size()), rdv::request_error::short_payload);
    longer.resize(46);
    EXPECT_EQ(rdv::check_request(longer.data(), longer.size()), rdv::request_error::none);
    auto negative = with_len(std::vector<uint8_t>(req.begin(), req.end()), -1);
    EXPECT_EQ(rdv::check_request(negative.data(), negative.size()), rdv::request_error::bad_length);
    std::vector<uint8_t> huge(2000, 0);
    EXPECT_EQ(rdv::check_request(huge.data(), huge.size()), rdv::request_error::oversized);
}

}  // namespace
