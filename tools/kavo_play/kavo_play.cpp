// kavo_play FILE [--seconds N] [--seek S] [--snapshot PNG]
// Plays FILE through palvane (and so through the service and the decoder)
// as the plug-in does: in an X window when DISPLAY is set, else off screen,
// saving the last picture as a PNG. Prints position, duration and play
// state once a second, and twice a second the colour at the centre of the
// picture as the decoder drew it and, in a window, as the display shows it;
// ends at the end of the clip or after N seconds.
#include "media_client/palvane.h"
#include "decoder/orrisk_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
    std::string file;
    int seconds = 0;  // 0: until the end
    int seek = -1;
    std::string snapshot;
};

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--seconds" || a == "--seek" || a == "--snapshot") {
            const char* v = value();
            if (v == nullptr)
                return false;
            if (a == "--seconds")
                o.seconds = std::atoi(v);
            else if (a == "--seek")
                o.seek = std::atoi(v);
            else
                o.snapshot = v;
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return false;
        }
    }
    return !o.file.empty();
}

std::wstring widen(const std::string& s) {
    std::wstring out(s.size() + 1, L'\0');
    const size_t n = std::mbstowcs(out.data(), s.c_str(), out.size());
    if (n == static_cast<size_t>(-1))
        return std::wstring(s.begin(), s.end());
    out.resize(n);
    return out;
}

// The last picture as a PNG file.
bool save_png(const std::string& path) {
    int32_t w = 0, h = 0;
    int64_t at = 0;
    const int64_t need = orrisk_probe_picture(nullptr, 0, &w, &h, &at);
    if (need <= 0)
        return false;
    std::vector<uint8_t> rgb(static_cast<size_t>(need));
    if (orrisk_probe_picture(rgb.data(), need, &w, &h, &at) != need)
        return false;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr)
        return false;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                        [](AVFrame* f) { av_frame_free(&f); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                           [](AVPacket* p) { av_packet_free(&p); });
    if (!ctx || !frame || !packet)
        return false;
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    ctx->time_base = AVRational{1, 25};
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return false;
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = w;
    frame->height = h;
    frame->data[0] = rgb.data();
    frame->linesize[0] = w * 3;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_send_frame(ctx.get(), nullptr) < 0 ||
        avcodec_receive_packet(ctx.get(), packet.get()) < 0)
        return false;
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
    return out && std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), out.get()) ==
                      static_cast<size_t>(packet->size);
}

struct display_closer {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// One colour channel of a pixel by its visual's mask, as 0..255.
int channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0)
        return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0)
        ++shift;
    const unsigned long top = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / top);
}

// The colour at the centre of the window, read back from the display.
std::optional<std::array<int, 3>> window_centre(Display* dpy, Window w) {
    XWindowAttributes wa{};
    if (XGetWindowAttributes(dpy, w, &wa) == 0 || wa.map_state != IsViewable)
        return std::nullopt;
    XImage* img = XGetImage(dpy, w, wa.width / 2, wa.height / 2, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr)
        return std::nullopt;
    const unsigned long p = XGetPixel(img, 0, 0);
    std::array<int, 3> rgb{channel(p, wa.visual->red_mask), channel(p, wa.visual->green_mask),
                           channel(p, wa.visual->blue_mask)};
    XDestroyImage(img);
    return rgb;
}

