// The picture exports: null handles, the choice of drawer, and the shared
// library's visible interface.
#include "output/scellig_picture.h"

#include "output/dd_drawer.h"
#include "output/drawer_choice.h"
#include "output/gdi_drawer.h"

#include "support/picture_frames.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace kavo::scellig;
using namespace picture_test;

namespace {

// Turns a window id into the opaque pointer that CreateScellig takes, so that headless ids can be
// passed where a window handle is expected.
void* as_handle(uintptr_t id) { return reinterpret_cast<void*>(id); }

// Each export checks its handle before touching it: deleting null succeeds with 0, the frame and
// draw calls refuse null with -1, and creating for a null window gives no handle at all.
TEST(ScelligExports, NullHandles) {
    frame f(4, 4);
    const scellig_rect r{0, 0, 4, 4};
    EXPECT_EQ(DeleteScellig(nullptr), 0);
    EXPECT_EQ(ScelligYV12(nullptr, f.planes(), f.steps(), L"x"), -1);
    EXPECT_EQ(ScelligDraw(nullptr, &r), -1);
    EXPECT_EQ(CreateScellig(nullptr, 4, 4), nullptr);
}

// A headless window has no overlay hardware: the software drawer draws it.
TEST(ScelligExports, HeadlessWindowGetsTheSoftwareDrawer) {
    const uint32_t id = 0xE0003001;
    auto image = create_offscreen_window(id, 64, 32);
    void* h = CreateScellig(as_handle(id), 64, 32);
    ASSERT_NE(h, nullptr);
    // The handle points to a base_drawer; the dynamic_cast shows which drawer CreateScellig chose
    // for this window.
    EXPECT_NE(dynamic_cast<gdi_drawer*>(static_cast<base_drawer*>(h)), nullptr);
    frame f(64, 32);
    f.quadrants();
    // The caption may be null; it is taken as empty.
    EXPECT_EQ(ScelligYV12(h, f.planes(), f.steps(), nullptr), 0);
    const scellig_rect r{0, 0, 64, 32};
    EXPECT_EQ(ScelligDraw(h, &r), 0);
    // A null rectangle is refused even on a valid handle; the draw just before has already put the
    // picture into the image, so the pixel checks below still see it.
    EXPECT_EQ(ScelligDraw(h, nullptr), -1);
    // Two pixels from opposite quadrants, so a flipped or mirrored picture fails at least one of
    // them.
    EXPECT_EQ(image->pixel(1, 1), quadrant_colour(1, 1, 64, 32));
    EXPECT_EQ(image->pixel(62, 30), quadrant_colour(62, 30, 64, 32));
    EXPECT_EQ(DeleteScellig(h), 0);
    remove_offscreen_window(id);
}

TEST(ScelligExports, DrawerChoice) {
    const uint32_t id = 0xE0003002;
    create_offscreen_window(id, 32, 32);
    // One port state serves every case; each case rewrites its formats before create_drawer, so
    // the soft port offers only that case's formats.
    auto state = std::make_shared<soft_port_state>();
    // A factory that yields no port at all, unlike a port that merely offers no YUV formats.
    auto no_port = [](uintptr_t) -> std::unique_ptr<video_port> { return nullptr; };
    struct {
        const char* what;
        port_factory ports;
        std::set<yuv_format> formats;
        uintptr_t window;
        int32_t w, h;
        const char* want;  // "dd", "gdi" or "none"
    } cases[] = {
        {"overlay available", soft_ports(state), {yuv_format::yuy2}, id, 32, 32, "dd"},
        {"overlay without YUV formats", soft_ports(state), {}, id, 32, 32, "gdi"},
        {"no overlay at all", no_port, {}, id, 32, 32, "gdi"},
        {"no window", soft_ports(state), {yuv_format::yv12}, 0, 32, 32, "none"},
        {"empty frame", soft_ports(state), {yuv_format::yv12}, id, 0, 32, "none"},
        {"huge frame", no_port, {}, id, 100000, 100000, "none"},
    };
    for (const auto& c : cases) {
        state->formats = c.formats;
        auto d = create_drawer(c.window, c.w, c.h, c.ports);
        // A null result is "none", a dd_drawer is "dd", and any other drawer counts as "gdi".
        const char* got = !d ? "none" : dynamic_cast<dd_drawer*>(d.get()) ? "dd" : "gdi";
        EXPECT_STREQ(got, c.want) << c.what;
    }
    remove_offscreen_window(id);
}

// The shared library shows the C exports and hides the rest.
TEST(ScelligExports, SharedLibraryInterface) {
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so dlsym below finds only
    // what the library itself exports; RTLD_NOW resolves everything at load, so an unresolved
    // symbol fails here rather than later.
    void* lib = dlopen(SCELLIG_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"CreateScellig", "DeleteScellig", "ScelligYV12", "ScelligDraw"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // A C++ symbol from inside the library must not be visible through dlsym.
    EXPECT_EQ(dlsym(lib, "_ZN4kavo7scellig18caption_line_countESt17basic_string_viewIwSt11char_traitsIwEE"), nullptr);

    // One frame through the loaded library into a headless window it owns.
    using create_fn = void* (*)(void*, int32_t, int32_t);
    using frame_fn = int32_t (*)(void*, const uint8_t* const*, const int32_t*, const wchar_t*);
    using draw_fn = int32_t (*)(void*, const scellig_rect*);
    using delete_fn = int32_t (*)(void*);
    auto create = reinterpret_cast<create_fn>(dlsym(lib, "CreateScellig"));
    auto put = reinterpret_cast<frame_fn>(dlsym(lib, "ScelligYV12"));
    auto draw = reinterpret_cast<draw_fn>(dlsym(lib, "ScelligDraw"));
    auto del = reinterpret_cast<delete_fn>(dlsym(lib, "DeleteScellig"));
    ASSERT_TRUE(create && put && draw && del);
    // No create_offscreen_window precedes this id, so the window comes from the library's side.
    void* h = create(as_handle(0xE0003003), 16, 16);
    ASSERT_NE(h, nullptr);
    frame f(16, 16);
    // The frame's bytes and the caption are kept so that the put call can be shown to leave both
    // unchanged.
    const auto before = f.bytes();
    std::wstring caption = L"caption";
    EXPECT_EQ(put(h, f.planes(), f.steps(), caption.c_str()), 0);
    EXPECT_EQ(f.bytes(), before);
    EXPECT_EQ(caption, L"caption");
    const scellig_rect r{0, 0, 16, 16};
    EXPECT_EQ(draw(h, &r), 0);
    EXPECT_EQ(del(h), 0);
    // The loaded delete function also accepts null with 0, as the linked export does.
    EXPECT_EQ(del(nullptr), 0);
    dlclose(lib);
}

}  // namespace
