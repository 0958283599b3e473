// Drawing into real X windows, read back with XGetImage. Needs the test X
// server named by KAVO_TEST_DISPLAY; skipped without it.
#include "output/scellig_picture.h"

#include "output/caption.h"
#include "output/gdi_drawer.h"
#include "output/video_port.h"

#include "support/picture_frames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

// After gtest: Xlib's macros (None, Bool) clash with its templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/skip.h"

using namespace kavo::scellig;
using namespace picture_test;

namespace {

struct handle_free {
    void operator()(void* h) const { DeleteScellig(h); }
};
using handle_ptr = std::unique_ptr<void, handle_free>;

class XvfbPicture : public testing::Test {
protected:
    void SetUp() override {
        const char* name = std::getenv("KAVO_TEST_DISPLAY");
        if (name == nullptr || *name == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        // The library opens the display named by DISPLAY.
        setenv("DISPLAY", name, 1);
        dpy_ = XOpenDisplay(name);
        ASSERT_NE(dpy_, nullptr) << "cannot open " << name;
    }
    void TearDown() override {
        if (dpy_ != nullptr) {
            if (window_ != 0) XDestroyWindow(dpy_, window_);
            XCloseDisplay(dpy_);
        }
    }

    // A mapped top-level window of the given client size, filled grey.
    void make_window(int w, int h) {
        const int screen = DefaultScreen(dpy_);
        // Backing store keeps the window's own pixels readable while other
        // tests' windows on the same server overlap it.
        XSetWindowAttributes attrs{};
        attrs.background_pixel = 0x404040;
        attrs.backing_store = WhenMapped;
        attrs.event_mask = ExposureMask | StructureNotifyMask;
        window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWBackPixel | CWBackingStore | CWEventMask, &attrs);
        XMapWindow(dpy_, window_);
        XEvent e;
        do XNextEvent(dpy_, &e);
        while (e.type != MapNotify);
        XSync(dpy_, False);
    }

    uint32_t pixel(int x, int y) {
        XImage* img = XGetImage(dpy_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
        if (img == nullptr) return 0xDEADBEEF;
        const uint32_t p = static_cast<uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
        XDestroyImage(img);
        return p;
    }

    struct image_free {
        void operator()(XImage* i) const { XDestroyImage(i); }
    };
    std::unique_ptr<XImage, image_free> grab(int w, int h) {
        return std::unique_ptr<XImage, image_free>(XGetImage(dpy_, window_, 0, 0, w, h, AllPlanes, ZPixmap));
    }

    Display* dpy_ = nullptr;
    Window window_ = 0;
};

// Xvfb offers XVideo without adaptors: the overlay port cannot be had, the
// handle is the software drawer, and the frame reads back from the window
// at twice its size.
TEST_F(XvfbPicture, FrameReadsBackFromTheWindow) {
    make_window(320, 240);
    EXPECT_EQ(open_xv_port(window_), nullptr);
    handle_ptr handle(CreateScellig(reinterpret_cast<void*>(window_), 160, 120));
    void* h = handle.get();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dynamic_cast<gdi_drawer*>(static_cast<base_drawer*>(h)), nullptr);
    frame f(160, 120);
    f.quadrants();
    ASSERT_EQ(ScelligYV12(h, f.planes(), f.steps(), L""), 0);
    const scellig_rect r{0, 0, 320, 240};
    ASSERT_EQ(ScelligDraw(h, &r), 0);
    auto img = grab(320, 240);
    ASSERT_TRUE(img);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            ASSERT_EQ(static_cast<uint32_t>(XGetPixel(img.get(), x, y)) & 0xFFFFFF,
                      quadrant_colour(x / 2, y / 2, 160, 120))
                << x << "," << y;
    EXPECT_EQ(DeleteScellig(handle.release()), 0);
}

TEST_F(XvfbPicture, BlackBeforeFirstFrameAndCaptionAtTheBottom) {
    make_window(480, 300);
    handle_ptr handle(CreateScellig(reinterpret_cast<void*>(window_), 240, 150));
    void* h = handle.get();
    ASSERT_NE(h, nullptr);
    const scellig_rect r{0, 0, 480, 300};
    ASSERT_EQ(ScelligDraw(h, &r), 0);
    EXPECT_EQ(pixel(10, 10), 0u);
    EXPECT_EQ(pixel(470, 290), 0u);
    if (caption_font_available()) {
        frame f(240, 150);
        ASSERT_EQ(ScelligYV12(h, f.planes(), f.steps(), L"中文字幕"), 0);
        ASSERT_EQ(ScelligDraw(h, &r), 0);
        // 480 / 40 = 12, cell height 25; rectangle from 300 - 25 - 20 = 255.
        auto img = grab(480, 300);
        int lit = 0;
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 480; ++x)
                if ((XGetPixel(img.get(), x, y) & 0xFFFFFF) != 0) {
                    ++lit;
                    ASSERT_GE(y, 255) << x << "," << y;
                    ASSERT_LT(y, 280) << x << "," << y;
                }
        EXPECT_GT(lit, 0);
    }
    EXPECT_EQ(DeleteScellig(handle.release()), 0);
}

// An id that names no window on the display is a headless window; the X
// error it draws must not end the process. A window destroyed under a live
// handle is drawn into no more, without failing.
TEST_F(XvfbPicture, UnknownAndVanishedWindows) {
    void* headless = CreateScellig(reinterpret_cast<void*>(uintptr_t{0x1FFFFFF0}), 8, 8);
    ASSERT_NE(headless, nullptr);
    EXPECT_EQ(DeleteScellig(headless), 0);
    remove_offscreen_window(0x1FFFFFF0);

    make_window(64, 64);
    void* h = CreateScellig(reinterpret_cast<void*>(window_), 64, 64);
    ASSERT_NE(h, nullptr);
    XDestroyWindow(dpy_, window_);
    XSync(dpy_, False);
    window_ = 0;
    frame f(64, 64);
    EXPECT_EQ(ScelligYV12(h, f.planes(), f.steps(), L"x"), 0);
    const scellig_rect r{0, 0, 64, 64};
    EXPECT_EQ(ScelligDraw(h, &r), 0);
    EXPECT_EQ(DeleteScellig(h), 0);
}

}  // namespace
