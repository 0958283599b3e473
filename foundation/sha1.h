#pragma once
// SHA-1 in its streaming form. Callers keep the state on the stack.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct sha1_state {
    uint32_t count_lo;   // message length in bits, low 32 bits
    uint32_t count_hi;   // message length in bits, high 32 bits
    uint32_t h[5];       // chaining words
    uint8_t buffer[64];  // partial block
};

void sha1_init(sha1_state* s);
void sha1_update(sha1_state* s, const void* data, size_t len);
void sha1_final(sha1_state* s, uint8_t out[20]);
// The compression function over one 64-byte block.
void sha1_transform(sha1_state* s, const uint8_t block[64]);

std::array<uint8_t, 20> sha1_of(std::span<const uint8_t> data);
