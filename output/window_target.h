#pragma once
// Where a drawer's picture goes: a real X11 window, or for a headless window
// handle an off-screen image that stays readable after the drawer is gone.
#include "foundation/mini_mutex.h"
#include "output/geometry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kavo::scellig {

// 0x00RRGGBB pixels, row after row.
struct xrgb_view {
    uint32_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    size_t stride = 0;  // pixels per row
    uint32_t* row(int32_t y) const { return pixels + static_cast<size_t>(y) * stride; }
};

// The picture of a headless window.
class offscreen_image {
public:
    offscreen_image(int32_t width, int32_t height);
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Copies src to (x, y), cut to the image.
    void put(const xrgb_view& src, int32_t x, int32_t y);
    // Pixel at (x, y), or nothing outside the image.
    std::optional<uint32_t> pixel(int32_t x, int32_t y) const;
    std::vector<uint32_t> snapshot() const;

private:
    mutable mini_mutex lock_;
    int32_t width_, height_;
    std::vector<uint32_t> pixels_;
};

// Headless windows by id. A window created here starts black.
std::shared_ptr<offscreen_image> create_offscreen_window(uint32_t id, int32_t width, int32_t height);
std::shared_ptr<offscreen_image> find_offscreen_window(uint32_t id);
void remove_offscreen_window(uint32_t id);

class window_target {
public:
    virtual ~window_target() = default;
    // Client rectangle (0, 0, width, height); empty when the window is gone.
    virtual rect32 client() = 0;
    // A scratch picture of w x h to fill and then show(); its pixels are
    // not cleared between uses.
    virtual xrgb_view canvas(int32_t w, int32_t h) = 0;
    // Shows the last canvas with its top-left corner at client (x, y).
    virtual bool show(int32_t x, int32_t y) = 0;
};

// The window handle is an X window id on the display named by DISPLAY, or
// else a headless window; a headless id not known yet gets an image of the
// given default size. Ids with any of the top three bits set are never X
// window ids. Null for a handle that can name neither.
std::unique_ptr<window_target> open_window_target(uintptr_t handle, int32_t default_width, int32_t default_height);

}  // namespace kavo::scellig
