#include "output/gdi_drawer.h"

#include "output/colour_convert.h"

namespace kavo::scellig {

size_t gdi_drawer::row_size(int32_t width) { return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3}; }

int gdi_drawer::init(uintptr_t window, int32_t width, int32_t height) {
    release();
    if (!frame_size_ok(width, height)) return -1;
    target_ = open_window_target(window, width, height);
    if (!target_) return -1;
    width_ = width;
    height_ = height;
    // Zeroed: a draw before the first frame shows black.
    pixels_.assign(row_size(width) * static_cast<size_t>(height), 0);
    return 1;
}

void gdi_drawer::release() {
    pixels_.clear();
    pixels_.shrink_to_fit();
    target_.reset();
}

int gdi_drawer::put_frame(const uint8_t* const* planes, const int32_t* steps, const std::wstring& caption) {
    caption_ = caption;
    if (pixels_.empty() || planes == nullptr || steps == nullptr) return -1;
    const uint8_t* ycbcr[3] = {planes[0], planes[2], planes[1]};
    const int32_t ycbcr_steps[3] = {steps[0], steps[2], steps[1]};
    const size_t row = row_size(width_);
    uint8_t* last_row = pixels_.data() + row * static_cast<size_t>(height_ - 1);
    const int rc = yv12_to_bgr24(ycbcr, ycbcr_steps, last_row, -static_cast<int32_t>(row), width_, height_, pixels_);
    return rc == convert_ok ? 0 : -1;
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
    const size_t row = row_size(width_);
    for (int32_t y = 0; y < canvas.height; ++y) {
        const int64_t local = int64_t{visible.top} + y - dst.top;
        const int64_t src_row = (2 * local + 1) * height_ / (2 * dh);
        const uint8_t* src = pixels_.data() + row * static_cast<size_t>(height_ - 1 - src_row);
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
