// The media_* exports over the one player of the process. Each export holds
// the player shared, media_deinit holds it alone, so no export ever runs
// on a player that is being deleted.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <shared_mutex>

#include "foundation/text.h"
#include "media_client/net_player.h"
#include "media_client/palvane.h"

using kavo::media::net_player;

static_assert(kavo::media::kServiceEnded == MEDIA_ERROR_SERVICE_ENDED);
static_assert(kavo::media::kServiceNotStarted == MEDIA_ERROR_SERVICE_NOT_STARTED);

namespace {

// Every export takes this lock shared, through with_player, while media_init and media_deinit take
// it alone. So an export that blocks inside the player, such as media_open waiting for its answer,
// holds off media_deinit until it returns.
std::shared_mutex g_player_mutex;
// Null before media_init, after a start that failed or threw, and after media_deinit. In each of
// these cases every export returns its fallback value.
std::unique_ptr<net_player> g_player;

// Runs `fn` on the player, or answers `none` without one.
template <class R, class Fn>
R with_player(R none, Fn fn) {
    // The shared lock is held for the whole of fn, including any wait inside it.
    std::shared_lock hold(g_player_mutex);
    if (!g_player) return none;
    return fn(*g_player);
}

// Any non-negative result becomes 0 and any negative one becomes -1; for example 5 gives 0 and -3
// gives -1.
int32_t ok_or_fail(int32_t r) { return r >= 0 ? 0 : -1; }

}  // namespace

