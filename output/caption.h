#pragma once
// Caption rules shared by both drawers, and the caption's rendering into a
// coverage mask that each drawer blends into its own picture.
#include "output/geometry.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kavo::scellig {

// 40 when every character is a CJK ideograph of U+4E00..U+6FF0 (an empty
// caption counts as such), otherwise 60.
int caption_chars_per_line(std::wstring_view text);
// 1 + the number of CR LF pairs.
int caption_line_count(std::wstring_view text);

struct caption_cell {
    int32_t width = 0;
    int32_t height = 0;
};
caption_cell caption_cell_for(int32_t reference_width, int chars_per_line);

// The reference rectangle with its top moved up from the bottom by the
// lines and 20 pixels.
rect32 caption_rect(const rect32& reference, int lines, int32_t cell_height);

// 8-bit coverage of the caption's white text; (x, y) is the mask's place in
// the coordinates of the box it was laid out in.
struct coverage_mask {
    int32_t x = 0, y = 0, width = 0, height = 0;
    std::vector<uint8_t> alpha;
    uint8_t at(int32_t px, int32_t py) const {
        return alpha[static_cast<size_t>(py - y) * static_cast<size_t>(width) + (px - x)];
    }
};

// Lays the lines out from the top of `box`, each centred horizontally and
// one cell high, cut to `box` and to `clip`. Empty without a usable font.
coverage_mask render_caption(std::wstring_view text, caption_cell cell, const rect32& box, const rect32& clip);

// The whole rule set for one picture: cell from the reference width, the
// caption's rectangle at the bottom of `reference`, and its mask.
struct placed_caption {
    caption_cell cell;
    rect32 box;
    coverage_mask mask;
};
placed_caption place_caption(std::wstring_view text, const rect32& reference, const rect32& clip);

// True when a font for captions was found on this system.
bool caption_font_available();

}  // namespace kavo::scellig
