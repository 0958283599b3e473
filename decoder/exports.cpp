// The trelk_* interface over one process-wide decoder instance.
#include "decoder/orrisk_probe.h"
#include "decoder/session.h"
#include "decoder/trelk.h"

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace {

using kavo::orrisk::open_request;
using kavo::orrisk::player_settings;
using kavo::orrisk::session;
using kavo::orrisk::stream_callbacks;

// The single state behind every trelk_* call in the process.
struct instance {
    // Serialises open, close and free; never taken by the stream thread, so
    // stopping a stream under it cannot deadlock.
    std::mutex lifecycle;
    // Set by trelk_create and cleared by trelk_free. trelk_open refuses while it is false.
    bool created = false;
    stream_callbacks callbacks;
    player_settings settings;
    // Read by the query calls; replaced only under `lifecycle`.
    std::mutex current_lock;
    std::shared_ptr<session> current;
    // Counts successful opens. Written and read under current_lock.
    int64_t opens = 0;
};

instance& the() {
    static instance i;
    return i;
}

// Returns a copy of the pointer taken under the lock, so a query keeps its session alive even if
// open or close replaces it meanwhile.
std::shared_ptr<session> current() {
    instance& i = the();
    std::lock_guard hold(i.current_lock);
    return i.current;
}

// Takes the stream out of reach of the query calls and stops it.
std::shared_ptr<session> detach_current(instance& i) {
    std::shared_ptr<session> s;
    {
        std::lock_guard hold(i.current_lock);
        s = std::move(i.current);
    }
    // The stop runs after current_lock is released, so queries are not blocked while the stream
    // winds down.
    if (s) s->stop();
    return s;
}

// The caller holds `lifecycle`. The owner's close callback runs only when a session existed and
// had touched the owner; otherwise the result is 0.
int32_t close_locked(instance& i) {
    std::shared_ptr<session> s = detach_current(i);
    if (!s || !s->touched_owner() || i.callbacks.close == nullptr) return 0;
    return i.callbacks.close(i.callbacks.owner);
}

}  // namespace

