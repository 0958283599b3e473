// Time from opening a local file in the decoder to its first drawn picture,
// and from a seek to the first picture after it, against FFmpeg alone
// decoding the first picture of the same file, measured in the same run.
#include "platform/orrisk/orrisk_probe.h"
#include "platform/orrisk/trelk.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

const std::string& clip() {
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() / "kavo-bench-clip.mp4").string();
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=640x360:r=25:d=10 -f lavfi -i "
            "sine=frequency=440:duration=10 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 "
            "-c:a aac -movflags +faststart '" + p + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return p;
    }();
    return path;
}

struct file_owner {
    std::vector<uint8_t> data;
    int64_t pos = 0;
    static file_owner& of(void* o) { return *static_cast<file_owner*>(o); }
    static int32_t open(void*, intptr_t) { return 0; }
    static int32_t close(void*) { return 0; }
    static int32_t size(void* o, int64_t* s) {
        *s = static_cast<int64_t>(of(o).data.size());
        return 0;
    }
    static int32_t read(void* o, uint8_t* buf, int32_t count) {
        file_owner& f = of(o);
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(f.data.size()) - f.pos);
        if (n <= 0)
            return 0;
        std::memcpy(buf, f.data.data() + f.pos, static_cast<size_t>(n));
        f.pos += n;
        return static_cast<int32_t>(n);
    }
    static int64_t seek(void* o, int64_t p, int32_t) {
        of(o).pos = p;
        return p;
    }
};

file_owner& owner() {
    static file_owner f = [] {
        file_owner o;
        std::ifstream in(clip(), std::ios::binary);
        o.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return o;
    }();
    return f;
}

using sample_clock = std::chrono::steady_clock;
double ffmpeg_median_ms = 0;

double median_ms(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(benchmark::State& state, const std::vector<double>& samples, bool anchor) {
    const double m = median_ms(samples);
    state.counters["median_ms"] = m;
    if (anchor)
        ffmpeg_median_ms = m;
    else if (ffmpeg_median_ms > 0)
        state.counters["ratio_to_ffmpeg"] = m / ffmpeg_median_ms;
}

orrisk_stats stats() {
    orrisk_stats s{};
    orrisk_probe_stats(&s);
    return s;
}

void wait_for(bool (*done)(const orrisk_stats&)) {
    while (!done(stats()))
        std::this_thread::yield();
}

void setup_decoder() {
    setenv("KAVO_SOUND_SINK", "null", 1);
    unsetenv("DISPLAY");
    trelk_create();
    trelk_cb(&owner(), file_owner::open, file_owner::close, file_owner::size, file_owner::read,
             file_owner::seek);
}

void BM_OpenToFirstPicture(benchmark::State& state) {
    setup_decoder();
    std::vector<double> samples;
    for (auto _ : state) {
        owner().pos = 0;
        const auto t0 = sample_clock::now();
        trelk_open(L"bench", reinterpret_cast<void*>(uintptr_t{0x6b620001}), 1, 0, 1, 0);
        wait_for([](const orrisk_stats& s) { return s.frames_drawn > 0; });
        samples.push_back(std::chrono::duration<double, std::milli>(sample_clock::now() - t0).count());
        state.PauseTiming();
        trelk_close();
        state.ResumeTiming();
    }
    report(state, samples, false);
}

void BM_SeekToFirstPicture(benchmark::State& state) {
    setup_decoder();
    owner().pos = 0;
    trelk_open(L"bench", reinterpret_cast<void*>(uintptr_t{0x6b620002}), 1, 0, 1, 0);
    wait_for([](const orrisk_stats& s) { return s.frames_drawn > 0; });
    int target = 7;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto t0 = sample_clock::now();
        const int64_t before = stats().seeks;
        trelk_seek(target);
        while (!(stats().seeks > before && stats().frames_drawn > 0))
            std::this_thread::yield();
        samples.push_back(std::chrono::duration<double, std::milli>(sample_clock::now() - t0).count());
        target = target == 7 ? 3 : 7;
    }
    trelk_close();
    report(state, samples, false);
}

// FFmpeg by itself: open the same file and decode its first picture.
void BM_FfmpegFirstPicture(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto t0 = sample_clock::now();
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, clip().c_str(), nullptr, nullptr) < 0) {
            state.SkipWithError("open failed");
            break;
        }
        avformat_find_stream_info(fmt, nullptr);
        const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodec* codec = avcodec_find_decoder(fmt->streams[v]->codecpar->codec_id);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, fmt->streams[v]->codecpar);
        ctx->thread_type = FF_THREAD_SLICE;
        avcodec_open2(ctx, codec, nullptr);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        bool got = false;
        while (!got && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == v && avcodec_send_packet(ctx, pkt) == 0)
                got = avcodec_receive_frame(ctx, frame) == 0;
            av_packet_unref(pkt);
        }
        benchmark::DoNotOptimize(got);
        samples.push_back(std::chrono::duration<double, std::milli>(sample_clock::now() - t0).count());
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    }
    report(state, samples, true);
}

BENCHMARK(BM_FfmpegFirstPicture)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenToFirstPicture)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeekToFirstPicture)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
