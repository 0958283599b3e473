// Colour conversions: exact values, odd sizes, status codes, buffer bounds.
#include "output/colour_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace kavo::scellig;

namespace {

// A YV12-like frame with its own storage; steps may be wider than the width.
struct planar {
    int32_t w, h;
    int32_t ys, cs;
    std::vector<uint8_t> y, cb, cr;
    // Luma starts at 0 and both chroma planes at 128. Chroma gets h/2+1 rows, and a nonzero pad
    // widens every step beyond the row.
    planar(int32_t w_, int32_t h_, int32_t pad = 0)
        : w(w_),
          h(h_),
          ys(w_ + pad),
          cs(w_ / 2 + pad),
          y(static_cast<size_t>(ys) * h_, 0),
          cb(static_cast<size_t>(cs) * (h_ / 2 + 1), 128),
          cr(static_cast<size_t>(cs) * (h_ / 2 + 1), 128) {}
    // Each accessor indexes by column and row through the plane's step, so the pad bytes between
    // rows are never written.
    uint8_t& Y(int x, int r) { return y[static_cast<size_t>(r) * ys + x]; }
    uint8_t& U(int x, int r) { return cb[static_cast<size_t>(r) * cs + x]; }
    uint8_t& V(int x, int r) { return cr[static_cast<size_t>(r) * cs + x]; }
    // {Y, Cb, Cr} for the BGR conversion, {Y, Cr, Cb} for the packed ones.
    std::array<const uint8_t*, 3> ycbcr() const { return {y.data(), cb.data(), cr.data()}; }
    std::array<const uint8_t*, 3> ycrcb() const { return {y.data(), cr.data(), cb.data()}; }
    // Both chroma planes share cs, so one steps array serves either plane order.
    std::array<int32_t, 3> steps() const { return {ys, cs, cs}; }
};

struct exact_case {
    uint8_t y, cb, cr;
    uint8_t b, g, r;
};

TEST(ColourConvert, ExactValuesOfKnownColours) {
    const exact_case cases[] = {
        {16, 128, 128, 0, 0, 0},         // black
        {235, 128, 128, 255, 255, 255},  // white
        {81, 90, 240, 0, 0, 254},        // video-range red
        {145, 54, 34, 1, 255, 0},        // video-range green
        {41, 240, 110, 255, 0, 0},       // video-range blue
        {126, 128, 128, 128, 128, 128},  // mid grey
        {0, 0, 0, 0, 136, 0},            // below range: clamped, G positive
        {255, 255, 255, 255, 125, 255},  // above range: clamped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "Y=" << int(c.y) << " Cb=" << int(c.cb) << " Cr=" << int(c.cr));
        // A 2x2 frame holds one chroma sample, so all four output pixels must match.
        planar f(2, 2);
        for (int r = 0; r < 2; ++r)
            for (int x = 0; x < 2; ++x) f.Y(x, r) = c.y;
        f.U(0, 0) = c.cb;
        f.V(0, 0) = c.cr;
        std::array<uint8_t, 12> out{};
        auto p = f.ycbcr();
        auto s = f.steps();
        // A destination step of 6 is two pixels of three bytes with no padding.
        ASSERT_EQ(yv12_to_bgr24(p.data(), s.data(), out.data(), 6, 2, 2), convert_ok);
        for (int px = 0; px < 4; ++px) {
            EXPECT_EQ(out[px * 3 + 0], c.b);
            EXPECT_EQ(out[px * 3 + 1], c.g);
            EXPECT_EQ(out[px * 3 + 2], c.r);
        }
    }
}

// The vector path must reproduce the scalar loop for every Y, Cb, Cr: each
// 2x2 block of a 4096x4096 frame gets one chroma pair and four luma values.
TEST(ColourConvert, FastPathMatchesScalarForEveryInput) {
    const int32_t w = 4096, h = 4096;
    planar f(w, h);
    for (int32_t i = 0; i < h / 2; ++i)
        for (int32_t j = 0; j < w / 2; ++j) {
            // A 4096x4096 frame has 2048x2048 chroma blocks, numbered 0 to 2^22-1 row by row.
            const uint32_t block = static_cast<uint32_t>(i) * (w / 2) + j;  // 0 .. 2^22-1
            // Each run of 64 blocks shares one value, with Cb in the low byte and Cr in the high
            // byte, so every Cb, Cr pair gets exactly one run; block 65 gives chroma 1, that is Cb
            // 1 and Cr 0.
            const uint32_t chroma = block >> 6;                             // 65536 pairs
            // Within a run the base goes 0, 4, ..., 252 and the four pixels add 0 to 3, so each
            // chroma pair meets all 256 luma values; block 65 gives lumas 4 to 7.
            const uint32_t luma = (block & 63) * 4;                         // 64 x 4 lumas
            f.U(j, i) = static_cast<uint8_t>(chroma & 0xff);
            f.V(j, i) = static_cast<uint8_t>(chroma >> 8);
            f.Y(2 * j, 2 * i) = static_cast<uint8_t>(luma);
            f.Y(2 * j + 1, 2 * i) = static_cast<uint8_t>(luma + 1);
            f.Y(2 * j, 2 * i + 1) = static_cast<uint8_t>(luma + 2);
            f.Y(2 * j + 1, 2 * i + 1) = static_cast<uint8_t>(luma + 3);
        }
    std::vector<uint8_t> fast(static_cast<size_t>(w) * h * 3), slow(fast.size());
    auto p = f.ycbcr();
    auto s = f.steps();
    ASSERT_EQ(yv12_to_bgr24(p.data(), s.data(), fast.data(), w * 3, w, h), convert_ok);
    ASSERT_EQ(yv12_to_bgr24_scalar(p.data(), s.data(), slow.data(), w * 3, w, h), convert_ok);
    // The two outputs must agree byte for byte over all 48 MiB.
    ASSERT_TRUE(fast == slow);
    // Spot-check the scalar loop itself against the one-pixel formula.
    for (size_t px = 0; px < fast.size() / 3; px += 9973) {
        const int32_t x = static_cast<int32_t>(px % w), r = static_cast<int32_t>(px / w);
        // Halving x and r picks the chroma sample that covers the pixel.
        const bgr e = yuv_to_bgr(f.Y(x, r), f.U(x / 2, r / 2), f.V(x / 2, r / 2));
        ASSERT_EQ(slow[px * 3], e.b);
        ASSERT_EQ(slow[px * 3 + 1], e.g);
        ASSERT_EQ(slow[px * 3 + 2], e.r);
    }
}

// Widths around the 16-pixel vector step, odd sizes, padded steps and a
// bottom-up destination: only the even part is written, the rest untouched.
TEST(ColourConvert, SizesStepsAndBottomUp) {
    // 15, 16 and 17 sit around one 16-pixel vector step, and 31 and 33 sit around two.
    for (int32_t w : {1, 2, 3, 14, 15, 16, 17, 31, 33, 50}) {
        for (int32_t h : {1, 2, 3, 4, 7}) {
            for (bool bottom_up : {false, true}) {
                SCOPED_TRACE(testing::Message() << w << "x" << h << (bottom_up ? " up" : ""));
                // A pad of 5 makes every plane step wider than its row, so indexing by width
                // instead of step would show.
                planar f(w, h, 5);
                for (int32_t r = 0; r < h; ++r)
                    for (int32_t x = 0; x < w; ++x) f.Y(x, r) = static_cast<uint8_t>(16 + x * 7 + r * 13);
                for (int32_t r = 0; r < h / 2; ++r)
                    for (int32_t x = 0; x < w / 2; ++x) {
                        f.U(x, r) = static_cast<uint8_t>(60 + 11 * x + r);
                        f.V(x, r) = static_cast<uint8_t>(200 - 9 * x - r);
                    }
                // Rows are rounded up to a multiple of four bytes; e.g. w=5 gives 15 bytes and a
                // 16-byte row.
                const int32_t row = (w * 3 + 3) & ~3;
                std::vector<uint8_t> buf(static_cast<size_t>(row) * h, 0xAA);
                // Bottom-up, the destination begins at the last row and a negative step walks
                // upward; buf bounds every write.
                uint8_t* d0 = bottom_up ? buf.data() + static_cast<size_t>(row) * (h - 1) : buf.data();
                auto p = f.ycbcr();
                auto s = f.steps();
                const int rc = yv12_to_bgr24(p.data(), s.data(), d0, bottom_up ? -row : row, w, h, buf);
                // An odd width or height still converts its even part but reports convert_odd.
                EXPECT_EQ(rc, (w % 2 || h % 2) ? convert_odd : convert_ok);
                for (int32_t r = 0; r < h; ++r)
                    for (int32_t x = 0; x < w; ++x) {
                        // Image row r lives at buffer row h-1-r when bottom-up.
                        const uint8_t* px = buf.data() + static_cast<size_t>(bottom_up ? h - 1 - r : r) * row + x * 3;
                        // w & ~1 is the even width; e.g. w=17 leaves column 16 holding the 0xAA
                        // fill.
                        if (x >= (w & ~1) || r >= (h & ~1)) {
                            EXPECT_EQ(px[0], 0xAA) << x << "," << r;
                            continue;
                        }
                        const bgr e = yuv_to_bgr(f.Y(x, r), f.U(x / 2, r / 2), f.V(x / 2, r / 2));
                        EXPECT_EQ(px[0], e.b) << x << "," << r;
                        EXPECT_EQ(px[1], e.g) << x << "," << r;
                        EXPECT_EQ(px[2], e.r) << x << "," << r;
                    }
            }
        }
    }
}

TEST(ColourConvert, PackedLayoutsAndOddSizes) {
    planar f(5, 3);
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t x = 0; x < 5; ++x) f.Y(x, r) = static_cast<uint8_t>(10 * r + x);
    f.U(0, 0) = 100;
    f.U(1, 0) = 101;
    f.V(0, 0) = 200;
    f.V(1, 0) = 201;
    auto p = f.ycrcb();
    auto s = f.steps();
    // Packed rows take two bytes per pixel, so a step of 12 leaves bytes 8 to 11 of each row
    // beyond the four even pixels.
    std::vector<uint8_t> yuy2(12 * 3, 0xEE), uyvy(12 * 3, 0xEE);
    EXPECT_EQ(yv12_to_yuy2(p.data(), s.data(), yuy2.data(), 12, 5, 3), convert_ok);
    EXPECT_EQ(yv12_to_uyvy(p.data(), s.data(), uyvy.data(), 12, 5, 3), convert_ok);
    // Row 1 uses chroma row 0. Cb 100 and 101 sit in the U places and Cr 200 and 201 in the V
    // places, each shared by two lumas.
    const std::vector<uint8_t> want_yuy2_row1 = {10, 100, 11, 200, 12, 101, 13, 201};
    const std::vector<uint8_t> want_uyvy_row1 = {100, 10, 200, 11, 101, 12, 201, 13};
    EXPECT_EQ(std::vector<uint8_t>(yuy2.begin() + 12, yuy2.begin() + 20), want_yuy2_row1);
    EXPECT_EQ(std::vector<uint8_t>(uyvy.begin() + 12, uyvy.begin() + 20), want_uyvy_row1);
    // The odd column and the odd row stay untouched.
    for (size_t i = 8; i < 12; ++i) EXPECT_EQ(yuy2[i], 0xEE);
    // Bytes 24 to 35 are row 2, the odd last row.
    for (size_t i = 24; i < 36; ++i) EXPECT_EQ(uyvy[i], 0xEE);
}

