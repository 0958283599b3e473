#include "output/gdi_drawer.h"

#include "output/colour_convert.h"

#include <algorithm>

namespace kavo::scellig {

size_t gdi_drawer::row_size(int32_t width) { return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3}; }

int gdi_drawer::init(uintptr_t window, int32_t width, int32_t height) {
    release();
    if (!frame_size_ok(width, height)) return -1;
    target_ = open_window_target(window, width, height);
    if (!target_) return -1;
    width_ = width;
    height_ = height;
    // Black (Y 16, Cb and Cr 128): a draw before the first frame shows black.
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    frame_.assign(luma + 2 * static_cast<size_t>(chroma_width()) * static_cast<size_t>(chroma_height()), 128);
    std::fill_n(frame_.begin(), luma, uint8_t{16});
    // Zeroed: an odd last column is never converted and stays black.
    rows_.assign(2 * row_size(width), 0);
    return 1;
}

void gdi_drawer::release() {
    frame_.clear();
    frame_.shrink_to_fit();
    rows_.clear();
    rows_.shrink_to_fit();
    target_.reset();
}

int gdi_drawer::put_frame(const uint8_t* const* planes, const int32_t* steps, const std::wstring& caption) {
    caption_ = caption;
    if (frame_.empty() || planes == nullptr || steps == nullptr) return -1;
    if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) return -1;
    const int32_t pairs = width_ / 2, row_pairs = height_ / 2;
    const size_t cw = static_cast<size_t>(chroma_width());
    uint8_t* y = frame_.data();
    uint8_t* cb = y + static_cast<size_t>(width_) * static_cast<size_t>(height_);
    uint8_t* cr = cb + cw * static_cast<size_t>(chroma_height());
    // 64-bit offsets: row * step overflows 32 bits for big frames.
    const auto row_of = [&](int plane, int64_t r) { return planes[plane] + r * int64_t{steps[plane]}; };
    for (int64_t r = 0; r < 2 * int64_t{row_pairs}; ++r) std::copy_n(row_of(0, r), 2 * pairs, y + r * width_);
    for (int64_t r = 0; r < row_pairs; ++r) {
        std::copy_n(row_of(2, r), pairs, cb + static_cast<size_t>(r) * cw);
        std::copy_n(row_of(1, r), pairs, cr + static_cast<size_t>(r) * cw);
    }
    // The odd last column or row is left out and the frame refused, as the
    // colour conversion does.
    return (width_ % 2 != 0 || height_ % 2 != 0) ? -1 : 0;
}

int gdi_drawer::draw(const rect32& dst) {
    if (!target_) return -1;
    const rect32 client = target_->client();
    const rect32 visible = intersect(dst, client);
    const int64_t dw = width_of(dst), dh = height_of(dst);
    // A picture of that size could not be made at all: nothing is drawn.
    if (is_empty(dst) || is_empty(visible) || dw > max_draw_side || dh > max_draw_side) return 0;
    const xrgb_view canvas =
        target_->canvas(static_cast<int32_t>(width_of(visible)), static_cast<int32_t>(height_of(visible)));
    if (canvas.pixels == nullptr) return 0;

    // Nearest sample of each destination pixel's centre, dropping or
    // repeating whole rows and columns.
    std::vector<uint32_t> column(static_cast<size_t>(canvas.width));
    for (int32_t x = 0; x < canvas.width; ++x) {
        const int64_t local = int64_t{visible.left} + x - dst.left;
        column[static_cast<size_t>(x)] = static_cast<uint32_t>((2 * local + 1) * width_ / (2 * dw));
    }
    // Each source row pair a destination row needs is converted once, in
    // turn, into two bitmap rows; a row pair the frame does not have in
    // full (the odd last row) stays black.
    const size_t cw = static_cast<size_t>(chroma_width());
    const uint8_t* luma = frame_.data();
    const uint8_t* cb = luma + static_cast<size_t>(width_) * static_cast<size_t>(height_);
    const uint8_t* cr = cb + cw * static_cast<size_t>(chroma_height());
    const size_t row = row_size(width_);
    int64_t converted = -1;
    for (int32_t y = 0; y < canvas.height; ++y) {
        const int64_t local = int64_t{visible.top} + y - dst.top;
        const int64_t src_row = (2 * local + 1) * height_ / (2 * dh);
        const int64_t pair = src_row / 2;
        if (pair != converted) {
            converted = pair;
            if (2 * pair + 1 < height_) {
                const size_t c = static_cast<size_t>(pair) * cw;
                const uint8_t* planes[3] = {luma + 2 * static_cast<size_t>(pair) * static_cast<size_t>(width_), cb + c,
                                            cr + c};
                const int32_t steps[3] = {width_, static_cast<int32_t>(cw), static_cast<int32_t>(cw)};
                yv12_to_bgr24(planes, steps, rows_.data(), static_cast<int32_t>(row), width_, 2, rows_);
            } else {
                std::fill(rows_.begin(), rows_.end(), uint8_t{0});
            }
        }
        const uint8_t* src = rows_.data() + row * static_cast<size_t>(src_row % 2);
        uint32_t* out = canvas.row(y);
        for (int32_t x = 0; x < canvas.width; ++x) {
            const uint8_t* p = src + size_t{column[static_cast<size_t>(x)]} * 3;
            out[x] = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
        }
    }

    // The caption is laid out on the client rectangle but drawn into the
    // picture of the destination size, whose origin is the destination's
    // top-left corner.
    const rect32 picture{0, 0, static_cast<int32_t>(dw), static_cast<int32_t>(dh)};
    const rect32 shown = offset(visible, -dst.left, -dst.top);
    const placed_caption cap = place_caption(caption_, client, intersect(picture, shown));
    cell_ = cap.cell;
    for (int32_t py = cap.mask.y; py < cap.mask.y + cap.mask.height; ++py) {
        uint32_t* out = canvas.row(py - shown.top);
        for (int32_t px = cap.mask.x; px < cap.mask.x + cap.mask.width; ++px) {
            const uint32_t a = cap.mask.at(px, py);
            if (a == 0) continue;
            uint32_t& p = out[px - shown.left];
            uint32_t blended = 0;
            for (int shift = 0; shift <= 16; shift += 8) {
                const uint32_t c = (p >> shift) & 0xff;
                blended |= (c + ((255 - c) * a + 127) / 255) << shift;
            }
            p = blended;
        }
    }
    target_->show(visible.left, visible.top);
    return 0;
}

}  // namespace kavo::scellig
