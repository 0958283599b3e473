#pragma once
// How well two colours (0xRRGGBB, alpha ignored) stand apart, as the web's
// accessibility guidelines measure it: 1 for the same colour, 21 for black
// on white; 4.5 is readable text, 3 a readable large mark.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kavo_test {

inline double contrast(uint32_t a, uint32_t b) {
    auto luminance = [](uint32_t c) {
        auto channel = [](uint32_t v) {
            const double s = static_cast<double>(v & 0xFF) / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c >> 16) + 0.7152 * channel(c >> 8) + 0.0722 * channel(c);
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace kavo_test
