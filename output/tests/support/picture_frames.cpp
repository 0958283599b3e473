/*
 * Builds YV12 test pictures and a software video_port that behaves like overlay hardware. A frame
 * owns its three padded planes and paints colours pixel by pixel. The expected xrgb values come
 * from xrgb_of, which uses the same yuv_to_bgr conversion. A soft_port allocates a YUV image in
 * one of three formats with pitches wider than its rows. On each put it samples that image
 * nearest-neighbour into xrgb pixels and copies them into an offscreen_image. Every port made by
 * soft_ports shares one soft_port_state, which scripts lock answers and counts puts, refusals,
 * restores and locks. A headless_window registers an offscreen image under a fresh id and removes
 * it when destroyed.
 */
#include "picture_frames.h"

#include <algorithm>

namespace picture_test {

uint32_t xrgb_of(yuv c) {
    const bgr p = yuv_to_bgr(c.y, c.cb, c.cr);
    return uint32_t{p.r} << 16 | uint32_t{p.g} << 8 | p.b;
}

frame::frame(int32_t w, int32_t h, int32_t pad) : w_(w), h_(h) {
    // Chroma planes are half width, and every row is padded: 160 wide with pad 3 gives steps 163,
    // 83, 83.
    steps_ = {w + pad, w / 2 + pad, w / 2 + pad};
    planes_[0].assign(static_cast<size_t>(steps_[0]) * h, 0);
    // The chroma planes get h/2 + 1 rows, one more than set ever writes.
    for (int p = 1; p < 3; ++p) planes_[p].assign(static_cast<size_t>(steps_[p]) * (h / 2 + 1), 0);
    // planes() hands out these pointers into the vectors' storage, which is not reallocated after
    // construction.
    for (int p = 0; p < 3; ++p) ptrs_[p] = planes_[p].data();
    fill(black);
}

void frame::set(int32_t x, int32_t y, yuv c) {
    planes_[0][static_cast<size_t>(y) * steps_[0] + x] = c.y;
    // With an odd width or height, the last column or row has no chroma sample of its own and
    // leaves chroma alone: w = 5 and x = 4 gives 2, which is not < 2.
    if (x / 2 < w_ / 2 && y / 2 < h_ / 2) {
        planes_[1][static_cast<size_t>(y / 2) * steps_[1] + x / 2] = c.cr;
        planes_[2][static_cast<size_t>(y / 2) * steps_[2] + x / 2] = c.cb;
    }
}

void frame::fill(yuv c) {
    for (int32_t y = 0; y < h_; ++y)
        for (int32_t x = 0; x < w_; ++x) set(x, y, c);
}

uint32_t quadrant_colour(int32_t fx, int32_t fy, int32_t w, int32_t h) {
    // Each border is rounded down to even so that it falls on a chroma sample boundary: w = 150
    // puts it at 75 & ~1 = 74.
    const bool right = fx >= ((w / 2) & ~1), bottom = fy >= ((h / 2) & ~1);
    return xrgb_of(bottom ? (right ? white : blue) : (right ? green : red));
}

void frame::quadrants() {
    for (int32_t y = 0; y < h_; ++y)
        for (int32_t x = 0; x < w_; ++x) {
            // This is the same rule as quadrant_colour, so the expected colours match what is
            // painted.
            const bool right = x >= ((w_ / 2) & ~1), bottom = y >= ((h_ / 2) & ~1);
            set(x, y, bottom ? (right ? white : blue) : (right ? green : red));
        }
}

std::vector<uint8_t> frame::bytes() const {
    std::vector<uint8_t> all;
    // The concatenation includes the padding bytes, so writes into padding also show up as
    // changes.
    for (const auto& p : planes_) all.insert(all.end(), p.begin(), p.end());
    return all;
}

headless_window::headless_window(int32_t w, int32_t h) {
    static uint32_t next = 0xE0100000;  // top bits set: never an X window id
    // Pre-increment, so the first id handed out is 0xE0100001.
    id = ++next;
    image = create_offscreen_window(id, w, h);
}

headless_window::~headless_window() { remove_offscreen_window(id); }

soft_port::soft_port(std::shared_ptr<soft_port_state> state, std::shared_ptr<offscreen_image> window)
    : state_(std::move(state)), window_(std::move(window)) {}

bool soft_port::supports(yuv_format f) { return state_->formats.count(f) != 0; }

bool soft_port::create_image(yuv_format f, int32_t width, int32_t height) {
    format_ = f;
    img_ = {};
    // An odd size is rounded up, e.g. 161 becomes 162.
    img_.width = (width + 1) & ~1;  // like hardware, even sizes
    img_.height = (height + 1) & ~1;
    // Pitches wider than the rows, so that a drawer using the row width as
    // pitch is caught.
    if (f == yuv_format::yv12) {
        img_.planes = 3;
        img_.pitches = {img_.width + 16, img_.width / 2 + 8, img_.width / 2 + 8};
        img_.offsets[0] = 0;
        // Each plane after Y starts 32 bytes past the end of the previous one; plane 1 holds Cr
        // and plane 2 holds Cb.
        img_.offsets[1] = img_.pitches[0] * img_.height + 32;
        img_.offsets[2] = img_.offsets[1] + img_.pitches[1] * (img_.height / 2) + 32;
        data_.assign(static_cast<size_t>(img_.offsets[2]) +
                         static_cast<size_t>(img_.pitches[2]) * static_cast<size_t>(img_.height / 2),
                     0);
    } else {
        img_.planes = 1;
        // Two bytes per pixel, because each four-byte group carries two pixels.
        img_.pitches = {img_.width * 2 + 16, 0, 0};
        data_.assign(static_cast<size_t>(img_.pitches[0]) * img_.height, 0);
    }
    std::fill(data_.begin(), data_.end(), 0x5A);  // stale memory, not black
    img_.data = data_.data();
    img_.size = data_.size();
    return true;
}

yuv_image soft_port::image() { return img_; }

lock_result soft_port::lock() {
    ++state_->locks_taken;
    // Once the scripted answers are used up, every lock returns ok.
    if (state_->locks.empty()) return lock_result::ok;
    const lock_result r = state_->locks.front();
    state_->locks.pop_front();
    return r;
}

bool soft_port::restore() {
    ++state_->restores;
    return true;
}

rect32 soft_port::client() { return {0, 0, window_->width(), window_->height()}; }

yuv soft_port::sample(int32_t x, int32_t y) const {
    const uint8_t* d = img_.data;
    if (format_ == yuv_format::yv12)
        return {d[img_.offsets[0] + y * img_.pitches[0] + x], d[img_.offsets[2] + (y / 2) * img_.pitches[2] + x / 2],
                d[img_.offsets[1] + (y / 2) * img_.pitches[1] + x / 2]};
    // Packed formats store two horizontally adjacent pixels in one four-byte group, which they
    // share.
    const uint8_t* pair = d + y * img_.pitches[0] + (x / 2) * 4;
    // YUY2 is ordered Y0 Cb Y1 Cr, so an odd x takes byte 2 and an even x byte 0.
    if (format_ == yuv_format::yuy2) return {pair[(x & 1) ? 2 : 0], pair[1], pair[3]};
    // UYVY is ordered Cb Y0 Cr Y1.
    return {pair[(x & 1) ? 3 : 1], pair[0], pair[2]};
}

bool soft_port::put(const rect32& src, const rect32& dst) {
    const rect32 c = client();
    // Like the X port, nothing an X request cannot carry is taken.
    if (!fits_x_request(src) || !fits_x_request(dst) ||
        (state_->refuse_outside &&
         (dst.left < c.left || dst.top < c.top || dst.right > c.right || dst.bottom > c.bottom))) {
        ++state_->refused;
        return false;
    }
    const int32_t dw = static_cast<int32_t>(width_of(dst)), dh = static_cast<int32_t>(height_of(dst));
    std::vector<uint32_t> px(static_cast<size_t>(dw) * dh);
    for (int32_t y = 0; y < dh; ++y)
        for (int32_t x = 0; x < dw; ++x) {
            // Nearest-neighbour sampling at pixel centres, in 64-bit arithmetic: scaling 160 to
            // 320, x = 0, 1, 2 map to 160/640 = 0, 480/640 = 0 and 800/640 = 1.
            const int32_t sx = src.left + static_cast<int32_t>((2 * int64_t{x} + 1) * width_of(src) / (2 * dw));
            const int32_t sy = src.top + static_cast<int32_t>((2 * int64_t{y} + 1) * height_of(src) / (2 * dh));
            px[static_cast<size_t>(y) * dw + x] = xrgb_of(sample(sx, sy));
        }
    // The window image clips whatever falls outside it.
    window_->put(xrgb_view{px.data(), dw, dh, static_cast<size_t>(dw)}, dst.left, dst.top);
    // Only accepted puts are recorded here; refusals only raise the count.
    state_->puts.push_back({src, dst});
    return true;
}

port_factory soft_ports(std::shared_ptr<soft_port_state> state) {
    return [state](uintptr_t window) -> std::unique_ptr<video_port> {
        // The handle is cut to 32 bits; without an offscreen window under that id, the factory
        // gives no port.
        auto image = find_offscreen_window(static_cast<uint32_t>(window));
        if (!image) return nullptr;
        return std::make_unique<soft_port>(state, image);
    };
}

}  // namespace picture_test
