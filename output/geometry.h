#pragma once
// Rectangle helpers shared by the drawers; arithmetic in 64 bits so that
// hostile rectangles cannot overflow.
#include "output/scellig_picture.h"

#include <algorithm>
#include <cstdint>

namespace kavo::scellig {

using rect32 = scellig_rect;

inline int64_t width_of(const rect32& r) { return int64_t{r.right} - r.left; }
inline int64_t height_of(const rect32& r) { return int64_t{r.bottom} - r.top; }
inline bool is_empty(const rect32& r) { return width_of(r) <= 0 || height_of(r) <= 0; }
inline bool operator==(const rect32& a, const rect32& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

inline rect32 intersect(const rect32& a, const rect32& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

inline rect32 offset(const rect32& r, int32_t dx, int32_t dy) {
    return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// X requests carry positions as 16-bit signed and sizes as 16-bit unsigned
// numbers; Xlib cuts wider values without an error, which would put the
// picture somewhere else at another size.
inline bool fits_x_request(const rect32& r) {
    return r.left >= INT16_MIN && r.left <= INT16_MAX && r.top >= INT16_MIN && r.top <= INT16_MAX && width_of(r) > 0 &&
           width_of(r) <= UINT16_MAX && height_of(r) > 0 && height_of(r) <= UINT16_MAX;
}

// A scaled copy of src into dst, cut down to the part of dst inside clip;
// src is cut in proportion so that the visible part keeps its scale.
struct mapping {
    rect32 src, dst;
};
inline bool clip_mapping(mapping& m, const rect32& clip) {
    const rect32 vis = intersect(m.dst, clip);
    if (is_empty(vis) || is_empty(m.src) || is_empty(m.dst)) return false;
    const int64_t dw = width_of(m.dst), dh = height_of(m.dst);
    const int64_t sw = width_of(m.src), sh = height_of(m.src);
    auto sx = [&](int64_t x) { return m.src.left + (x - m.dst.left) * sw / dw; };
    auto sy = [&](int64_t y) { return m.src.top + (y - m.dst.top) * sh / dh; };
    rect32 s{static_cast<int32_t>(sx(vis.left)), static_cast<int32_t>(sy(vis.top)), static_cast<int32_t>(sx(vis.right)),
             static_cast<int32_t>(sy(vis.bottom))};
    // Keep at least one source sample for a sliver of destination.
    if (s.right <= s.left) s.right = s.left + 1;
    if (s.bottom <= s.top) s.bottom = s.top + 1;
    m = {s, vis};
    return true;
}

}  // namespace kavo::scellig
