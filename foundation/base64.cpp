/*
 * Encodes and decodes standard Base64 through a 64-character alphabet and a 256-entry reverse
 * table built at compile time. The pointer forms write into caller buffers sized by the capacity
 * helpers. The std::string and std::vector forms allocate exactly that size, call the pointer
 * forms and trim the result to the returned count.
 */
#include "foundation/base64.h"

#include <array>
#include <climits>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks every byte outside the alphabet, "=" included.
constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> make_reverse() {
    std::array<int8_t, 256> table{};
    table.fill(kInvalid);
    // Each alphabet character maps back to its index; the other 192 bytes stay kInvalid.
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> kReverse = make_reverse();

}  // namespace

int base64_encode(const uint8_t* in, size_t len, char* out) {
    // Each three input bytes give four characters, plus up to four for the tail; the call is
    // refused before anything is written if that total could exceed INT_MAX.
    if (len / 3 > (static_cast<size_t>(INT_MAX) - 4) / 4) return -1;
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes make 24 bits, which are cut into four 6-bit indices: "Man" (77, 97, 110)
        // gives indices 19, 22, 5, 46, which is "TWFu".
        const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        out[o++] = kAlphabet[v >> 18 & 63];
        out[o++] = kAlphabet[v >> 12 & 63];
        out[o++] = kAlphabet[v >> 6 & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", and two give three characters and "=": "M"
    // gives "TQ==".
    if (const size_t rest = len - i; rest != 0) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
        out[o++] = kAlphabet[v >> 18 & 63];
        out[o++] = kAlphabet[v >> 12 & 63];
        out[o++] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out[o++] = '=';
    }
    // The terminator fits in the capacity but is not counted in the returned length.
    out[o] = '\0';
    return static_cast<int>(o);
}

int base64_decode(const char* in, size_t len, uint8_t* out) {
    if (len == 0) return 0;
    // Lengths that are not a multiple of 4 are refused, as are lengths whose three bytes per group
    // would pass INT_MAX.
    if (len % 4 != 0 || len / 4 > static_cast<size_t>(INT_MAX) / 3) return -1;
    size_t pad = 0;
    // Padding is counted only at the tail; an "=" anywhere else fails the table lookup in the
    // loop.
    if (in[len - 1] == '=') pad = in[len - 2] == '=' ? 2 : 1;
    const size_t data_chars = len - pad;
    size_t o = 0;
    uint32_t acc = 0;
    for (size_t i = 0; i < data_chars; ++i) {
        const int8_t v = kReverse[static_cast<uint8_t>(in[i])];
        if (v == kInvalid) return -1;  // covers a stray "=" too
        // Each character adds 6 bits; every fourth one flushes 24 bits as three bytes.
        acc = acc << 6 | static_cast<uint32_t>(v);
        if (i % 4 == 3) {
            out[o++] = static_cast<uint8_t>(acc >> 16);
            out[o++] = static_cast<uint8_t>(acc >> 8);
            out[o++] = static_cast<uint8_t>(acc);
            acc = 0;
        }
    }
    // The padded last group: "xx==" carries one byte, "xxx=" two.
    if (pad == 2) {
        // The leftover bits of the last group are unpacked here. Two characters leave 12 bits, and
        // the top 8 are the byte: "TQ" is 19<<6|16 = 1232, and 1232>>4 = 77. Three characters
        // leave 18 bits, which give two bytes. The low bits left over are not checked.
        out[o++] = static_cast<uint8_t>(acc >> 4);
    } else if (pad == 1) {
        out[o++] = static_cast<uint8_t>(acc >> 10);
        out[o++] = static_cast<uint8_t>(acc >> 2);
    }
    return static_cast<int>(o);
}

std::string base64_encode(std::span<const uint8_t> in) {
    std::string text(base64_encoded_capacity(in.size()), '\0');
    const int n = base64_encode(in.data(), in.size(), text.data());
    // A refused length leaves an empty string; resizing to n also drops the terminator.
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return text;
}

std::string base64_encode(std::string_view in) {
    return base64_encode(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    // The buffer holds three bytes per group, and resize trims what padding did not fill.
    std::vector<uint8_t> bytes(base64_decoded_capacity(text.size()));
    const int n = base64_decode(text.data(), text.size(), bytes.data());
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}
