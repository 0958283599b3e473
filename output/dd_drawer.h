#pragma once
// Overlay drawer: each frame goes into a YUV image of the display hardware,
// which converts and scales it into the window at every draw. The caption
// is blended into the image at frame size, so it scales with the picture.
#include "output/base_drawer.h"
#include "output/caption.h"
#include "output/video_port.h"

namespace kavo::scellig {

class dd_drawer final : public base_drawer {
public:
    explicit dd_drawer(port_factory factory = open_xv_port) : factory_(std::move(factory)) {}
    ~dd_drawer() override { release(); }

    int init(uintptr_t window, int32_t width, int32_t height) override;
    void release() override;
    // 1 when the frame was taken, 0 when the image stayed locked, -1 without
    // an image or planes.
    int put_frame(const uint8_t* const* planes, const int32_t* steps, const std::wstring& caption) override;
    int draw(const rect32& dst) override;

    yuv_format mode() const { return mode_; }
    caption_cell last_caption_cell() const { return cell_; }

private:
    bool fill(const uint8_t* const* planes, const int32_t* steps, const yuv_image& img);
    void blend_caption(const yuv_image& img);

    port_factory factory_;
    std::unique_ptr<video_port> port_;
    bool has_image_ = false;
    int32_t width_ = 0;
    int32_t height_ = 0;
    yuv_format mode_ = yuv_format::yv12;
    std::wstring caption_;
    caption_cell cell_;
};

// Fills the image with black of its format.
void clear_to_black(const yuv_image& img, yuv_format f);

}  // namespace kavo::scellig
