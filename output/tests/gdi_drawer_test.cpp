// The software drawer into headless windows: picture orientation, scaling,
// odd sizes, black before the first frame, caption placement, init errors.
#include "output/gdi_drawer.h"

#include "support/picture_frames.h"

#include <gtest/gtest.h>

#include "tests/support/skip.h"

using namespace kavo::scellig;
using namespace picture_test;

namespace {

TEST(GdiDrawer, RowSizeIsPaddedToFourBytes) {
    EXPECT_EQ(gdi_drawer::row_size(854), 2564u);
    EXPECT_EQ(gdi_drawer::row_size(853), 2560u);
    EXPECT_EQ(gdi_drawer::row_size(1), 4u);
}

// The frame shows upright and unsheared at 1:1, for widths whose rows need
// padding too; the top row of the frame is the top row of the window.
TEST(GdiDrawer, UprightAtEveryRowPadding) {
    for (int32_t w : {854, 640, 642, 38}) {
        SCOPED_TRACE(w);
        const int32_t h = 24;
        headless_window win(w, h);
        gdi_drawer d;
        ASSERT_GE(d.init(win.handle(), w, h), 0);
        frame f(w, h);
        f.quadrants();
        f.set(w - 1, 0, {white.y, green.cb, green.cr});  // a corner marker catches shear and flips
        ASSERT_EQ(d.put_frame(f.planes(), f.steps(), L""), 0);
        ASSERT_EQ(d.draw({0, 0, w, h}), 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                uint32_t want = quadrant_colour(x, y, w, h);
                if (x == w - 1 && y == 0) want = xrgb_of({white.y, green.cb, green.cr});
                ASSERT_EQ(win.at(x, y), want) << x << "," << y;
            }
    }
}

TEST(GdiDrawer, BlackBeforeTheFirstFrame) {
    headless_window win(64, 48);
    // Something was in the window before.
    std::vector<uint32_t> grey(64 * 48, 0x808080);
    win.image->put({grey.data(), 64, 48, 64}, 0, 0);
    gdi_drawer d;
    ASSERT_GE(d.init(win.handle(), 64, 48), 0);
    ASSERT_EQ(d.draw({0, 0, 64, 48}), 0);
    for (uint32_t p : win.image->snapshot()) ASSERT_EQ(p, 0u);
}

// Half the client size: the picture at half size in its rectangle, the
// rest untouched; the caption is placed for the full client area and so
// falls outside the half-size picture.
TEST(GdiDrawer, HalfSizeDestination) {
    headless_window win(640, 480);
    gdi_drawer d;
    ASSERT_GE(d.init(win.handle(), 640, 480), 0);
    frame f(640, 480);
    f.quadrants();
    ASSERT_EQ(d.put_frame(f.planes(), f.steps(), L"字幕"), 0);
    ASSERT_EQ(d.draw({0, 0, 320, 240}), 0);
    for (int32_t y = 0; y < 240; ++y)
        for (int32_t x = 0; x < 320; ++x)
            ASSERT_EQ(win.at(x, y), quadrant_colour(x * 2, y * 2, 640, 480)) << x << "," << y;
    EXPECT_EQ(win.at(330, 10), 0u);
    EXPECT_EQ(win.at(10, 250), 0u);
    // Cell from the client width: 640 / 40 = 16, 16 * 25 / 12 = 33.
    EXPECT_EQ(d.last_caption_cell().width, 16);
    EXPECT_EQ(d.last_caption_cell().height, 33);
}

TEST(GdiDrawer, StretchAndOffsetDestination) {
    headless_window win(300, 200);
    gdi_drawer d;
    ASSERT_GE(d.init(win.handle(), 40, 20), 0);
    frame f(40, 20);
    f.quadrants();
    ASSERT_EQ(d.put_frame(f.planes(), f.steps(), L""), 0);
    // Three times the size, partly outside the window on the right.
    const rect32 dst{200, 50, 320, 110};
    ASSERT_EQ(d.draw(dst), 0);
    for (int32_t y = 50; y < 110; ++y)
        for (int32_t x = 200; x < 300; ++x)
            ASSERT_EQ(win.at(x, y), quadrant_colour((x - 200) / 3, (y - 50) / 3, 40, 20)) << x << "," << y;
    EXPECT_EQ(win.at(199, 60), 0u);
    EXPECT_EQ(win.at(250, 49), 0u);
    // Empty, inverted and far-away rectangles draw nothing and do not fail.
    for (rect32 r : {rect32{10, 10, 10, 50}, rect32{50, 50, 10, 10}, rect32{5000, 5000, 6000, 6000},
                     rect32{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}})
        EXPECT_EQ(d.draw(r), 0);
}

// 3 x 3: the upper-left 2 x 2 is converted, the frame is refused with -1,
// and the unconverted column and row stay black.
TEST(GdiDrawer, OddFrameConvertsItsEvenPart) {
    headless_window win(3, 3);
    gdi_drawer d;
    ASSERT_GE(d.init(win.handle(), 3, 3), 0);
    frame f(3, 3);
    f.fill(white);
    EXPECT_EQ(d.put_frame(f.planes(), f.steps(), L""), -1);
    ASSERT_EQ(d.draw({0, 0, 3, 3}), 0);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(win.at(x, y), (x < 2 && y < 2) ? 0xFFFFFFu : 0u) << x << "," << y;
}

// Two lines of Latin text (60 per line) at the bottom of a 600 x 400
// client: cell 10 x 20, caption rectangle from 400 - 2 * 20 - 20 = 340.
TEST(GdiDrawer, CaptionSitsAtTheBottomOfTheClientArea) {
    if (!caption_font_available()) KAVO_SKIP_OR_FAIL("no caption font installed");
    headless_window win(600, 400);
    gdi_drawer d;
    ASSERT_GE(d.init(win.handle(), 600, 400), 0);
    frame f(600, 400);
    ASSERT_EQ(d.put_frame(f.planes(), f.steps(), L"Hello there\r\nsecond line"), 0);
    ASSERT_EQ(d.draw({0, 0, 600, 400}), 0);
    EXPECT_EQ(d.last_caption_cell().width, 10);
    EXPECT_EQ(d.last_caption_cell().height, 20);
    int lit_line1 = 0, lit_line2 = 0;
    int32_t min_x = 600, max_x = 0;
    for (int32_t y = 0; y < 400; ++y)
        for (int32_t x = 0; x < 600; ++x) {
            const uint32_t p = win.at(x, y);
            if (p == 0) continue;
            ASSERT_GE(y, 340) << "caption above its rectangle at " << x << "," << y;
            ASSERT_LT(y, 380) << "caption in the bottom margin at " << x << "," << y;
            EXPECT_EQ(p & 0xFF, (p >> 8) & 0xFF) << "white text is grey where it blends";
            (y < 360 ? lit_line1 : lit_line2)++;
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
        }
    EXPECT_GT(lit_line1, 0);
    EXPECT_GT(lit_line2, 0);
    // Centred: the lit span's middle is near the middle of the client.
    EXPECT_NEAR((min_x + max_x) / 2.0, 300, 8);
}

TEST(GdiDrawer, InitRefusesWhatItCannotDraw) {
    struct {
        uintptr_t window;
        int32_t w, h;
    } cases[] = {
        {0, 64, 48},                   // no window
        {uintptr_t{1} << 40, 64, 48},  // not a 32-bit window id
        {0xE0000F00, 0, 48},           // empty frame
        {0xE0000F00, 64, -2},
        {0xE0000F00, max_frame_side + 1, 2},  // buffers past any real frame
        {0xE0000F00, 65536, 65536},
    };
    for (const auto& c : cases) {
        gdi_drawer d;
        EXPECT_LT(d.init(c.window, c.w, c.h), 0) << c.window << " " << c.w << "x" << c.h;
        frame f(4, 4);
        EXPECT_EQ(d.put_frame(f.planes(), f.steps(), L""), -1);
        EXPECT_EQ(d.draw({0, 0, 4, 4}), -1);
    }
    remove_offscreen_window(0xE0000F00);
}

// A headless id met for the first time gets a window of the frame size.
TEST(GdiDrawer, UnknownHeadlessIdGetsFrameSizedImage) {
    const uint32_t id = 0xE0000E01;
    gdi_drawer d;
    ASSERT_GE(d.init(id, 32, 16), 0);
    auto image = find_offscreen_window(id);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 32);
    EXPECT_EQ(image->height(), 16);
    remove_offscreen_window(id);
}

}  // namespace
