// The real socket's batch calls on loopback: a batch sent in one go comes
// out as the same datagrams, in order, with their sources, whatever runs
// the sender joined and the receiver cut apart, and however few slots the
// receiver offers at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "transport/datagram_socket.h"

namespace {

// One scenario: the datagram lengths to send, which receiver gets each, and how many receive slots
// are offered per call.
struct batch_case {
    const char* name;
    std::vector<int> lengths;   // datagrams in send order
    std::vector<int> receiver;  // receiver (0 or 1) of each; empty: all to 0
    int slots;                  // slots offered per receive
};

// Fills each byte from the datagram's index and offset, so swapped, merged or misplaced datagrams
// compare unequal; e.g. index 1, offset 2 gives 131 + 14 = 145.
std::string bytes_of(int index, int len) {
    std::string s(size_t(len), '\0');
    for (int i = 0; i < len; ++i) s[size_t(i)] = char((index * 131 + i * 7) & 0xFF);
    return s;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

TEST(UdpSocketBatch, DatagramsArriveAsSentWhateverRunsTheyForm) {
    // 149 equal full-length datagrams followed by a shorter final one.
    std::vector<int> window(150, 525);
    window.back() = 77;
    std::vector<int> alternating(40, 525);
    std::vector<int> to_both;
    // i / 3 % 2 sends runs of three to each receiver in turn; e.g. i = 4 gives 1 / 1 % 2 = 1, so
    // receiver 1.
    for (size_t i = 0; i < alternating.size(); ++i) to_both.push_back(int(i / 3 % 2));
    const batch_case cases[] = {
        {"a long run of full packets, short last", window, {}, 64},
        {"mixed lengths", {525, 525, 300, 525, 13, 13, 13, 33, 525, 525, 1, 13}, {}, 64},
        {"runs broken by the destination", alternating, to_both, 64},
        {"few slots per receive", std::vector<int>(70, 13), {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = make_udp_socket();
        auto rx0 = make_udp_socket();
        auto rx1 = make_udp_socket();
        ASSERT_TRUE(tx && rx0 && rx1);
        const uint32_t lo = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port; LocalPort reads it back later.
        ASSERT_EQ(tx->Bind(lo, 0), 0);
        ASSERT_EQ(rx0->Bind(lo, 0), 0);
        ASSERT_EQ(rx1->Bind(lo, 0), 0);
        std::vector<std::string> payload;
        std::vector<datagram_out> out;
        std::vector<std::string> want[2];
        // All payloads are built before any data() pointer is taken, because growing the vector
        // can move the strings and leave earlier pointers stale.
        for (size_t i = 0; i < c.lengths.size(); ++i) payload.push_back(bytes_of(int(i), c.lengths[i]));
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const int who = c.receiver.empty() ? 0 : c.receiver[i];
            out.push_back(
                {payload[i].data(), int(payload[i].size()), loopback(who ? rx1->LocalPort() : rx0->LocalPort())});
            want[who].push_back(payload[i]);
        }
        // The whole batch must be accepted in a single call.
        ASSERT_EQ(tx->SendBatch(out.data(), int(out.size())), int(out.size()));
        datagram_socket* rx[2] = {rx0.get(), rx1.get()};
        for (int who = 0; who < 2; ++who) {
            std::vector<std::string> got;
            // 2048-byte buffers are larger than every length in these cases, so nothing here
            // should be cut.
            std::vector<std::vector<char>> bufs(size_t(c.slots), std::vector<char>(2048));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Stops once everything expected has arrived or after five seconds, so a lost datagram
            // shows up as a mismatch instead of a hang.
            while (got.size() < want[who].size() && std::chrono::steady_clock::now() < deadline) {
                std::vector<datagram_in> slots;
                // Slots are rebuilt each round with zero length and an empty source, so no earlier
                // result carries over.
                for (auto& b : bufs) slots.push_back({b.data(), int(b.size()), 0, {}});
                const int n = rx[who]->RecvBatch(slots.data(), c.slots, 100);
                ASSERT_GE(n, 0);
                ASSERT_LE(n, c.slots);
                for (int i = 0; i < n; ++i) {
                    // Each datagram must report the sender's bound port as its source.
                    EXPECT_EQ(slots[size_t(i)].from.sin_port, htons(tx->LocalPort()));
                    const datagram_in& in = slots[size_t(i)];
                    std::string bytes(static_cast<char*>(in.buf), size_t(std::min(in.len, in.cap)));
                    // A reported length above the capacity adds a marker, so a cut datagram never
                    // equals its full payload.
                    if (in.len > in.cap) bytes += "<cut at " + std::to_string(in.cap) + ">";
                    got.push_back(bytes);
                }
            }
            EXPECT_EQ(got, want[who]) << "receiver " << who;
        }
    }
}

// A 3000-byte datagram sent to a 2048-byte slot must report its full length while holding only its
// first 2048 bytes, and the datagram after it must be unaffected.
TEST(UdpSocketBatch, ADatagramLongerThanItsSlotReportsItsLengthCut) {
    auto tx = make_udp_socket();
    auto rx = make_udp_socket();
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(tx->Bind(lo, 0), 0);
    ASSERT_EQ(rx->Bind(lo, 0), 0);
    const std::string big = bytes_of(1, 3000), small = bytes_of(2, 40);
    const datagram_out out[] = {{big.data(), int(big.size()), loopback(rx->LocalPort())},
                                {small.data(), int(small.size()), loopback(rx->LocalPort())}};
    ASSERT_EQ(tx->SendBatch(out, 2), 2);
    char b0[2048], b1[2048];
    datagram_in slots[] = {{b0, int(sizeof b0), 0, {}}, {b1, int(sizeof b1), 0, {}}};
    int got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < 2 && std::chrono::steady_clock::now() < deadline) {
        // Offsets the slots by the count already received, so partial receives fill the slots in
        // order.
        const int n = rx->RecvBatch(slots + got, 2 - got, 100);
        ASSERT_GE(n, 0);
        got += n;
    }
    ASSERT_EQ(got, 2);
    EXPECT_EQ(slots[0].len, 3000);
    EXPECT_EQ(std::string(b0, sizeof b0), big.substr(0, sizeof b0));
    EXPECT_EQ(std::string(b1, size_t(slots[1].len)), small);
}

}  // namespace
