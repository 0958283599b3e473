// Time from media_open of a local file to its first drawn picture, and from
// media_seek to the first picture after it, through the whole chain: the
// media client asks the real quorra program to play the file and the
// decoder reads it back over the play protocol. Median of 7 each a round, against
// FFmpeg alone opening the same file and decoding its first picture in the
// same run.
//
// The service runs in a network namespace of this process's own (root), so
// its fixed port and named events touch nothing else. quorra is taken from
// $KAVO_QUORRA, else from ../service/quorra beside this program. With
// --soak the run also plays the clip 50 times in a row, and the service must
// never end unasked.
#include "bench/support/picture_timing.h"
#include "decoder/orrisk_probe.h"
#include "media_client/net_player.h"
#include "media_client/palvane.h"
#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "service/service_client.h"
#include "tests/support/netns.h"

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
using kavo::bench::finish;
using kavo::bench::record;
using kavo::bench::sample_clock;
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
        if (kavo::local_service::WaitForReady({std::chrono::milliseconds(20), 500}) !=
            kavo::local_service::start_result::ready) {
            error = "quorra did not become ready";
            return;
        }

        // The media client finds its service and writes its log in the
        // bench's folder; the decoder draws off screen and plays no sound.
        ::setenv("KAVO_SOUND_SINK", "null", 1);
        ::unsetenv("DISPLAY");
        kavo::media::default_player_options().conn.program_dir = kavo::platform::from_fs_name(dir.native()) + L"/";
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

void BM_media_open_to_first_picture(benchmark::State& state) {
    if (!env().error.empty()) return state.SkipWithError(env().error.c_str());
    const std::wstring file = kavo::platform::from_fs_name(env().clip.native());
    for (auto _ : state) {
        const int64_t opens = kavo::bench::decoder_stats().opens;
        const auto t0 = sample_clock::now();
        media_open(file.c_str(), kWindow, 0, 0, 1, 0);
        if (!kavo::bench::wait_for_decoder(
                [&](const orrisk_stats& s) { return s.opens > opens && s.frames_drawn > 0; })) {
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
    const std::wstring file = kavo::platform::from_fs_name(env().clip.native());
    const int64_t opens = kavo::bench::decoder_stats().opens;
    media_open(file.c_str(), kWindow, 0, 0, 1, 0);
    if (!kavo::bench::wait_for_decoder([&](const orrisk_stats& s) { return s.opens > opens && s.frames_drawn > 0; }))
        return state.SkipWithError("no picture within 10 s");
    if (media_res_style() != 0) return state.SkipWithError("the service did not play the file as a local file");
    int target = 7;
    for (auto _ : state) {
        const int64_t seeks = kavo::bench::decoder_stats().seeks;
        const auto t0 = sample_clock::now();
        media_seek(target);
        if (!kavo::bench::wait_for_decoder(
                [&](const orrisk_stats& s) { return s.seeks > seeks && s.frames_drawn > 0; })) {
            state.SkipWithError("no picture after the seek within 10 s");
            break;
        }
        record(state, __func__, t0);
        target = target == 7 ? 3 : 7;
    }
    media_close();
    finish(state, __func__);
}

// The soak (outside the default run: --soak): plays in a row, each opened,
// played to its first picture and closed, and the service must never end
// unasked. The figure is one play's time; a service that ended stops the
// run with the end of its log (which says why).
constexpr int kSoakPlays = 50;

bool service_ended() {
    if (env().service <= 0) return true;
    return ::waitpid(env().service, nullptr, WNOHANG) == env().service;
}

std::string service_log_tail() {
    std::FILE* f = std::fopen((env().dir / "log/quorra.log").c_str(), "r");
    if (f == nullptr) return "(no log)";
    std::vector<std::string> lines;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        lines.emplace_back(line);
        if (lines.size() > 5) lines.erase(lines.begin());
    }
    std::fclose(f);
    std::string tail;
    for (const std::string& l : lines) tail += l;
    return tail;
}

void BM_soak_plays_in_a_row(benchmark::State& state) {
    if (!env().error.empty()) return state.SkipWithError(env().error.c_str());
    const std::wstring file = kavo::platform::from_fs_name(env().clip.native());
    int play = 0;
    for (auto _ : state) {
        ++play;
        const int64_t opens = kavo::bench::decoder_stats().opens;
        const auto t0 = sample_clock::now();
        media_open(file.c_str(), kWindow, 0, 0, 1, 0);
        const bool drawn =
            kavo::bench::wait_for_decoder([&](const orrisk_stats& s) { return s.opens > opens && s.frames_drawn > 0; });
        media_close();
        record(state, __func__, t0);
        if (service_ended()) {
            env().service = -1;
            const std::string why =
                "the service ended unasked at play " + std::to_string(play) + "; its log ends:\n" + service_log_tail();
            state.SkipWithError(why.c_str());
            break;
        }
        if (!drawn) {
            state.SkipWithError(("no picture within 10 s at play " + std::to_string(play)).c_str());
            break;
        }
    }
    std::printf("soak: %d plays, the service %s\n", play, env().service > 0 ? "ran throughout" : "ended unasked");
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

}  // namespace

int main(int argc, char** argv) {
    // --soak (taken out before the benchmark library reads the rest) adds
    // the plays in a row to the run.
    bool soak = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--soak") {
            soak = true;
            std::copy(argv + i + 1, argv + argc + 1, argv + i);
            --argc;
            break;
        }
    kavo::bench::register_timed({{"BM_ffmpeg_first_picture", BM_ffmpeg_first_picture},
                                 {"BM_media_open_to_first_picture", BM_media_open_to_first_picture},
                                 {"BM_media_seek_to_first_picture", BM_media_seek_to_first_picture}},
                                7);
    if (soak) kavo::bench::register_timed({{"BM_soak_plays_in_a_row", BM_soak_plays_in_a_row}}, kSoakPlays);
    // The environment before any thread starts, so that all of them share
    // the namespace.
    return kavo::bench::run_and_print(
        argc, argv, 3, [] { env().start(); }, [] { env().stop(); }, kAnchor, "");
}
