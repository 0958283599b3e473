/*
 * Encodes and decodes the play protocol's fixed heads, byte by byte in little-endian order. The
 * head fields sit at offsets 0, 4, 8, 16 and 24, with the 41-byte hash at 28, which makes up the
 * 69 bytes. `PLAY_BUFFER_INFO` puts three 32-bit fields after such a head. `play_request` uses the
 * head codec to build whole client requests.
 */
#include "service/play_head.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace {

// Byte by byte, so the wire order holds whatever the host's order is.
template <class T>
void store_le(unsigned char* p, T v) {
    using U = std::make_unsigned_t<T>;
    // The value is made unsigned so that shifting a negative number is well defined: int32 -1
    // stores as four 0xFF bytes.
    const U u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

template <class T>
T load_le(const unsigned char* p) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    // The inner cast shifts in the width of U, so byte 7 of an int64 moved by 56 bits does not
    // overflow an int.
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    return static_cast<T>(u);
}

}  // namespace

bool is_known_play_cmd(int32_t code) {
    // Within the 23 codes 0x2001-0x2017, the 7 gaps are excluded, which leaves 16. That is every
    // `play_cmd` except get_task_info.
    if (code < 0x2001 || code > 0x2017) return false;
    return !(code >= 0x200A && code <= 0x200F) && code != 0x2012;
}

PLAY_HEAD PLAY_HEAD::Parse(const void* bytes) {
    auto p = static_cast<const unsigned char*>(bytes);
    PLAY_HEAD h;
    h.fun = load_le<int32_t>(p + 0);
    h.value = load_le<int32_t>(p + 4);
    h.pos = load_le<int64_t>(p + 8);
    // The rate travels as the 64-bit pattern of the double.
    h.rate = std::bit_cast<double>(load_le<uint64_t>(p + 16));
    h.datalen = load_le<int32_t>(p + 24);
    // The hash is copied raw, with no 0 byte required; `Id` bounds it.
    std::memcpy(h.hash.data(), p + 28, kPlayHashSize);
    return h;
}

void PLAY_HEAD::Store(void* out) const {
    auto p = static_cast<unsigned char*>(out);
    store_le(p + 0, fun);
    store_le(p + 4, value);
    store_le(p + 8, pos);
    store_le(p + 16, std::bit_cast<uint64_t>(rate));
    store_le(p + 24, datalen);
    std::memcpy(p + 28, hash.data(), kPlayHashSize);
}

std::string PLAY_HEAD::Bytes() const {
    std::string out(kPlayHeadSize, '\0');
    Store(out.data());
    return out;
}

// If none of the 41 bytes is 0, the id is all 41 characters.
std::string_view PLAY_HEAD::Id() const { return std::string_view(hash.data(), strnlen(hash.data(), kPlayHashSize)); }

void PLAY_HEAD::SetId(std::string_view id) {
    hash.fill(0);
    // The fill runs first, so at least the last byte stays 0: "abc" leaves 38 zero bytes after it.
    std::copy_n(id.data(), std::min<size_t>(id.size(), kPlayHashSize - 1), hash.data());
}

PLAY_BUFFER_INFO PLAY_BUFFER_INFO::Parse(const void* bytes) {
    auto p = static_cast<const unsigned char*>(bytes);
    PLAY_BUFFER_INFO info;
    info.head = PLAY_HEAD::Parse(p);
    // The three fields sit right after the head, at 69, 73 and 77, outside `datalen`.
    info.buffer_size = load_le<int32_t>(p + kPlayHeadSize);
    info.buffered = load_le<int32_t>(p + kPlayHeadSize + 4);
    info.buffering = load_le<int32_t>(p + kPlayHeadSize + 8);
    return info;
}

void PLAY_BUFFER_INFO::Store(void* out) const {
    auto p = static_cast<unsigned char*>(out);
    head.Store(p);
    store_le(p + kPlayHeadSize, buffer_size);
    store_le(p + kPlayHeadSize + 4, buffered);
    store_le(p + kPlayHeadSize + 8, buffering);
}

std::string PLAY_BUFFER_INFO::Bytes() const {
    std::string out(kPlayBufferInfoSize, '\0');
    Store(out.data());
    return out;
}

std::string_view payload_text(std::span<const char> payload) {
    // If the payload has no 0 byte, the whole span is taken.
    auto end = std::find(payload.begin(), payload.end(), '\0');
    return std::string_view(payload.data(), static_cast<size_t>(end - payload.begin()));
}

std::string play_request(int32_t fun, std::string_view id, std::string_view payload, int32_t value, int64_t pos) {
    PLAY_HEAD h;
    h.fun = fun;
    h.value = value;
    h.pos = pos;
    // `datalen` counts only the payload that follows, not the 69 head bytes.
    h.datalen = static_cast<int32_t>(payload.size());
    h.SetId(id);
    return h.Bytes() + std::string(payload);
}
