/*
 * A drawer that shows frames through a video port made by factory_. init takes the first of YV12,
 * YUY2 and UYVY that the port supports and can create an image for, keeps it only when it holds
 * the whole frame, and clears it to black. put_frame locks the image, copies or converts the frame
 * into it, blends the caption as white text, then unlocks. draw has the port scale the image onto
 * the destination and falls back to a mapping clipped to the port's client area. has_image_ gates
 * put_frame and draw, and release drops the port with the image.
 */
#include "output/dd_drawer.h"

#include "output/colour_convert.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <thread>

namespace kavo::scellig {
namespace {

// Order of preference: the first format accepted is used.
constexpr yuv_format formats_in_order[] = {yuv_format::yv12, yuv_format::yuy2, yuv_format::uyvy};
// How many lock results put_frame tries before dropping a frame.
constexpr int lock_attempts = 4;

// Byte positions inside each 4-byte pixel pair of the packed formats.
struct packed_layout {
    int y0, y1, cb, cr;
};
constexpr packed_layout layout_of(yuv_format f) {
    return f == yuv_format::uyvy ? packed_layout{1, 3, 0, 2} : packed_layout{0, 2, 1, 3};
}

bool plane_fits(const yuv_image& img, int plane, int64_t rows, int64_t row_bytes) {
    if (rows <= 0 || row_bytes <= 0) return true;
    const int64_t off = img.offsets[plane], pitch = img.pitches[plane];
    // The last row must end inside the image: offset 0, pitch 640, 480 rows of 640 bytes need
    // 640*479 + 640 = 307200 bytes.
    return off >= 0 && pitch >= row_bytes && static_cast<uint64_t>(off + pitch * (rows - 1) + row_bytes) <= img.size;
}

inline uint8_t toward(uint8_t v, int target, uint32_t alpha) {
    // Moves v by alpha/255 of the way, rounded to nearest both ways because division truncates
    // toward zero: 16 toward 235 gives 235 at alpha 255 and 126 at alpha 128.
    return static_cast<uint8_t>(v + ((target - v) * static_cast<int>(alpha) + (target >= v ? 127 : -127)) / 255);
}

}  // namespace

bool image_layout_ok(const yuv_image& img, yuv_format f) {
    if (img.data == nullptr || img.width <= 0 || img.height <= 0) return false;
    const int64_t w = img.width, h = img.height;
    if (f == yuv_format::yv12)
        return img.planes == 3 && plane_fits(img, 0, h, w) && plane_fits(img, 1, (h + 1) / 2, (w + 1) / 2) &&
               plane_fits(img, 2, (h + 1) / 2, (w + 1) / 2);
    // Packed rows hold (w+1)/2 pairs of 4 bytes: width 5 needs 12.
    return img.planes >= 1 && plane_fits(img, 0, h, (w + 1) / 2 * 4);
}

void clear_to_black(const yuv_image& img, yuv_format f) {
    const int64_t w = img.width, h = img.height;
    auto rows = [&](int plane, int64_t n, auto&& fill_row) {
        for (int64_t r = 0; r < n; ++r) fill_row(img.data + img.offsets[plane] + r * img.pitches[plane]);
    };
    if (f == yuv_format::yv12) {
        // Video-range black: luma 16 and neutral chroma 128.
        rows(0, h, [&](uint8_t* p) { std::memset(p, 16, static_cast<size_t>(w)); });
        for (int plane = 1; plane < 3; ++plane)
            rows(plane, (h + 1) / 2, [&](uint8_t* p) { std::memset(p, 128, static_cast<size_t>((w + 1) / 2)); });
        return;
    }
    const packed_layout l = layout_of(f);
    rows(0, h, [&](uint8_t* p) {
        for (int64_t j = 0; j < (w + 1) / 2; ++j, p += 4) {
            p[l.y0] = 16;
            p[l.y1] = 16;
            p[l.cb] = 128;
            p[l.cr] = 128;
        }
    });
}

int dd_drawer::init(uintptr_t window, int32_t width, int32_t height) {
    release();
    // Released first so a failed init leaves no port or image behind.
    if (window == 0 || !frame_size_ok(width, height) || !factory_) return -1;
    port_ = factory_(window);
    if (!port_) return -1;
    for (yuv_format f : formats_in_order) {
        if (!port_->supports(f) || !port_->create_image(f, width, height)) continue;
        const yuv_image img = port_->image();
        // The image must hold the whole frame; some ports round sizes.
        if (img.width < width || img.height < height || !image_layout_ok(img, f)) continue;
        mode_ = f;
        has_image_ = true;
        clear_to_black(img, f);
        break;
    }
    // No format passed, so the port is dropped and the drawer stays unusable.
    if (!has_image_) {
        release();
        return -1;
    }
    width_ = width;
    height_ = height;
    return 0;
}

void dd_drawer::release() {
    has_image_ = false;
    port_.reset();
}

bool dd_drawer::fill(const uint8_t* const* planes, const int32_t* steps, const yuv_image& img) {
    const std::span<uint8_t> all(img.data, img.size);
    switch (mode_) {
        case yuv_format::yv12: {
            // Planes of the frame and of the image are both Y, Cr, Cb.
            for (int p = 0; p < 3; ++p) {
                // Chroma planes are half the frame's width and height.
                const int64_t rows = p == 0 ? height_ : height_ / 2;
                const size_t bytes = static_cast<size_t>(p == 0 ? width_ : width_ / 2);
                for (int64_t r = 0; r < rows; ++r)
                    std::memcpy(img.data + img.offsets[p] + r * img.pitches[p], planes[p] + r * int64_t{steps[p]},
                                bytes);
            }
            return true;
        }
        case yuv_format::yuy2:
            // The whole image as bounds makes the conversion refuse rows outside it instead of
            // writing them.
            return yv12_to_yuy2(planes, steps, img.data + img.offsets[0], img.pitches[0], width_, height_, all) ==
                   convert_ok;
        case yuv_format::uyvy:
            return yv12_to_uyvy(planes, steps, img.data + img.offsets[0], img.pitches[0], width_, height_, all) ==
                   convert_ok;
    }
    return false;
}

void dd_drawer::blend_caption(const yuv_image& img) {
    const rect32 frame{0, 0, width_, height_};
    // The frame serves as reference and clip, so the caption is sized from the frame width and
    // kept within the image; the cell is kept in cell_.
    const placed_caption cap = place_caption(caption_, frame, frame);
    cell_ = cap.cell;
    const coverage_mask& m = cap.mask;
    if (m.width <= 0 || m.height <= 0) return;
    // White text: luma toward 235 per pixel, chroma toward neutral per
    // chroma sample by the strongest coverage it serves.
    const bool planar = mode_ == yuv_format::yv12;
    const packed_layout l = layout_of(mode_);
    // A chroma sample covers 2x2 pixels in YV12 and one pixel pair of one row in the packed
    // formats.
    const int32_t block_h = planar ? 2 : 1;
    // Blocks start at the one holding the mask's first pixel; pixels of a block outside the mask
    // are skipped below.
    for (int32_t by = m.y / block_h; by * block_h < m.y + m.height; ++by) {
        for (int32_t bx = m.x / 2; bx * 2 < m.x + m.width; ++bx) {
            uint32_t strongest = 0;
            for (int32_t y = by * block_h; y < (by + 1) * block_h; ++y)
                for (int32_t x = bx * 2; x < bx * 2 + 2; ++x) {
                    if (x < m.x || y < m.y || x >= m.x + m.width || y >= m.y + m.height) continue;
                    const uint32_t a = m.at(x, y);
                    strongest = std::max(strongest, a);
                    if (a == 0) continue;
                    uint8_t* luma = planar ? img.data + img.offsets[0] + int64_t{y} * img.pitches[0] + x
                                           : img.data + img.offsets[0] + int64_t{y} * img.pitches[0] +
                                                 int64_t{x / 2} * 4 + ((x & 1) ? l.y1 : l.y0);
                    *luma = toward(*luma, 235, a);
                }
            if (strongest == 0) continue;
            uint8_t *cb, *cr;
            if (planar) {
                // Image plane 1 is Cr and plane 2 Cb, as fill copies them.
                cr = img.data + img.offsets[1] + int64_t{by} * img.pitches[1] + bx;
                cb = img.data + img.offsets[2] + int64_t{by} * img.pitches[2] + bx;
            } else {
                uint8_t* pair = img.data + img.offsets[0] + int64_t{by} * img.pitches[0] + int64_t{bx} * 4;
                cb = pair + l.cb;
                cr = pair + l.cr;
            }
            *cb = toward(*cb, 128, strongest);
            *cr = toward(*cr, 128, strongest);
        }
    }
}

int dd_drawer::put_frame(const uint8_t* const* planes, const int32_t* steps, const std::wstring& caption) {
    // Stored before any check, so a rejected frame still changes the caption blended into the next
    // one.
    caption_ = caption;
    if (!has_image_ || !port_) return -1;
    if (planes == nullptr || steps == nullptr || planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr)
        return -1;
    bool locked = false;
    // busy yields and retries, lost restores the port and retries, failed gives up at once; four
    // busy answers drop the frame.
    for (int attempt = 0; attempt < lock_attempts && !locked; ++attempt) {
        switch (port_->lock()) {
            case lock_result::ok:
                locked = true;
                break;
            case lock_result::busy:
                std::this_thread::yield();
                break;
            case lock_result::lost:
                port_->restore();
                break;
            case lock_result::failed:
                // Nothing is locked, so there is nothing to unlock.
                return 0;
        }
    }
    if (!locked) return 0;  // dropped; the previous picture stays
    const yuv_image img = port_->image();
    const bool filled = fill(planes, steps, img);
    if (filled) blend_caption(img);
    port_->unlock();
    // 1 when a new picture is in the image, 0 when the frame was dropped or not converted, -1 when
    // the drawer cannot take frames.
    return filled ? 1 : 0;
}

int dd_drawer::draw(const rect32& dst) {
    if (!has_image_ || !port_ || is_empty(dst)) return -1;
    // The source is the frame's size even when the port's image is larger.
    mapping m{{0, 0, width_, height_}, dst};
    if (port_->put(m.src, m.dst)) return 0;
    // The port refused the rectangle (too large, or far outside): show the
    // part inside the window at the same place and scale. Never the whole
    // screen.
    port_->restore();
    // Nothing left after clipping gives -1 without a second put.
    if (!clip_mapping(m, port_->client())) return -1;
    return port_->put(m.src, m.dst) ? 0 : -1;
}

}  // namespace kavo::scellig