extern "C" {

// Always returns 0, even when no player could be made, so only media_is_init tells the caller
// whether one exists. A second call while a player exists changes nothing.
int32_t media_init(void) {
    std::unique_lock hold(g_player_mutex);
    if (g_player) return 0;
    const kavo::media::player_options options = kavo::media::default_player_options();
    try {
        // If Start fails, the early return drops this unique_ptr and destroys the player, and
        // g_player stays null.
        auto player = std::make_unique<net_player>(options);
        // A player without its thread would take requests and never act.
        if (!player->Start()) return 0;
        // Waits up to options.settle for the connection while holding the exclusive lock, so every
        // other export blocks until the wait ends.
        player->Connection().WaitConnected(options.settle);
        // The player is published only after its thread runs and the settle wait is over.
        g_player = std::move(player);
    } catch (const std::exception&) {
        // No player: every export answers as without one.
    }
    return 0;
}

int32_t media_deinit(void) {
    std::unique_lock hold(g_player_mutex);
    // Runs the player's destructor under the exclusive lock; it stops the thread and closes the
    // decoder before the next export can see the null pointer.
    g_player.reset();
    return 0;
}

int32_t media_open(const wchar_t* address, void* window, int32_t start_paused, int32_t down, int32_t mute,
                   int32_t reserved) {
    // Returns 0 whenever a player exists, whatever the play's outcome. The reason for a failure
    // comes later through media_get_local_error_code.
    return with_player(-1, [&](net_player& p) {
        p.Open(address, window, start_paused, down, mute, reserved);
        return 0;
    });
}

int32_t media_close(void) {
    return with_player(-1, [](net_player& p) { return p.Close(); });
}

int32_t media_res_style(void) {
    return with_player(-1, [](net_player& p) { return p.ResStyle(); });
}

int32_t media_get_time(int32_t* position, int32_t* duration) {
    // The trelk_ call does not use the player, but running it inside with_player gives -1 when
    // there is no player.
    return with_player(-1, [&](net_player&) { return ok_or_fail(trelk_get_time(position, duration)); });
}

int32_t media_get_track(int32_t a, int32_t b) {
    return with_player(-1, [&](net_player&) { return ok_or_fail(trelk_get_track(a, b)); });
}

int32_t media_set_track(int32_t a, int32_t b) {
    return with_player(-1, [&](net_player&) { return ok_or_fail(trelk_set_track(a, b)); });
}

int32_t media_set_sound_track(int32_t mode) {
    return with_player(-1, [&](net_player&) { return trelk_set_sound_track(mode); });
}

int32_t media_set_title_file(intptr_t title) {
    return with_player(-1, [&](net_player&) { return ok_or_fail(trelk_set_title(title)); });
}

int32_t media_seek(int32_t position) {
    return with_player(-1, [&](net_player& p) {
        p.Seek(position);
        return 0;
    });
}

int32_t media_step(int32_t amount, int32_t direction) {
    return with_player(-1, [&](net_player& p) {
        p.Step(amount, direction);
        return 0;
    });
}

int32_t media_pause(int32_t pause) {
    return with_player(-1, [&](net_player&) { return trelk_pause(pause); });
}

int32_t media_is_pause(void) {
    // Without a player this answers 0, not -1, so it reads as not paused.
    return with_player(0, [](net_player&) { return trelk_is_pause(); });
}

int32_t media_mute(int32_t on) {
    return with_player(-1, [&](net_player&) { return trelk_mute(on); });
}

int32_t media_is_mute(void) {
    return with_player(0, [](net_player&) { return trelk_is_mute(); });
}

int32_t media_volume(int32_t volume) {
    return with_player(-1, [&](net_player&) { return ok_or_fail(trelk_volume(volume)); });
}

bool media_is_init(void) {
    return with_player(false, [](net_player& p) { return p.Connection().IsInit(); });
}

int64_t media_size(void) {
    return with_player<int64_t>(0, [](net_player& p) {
        int64_t size = 0;
        // A failing Size call (non-zero result) gives 0, the same answer as having no player.
        return p.Connection().Size(&size) == 0 ? size : 0;
    });
}

int64_t media_download_size(void) {
    return with_player<int64_t>(0, [](net_player& p) { return p.Connection().DownloadSize(); });
}

double media_download_rate(void) {
    return with_player(0.0, [](net_player& p) { return p.Connection().DownloadRate(); });
}

int32_t media_get_name(wchar_t* buffer, int32_t count) {
    return with_player(0, [&](net_player&) {
        // Fills the first count wide characters with zeros and returns 0; without a player the
        // buffer is left as it is.
        if (buffer && count > 0) std::memset(buffer, 0, sizeof(wchar_t) * static_cast<size_t>(count));
        return 0;
    });
}

// This GCC/Clang alias makes media_get_url the very same function as media_get_name.
int32_t media_get_url(wchar_t* buffer, int32_t count) __attribute__((alias("media_get_name")));

bool media_get_buffer_info(int32_t* buffer_size, int32_t* buffered) {
    return with_player(false, [&](net_player& p) { return p.Connection().GetBufferInfo(buffer_size, buffered); });
}

void media_close_buffer_info(void) {
    with_player(0, [](net_player& p) {
        p.Connection().CloseBufferInfo();
        return 0;
    });
}

int32_t media_set_rect_cb(trelk_rect_cb_t cb) {
    return with_player(-1, [&](net_player&) { return trelk_set_rect_cb(cb); });
}

int32_t media_path(const wchar_t* cache_dir) {
    return with_player(
        -1, [&](net_player& p) { return p.Connection().SetCachePath(name_to_ansi(cache_dir ? cache_dir : L"")); });
}

int32_t media_get_task_info(char* buffer, int32_t size) {
    return with_player(0, [&](net_player& p) { return p.Connection().GetTaskInfo(buffer, size); });
}

int32_t media_get_local_error_code(void) {
    return with_player(0, [](net_player& p) { return p.LocalError(); });
}

int32_t media_get_service_report(wchar_t* buffer, int32_t count) {
    // The report is converted under the shared lock and copied only after the lock is released.
    const std::wstring text =
        with_player(std::wstring(), [](net_player& p) { return utf8_to_wide(p.ServiceReport()); });
    if (buffer && count > 0) {
        // The copy is cut to fit with its terminator. With count 4 and a 10-character report, 3
        // characters and a NUL are written and 10 is returned, so a retry with count 11 gets all
        // of it.
        const size_t n = std::min(text.size(), static_cast<size_t>(count - 1));
        std::wmemcpy(buffer, text.data(), n);
        buffer[n] = L'\0';
    }
    return static_cast<int32_t>(text.size());
}

int32_t media_is_playing(void) {
    return with_player(0, [](net_player& p) { return p.IsPlaying(); });
}

static_assert(MEDIA_PLAY_STATE_REPLACED == kPlayStateReplaced, "the service's state passes through unchanged");

int32_t media_get_play_state(void) {
    return with_player(0, [](net_player& p) { return p.Connection().GetPlayState(); });
}

int32_t media_get_ad_info(char* buffer, int32_t size) {
    return with_player(0, [&](net_player& p) { return p.Connection().GetAdInfo(buffer, size); });
}

int32_t media_get_gonggao(char* name1, char* url1, char* name2, char* url2) {
    return with_player(0, [&](net_player& p) { return p.Connection().GetGonggao(name1, url1, name2, url2); });
}

}  // extern "C"
