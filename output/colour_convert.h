#pragma once
// Planar 4:2:0 to packed conversions used by the drawers.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kavo::scellig {

// Status codes of the conversions.
enum convert_status : int {
    convert_ok = 0,
    convert_null = -8,
    convert_size = -6,
    convert_odd = 35,  // success, the odd last column or row was left out
};

// `bounds`, when not empty, is the whole destination buffer: a conversion
// whose rows would not all lie inside it returns convert_size and writes
// nothing. `dst` points at destination row 0 and may be anywhere inside it
// (a negative step writes bottom-up).
//
// planes/steps are {Y, Cr, Cb}. Writes Y0 Cb Y1 Cr for each pixel pair.
int yv12_to_yuy2(const uint8_t* const planes[3], const int32_t steps[3], uint8_t* dst, int32_t dst_step, int32_t width,
                 int32_t height, std::span<uint8_t> bounds = {});
// Same planes; writes Cb Y0 Cr Y1 for each pixel pair.
int yv12_to_uyvy(const uint8_t* const planes[3], const int32_t steps[3], uint8_t* dst, int32_t dst_step, int32_t width,
                 int32_t height, std::span<uint8_t> bounds = {});

// planes/steps are {Y, Cb, Cr}; writes B G R per pixel (BT.601 video range,
// 16 fractional bits).
int yv12_to_bgr24(const uint8_t* const planes[], const int32_t steps[], uint8_t* dst, int32_t dst_step, int32_t width,
                  int32_t height, std::span<uint8_t> bounds = {});

// The plain scalar loop; the vector path must give the same bytes.
int yv12_to_bgr24_scalar(const uint8_t* const planes[], const int32_t steps[], uint8_t* dst, int32_t dst_step,
                         int32_t width, int32_t height, std::span<uint8_t> bounds = {});

// One pixel of the conversion, for tests and the software video port.
struct bgr {
    uint8_t b, g, r;
};
bgr yuv_to_bgr(uint8_t y, uint8_t cb, uint8_t cr);

// True when every row [dst + r*step, + row_bytes) for r < rows lies in bounds.
bool rows_fit(std::span<const uint8_t> bounds, const uint8_t* dst, int64_t step, size_t rows, size_t row_bytes);

}  // namespace kavo::scellig
