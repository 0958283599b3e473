// The cost of a seek that lands on its target: from trelk_seek to the
// first picture after it, on a 640x360 H.264 clip with a key frame every
// ten seconds, read through the decoder's callbacks from memory (no
// service, no network). The anchor, measured in the same run on the same
// clip, is a seek to a key frame itself: all a seek that stops at the key
// frame before its target has to decode. A seek to 5 s or 8 s after a key
// frame decodes every picture from the key frame to the target, so its
// ratio is what landing precisely costs. Median of 5 seeks each a round, paused
// (nothing but the seek is decoded), the picture drawn off screen.
#include "bench/support/picture_timing.h"
#include "decoder/orrisk_probe.h"
#include "decoder/trelk.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kavo::bench::decoder_stats;
using kavo::bench::sample_clock;
using namespace std::chrono_literals;

constexpr char kAnchor[] = "BM_seek_to_key_frame";
constexpr int kKeySeconds = 10;
// A headless window: the decoder draws off screen.
void* const kWindow = reinterpret_cast<void*>(uintptr_t{0x6b730001});

// The clip in memory, served through the decoder's five callbacks.
struct clip_source {
    std::vector<uint8_t> data;
    std::mutex lock;
    int64_t pos = 0;

    static clip_source* of(void* o) { return static_cast<clip_source*>(o); }
    static int32_t open(void*, intptr_t) { return 0; }
    static int32_t close(void*) { return 0; }
    static int32_t size(void* o, int64_t* s) {
        *s = static_cast<int64_t>(of(o)->data.size());
        return 0;
    }
    static int32_t read(void* o, uint8_t* buf, int32_t count) {
        clip_source& c = *of(o);
        std::lock_guard hold(c.lock);
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(c.data.size()) - c.pos);
        if (n <= 0) return 0;
        std::memcpy(buf, c.data.data() + c.pos, static_cast<size_t>(n));
        c.pos += n;
        return static_cast<int32_t>(n);
    }
    static int64_t seek(void* o, int64_t p, int32_t) {
        clip_source& c = *of(o);
        std::lock_guard hold(c.lock);
        if (p < 0 || p > static_cast<int64_t>(c.data.size())) return -1;
        c.pos = p;
        return p;
    }
};

struct environment {
    fs::path dir;
    clip_source clip;
    std::string error;

    void start() {
        std::string tmpl = (fs::temp_directory_path() / "kavo-seek-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            error = "no temporary folder";
            return;
        }
        dir = tmpl;
        const fs::path file = dir / "clip.mp4";
        const int gop = 25 * kKeySeconds;
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=640x360:r=25:d=60 -f lavfi -i "
            "sine=frequency=440:duration=60 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g " +
            std::to_string(gop) + " -keyint_min " + std::to_string(gop) +
            " -sc_threshold 0 -c:a aac -movflags +faststart '" + file.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            error = "ffmpeg could not make the clip";
            return;
        }
        std::ifstream in(file, std::ios::binary);
        clip.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ::setenv("KAVO_SOUND_SINK", "null", 1);
        ::unsetenv("DISPLAY");
        trelk_create();
        trelk_cb(&clip, clip_source::open, clip_source::close, clip_source::size, clip_source::read, clip_source::seek);
        const int64_t opens = decoder_stats().opens;
        trelk_open(L"clip", kWindow, 1, 0, 1, 0);
        if (!kavo::bench::wait_for_decoder(
                [&](const orrisk_stats& s) { return s.opens > opens && s.frames_drawn > 0; }))
            error = "no first picture within 20 s";
    }

    void stop() {
        trelk_close();
        trelk_free();
        if (!dir.empty()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
};

environment& env() {
    static environment e;
    return e;
}

// Seeks to `past_key` seconds after the key frames at 20 s and 40 s in
// turn, timing each to its first picture.
void seek_after_key(benchmark::State& state, const char* name, int past_key) {
    if (!env().error.empty()) return state.SkipWithError(env().error.c_str());
    int key = 20;
    for (auto _ : state) {
        const int target = key + past_key;
        const int64_t seeks = decoder_stats().seeks;
        const auto t0 = sample_clock::now();
        trelk_seek(target);
        if (!kavo::bench::wait_for_decoder(
                [&](const orrisk_stats& s) { return s.seeks > seeks && s.frames_drawn > 0; })) {
            state.SkipWithError("no picture after the seek within 20 s");
            break;
        }
        kavo::bench::record(state, name, t0);
        const int64_t landed = decoder_stats().seek_landed_ms;
        if (landed < int64_t{target} * 1000 || landed >= int64_t{target} * 1000 + 40) {
            state.SkipWithError("the seek did not land on its target");
            break;
        }
        key = key == 20 ? 40 : 20;
    }
    kavo::bench::finish(state, name);
}

void BM_seek_to_key_frame(benchmark::State& state) { seek_after_key(state, __func__, 0); }
void BM_seek_5s_after_key_frame(benchmark::State& state) { seek_after_key(state, __func__, 5); }
void BM_seek_8s_after_key_frame(benchmark::State& state) { seek_after_key(state, __func__, 8); }

}  // namespace

int main(int argc, char** argv) {
    kavo::bench::register_timed({{"BM_seek_to_key_frame", BM_seek_to_key_frame},
                                 {"BM_seek_5s_after_key_frame", BM_seek_5s_after_key_frame},
                                 {"BM_seek_8s_after_key_frame", BM_seek_8s_after_key_frame}},
                                5);
    return kavo::bench::run_and_print(
        argc, argv, 3, [] { env().start(); }, [] { env().stop(); }, kAnchor,
        ", a seek that stops at the key frame before its target");
}
