// Video-frame decode of arbitrary bytes with an arbitrary capacity: the
// first two input bytes give the capacity, the rest is the frame. The output
// buffer is exactly that big, so any write past it shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/mini_httpres.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t capacity = static_cast<size_t>(data[0]) << 8 | data[1];
    std::vector<uint8_t> frame(data + 2, data + size);
    std::vector<uint8_t> out(capacity);
    size_t consumed = 0;
    const int n = video_frame_decode(capacity, out.data(), frame.data(), frame.size(), &consumed);
    if (consumed > frame.size()) std::abort();
    if (n > 0 && static_cast<size_t>(n) >= capacity) std::abort();
    if (n != 0 && consumed == 0) std::abort();
    if (n > 0) {
        // Framing what came out and decoding it again gives the same bytes.
        const std::string_view bytes(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
        const std::string again = video_frame_encode(bytes);
        std::vector<uint8_t> back(capacity);
        size_t used = 0;
        const int m = video_frame_decode(capacity, back.data(), reinterpret_cast<const uint8_t*>(again.data()),
                                         again.size(), &used);
        if (m != n || used != again.size() || std::memcmp(back.data(), out.data(), static_cast<size_t>(n)) != 0)
            std::abort();
    }
    return 0;
}
