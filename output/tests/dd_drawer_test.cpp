// The overlay drawer over a software port that acts as display hardware:
// every format shows the same picture, busy and lost images, refused
// rectangles, black before the first frame, and the caption in the image.
#include "output/dd_drawer.h"
#include "output/gdi_drawer.h"

#include "support/picture_frames.h"

#include <gtest/gtest.h>

#include "tests/support/skip.h"

using namespace kavo::scellig;
using namespace picture_test;

namespace {

struct fixture {
    headless_window win;
    std::shared_ptr<soft_port_state> port = std::make_shared<soft_port_state>();
    dd_drawer drawer{soft_ports(port)};
    const uint32_t id = win.id;
    const std::shared_ptr<offscreen_image>& window = win.image;
    fixture(int32_t cw, int32_t ch) : win(cw, ch) {}
    uint32_t at(int32_t x, int32_t y) const { return win.at(x, y); }
};

// Each format the hardware may offer shows the frame exactly as the
// software conversion does. With a caption the chroma of the packed formats
// is blended per pixel pair rather than per 2 x 2 block, so only the
// picture outside the caption's rectangle must match bit for bit.
TEST(DdDrawer, EveryFormatShowsTheSamePicture) {
    const int32_t w = 240, h = 64;
    frame f(w, h);
    f.quadrants();
    // Latin caption: 60 per line, cell 4 x 8, rectangle from 64 - 8 - 20 = 36.
    const int32_t caption_top = 36;
    for (bool with_caption : {false, true}) {
        std::vector<uint32_t> first;
        for (yuv_format mode : {yuv_format::yv12, yuv_format::yuy2, yuv_format::uyvy}) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " caption " << with_caption);
            fixture fx(w, h);
            fx.port->formats = {mode};
            ASSERT_EQ(fx.drawer.init(fx.id, w, h), 0);
            EXPECT_EQ(fx.drawer.mode(), mode);
            ASSERT_EQ(fx.drawer.put_frame(f.planes(), f.steps(), with_caption ? L"Subtitle" : L""), 1);
            ASSERT_EQ(fx.drawer.draw({0, 0, w, h}), 0);
            const int32_t exact_rows = with_caption ? caption_top : h;
            for (int32_t y = 0; y < exact_rows; ++y)
                for (int32_t x = 0; x < w; ++x) ASSERT_EQ(fx.at(x, y), quadrant_colour(x, y, w, h)) << x << "," << y;
            auto shot = fx.window->snapshot();
            if (!with_caption) {
                if (first.empty()) first = shot;
                EXPECT_TRUE(shot == first) << "differs from the YV12 picture";
                continue;
            }
            int lit = 0;
            for (int32_t y = caption_top; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) lit += fx.at(x, y) != quadrant_colour(x, y, w, h);
            EXPECT_GT(lit, 0) << "caption not drawn";
        }
    }
}

TEST(DdDrawer, FormatsAreTriedInOrder) {
    struct {
        std::set<yuv_format> offered;
        int init;
        yuv_format mode;
    } cases[] = {
        {{yuv_format::yv12, yuv_format::yuy2, yuv_format::uyvy}, 0, yuv_format::yv12},
        {{yuv_format::yuy2, yuv_format::uyvy}, 0, yuv_format::yuy2},
        {{yuv_format::uyvy}, 0, yuv_format::uyvy},
        {{}, -1, yuv_format::yv12},
    };
    for (const auto& c : cases) {
        fixture fx(16, 16);
        fx.port->formats = c.offered;
        EXPECT_EQ(fx.drawer.init(fx.id, 16, 16), c.init);
        if (c.init == 0) {
            EXPECT_EQ(fx.drawer.mode(), c.mode);
        }
    }
}

TEST(DdDrawer, BlackBeforeTheFirstFrame) {
    for (yuv_format mode : {yuv_format::yv12, yuv_format::yuy2, yuv_format::uyvy}) {
        fixture fx(20, 10);
        fx.port->formats = {mode};
        ASSERT_EQ(fx.drawer.init(fx.id, 20, 10), 0);
        ASSERT_EQ(fx.drawer.draw({0, 0, 20, 10}), 0);
        for (uint32_t p : fx.window->snapshot()) ASSERT_EQ(p, xrgb_of(black));
    }
}

