#include "foundation/crc32.h"
#include "foundation/sha1.h"
#include "foundation/text.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string sha1_hex(const std::string& data) {
    auto h = sha1_of({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    return hash_to_hex(h.data());
}

std::array<uint8_t, 20> reference_sha1(const uint8_t* data, size_t len) {
    std::array<uint8_t, 20> out{};
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data, len, out.data(), &n, EVP_sha1(), nullptr), 1);
    return out;
}

TEST(Sha1, PublishedVectors) {
    struct {
        std::string in;
        const char* hex;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha1_hex(c.in), c.hex) << c.in.size() << " bytes";
}

TEST(Sha1, TransformIsTheBareCompressionFunction) {
    // "abc" padded by hand into one block.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    sha1_state s;
    sha1_init(&s);
    sha1_transform(&s, block);
    EXPECT_EQ(s.h[0], 0xA9993E36u);
    EXPECT_EQ(s.h[4], 0x9CD0D89Du);
    EXPECT_EQ(s.count_lo, 0u) << "the transform leaves the length alone";
}

TEST(Sha1, StreamingMatchesLibcryptoAtEveryLengthAndSplit) {
    std::mt19937 rng(12345);
    std::vector<uint8_t> data(4096 + 70);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (size_t n : {447u, 448u, 449u, 511u, 512u, 513u, 1000u, 4096u, 4166u}) lengths.push_back(n);
    for (size_t len : lengths) {
        auto expect = reference_sha1(data.data(), len);
        // Split into pieces of varying size, including empty updates and
        // pieces that straddle block edges.
        for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 200u}) {
            sha1_state s;
            sha1_init(&s);
            size_t off = 0;
            while (off < len) {
                size_t n = std::min(piece, len - off);
                sha1_update(&s, data.data() + off, n);
                sha1_update(&s, data.data() + off, 0);
                off += n;
            }
            std::array<uint8_t, 20> got{};
            sha1_final(&s, got.data());
            ASSERT_EQ(got, expect) << "length " << len << " pieces of " << piece;
        }
    }
}

// Bit-at-a-time CRC over the reflected IEEE polynomial with the stated
// start value 0 and no final inversion.
uint32_t bitwise_crc(const uint8_t* p, size_t n) {
    uint32_t r = 0;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
    }
    return r;
}

TEST(Crc32OfHash, StartsAtZeroWithoutFinalInversion) {
    uint8_t zeros[20] = {};
    EXPECT_EQ(crc32_of_hash(zeros), 0u);

    std::mt19937 rng(7);
    const uLong zlib_zeros = crc32(0L, zeros, 20);
    for (int round = 0; round < 200; ++round) {
        uint8_t h[20];
        for (auto& b : h) b = static_cast<uint8_t>(rng());
        uint32_t got = crc32_of_hash(h);
        EXPECT_EQ(got, bitwise_crc(h, 20));
        // The usual CRC-32 differs from this one by its start and final
        // inversions, which cancel against the same CRC of 20 zero bytes.
        EXPECT_EQ(got, static_cast<uint32_t>(crc32(0L, h, 20) ^ zlib_zeros));
        EXPECT_NE(got, static_cast<uint32_t>(crc32(0L, h, 20)));
    }
    // A fixed value, so a change of the variant is noticed even if both
    // references above were changed with it.
    uint8_t seq[20];
    for (int i = 0; i < 20; ++i) seq[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(crc32_of_hash(seq), 0x585C4475u);
}

}  // namespace
