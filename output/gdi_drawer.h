#pragma once
// Software drawer: keeps each frame as it comes (4:2:0, half the memory of
// a 24-bit bitmap) and, at every draw, converts the rows it shows to 24-bit
// rows and stretches them into a picture of the destination size with the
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
    // Y (width_ a row), then Cb and Cr (chroma_width() a row, chroma_height()
    // rows). Only the even part of a frame is taken; the odd last column or
    // row keeps the black it starts with.
    std::vector<uint8_t> frame_;
    // The two B G R rows of the row pair being drawn, row_size() each.
    std::vector<uint8_t> rows_;
    int32_t chroma_width() const { return (width_ + 1) / 2; }
    int32_t chroma_height() const { return (height_ + 1) / 2; }
    std::wstring caption_;
    caption_cell cell_;
};

}  // namespace kavo::scellig
