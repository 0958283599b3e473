#pragma once
// Test frames for the picture drawers and a software overlay port that
// behaves like display hardware: it keeps a YUV image and converts and
// scales it into a headless window's image at every put.
#include "output/colour_convert.h"
#include "output/video_port.h"
#include "output/window_target.h"

#include <array>
#include <deque>
#include <memory>
#include <set>
#include <vector>

namespace picture_test {

using namespace kavo::scellig;

struct yuv {
    uint8_t y, cb, cr;
};
constexpr yuv red{81, 90, 240}, green{145, 54, 34}, blue{41, 240, 110}, white{235, 128, 128}, black{16, 128, 128};

// 0x00RRGGBB of a YUV colour by the conversion's own formula.
uint32_t xrgb_of(yuv c);

// A YV12 frame (planes Y, Cr, Cb) owning its planes, rows padded by `pad`.
class frame {
public:
    frame(int32_t w, int32_t h, int32_t pad = 3);
    void fill(yuv c);
    // Quadrants: red top-left, green top-right, blue bottom-left, white
    // bottom-right; the borders fall on whole chroma samples.
    void quadrants();
    void set(int32_t x, int32_t y, yuv c);  // luma of (x, y) and its chroma sample
    const uint8_t* const* planes() const { return ptrs_.data(); }
    const int32_t* steps() const { return steps_.data(); }
    std::vector<uint8_t> bytes() const;  // every plane, for "unchanged" checks
    int32_t width() const { return w_; }
    int32_t height() const { return h_; }

private:
    int32_t w_, h_;
    std::array<std::vector<uint8_t>, 3> planes_;
    std::array<const uint8_t*, 3> ptrs_;
    std::array<int32_t, 3> steps_;
};

// Expected xrgb of the quadrant frame at frame coordinates.
uint32_t quadrant_colour(int32_t fx, int32_t fy, int32_t w, int32_t h);

// A headless window under a fresh id, removed again at the end.
struct headless_window {
    uint32_t id;
    std::shared_ptr<offscreen_image> image;
    headless_window(int32_t w, int32_t h);
    ~headless_window();
    headless_window(const headless_window&) = delete;
    headless_window& operator=(const headless_window&) = delete;
    uintptr_t handle() const { return id; }
    uint32_t at(int32_t x, int32_t y) const { return image->pixel(x, y).value_or(0xDEADBEEF); }
};

// The software port. With refuse_outside, rectangles reaching beyond the
// client area are refused, as hardware refuses rectangles it cannot reach;
// rectangles an X request cannot carry are always refused.
struct soft_port_state {
    std::set<yuv_format> formats{yuv_format::yv12, yuv_format::yuy2, yuv_format::uyvy};
    std::deque<lock_result> locks;  // scripted lock answers, then ok
    bool refuse_outside = true;
    std::vector<std::array<rect32, 2>> puts;  // src, dst of each accepted put
    int refused = 0;
    int restores = 0;
    int locks_taken = 0;
};

class soft_port final : public video_port {
public:
    soft_port(std::shared_ptr<soft_port_state> state, std::shared_ptr<offscreen_image> window);
    bool supports(yuv_format f) override;
    bool create_image(yuv_format f, int32_t width, int32_t height) override;
    yuv_image image() override;
    lock_result lock() override;
    void unlock() override {}
    bool restore() override;
    bool put(const rect32& src, const rect32& dst) override;
    rect32 client() override;

private:
    yuv sample(int32_t x, int32_t y) const;
    std::shared_ptr<soft_port_state> state_;
    std::shared_ptr<offscreen_image> window_;
    yuv_format format_ = yuv_format::yv12;
    yuv_image img_;
    std::vector<uint8_t> data_;
};

// A factory handing out soft ports drawing into the headless window `id`.
port_factory soft_ports(std::shared_ptr<soft_port_state> state);

}  // namespace picture_test
