// YV12 -> BGR24 of one 1920x1080 frame: our conversion against libswscale
// converting the same frame in the same run.
#include "output/colour_convert.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <memory>
#include <vector>

#include "bench/support/report.h"

namespace {

constexpr int W = 1920, H = 1080;

struct frame {
    std::vector<uint8_t> y, cb, cr, out;
    frame() : y(W * H), cb(W * H / 4), cr(W * H / 4), out(static_cast<size_t>(W) * H * 3) {
        uint32_t s = 12345;  // fixed noise so both sides see the same picture
        auto next = [&s] {
            s = s * 1664525u + 1013904223u;
            return static_cast<uint8_t>(s >> 24);
        };
        for (auto& v : y) v = next();
        for (auto& v : cb) v = next();
        for (auto& v : cr) v = next();
    }
};

using convert_fn = int (*)(const uint8_t* const[], const int32_t[], uint8_t*, int32_t, int32_t, int32_t,
                           std::span<uint8_t>);

void BM_scellig(benchmark::State& state, convert_fn convert) {
    frame f;
    const uint8_t* planes[3] = {f.y.data(), f.cb.data(), f.cr.data()};
    const int32_t steps[3] = {W, W / 2, W / 2};
    for (auto _ : state) {
        const int rc = convert(planes, steps, f.out.data(), W * 3, W, H, {});
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK_CAPTURE(BM_scellig, bgr24, kavo::scellig::yv12_to_bgr24)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_scellig, bgr24_scalar, kavo::scellig::yv12_to_bgr24_scalar)->Unit(benchmark::kMicrosecond);

void BM_swscale_bgr24(benchmark::State& state) {
    frame f;
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> ctx(
        sws_getContext(W, H, AV_PIX_FMT_YUV420P, W, H, AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr),
        sws_freeContext);
    if (!ctx) {
        state.SkipWithError("no swscale context");
        return;
    }
    const uint8_t* src[4] = {f.y.data(), f.cb.data(), f.cr.data(), nullptr};
    const int src_steps[4] = {W, W / 2, W / 2, 0};
    uint8_t* dst[4] = {f.out.data(), nullptr, nullptr, nullptr};
    const int dst_steps[4] = {W * 3, 0, 0, 0};
    for (auto _ : state) {
        const int rows = sws_scale(ctx.get(), src, src_steps, 0, H, dst, dst_steps);
        benchmark::DoNotOptimize(rows);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_swscale_bgr24)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    kavo::bench::reporter rep(kavo::bench::figure::seconds);
    const auto r = kavo::bench::run_benchmarks(argc, argv, rep, 5, "BM_swscale_bgr24", false);
    if (!r) return 1;
    const auto anchor = r->median("BM_swscale_bgr24", rep.label());
    const auto ours = r->median("BM_scellig/bgr24", rep.label());
    if (anchor && ours && *anchor > 0)
        std::printf(
            "yv12_to_bgr24: %.1f us a picture (median), ratio to libswscale %.2f, lower is better (goal: at most "
            "2)\n",
            *ours * 1e3, *ours / *anchor);
    return 0;
}
