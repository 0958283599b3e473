// Compressed tracker replies come from the network: the inflaters must never
// write past their buffer or report more bytes than it holds, and whatever is
// packed must inflate back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/data/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the output capacity, the rest is the stream.
    const size_t capacity = size_t{data[0]} * 64;
    const std::span<const uint8_t> input(data + 1, size - 1);
    std::vector<uint8_t> out(capacity);
    size_t len = 0;
    if (InflateDeflate(input, out, len) && len > capacity) std::abort();
    if (InflateGzip(input, out, len) && len > capacity) std::abort();

    std::vector<uint8_t> packed(input.size() + input.size() / 10 + 20);
    if (!DeflateBuffer(input, packed, len)) std::abort();
    packed.resize(len);
    std::vector<uint8_t> back(input.size());
    if (!InflateDeflate(packed, back, len) || len != input.size() ||
        !std::equal(back.begin(), back.end(), input.begin()))
        std::abort();
    return 0;
}