TEST(ColourConvert, StatusCodes) {
    planar f(4, 4);
    auto p = f.ycbcr();
    auto s = f.steps();
    std::vector<uint8_t> out(4 * 4 * 3);
    const uint8_t* with_null[3] = {f.y.data(), nullptr, f.cr.data()};

    // The cases array calls every conversion once while it is built. Packed layouts report width
    // or height 1 as convert_size and accept 3x3 as convert_ok, while the BGR conversion reports
    // odd sizes as convert_odd.
    struct {
        const char* what;
        int got;
        int want;
    } cases[] = {
        {"bgr null planes", yv12_to_bgr24(nullptr, s.data(), out.data(), 12, 4, 4), convert_null},
        {"bgr null dst", yv12_to_bgr24(p.data(), s.data(), nullptr, 12, 4, 4), convert_null},
        {"bgr zero width", yv12_to_bgr24(p.data(), s.data(), out.data(), 12, 0, 4), convert_size},
        {"bgr negative height", yv12_to_bgr24(p.data(), s.data(), out.data(), 12, 4, -2), convert_size},
        // The size is checked before a null plane inside the array.
        {"bgr size before plane", yv12_to_bgr24(with_null, s.data(), out.data(), 12, 0, 4), convert_size},
        {"bgr null plane", yv12_to_bgr24(with_null, s.data(), out.data(), 12, 4, 4), convert_null},
        {"bgr width 1", yv12_to_bgr24(p.data(), s.data(), out.data(), 12, 1, 4), convert_odd},
        {"yuy2 null plane", yv12_to_yuy2(with_null, s.data(), out.data(), 8, 4, 4), convert_null},
        {"yuy2 width 1", yv12_to_yuy2(p.data(), s.data(), out.data(), 8, 1, 4), convert_size},
        {"yuy2 height 1", yv12_to_yuy2(p.data(), s.data(), out.data(), 8, 4, 1), convert_size},
        {"uyvy null dst", yv12_to_uyvy(p.data(), s.data(), nullptr, 8, 4, 4), convert_null},
        {"yuy2 3x3", yv12_to_yuy2(p.data(), s.data(), out.data(), 8, 3, 3), convert_ok},
        {"bgr 3x3", yv12_to_bgr24(p.data(), s.data(), out.data(), 12, 3, 3), convert_odd},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A destination that is too small is refused before anything is written.
TEST(ColourConvert, RefusesRowsOutsideTheBuffer) {
    planar f(16, 8);
    auto bp = f.ycbcr();
    auto pp = f.ycrcb();
    auto s = f.steps();
    // 383 bytes, one short of the 384 a 16x8 BGR frame needs.
    std::vector<uint8_t> buf(16 * 3 * 8 - 1, 0x55);
    std::span<uint8_t> all(buf);
    EXPECT_EQ(yv12_to_bgr24(bp.data(), s.data(), buf.data(), 48, 16, 8, all), convert_size);
    // Bottom-up from row 7 at offset 336, the row written there reaches byte 383, one past the
    // end.
    EXPECT_EQ(yv12_to_bgr24(bp.data(), s.data(), buf.data() + 48 * 7, -48, 16, 8, all), convert_size);
    // Eight 32-byte YUY2 rows need 256 bytes, but the span gives 255.
    EXPECT_EQ(yv12_to_yuy2(pp.data(), s.data(), buf.data(), 32, 16, 8, all.subspan(0, 32 * 8 - 1)), convert_size);
    // Starting at offset 10, the 256 bytes run to byte 265, but the span stops just before it.
    EXPECT_EQ(yv12_to_uyvy(pp.data(), s.data(), buf.data() + 10, 32, 16, 8, all.subspan(0, 32 * 8 + 9)), convert_size);
    // Every refusal left the whole buffer untouched.
    for (uint8_t b : buf) ASSERT_EQ(b, 0x55);
    // The same calls fit once the buffer is one byte larger.
    buf.push_back(0x55);
    // At 384 bytes both the top-down and the bottom-up call fit exactly.
    EXPECT_EQ(yv12_to_bgr24(bp.data(), s.data(), buf.data(), 48, 16, 8, buf), convert_ok);
    EXPECT_EQ(yv12_to_bgr24(bp.data(), s.data(), buf.data() + 48 * 7, -48, 16, 8, buf), convert_ok);
}

}  // namespace
