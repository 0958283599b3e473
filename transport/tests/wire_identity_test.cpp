// The datagrams two task threads send for a fixed, seeded transfer are
// recorded byte by byte (with the virtual time of sending) and compared
// with a digest taken from an earlier build. Any change of what goes on
// the wire, or when, shows here: packet sizes, sequence numbers, window
// steps, resend timing, acknowledgements, keep-alives. Work on how the
// transport does its job must leave these digests as they are.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "transport/testing/vt_exchange.h"
#include "transport/wire.h"

namespace {

struct wire_trace {
    uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
    std::map<int, uint64_t> per_type;
    uint64_t datagrams = 0;
    int64_t first_ms = -1;

    void Mix(const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            digest ^= static_cast<const uint8_t*>(p)[i];
            digest *= 0x100000001b3ull;
        }
    }

    void Add(const sockaddr_in& from, const uint8_t* data, int len, int64_t now_ms) {
        if (first_ms < 0) first_ms = now_ms;
        const uint32_t who = ntohl(from.sin_addr.s_addr);
        const int64_t at = now_ms - first_ms;
        Mix(&who, sizeof who);
        Mix(&at, sizeof at);
        Mix(&len, sizeof len);
        uint8_t copy[2048];
        const int n = len < int(sizeof copy) ? len : int(sizeof copy);
        std::memcpy(copy, data, size_t(n));
        // The handshake nonces are drawn at random by design: everything
        // else of a control packet counts.
        if (n >= wire::kControlLen && wire::is_control(copy[0])) copy[11] = copy[12] = 0;
        Mix(copy, size_t(n));
        ++per_type[n > 0 ? copy[0] : -1];
        ++datagrams;
    }
};

struct golden_case {
    const char* name;
    uint32_t seed;
    impairment imp;
    uint64_t bytes_ab, bytes_ba;
    uint64_t datagrams;
    uint64_t digest;
};

TEST(WireIdentity, DatagramsOfASeededTransferMatchTheRecordedDigest) {
    const golden_case cases[] = {
        {"loss, duplicates, reordering, both ways",
         21,
         {0.03, 0.05, 0.10, 3, 4, 9},
         512u << 10,
         128u << 10,
         2763,
         0xf385573706417703ull},
        {"clean, one way", 4, {}, 2u << 20, 0, 8196, 0xda53fe50141f74a8ull},
        {"heavy loss, delay", 9, {0.15, 0.02, 0.05, 20, 5, 10}, 96u << 10, 32u << 10, 725, 0xfe8d76507b24c4deull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire_trace trace;
        vt_exchange_options opt;
        opt.seed = c.seed;
        opt.imp = c.imp;
        opt.bytes_ab = c.bytes_ab;
        opt.bytes_ba = c.bytes_ba;
        opt.tap = [&](const sockaddr_in& from, const uint8_t* d, int len, int64_t now) {
            trace.Add(from, d, len, now);
        };
        const vt_exchange_result r = run_vt_exchange(opt);
        ASSERT_TRUE(r.connected) << r.failure;
        ASSERT_TRUE(r.complete && r.intact) << r.failure;
        std::string types;
        for (auto [t, n] : trace.per_type) types += " " + std::to_string(t) + ":" + std::to_string(n);
        std::printf("%-42s %llu datagrams, digest 0x%016llx,%s\n", c.name, (unsigned long long)trace.datagrams,
                    (unsigned long long)trace.digest, types.c_str());
        EXPECT_EQ(trace.datagrams, c.datagrams) << types;
        EXPECT_EQ(trace.digest, c.digest) << types;
    }
}

}  // namespace