// Busy images are waited for, lost ones restored, both within four
// attempts; a frame that still finds no image is dropped and the previous
// picture stays.
TEST(DdDrawer, LockAttempts) {
    using L = lock_result;
    struct {
        std::deque<L> script;
        int result;
        int locks;
        int restores;
    } cases[] = {
        {{}, 1, 1, 0},
        {{L::busy, L::busy, L::busy}, 1, 4, 0},
        {{L::lost, L::busy}, 1, 3, 1},
        {{L::busy, L::busy, L::busy, L::busy}, 0, 4, 0},
        {{L::lost, L::lost, L::lost, L::lost, L::ok}, 0, 4, 4},
        {{L::failed}, 0, 1, 0},
    };
    for (const auto& c : cases) {
        fixture fx(8, 8);
        ASSERT_EQ(fx.drawer.init(fx.id, 8, 8), 0);
        frame red_frame(8, 8), blue_frame(8, 8);
        red_frame.fill(red);
        blue_frame.fill(blue);
        ASSERT_EQ(fx.drawer.put_frame(red_frame.planes(), red_frame.steps(), L""), 1);
        fx.port->locks = c.script;
        fx.port->locks_taken = 0;
        EXPECT_EQ(fx.drawer.put_frame(blue_frame.planes(), blue_frame.steps(), L""), c.result);
        EXPECT_EQ(fx.port->locks_taken, c.locks);
        EXPECT_EQ(fx.port->restores, c.restores);
        ASSERT_EQ(fx.drawer.draw({0, 0, 8, 8}), 0);
        EXPECT_EQ(fx.at(3, 3), xrgb_of(c.result == 1 ? blue : red));
    }
}

// A rectangle the hardware refuses is cut to the window at the same scale
// and place; the picture is never spread over the whole screen.
TEST(DdDrawer, RefusedRectangleIsCutToTheWindow) {
    fixture fx(100, 80);
    ASSERT_EQ(fx.drawer.init(fx.id, 40, 40), 0);
    frame f(40, 40);
    f.quadrants();
    ASSERT_EQ(fx.drawer.put_frame(f.planes(), f.steps(), L""), 1);
    // Twice the size, hanging off the left and bottom edges.
    ASSERT_EQ(fx.drawer.draw({-20, 20, 60, 100}), 0);
    EXPECT_EQ(fx.port->refused, 1);
    ASSERT_EQ(fx.port->puts.size(), 1u);
    EXPECT_TRUE(fx.port->puts[0][1] == (rect32{0, 20, 60, 80}));
    EXPECT_TRUE(fx.port->puts[0][0] == (rect32{10, 0, 40, 30}));
    for (int32_t y = 20; y < 80; ++y)
        for (int32_t x = 0; x < 60; ++x)
            ASSERT_EQ(fx.at(x, y), quadrant_colour((x + 20) / 2, (y - 20) / 2, 40, 40)) << x << "," << y;
    EXPECT_EQ(fx.at(70, 30), 0u);  // right of the picture: untouched
    EXPECT_EQ(fx.at(10, 10), 0u);  // above it
    // Wholly outside the window, or empty: nothing to show.
    EXPECT_EQ(fx.drawer.draw({200, 200, 260, 260}), -1);
    EXPECT_EQ(fx.drawer.draw({10, 10, 10, 30}), -1);
    EXPECT_EQ(fx.port->puts.size(), 1u);
}

// X requests carry 16-bit positions and sizes. A rectangle beyond them is
// refused by the port instead of being cut short by Xlib; the drawer then
// shows the part inside the window at the asked scale.
TEST(DdDrawer, RectanglesAnXRequestCannotCarry) {
    struct {
        rect32 r;
        bool fits;
    } limits[] = {
        {{0, 0, 1, 1}, true},
        {{-32768, -32768, 32767, 32767}, true},  // 65535 wide and high
        {{-32768, 0, 32768, 10}, false},         // 65536 wide
        {{-32769, 0, 10, 10}, false},            // left below INT16_MIN
        {{32767, 32767, 32768, 32768}, true},    // one pixel at the far corner
        {{0, 32768, 10, 32770}, false},          // top above INT16_MAX
        {{10, 10, 10, 20}, false},               // empty
        {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, false},
    };
    for (const auto& c : limits)
        EXPECT_EQ(fits_x_request(c.r), c.fits) << c.r.left << "," << c.r.top << "," << c.r.right << "," << c.r.bottom;

    fixture fx(300, 200);
    fx.port->refuse_outside = false;  // only the request's range refuses
    ASSERT_EQ(fx.drawer.init(fx.id, 7000, 20), 0);
    frame f(7000, 20);
    f.quadrants();
    ASSERT_EQ(fx.drawer.put_frame(f.planes(), f.steps(), L""), 1);
    // Ten times the frame: 70000 pixels wide.
    ASSERT_EQ(fx.drawer.draw({0, 0, 70000, 200}), 0);
    EXPECT_EQ(fx.port->refused, 1);
    ASSERT_EQ(fx.port->puts.size(), 1u);
    EXPECT_TRUE(fx.port->puts[0][1] == (rect32{0, 0, 300, 200}));
    EXPECT_TRUE(fx.port->puts[0][0] == (rect32{0, 0, 30, 20}));
    for (int32_t y = 0; y < 200; ++y)
        for (int32_t x = 0; x < 300; ++x)
            ASSERT_EQ(fx.at(x, y), quadrant_colour(x / 10, y / 10, 7000, 20)) << x << "," << y;
}

