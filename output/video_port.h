#pragma once
// The display hardware's side of the overlay drawer: a YUV image of one
// format that the hardware converts and scales into the window.
#include "output/geometry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kavo::scellig {

// In the order they are tried.
enum class yuv_format : int { yv12 = 0, yuy2 = 1, uyvy = 2 };
constexpr uint32_t fourcc_of(yuv_format f) {
    switch (f) {
        case yuv_format::yv12:
            return 0x32315659;  // "YV12"
        case yuv_format::yuy2:
            return 0x32595559;  // "YUY2"
        case yuv_format::uyvy:
            return 0x59565955;  // "UYVY"
    }
    return 0;
}

// The port's image: planes at offsets into data, rows of pitch bytes.
// YV12 has three planes (Y, Cr, Cb); the packed formats one.
struct yuv_image {
    uint8_t* data = nullptr;
    size_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    int planes = 0;
    std::array<int32_t, 3> pitches{};
    std::array<int32_t, 3> offsets{};
};

enum class lock_result { ok, busy, lost, failed };

class video_port {
public:
    virtual ~video_port() = default;
    virtual bool supports(yuv_format f) = 0;
    // Replaces any earlier image.
    virtual bool create_image(yuv_format f, int32_t width, int32_t height) = 0;
    virtual yuv_image image() = 0;
    // Waits until the hardware no longer reads the image.
    virtual lock_result lock() = 0;
    virtual void unlock() = 0;
    virtual bool restore() = 0;
    // Shows the src part of the image in dst, in client coordinates.
    virtual bool put(const rect32& src, const rect32& dst) = 0;
    virtual rect32 client() = 0;
};

using port_factory = std::function<std::unique_ptr<video_port>(uintptr_t window)>;

// XVideo on the display named by DISPLAY; null without an X window there or
// without a free adaptor port that takes images.
std::unique_ptr<video_port> open_xv_port(uintptr_t window);

// True when every plane of the image lies inside its data.
bool image_layout_ok(const yuv_image& img, yuv_format f);

}  // namespace kavo::scellig