extern "C" {

TRELK_API int32_t trelk_create(void) {
    instance& i = the();
    std::lock_guard hold(i.lifecycle);
    // The FFmpeg log level is set once, on the first create.
    if (!i.created) av_log_set_level(AV_LOG_ERROR);
    i.created = true;
    return 0;
}

TRELK_API int32_t trelk_cb(void* owner, trelk_open_cb_t open_cb, trelk_close_cb_t close_cb, trelk_size_cb_t size_cb,
                           trelk_read_cb_t read_cb, trelk_seek_cb_t seek_cb) {
    instance& i = the();
    std::lock_guard hold(i.lifecycle);
    // All callbacks are replaced together. trelk_open checks that all five are set.
    i.callbacks = {owner, open_cb, close_cb, size_cb, read_cb, seek_cb};
    return 0;
}

TRELK_API int32_t trelk_open(const wchar_t* address, void* window, int32_t start_paused, int32_t down, int32_t mute,
                             int32_t /*reserved*/) {
    instance& i = the();
    std::lock_guard hold(i.lifecycle);
    // Fails without a prior trelk_create or without a complete callback set.
    if (!i.created || !i.callbacks.complete()) return -1;
    // The owner has already asked the service for the new resource; a stop
    // sent now would name that one, so the old stream ends silently.
    detach_current(i);
    open_request req;
    req.address = address != nullptr ? address : L"";
    req.window = reinterpret_cast<uintptr_t>(window);
    req.start_paused = start_paused != 0;
    req.down = down != 0;
    // Mute is stored in the shared settings; the other flags go into the request.
    i.settings.muted = mute != 0;
    std::shared_ptr<session> s;
    try {
        s = std::make_shared<session>(i.callbacks, std::move(req), i.settings);
    } catch (const std::exception&) {
        return -1;  // no thread or memory for the stream: nothing is open
    }
    // Taken only after the session is built, so queries are never held up by construction.
    std::lock_guard hold_current(i.current_lock);
    i.current = std::move(s);
    ++i.opens;
    return 0;
}

TRELK_API int32_t trelk_seek(int32_t seconds) {
    auto s = current();
    if (!s) return -1;
    // Seconds are widened before multiplying: 3,000 s becomes 3,000,000 ms without 32-bit
    // overflow.
    s->seek_to(int64_t{seconds} * 1000);
    return 0;
}

TRELK_API int32_t trelk_step(int32_t amount, int32_t direction) {
    auto s = current();
    if (!s) return -1;
    const int64_t delta = int64_t{amount} * 1000;
    // Direction 1 steps forward; any other value steps back.
    s->step(direction == 1 ? delta : -delta);
    return 0;
}

TRELK_API int32_t trelk_close(void) {
    instance& i = the();
    std::lock_guard hold(i.lifecycle);
    return close_locked(i);
}

TRELK_API int32_t trelk_free(void) {
    instance& i = the();
    std::lock_guard hold(i.lifecycle);
    close_locked(i);
    // After free, trelk_open fails until trelk_create is called again.
    i.created = false;
    return 0;
}

TRELK_API int32_t trelk_pause(int32_t pause) {
    auto s = current();
    if (!s) return -1;
    s->set_paused(pause != 0);
    return 0;
}

TRELK_API int32_t trelk_is_pause(void) {
    auto s = current();
    return s && s->paused() ? 1 : 0;
}

TRELK_API int32_t trelk_mute(int32_t on) {
    the().settings.muted = on != 0;
    return 0;
}

TRELK_API int32_t trelk_is_mute(void) { return the().settings.muted ? 1 : 0; }

TRELK_API int32_t trelk_set_sound_track(int32_t mode) {
    // Only channel modes 0, 1 and 2 are accepted.
    if (mode < 0 || mode > 2) return -1;
    the().settings.channel_mode = mode;
    return 0;
}

TRELK_API int32_t trelk_volume(int32_t volume) {
    // Volume is accepted only from 0 to 100.
    if (volume < 0 || volume > 100) return -1;
    the().settings.volume = volume;
    return 0;
}

TRELK_API int32_t trelk_set_title(intptr_t title) {
    player_settings& st = the().settings;
    // The title is assigned under its own lock. A zero pointer gives an empty title.
    std::lock_guard hold(st.title_lock);
    st.title = title != 0 ? reinterpret_cast<const wchar_t*>(title) : L"";
    return 0;
}

TRELK_API int32_t trelk_get_time(int32_t* position, int32_t* duration) {
    auto s = current();
    if (!s) return -1;
    orrisk_stats st{};
    s->stats(st);
    // Milliseconds are truncated to whole seconds: 65,999 ms reads as 65.
    if (position != nullptr) *position = static_cast<int32_t>(st.position_ms / 1000);
    if (duration != nullptr) *duration = static_cast<int32_t>(st.duration_ms / 1000);
    return 0;
}

TRELK_API int32_t trelk_get_track(int32_t kind, int32_t /*unused*/) {
    auto s = current();
    if (!s) return -1;
    orrisk_stats st{};
    s->stats(st);
    // Kind 0 is video, present when a picture width is known. Kind 1 is sound, present when a
    // sound stream is chosen.
    if (kind == 0) return st.width > 0 ? 0 : -1;
    if (kind == 1) return s->sound_stream_number() >= 0 ? 0 : -1;
    return -1;
}

TRELK_API int32_t trelk_set_track(int32_t kind, int32_t index) {
    // One track of each kind is played: the best one the container names.
    const int32_t now = trelk_get_track(kind, 0);
    return now >= 0 && index == now ? 0 : -1;
}

TRELK_API int32_t trelk_set_rect_cb(trelk_rect_cb_t cb) {
    the().settings.rect_cb = cb;
    return 0;
}

ORRISK_PROBE_API void orrisk_probe_stats(orrisk_stats* out) {
    if (out == nullptr) return;
    *out = orrisk_stats{};
    instance& i = the();
    {
        std::lock_guard hold(i.current_lock);
        out->opens = i.opens;
    }
    if (auto s = current()) s->stats(*out);
}

ORRISK_PROBE_API int32_t orrisk_probe_reason(char* text, int32_t capacity) {
    auto s = current();
    const std::string reason = s ? s->reason() : std::string();
    if (text != nullptr && capacity > 0) {
        // Copies at most capacity - 1 bytes plus a NUL, but returns the full length. For example,
        // a 30-byte reason with capacity 10 copies 9 bytes and returns 30.
        const size_t n = std::min(reason.size(), static_cast<size_t>(capacity - 1));
        std::memcpy(text, reason.data(), n);
        text[n] = '\0';
    }
    return static_cast<int32_t>(reason.size());
}

ORRISK_PROBE_API int64_t orrisk_probe_picture(uint8_t* rgb, int64_t capacity, int32_t* width, int32_t* height,
                                              int64_t* media_ms) {
    auto s = current();
    if (!s) return 0;
    kavo::orrisk::picture_copy& pic = s->picture();
    // The picture lock is held through the conversion, so the frame cannot change halfway.
    std::lock_guard hold(pic.lock);
    if (pic.yv12.empty()) return 0;
    const int32_t w = pic.width, h = pic.height;
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    if (media_ms != nullptr) *media_ms = pic.media_ms;
    // RGB24 takes 3 bytes per pixel: 1280x720 needs 2,764,800. A null or short buffer gets only
    // this size back, to size the next call.
    const int64_t needed = int64_t{w} * h * 3;
    if (rgb == nullptr || capacity < needed) return needed;
    SwsContext* sws =
        sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    if (sws == nullptr) return 0;
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t chroma = luma / 4;
    // YV12 stores V before U, but YUV420P expects Y, U, V, so U is taken from after the V plane
    // and V from right after luma.
    const uint8_t* src[4] = {pic.yv12.data(), pic.yv12.data() + luma + chroma, pic.yv12.data() + luma, nullptr};
    const int src_steps[4] = {w, w / 2, w / 2, 0};
    uint8_t* dst[4] = {rgb, nullptr, nullptr, nullptr};
    const int dst_steps[4] = {w * 3, 0, 0, 0};
    sws_scale(sws, src, src_steps, 0, h, dst, dst_steps);
    sws_freeContext(sws);
    return needed;
}

}  // extern "C"
