// A piece-state file is read back at every task start and may be damaged or
// belong to another torrent: the reader must refuse or accept any bytes
// without fault, and what it accepts must be exactly an image it would write.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/data/piece_state_file.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

template <class T>
T field(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void accepted_images_round_trip(std::span<const uint8_t> image, const piece_state_header& h) {
    const auto pieces = parse_piece_state(image, h);
    if (!pieces) return;
    check(static_cast<int64_t>(pieces->size()) == h.piece_count);
    for (uint8_t b : *pieces) check(b <= 1);
    const auto again = build_piece_state(h, *pieces);
    check(again.size() == image.size() && std::memcmp(again.data(), image.data(), image.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    // The torrent the file claims to belong to, and one it does not.
    if (size >= kPieceStateHeaderSize) {
        const piece_state_header own{field<int64_t>(data + 8), field<int32_t>(data + 36), field<int32_t>(data + 40)};
        accepted_images_round_trip(input, own);
    }
    accepted_images_round_trip(input, {1 << 20, 16384, static_cast<int32_t>(size > 44 ? size - 44 : 0)});

    // Any per-piece bytes written with a header are read back as written,
    // unless a byte is neither 0 nor 1.
    if (size >= 16) {
        const piece_state_header h{field<int64_t>(data), field<int32_t>(data + 8), static_cast<int32_t>(size - 16)};
        const auto pieces = input.subspan(16);
        const auto image = build_piece_state(h, pieces);
        const auto back = parse_piece_state(image, h);
        bool binary = true;
        for (uint8_t b : pieces) binary = binary && b <= 1;
        check(back.has_value() == binary);
        if (back) check(back->size() == pieces.size() && std::equal(back->begin(), back->end(), pieces.begin()));
    }
    return 0;
}
