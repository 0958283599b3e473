// The gallery window headless at 1280x720: building and laying it out from
// its skin, and a full repaint, against pango and cairo drawing the same
// texts and rectangles directly in the same run. A full repaint of a
// player-sized window has one video frame (16.7 ms at 60 Hz) at most.
#include <pango/pangocairo.h>

#include <cstdio>
#include <vector>

#include "bench/support/report.h"
#include "tools/ui_gallery/gallery_window.h"

using namespace DuiLib;

namespace {

// Window size used by every benchmark, and the size of the cairo pixel buffer.
constexpr int kWidth = 1280, kHeight = 720;

// Owns one gallery window from creation to destruction. The constructor returns only after the
// queued messages have been dispatched, so building, the first layout and the first paint have all
// happened by then.
struct gallery {
    kavo::gallery::CGalleryWnd* wnd = nullptr;
    HWND hwnd = nullptr;

    gallery() {
        wnd = new kavo::gallery::CGalleryWnd;
        hwnd = wnd->Create(nullptr, L"bench", WS_POPUP, 0, 0, kWidth, kHeight);
        // Forces the exact 1280x720 client size before the window is shown.
        SetWindowPos(hwnd, nullptr, 0, 0, kWidth, kHeight, SWP_NOZORDER | SWP_NOACTIVATE);
        wnd->ShowWindow(true, false);
        // Draining the queue here makes the first layout and paint count inside
        // BM_GalleryBuildAndLayout's iteration.
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    }
    // The window is destroyed before its wrapper object is deleted.
    ~gallery() {
        DestroyWindow(hwnd);
        delete wnd;
    }
};

// All three benchmarks call this. The static flag makes the display selection and the skin
// resource path happen once per process.
void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    kavo::ui::SelectDisplay(nullptr);
    CPaintManagerUI::SetResourcePath(kavo::gallery::SkinFolder().c_str());
}

void BM_GalleryBuildAndLayout(benchmark::State& state) {
    setup_once();
    for (auto _ : state) {
        gallery g;  // build from the skin, first layout and paint
        benchmark::DoNotOptimize(g.hwnd);
    }
}

// The window is built once outside the loop, so only PaintAll on a laid-out tree is timed.
void BM_GalleryRepaint(benchmark::State& state) {
    setup_once();
    gallery g;
    for (auto _ : state) g.wnd->Manager().PaintAll();
}

// What the repaint draws, taken from the control tree once.
struct scene {
    struct box {
        RECT rc;
        DWORD color;
    };
    struct text {
        RECT rc;
        std::string utf8;
    };
    std::vector<box> boxes;
    std::vector<text> texts;
};

// Walks every control with UIFIND_ALL. The callback always returns nullptr, so the search never
// stops early. Hidden controls are skipped, and one control can add both a box and a text.
scene collect(CPaintManagerUI& pm) {
    scene s;
    pm.GetRoot()->FindControl(
        [](CControlUI* c, void* data) -> CControlUI* {
            auto* sc = static_cast<scene*>(data);
            if (!c->IsVisible()) return nullptr;
            // A background colour of 0 is taken to mean no background, so nothing is drawn for it.
            if (c->GetBkColor() != 0) sc->boxes.push_back({c->GetPos(), c->GetBkColor()});
            if (!c->GetText().IsEmpty()) sc->texts.push_back({c->GetPos(), ToUtf8(c->GetText().str())});
            return nullptr;
        },
        &s, UIFIND_ALL);
    return s;
}

void BM_PangoCairoDirect(benchmark::State& state) {
    setup_once();
    // The scene comes from a gallery that is destroyed before timing, so only pango and cairo
    // drawing is measured.
    scene sc;
    {
        gallery g;
        sc = collect(g.wnd->Manager());
    }
    std::vector<uint32_t> pixels(static_cast<size_t>(kWidth) * kHeight);
    // The row stride is kWidth * 4 = 5,120 bytes for 1,280 ARGB32 pixels. The pixels vector
    // outlives the surface.
    cairo_surface_t* surf = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                                CAIRO_FORMAT_ARGB32, kWidth, kHeight, kWidth * 4);
    // One font description is shared by every text and freed after the loop.
    PangoFontDescription* font = pango_font_description_from_string("Noto Sans CJK SC 13px");
    for (auto _ : state) {
        cairo_t* cr = cairo_create(surf);
        cairo_set_source_rgb(cr, 1, 1, 1);
        // A white fill clears the whole frame each iteration, as a full repaint would.
        cairo_paint(cr);
        for (auto& b : sc.boxes) {
            // Bits 16–23 give red, bits 8–15 green and bits 0–7 blue, and alpha is forced to 1.
            // For example, 0xFF336699 becomes 0.2, 0.4, 0.6.
            cairo_set_source_rgba(cr, ((b.color >> 16) & 0xFF) / 255.0, ((b.color >> 8) & 0xFF) / 255.0,
                                  (b.color & 0xFF) / 255.0, 1.0);
            cairo_rectangle(cr, b.rc.left, b.rc.top, b.rc.right - b.rc.left, b.rc.bottom - b.rc.top);
            cairo_fill(cr);
        }
        for (auto& t : sc.texts) {
            // A fresh layout per text per frame, clipped to the control's rectangle and drawn from
            // its top-left corner.
            PangoLayout* layout = pango_cairo_create_layout(cr);
            pango_layout_set_font_description(layout, font);
            pango_layout_set_text(layout, t.utf8.data(), static_cast<int>(t.utf8.size()));
            cairo_save(cr);
            cairo_rectangle(cr, t.rc.left, t.rc.top, t.rc.right - t.rc.left, t.rc.bottom - t.rc.top);
            cairo_clip(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_move_to(cr, t.rc.left, t.rc.top);
            pango_cairo_show_layout(cr, layout);
            cairo_restore(cr);
            g_object_unref(layout);
        }
        cairo_destroy(cr);
        // Flushing ends each iteration with the drawing finished in the buffer.
        cairo_surface_flush(surf);
    }
    pango_font_description_free(font);
    cairo_surface_destroy(surf);
    // Reports how many texts and boxes one frame draws, so the comparison's workload is visible.
    state.counters["texts"] = static_cast<double>(sc.texts.size());
    state.counters["boxes"] = static_cast<double>(sc.boxes.size());
}

// Each benchmark runs for at least one second of measured time.
BENCHMARK(BM_GalleryBuildAndLayout)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GalleryRepaint)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PangoCairoDirect)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    kavo::bench::reporter rep(kavo::bench::figure::seconds);
    // Three repetitions, with BM_PangoCairoDirect as the reference. An empty result means the run
    // failed.
    const auto r = kavo::bench::run_benchmarks(argc, argv, rep, 3, "BM_PangoCairoDirect", false);
    if (!r) return 1;
    // 16.667 ms is 1000 / 60. For example, a 4 ms median repaint prints as 24%.
    if (const auto t = r->median("BM_GalleryRepaint", rep.label()))
        std::printf("full repaint 1280x720: %.2f ms (median) = %.0f%% of a 60 Hz frame (16.7 ms)\n", *t,
                    *t / 16.667 * 100);
    return 0;
}
