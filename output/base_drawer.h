#pragma once
// The drawer behind a picture handle.
#include "output/geometry.h"

#include <cstdint>
#include <string>

namespace kavo::scellig {

// Largest frame side a drawer takes; X requests carry 16-bit sizes and this
// keeps every buffer size far from overflow.
constexpr int32_t max_frame_side = 16384;

// Largest destination side a draw accepts; only the visible part of it is
// ever allocated, but its coordinates must stay within 32 bits.
constexpr int64_t max_draw_side = int64_t{1} << 24;

inline bool frame_size_ok(int32_t width, int32_t height) {
    return width > 0 && height > 0 && width <= max_frame_side && height <= max_frame_side;
}

class base_drawer {
public:
    virtual ~base_drawer() = default;
    // 0 or more on success, negative on failure.
    virtual int init(uintptr_t window, int32_t width, int32_t height) = 0;
    virtual void release() = 0;
    // planes/steps in frame order {Y, Cr, Cb}.
    virtual int put_frame(const uint8_t* const* planes, const int32_t* steps, const std::wstring& caption) = 0;
    virtual int draw(const rect32& dst) = 0;

    base_drawer() = default;
    base_drawer(const base_drawer&) = delete;
    base_drawer& operator=(const base_drawer&) = delete;
};

}  // namespace kavo::scellig
