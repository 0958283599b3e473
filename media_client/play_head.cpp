/*
 * Packs and unpacks the fixed play-protocol head and the buffer-info reply, field by field in
 * little-endian order, so the bytes on the wire do not depend on the host's byte order or struct
 * layout. encode_head and decode_head use the same offsets: 0, 4, 8, 16, 24 and 28, and 28 plus
 * the 41-byte hash field gives the 69-byte head.
 */
#include "media_client/play_head.h"

#include <bit>
#include <cstring>

namespace kavo::media {
namespace {

template <class T>
void store_le(uint8_t* p, T v) {
    using U = std::make_unsigned_t<T>;
    // Shifting the unsigned form keeps a negative value's bits well defined; for example, -1 as
    // int32_t becomes four 0xFF bytes.
    U u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

template <class T>
T load_le(const uint8_t* p) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    // Each byte is widened to U before the shift: a byte promoted only to int and shifted by 56
    // for an int64_t would overflow.
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    return static_cast<T>(u);
}

}  // namespace

int32_t load_i32(const uint8_t* p) { return load_le<int32_t>(p); }
void store_i32(uint8_t* p, int32_t v) { store_le<int32_t>(p, v); }

void play_head::set_hash(std::string_view id) {
    hash.fill(0);
    // At most 40 bytes are copied and the field was zeroed first, so the 41st byte is always the
    // NUL; a 45-character id keeps only its first 40.
    std::memcpy(hash.data(), id.data(), std::min(id.size(), kHashField - 1));
}

std::string play_head::hash_text() const {
    // strnlen is bounded by the field, so a decoded hash that has no NUL still stops after 41
    // characters.
    return std::string(hash.data(), strnlen(hash.data(), kHashField));
}

void encode_head(const play_head& h, std::span<uint8_t, kHeadSize> out) {
    uint8_t* p = out.data();
    store_le<int32_t>(p + 0, h.fun);
    store_le<int32_t>(p + 4, h.value);
    store_le<int64_t>(p + 8, h.pos);
    // The double goes out as its raw 64-bit pattern, stored like any other integer.
    store_le<uint64_t>(p + 16, std::bit_cast<uint64_t>(h.rate));
    store_le<int32_t>(p + 24, h.datalen);
    std::memcpy(p + 28, h.hash.data(), kHashField);
}

play_head decode_head(std::span<const uint8_t, kHeadSize> in) {
    const uint8_t* p = in.data();
    play_head h;
    h.fun = load_le<int32_t>(p + 0);
    h.value = load_le<int32_t>(p + 4);
    h.pos = load_le<int64_t>(p + 8);
    h.rate = std::bit_cast<double>(load_le<uint64_t>(p + 16));
    h.datalen = load_le<int32_t>(p + 24);
    std::memcpy(h.hash.data(), p + 28, kHashField);
    return h;
}

buffer_info decode_buffer_info(std::span<const uint8_t, kBufferInfoSize> in) {
    const uint8_t* p = in.data();
    // The three fields follow the 69-byte head at offsets 69, 73 and 77, and 77 plus 4 gives the
    // 81-byte reply.
    return {load_le<int32_t>(p + 69), load_le<int32_t>(p + 73), load_le<int32_t>(p + 77)};
}

}  // namespace kavo::media
