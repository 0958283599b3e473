#pragma once
// Base64 with the standard alphabet ("A-Z a-z 0-9 + /"), "=" padding and no
// line breaks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Size of the buffer base64_encode needs for len input bytes, terminator included.
constexpr size_t base64_encoded_capacity(size_t len) { return (len + 2) / 3 * 4 + 1; }
// Size of the buffer base64_decode needs for len characters of text.
constexpr size_t base64_decoded_capacity(size_t len) { return len / 4 * 3; }

// Writes the text and a terminating 0 into out (base64_encoded_capacity(len)
// bytes); returns the number of characters, or -1 (nothing written) when that
// number does not fit an int.
int base64_encode(const uint8_t* in, size_t len, char* out);

// Decodes len characters into out (base64_decoded_capacity(len) bytes).
// 0 for empty text; -1 for a length that is not a positive multiple of 4, a
// character outside the alphabet, or "=" anywhere but the last two places
// (out may then hold part of the result). Otherwise the byte count.
int base64_decode(const char* in, size_t len, uint8_t* out);

std::string base64_encode(std::span<const uint8_t> in);
std::string base64_encode(std::string_view in);
// nullopt where base64_decode gives -1.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