const char* state_name(int32_t s) {
    switch (s) {
        case orrisk_opening: return "opening";
        case orrisk_playing: return "playing";
        case orrisk_ended: return "ended";
        case orrisk_failed: return "failed";
        default: return "idle";
    }
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: kavo_play FILE [--seconds N] [--seek S] [--snapshot PNG]\n");
        return 2;
    }
    std::setlocale(LC_ALL, "");

    std::unique_ptr<Display, display_closer> dpy;
    uintptr_t window = 0x6b610001;  // a headless window of our own
    if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0')
        dpy.reset(XOpenDisplay(nullptr));
    if (dpy) {
        const int screen = DefaultScreen(dpy.get());
        // Backing store keeps the window's own pixels readable (below) while
        // other windows on the same display overlap it.
        XSetWindowAttributes attrs{};
        attrs.background_pixel = BlackPixel(dpy.get(), screen);
        attrs.backing_store = WhenMapped;
        attrs.event_mask = StructureNotifyMask;
        Window w = XCreateWindow(dpy.get(), RootWindow(dpy.get(), screen), 0, 0, 640, 360, 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel | CWBackingStore | CWEventMask, &attrs);
        XStoreName(dpy.get(), w, "kavo_play");
        XMapWindow(dpy.get(), w);
        for (XEvent e; XNextEvent(dpy.get(), &e) == 0 && e.type != MapNotify;) {
        }
        XSync(dpy.get(), False);
        window = w;
    } else if (o.snapshot.empty()) {
        o.snapshot = "kavo_play.png";
    }

    media_init();
    media_open(widen(o.file).c_str(), reinterpret_cast<void*>(window), 0, 0, 0, 0);
    std::printf("opened %s (service style %d)\n", o.file.c_str(), media_res_style());
    std::fflush(stdout);

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    bool sought = o.seek < 0;
    int rc = 0;
    // The picture on screen: its media time and the colour at its centre,
    // as the decoder drew it and, in a window, as the display shows it.
    auto show_picture = [&] {
        int32_t w = 0, h = 0;
        int64_t at = 0;
        const int64_t need = orrisk_probe_picture(nullptr, 0, &w, &h, &at);
        if (need <= 0)
            return;
        std::vector<uint8_t> rgb(static_cast<size_t>(need));
        if (orrisk_probe_picture(rgb.data(), need, &w, &h, &at) == need) {
            const size_t c = (static_cast<size_t>(h / 2) * w + w / 2) * 3;
            std::printf("picture %lld ms centre %d %d %d\n", static_cast<long long>(at), rgb[c],
                        rgb[c + 1], rgb[c + 2]);
        }
        if (dpy) {
            if (auto px = window_centre(dpy.get(), static_cast<Window>(window)))
                std::printf("window %lld ms centre %d %d %d\n", static_cast<long long>(at), (*px)[0],
                            (*px)[1], (*px)[2]);
        }
        std::fflush(stdout);
    };
    for (int tick = 1;; ++tick) {
        // Pictures twice a second: at least one of the two falls well inside
        // a second of the clip, whatever the phase of playback.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(tick * 1000 - 500));
        show_picture();
        std::this_thread::sleep_until(start + std::chrono::seconds(tick));
        int32_t pos = 0, dur = 0;
        const bool timed = media_get_time(&pos, &dur) == 0;
        orrisk_stats st{};
        orrisk_probe_stats(&st);
        std::printf("position %d s / duration %d s, %s%s, service state %d, error %d\n",
                    timed ? pos : -1, timed ? dur : -1, state_name(st.state),
                    media_is_pause() ? " (paused)" : "", media_get_play_state(),
                    media_get_local_error_code());
        std::fflush(stdout);
        show_picture();
        if (!sought && st.state == orrisk_playing) {
            media_seek(o.seek);
            sought = true;
            // The first picture after the seek shows where it landed.
            const auto limit = clock::now() + std::chrono::seconds(5);
            while (clock::now() < limit) {
                orrisk_probe_stats(&st);
                if (st.seeks > 0 && st.frames_drawn > 0) {
                    std::printf("seek to %d s landed at %lld ms\n", o.seek,
                                static_cast<long long>(st.last_frame_ms));
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        if (st.state == orrisk_ended)
            break;
        if (st.state == orrisk_failed) {
            rc = 1;
            break;
        }
        if (o.seconds > 0 && tick >= o.seconds)
            break;
        if (dpy)
            while (XPending(dpy.get()) > 0) {
                XEvent e;
                XNextEvent(dpy.get(), &e);
            }
    }
    if (!o.snapshot.empty()) {
        if (save_png(o.snapshot))
            std::printf("snapshot %s\n", o.snapshot.c_str());
        else
            std::printf("no picture to save\n");
    }
    media_close();
    media_deinit();
    return rc;
}
