#pragma once
// palvane's exported interface: the browser plug-in plays a resource through
// these functions. Wide text is wchar_t; window handles are the 32-bit
// window id in a pointer-sized value.
#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#include "decoder/trelk.h"

#if defined(__GNUC__)
#define PALVANE_API __attribute__((visibility("default")))
#else
#define PALVANE_API
#endif

#define MEDIA_PLAY_STATE_REPLACED 17
// Local error codes (media_get_local_error_code) a player tells its user:
// the service went away during the play, or it could not be started
// (media_get_service_report says why).
#define MEDIA_ERROR_SERVICE_ENDED 5
#define MEDIA_ERROR_SERVICE_NOT_STARTED 6

#ifdef __cplusplus
extern "C" {
#endif

PALVANE_API int32_t media_init(void);
PALVANE_API int32_t media_deinit(void);
PALVANE_API int32_t media_open(const wchar_t* address, void* window, int32_t start_paused, int32_t down, int32_t mute,
                               int32_t reserved);
PALVANE_API int32_t media_close(void);
PALVANE_API int32_t media_res_style(void);
PALVANE_API int32_t media_get_time(int32_t* position, int32_t* duration);
PALVANE_API int32_t media_get_track(int32_t a, int32_t b);
PALVANE_API int32_t media_set_track(int32_t a, int32_t b);
PALVANE_API int32_t media_set_sound_track(int32_t mode);
PALVANE_API int32_t media_set_title_file(intptr_t title);
PALVANE_API int32_t media_seek(int32_t position);
PALVANE_API int32_t media_step(int32_t amount, int32_t direction);
PALVANE_API int32_t media_pause(int32_t pause);
PALVANE_API int32_t media_is_pause(void);
PALVANE_API int32_t media_mute(int32_t on);
PALVANE_API int32_t media_is_mute(void);
PALVANE_API int32_t media_volume(int32_t volume);
PALVANE_API bool media_is_init(void);
PALVANE_API int64_t media_size(void);
PALVANE_API int64_t media_download_size(void);
PALVANE_API double media_download_rate(void);
PALVANE_API int32_t media_get_name(wchar_t* buffer, int32_t count);
PALVANE_API int32_t media_get_url(wchar_t* buffer, int32_t count);
PALVANE_API bool media_get_buffer_info(int32_t* buffer_size, int32_t* buffered);
PALVANE_API void media_close_buffer_info(void);
PALVANE_API int32_t media_set_rect_cb(trelk_rect_cb_t cb);
PALVANE_API int32_t media_path(const wchar_t* cache_dir);
PALVANE_API int32_t media_get_task_info(char* buffer, int32_t size);
PALVANE_API int32_t media_get_local_error_code(void);
// Why the service could not be started: one sentence (empty when it
// could), cut to fit `count` with its NUL; answers the whole length.
PALVANE_API int32_t media_get_service_report(wchar_t* buffer, int32_t count);
PALVANE_API int32_t media_is_playing(void);
// The service's task state; MEDIA_PLAY_STATE_REPLACED once another
// player's play of another resource replaced this play (the service plays
// one resource at a time).
PALVANE_API int32_t media_get_play_state(void);
PALVANE_API int32_t media_get_ad_info(char* buffer, int32_t size);
// Each non-null buffer must hold 955 bytes.
PALVANE_API int32_t media_get_gonggao(char* name1, char* url1, char* name2, char* url2);

#ifdef __cplusplus
}
#endif
