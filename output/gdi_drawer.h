#pragma once
// Software drawer: converts each frame to a 24-bit bottom-up bitmap and, at
// every draw, stretches it into a picture of the destination size with the
// caption on top, which goes to the window in one put.
#include "output/base_drawer.h"
#include "output/caption.h"
#include "output/window_target.h"

#include <memory>
#include <vector>

namespace kavo::scellig {

class gdi_drawer final : public base_drawer {
public:
    gdi_drawer() = default;
    ~gdi_drawer() override { release(); }

    int init(uintptr_t window, int32_t width, int32_t height) override;
    void release() override;
    int put_frame(const uint8_t* const* planes, const int32_t* steps, const std::wstring& caption) override;
    int draw(const rect32& dst) override;

    // Bytes of one bitmap row: width * 3 raised to a multiple of 4.
    static size_t row_size(int32_t width);
    caption_cell last_caption_cell() const { return cell_; }
    window_target* target() const { return target_.get(); }

private:
    std::unique_ptr<window_target> target_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<uint8_t> pixels_;  // bottom-up B G R rows of row_size()
    std::wstring caption_;
    caption_cell cell_;
};

}  // namespace kavo::scellig
