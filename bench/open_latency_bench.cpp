// Time from media_open of a local file to its first drawn picture, and from
// media_seek to the first picture after it, through the whole chain: the
// media client asks the real quorra program to play the file and the
// decoder reads it back over the play protocol. Median of 20 each, against
// FFmpeg alone opening the same file and decoding its first picture in the
// same run.
//
// The service runs in a network namespace of this process's own (root), so
// its fixed port and named events touch nothing else. quorra is taken from
// $KAVO_QUORRA, else from ../service/quorra beside this program.
#include "decoder/orrisk_probe.h"
#include "media_client/net_player.h"
#include "media_client/palvane.h"
#include "platform/ipc/named_object.h"
#include "service/tests/support/netns.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using sample_clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kAnchor[] = "BM_ffmpeg_first_picture";
// A headless window: the decoder draws off screen.
void* const kWindow = reinterpret_cast<void*>(uintptr_t{0x6b620001});

// The service and the clip, in a folder of their own inside the namespace.
struct environment {
    fs::path dir;
    fs::path clip;
    pid_t service = -1;
    std::string error;

    void start() {
        if (!play_test::enter_private_netns()) {
            error = "needs a private network namespace (run as root)";
            return;
        }
        std::string tmpl = (fs::temp_directory_path() / "kavo-open-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            error = "no temporary folder";
            return;
        }
        dir = tmpl;
        const char* env = std::getenv("KAVO_QUORRA");
        const fs::path quorra =
            env ? fs::path(env) : fs::read_symlink("/proc/self/exe").parent_path() / "../service/quorra";
        std::error_code ec;
        fs::copy_file(quorra, dir / "quorra", ec);
        if (ec) {
            error = "no quorra at " + quorra.string();
            return;
        }
        clip = dir / "clip.mp4";
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=640x360:r=25:d=10 -f lavfi -i "
            "sine=frequency=440:duration=10 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 "
            "-c:a aac -movflags +faststart '" +
            clip.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            error = "ffmpeg could not make the clip";
            return;
        }
        const std::string exe = (dir / "quorra").string();
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawn(&service, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            service = -1;
            error = "cannot start quorra";
            return;
        }
        for (int i = 0; i < 500 && !kavo::platform::named_object_exists(kavo::media::kReadyEventName); ++i)
            std::this_thread::sleep_for(20ms);
        if (!kavo::platform::named_object_exists(kavo::media::kReadyEventName)) {
            error = "quorra did not become ready";
            return;
        }

        // The media client finds its service and writes its log in the
        // bench's folder; the decoder draws off screen and plays no sound.
        ::setenv("KAVO_SOUND_SINK", "null", 1);
        ::unsetenv("DISPLAY");
        kavo::media::default_player_options().conn.program_dir = dir.wstring() + L"/";
        media_init();
    }

    void stop() {
        media_deinit();
        if (service > 0) {
            ::kill(service, SIGKILL);
            ::waitpid(service, nullptr, 0);
        }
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

orrisk_stats stats() {
    orrisk_stats s{};
    orrisk_probe_stats(&s);
    return s;
}

// Waits until `done` holds on the decoder's figures; false after `limit`.
template <class Pred>
bool wait_for(Pred done, std::chrono::seconds limit = 10s) {
    const auto end = sample_clock::now() + limit;
    while (!done(stats())) {
        if (sample_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

std::map<std::string, std::vector<double>>& samples() {
    static std::map<std::string, std::vector<double>> s;
    return s;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void record(benchmark::State& state, const char* name, sample_clock::time_point t0) {
    const std::chrono::duration<double> took = sample_clock::now() - t0;
    state.SetIterationTime(took.count());
    samples()[name].push_back(took.count() * 1000);
}

void finish(benchmark::State& state, const char* name) { state.counters["median_ms"] = median(samples()[name]); }

void BM_media_open_to_first_picture(benchmark::State& state) {
    if (!env().error.empty()) return state.SkipWithError(env().error.c_str());
    const std::wstring file = env().clip.wstring();
    for (auto _ : state) {
        const int64_t opens = stats().opens;
        const auto t0 = sample_clock::now();
        media_open(file.c_str(), kWindow, 0, 0, 1, 0);
        if (!wait_for([&](const orrisk_stats& s) { return s.opens > opens && s.frames_drawn > 0; })) {
            state.SkipWithError("no picture within 10 s");
            break;
        }
        record(state, __func__, t0);
        if (media_res_style() != 0) {
            state.SkipWithError("the service did not play the file as a local file");
            break;
        }
        media_close();
    }
    finish(state, __func__);
}

void BM_media_seek_to_first_picture(benchmark::State& state) {
    if (!env().error.empty()) return state.SkipWithError(env().error.c_str());
    const std::wstring file = env().clip.wstring();
    const int64_t opens = stats().opens;
    media_open(file.c_str(), kWindow, 0, 0, 1, 0);
    if (!wait_for([&](const orrisk_stats& s) { return s.opens > opens && s.frames_drawn > 0; }))
        return state.SkipWithError("no picture within 10 s");
    if (media_res_style() != 0) return state.SkipWithError("the service did not play the file as a local file");
    int target = 7;
    for (auto _ : state) {
        const int64_t seeks = stats().seeks;
        const auto t0 = sample_clock::now();
        media_seek(target);
        if (!wait_for([&](const orrisk_stats& s) { return s.seeks > seeks && s.frames_drawn > 0; })) {
            state.SkipWithError("no picture after the seek within 10 s");
            break;
        }
        record(state, __func__, t0);
        target = target == 7 ? 3 : 7;
    }
    media_close();
    finish(state, __func__);
}

// FFmpeg by itself: open the same file and decode its first picture.
void BM_ffmpeg_first_picture(benchmark::State& state) {
    if (!env().error.empty()) return state.SkipWithError(env().error.c_str());
    av_log_set_level(AV_LOG_ERROR);
    const std::string file = env().clip.string();
    for (auto _ : state) {
        const auto t0 = sample_clock::now();
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) {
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
        record(state, __func__, t0);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    }
    finish(state, __func__);
}

BENCHMARK(BM_ffmpeg_first_picture)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_media_open_to_first_picture)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_media_seek_to_first_picture)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Before any thread starts, so that all of them share the namespace.
    env().start();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    env().stop();

    std::vector<double> anchor;
    for (const auto& [name, v] : samples())
        if (name.rfind(kAnchor, 0) == 0) anchor = v;
    std::printf("\nanchor %s: %.2f ms (median); each ratio is a run's median over the anchor's, lower is better\n",
                kAnchor, median(anchor));
    std::printf("%-48s %12s %12s\n", "benchmark (median of the samples)", "ms", "vs ffmpeg");
    for (const auto& [name, v] : samples()) {
        const double m = median(v), a = median(anchor);
        if (a > 0)
            std::printf("%-48s %12.2f %11.2fx\n", name.c_str(), m, m / a);
        else
            std::printf("%-48s %12.2f %12s\n", name.c_str(), m, "-");
    }
    return 0;
}
