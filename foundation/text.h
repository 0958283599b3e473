#pragma once
// Text conversion, trimming, case, size text, big-endian reads and hash
// text. Wide text is std::wstring; byte text is std::string without a
// declared encoding. Conversions read their input up to the first NUL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ANSI code page (KAVO_ACP, UTF-8 when unset) <-> wide text. A character the
// code page lacks becomes '?'; undecodable bytes become U+FFFD.
std::wstring ansi_to_wide(std::string_view text);
std::string wide_to_ansi(std::wstring_view text);

// UTF-8 <-> wide text. Invalid UTF-8 becomes U+FFFD (one per maximal
// invalid subsequence), so non-empty input never gives an empty result.
std::string wide_to_utf8(std::wstring_view text);
std::wstring utf8_to_wide(std::string_view text);

// An address or file name in the ANSI form (the play protocol carries
// it so). With the UTF-8 code page a file name that is not valid UTF-8
// keeps its bytes both ways (see kavo::platform::name_decode); otherwise
// the same as wide_to_ansi and ansi_to_wide.
std::string name_to_ansi(std::wstring_view text);
std::wstring ansi_to_name(std::string_view text);

// The forms the rest of the system calls (log lines, socket text, narrow
// exports).
std::string to_ansi(std::wstring_view text);
std::wstring to_wide(std::string_view text);
std::wstring copy_wide(std::wstring_view text);

// The 16-bit form of wide text, for bytes that leave the process (files,
// shared memory) as UTF-16LE. Whole input; unpaired surrogates become U+FFFD.
std::u16string wide_to_utf16(std::wstring_view text);
std::wstring utf16_to_wide(std::u16string_view text);

// Percent-encoding for request lines: A-Z a-z 0-9 _ , - . / stay, every
// other byte becomes %xx (lower-case hex). Binary input is fine.
std::string url_encode(const void* data, size_t len);

// Remove spaces (code 32 only) at both ends in place; return a copy.
std::wstring trim_wide(std::wstring& text);
std::string trim_ansi(std::string& text);

// a-z to A-Z in place; every other character stays.
void upper_wide(std::wstring& text);
void upper_ansi(std::string& text);

// "1.50 KB", "1023 Byte", ... (powers of two).
std::wstring format_size(int64_t bytes);

uint32_t read_u32_be(const uint8_t* p);

// 40 lower-case hex digits of a 20-byte hash.
std::string hash_to_hex(const uint8_t* hash20);

// A command line's whole number: decimal digits only, within [min, max];
// nothing for "", "abc", "-5", "3x" or a value out of range.
std::optional<long long> whole_number(std::string_view text, long long min, long long max);
