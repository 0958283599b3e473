/*
 * Computes the torrent task id, a table-driven CRC-32 over a 20-byte hash, with the table built at
 * compile time.
 */
#include "foundation/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Eight shift-and-xor rounds give each byte value's register change, so the main loop
        // handles one whole byte per step.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32_of_hash(const uint8_t* hash20) {
    uint32_t r = 0;
    for (int i = 0; i < 20; ++i) r = (r >> 8) ^ kTable[(r ^ hash20[i]) & 0xFF];
    return r;
}
