#pragma once
// zlib helpers of the torrent data layer: packing the torrent text of the
// encrypted container and inflating compressed tracker replies. They work on
// caller buffers only and keep no state between calls.

#include <cstddef>
#include <cstdint>
#include <span>

// Compresses `input` as one zlib stream (2-byte header, Adler-32 trailer) at
// the default level. Fails when the stream does not fit in `output`.
// `out_len` is set in every case; it is the stream length on success.
bool DeflateBuffer(std::span<const uint8_t> input, std::span<uint8_t> output, size_t& out_len);

// Inflates one zlib stream. The stream must end inside `input` and use all of
// it: trailing bytes, a truncated stream or output larger than `output` fail.
bool InflateDeflate(std::span<const uint8_t> input, std::span<uint8_t> output, size_t& out_len);

// Inflates a gzip or zlib stream (the header says which). Bytes after the end
// of the stream are ignored, and output that reaches the capacity ends the
// call with success and the bytes so far; a stream cut short fails.
bool InflateGzip(std::span<const uint8_t> input, std::span<uint8_t> output, size_t& out_len);