// The caption is blended into the frame-size image, so it scales with the
// picture: drawn at twice the size it sits twice as high above the bottom.
TEST(DdDrawer, CaptionScalesWithThePicture) {
    if (!caption_font_available()) KAVO_SKIP_OR_FAIL("no caption font installed");
    const int32_t w = 240, h = 120;
    frame f(w, h);
    // 40 per line: cell 6 x 12; one line: rectangle from 120 - 12 - 20 = 88.
    for (int scale : {1, 2}) {
        fixture fx(w * 2, h * 2);
        ASSERT_EQ(fx.drawer.init(fx.id, w, h), 0);
        ASSERT_EQ(fx.drawer.put_frame(f.planes(), f.steps(), L"中文字幕"), 1);
        EXPECT_EQ(fx.drawer.last_caption_cell().width, 6);
        EXPECT_EQ(fx.drawer.last_caption_cell().height, 12);
        ASSERT_EQ(fx.drawer.draw({0, 0, w * scale, h * scale}), 0);
        int lit = 0;
        for (int32_t y = 0; y < h * scale; ++y)
            for (int32_t x = 0; x < w * scale; ++x) {
                if (fx.at(x, y) == xrgb_of(black)) continue;
                ++lit;
                ASSERT_GE(y, 88 * scale) << x << "," << y;
                ASSERT_LT(y, 100 * scale) << x << "," << y;
            }
        EXPECT_GT(lit, 0);
    }
}

TEST(DdDrawer, RefusesWithoutImageOrPlanes) {
    fixture fx(8, 8);
    frame f(8, 8);
    // Not initialised.
    EXPECT_EQ(fx.drawer.put_frame(f.planes(), f.steps(), L""), -1);
    EXPECT_EQ(fx.drawer.draw({0, 0, 8, 8}), -1);
    // No window, bad sizes, no port.
    EXPECT_EQ(fx.drawer.init(0, 8, 8), -1);
    EXPECT_EQ(fx.drawer.init(fx.id, 0, 8), -1);
    EXPECT_EQ(fx.drawer.init(fx.id, 8, max_frame_side + 1), -1);
    EXPECT_EQ(fx.drawer.init(0xE0FFFFFF, 8, 8), -1);  // the factory finds no window
    ASSERT_EQ(fx.drawer.init(fx.id, 8, 8), 0);
    const uint8_t* no_chroma[3] = {f.planes()[0], nullptr, f.planes()[2]};
    EXPECT_EQ(fx.drawer.put_frame(no_chroma, f.steps(), L""), -1);
    EXPECT_EQ(fx.drawer.put_frame(nullptr, f.steps(), L""), -1);
    EXPECT_EQ(fx.drawer.put_frame(f.planes(), nullptr, L""), -1);
    fx.drawer.release();
    EXPECT_EQ(fx.drawer.put_frame(f.planes(), f.steps(), L""), -1);
    EXPECT_EQ(fx.drawer.draw({0, 0, 8, 8}), -1);
}

// Odd frame sizes: the image is larger than the frame; what the frame has
// is shown, and nothing is written outside the image.
TEST(DdDrawer, OddFrameSizes) {
    for (yuv_format mode : {yuv_format::yv12, yuv_format::yuy2, yuv_format::uyvy}) {
        fixture fx(7, 5);
        fx.port->formats = {mode};
        ASSERT_EQ(fx.drawer.init(fx.id, 7, 5), 0);
        frame f(7, 5);
        f.fill(white);
        EXPECT_EQ(fx.drawer.put_frame(f.planes(), f.steps(), L""), 1);
        ASSERT_EQ(fx.drawer.draw({0, 0, 7, 5}), 0);
        EXPECT_EQ(fx.at(0, 0), 0xFFFFFFu) << static_cast<int>(mode);
        EXPECT_EQ(fx.at(5, 3), 0xFFFFFFu) << static_cast<int>(mode);
    }
}

}  // namespace
