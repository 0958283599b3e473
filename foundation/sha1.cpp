/*
 * Computes SHA-1 in streaming form. sha1_init sets the chaining words and a zero bit count,
 * sha1_update adds bytes to the count and feeds whole 64-byte blocks to compress, and sha1_final
 * appends the padding and length through sha1_update before writing the digest. compress loads the
 * chaining words into a zeroed libcrypto context, runs it over whole blocks, and copies the words
 * back, so libcrypto keeps no state between calls. Calls go init, any number of updates, then one
 * final.
 */
#include "foundation/sha1.h"

#include <cstring>

// The block function comes from libcrypto (it uses the CPU's SHA
// instructions where present); the state, buffering and padding are ours.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace {

// Runs the block function over `blocks` whole 64-byte blocks.
void compress(sha1_state* s, const uint8_t* data, size_t blocks) {
    if (blocks == 0) return;
    SHA_CTX c;
    // Zeroing empties the context's own count and buffer, which the SHA1_Update note below relies
    // on.
    std::memset(&c, 0, sizeof c);
    c.h0 = s->h[0];
    c.h1 = s->h[1];
    c.h2 = s->h[2];
    c.h3 = s->h[3];
    c.h4 = s->h[4];
    // With nothing buffered and whole blocks given, SHA1_Update only runs
    // the block function.
    SHA1_Update(&c, data, blocks * 64);
    // Only the chaining words come back; the context's length is dropped because the bit count
    // lives in s.
    s->h[0] = c.h0;
    s->h[1] = c.h1;
    s->h[2] = c.h2;
    s->h[3] = c.h3;
    s->h[4] = c.h4;
}

}  // namespace

void sha1_init(sha1_state* s) {
    s->count_lo = 0;
    s->count_hi = 0;
    s->h[0] = 0x67452301u;
    s->h[1] = 0xEFCDAB89u;
    s->h[2] = 0x98BADCFEu;
    s->h[3] = 0x10325476u;
    s->h[4] = 0xC3D2E1F0u;
    std::memset(s->buffer, 0, sizeof s->buffer);
}

// Leaves count_lo and count_hi untouched, so a caller that mixes it with sha1_update gets a wrong
// length.
void sha1_transform(sha1_state* s, const uint8_t block[64]) { compress(s, block, 1); }

void sha1_update(sha1_state* s, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Bytes already buffered, read from the count before it grows: after 70 bytes the count is 560
    // bits, 560 >> 3 = 70, and 70 & 63 = 6.
    size_t used = (s->count_lo >> 3) & 63;
    // The two halves are joined into 64 bits, so a carry out of count_lo reaches count_hi.
    uint64_t bits = (static_cast<uint64_t>(s->count_hi) << 32 | s->count_lo) + static_cast<uint64_t>(len) * 8;
    s->count_lo = static_cast<uint32_t>(bits);
    s->count_hi = static_cast<uint32_t>(bits >> 32);

    if (used != 0) {
        size_t take = 64 - used;
        // Too little to complete the block: the bytes are buffered and nothing is compressed.
        if (len < take) {
            std::memcpy(s->buffer + used, p, len);
            return;
        }
        std::memcpy(s->buffer + used, p, take);
        compress(s, s->buffer, 1);
        p += take;
        len -= take;
    }
    // Remaining whole blocks are hashed straight from the caller's memory; the tail of len % 64
    // bytes goes to the front of the now empty buffer.
    compress(s, p, len / 64);
    p += len / 64 * 64;
    len %= 64;
    if (len != 0) std::memcpy(s->buffer, p, len);
}

void sha1_final(sha1_state* s, uint8_t out[20]) {
    uint8_t length[8];
    // The length is captured before padding because the sha1_update calls below raise the count;
    // it is big-endian, high half first.
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<uint8_t>(s->count_hi >> (24 - 8 * i));
        length[4 + i] = static_cast<uint8_t>(s->count_lo >> (24 - 8 * i));
    }
    static constexpr uint8_t kPad[64] = {0x80};
    size_t used = (s->count_lo >> 3) & 63;
    // Makes used + pad equal 56 modulo 64, leaving room for the 8 length bytes. With used 55 the
    // pad is only the 0x80 byte; with used 56 it is 64 bytes.
    size_t pad = used < 56 ? 56 - used : 120 - used;
    sha1_update(s, kPad, pad);
    sha1_update(s, length, 8);
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<uint8_t>(s->h[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(s->h[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(s->h[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(s->h[i]);
    }
}

std::array<uint8_t, 20> sha1_of(std::span<const uint8_t> data) {
    sha1_state s;
    sha1_init(&s);
    sha1_update(&s, data.data(), data.size());
    std::array<uint8_t, 20> out{};
    sha1_final(&s, out.data());
    return out;
}
