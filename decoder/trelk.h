#pragma once
// The decoder and renderer library orrisk, as its one caller (palvane)
// drives it. One decoder instance per process: trelk_create makes it and
// every later call addresses it. The decoder reads every media byte through
// the five stream callbacks registered with trelk_cb, from threads of its
// own, passing the registered owner back as their first argument.
//
// Positions and times crossing this interface are whole seconds.
// Window handles are the 32-bit X11 window id (or the id of a headless
// window) carried in a pointer-sized value.
#include <stdint.h>
#include <wchar.h>

#if defined(__GNUC__)
#define TRELK_API __attribute__((visibility("default")))
#else
#define TRELK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Stream callbacks.
// Opening the stream; `param` is not interpreted. 0.
typedef int32_t (*trelk_open_cb_t)(void* owner, intptr_t param);
// Closing the stream (the resource is stopped); the stop result.
typedef int32_t (*trelk_close_cb_t)(void* owner);
// Total size of the resource in bytes into *size. 0.
typedef int32_t (*trelk_size_cb_t)(void* owner, int64_t* size);
// Reads up to `count` bytes at the stream position into `buffer`: the
// number of bytes read; 0 when nothing could be had (end of data or a
// broken service link); -1 when the bytes are not downloaded yet (ask again).
typedef int32_t (*trelk_read_cb_t)(void* owner, uint8_t* buffer, int32_t count);
// Moves the stream position to `pos` (bytes); `unused` is not interpreted.
// The new position, or -1 when refused.
typedef int64_t (*trelk_seek_cb_t)(void* owner, int64_t pos, int32_t unused);

// Told the rectangle (client coordinates, right and bottom exclusive) that
// the picture takes in the window whenever it changes.
typedef void (*trelk_rect_cb_t)(int32_t left, int32_t top, int32_t right, int32_t bottom);

// Makes the decoder instance (a second call keeps the first). 0, -1 on failure.
TRELK_API int32_t trelk_create(void);
// Registers the owner and the stream callbacks. 0.
TRELK_API int32_t trelk_cb(void* owner, trelk_open_cb_t open_cb, trelk_close_cb_t close_cb, trelk_size_cb_t size_cb,
                           trelk_read_cb_t read_cb, trelk_seek_cb_t seek_cb);
// Opens the stream of `address` through the callbacks and renders it into
// `window`. Returns at once; opening goes on in the background. A stream
// already open is closed first. The flags: start paused, down (download
// only, show nothing), mute; `reserved` is not interpreted.
TRELK_API int32_t trelk_open(const wchar_t* address, void* window, int32_t start_paused, int32_t down, int32_t mute,
                             int32_t reserved);
// Moves playback to `seconds` (to the key frame at or before it).
TRELK_API int32_t trelk_seek(int32_t seconds);
// Steps `amount` seconds; `direction` 1 forward, anything else backward.
TRELK_API int32_t trelk_step(int32_t amount, int32_t direction);
// Closes the stream (calling the close callback once for an open stream).
// Idempotent and safe from any thread. 0.
TRELK_API int32_t trelk_close(void);
// Releases what trelk_create made (closing first). 0.
TRELK_API int32_t trelk_free(void);
// 1 pauses, 0 resumes. 0, -1 when nothing is open.
TRELK_API int32_t trelk_pause(int32_t pause);
// Non-zero while paused.
TRELK_API int32_t trelk_is_pause(void);
// 1 mutes, 0 unmutes. 0.
TRELK_API int32_t trelk_mute(int32_t on);
// Non-zero while muted.
TRELK_API int32_t trelk_is_mute(void);
// Channel mode: 0 both channels, 1 left only, 2 right only. 0, -1 for others.
TRELK_API int32_t trelk_set_sound_track(int32_t mode);
// Volume 0..100. 0, negative when out of range.
TRELK_API int32_t trelk_volume(int32_t volume);
// Caption (subtitle) source; a NUL-terminated wide text pointer or 0 to
// clear. 0, negative on failure.
TRELK_API int32_t trelk_set_title(intptr_t title);
// Playback position and duration in seconds. 0, negative when nothing
// is open.
TRELK_API int32_t trelk_get_time(int32_t* position, int32_t* duration);
// Current track of a kind (first value: 0 video, 1 sound) into nothing;
// answers the track number or negative. Second value is not interpreted.
TRELK_API int32_t trelk_get_track(int32_t kind, int32_t unused);
// Chooses track `index` of a kind (0 video, 1 sound). 0, negative on failure.
TRELK_API int32_t trelk_set_track(int32_t kind, int32_t index);
// Registers the picture rectangle callback (null clears it). 0.
TRELK_API int32_t trelk_set_rect_cb(trelk_rect_cb_t cb);

#ifdef __cplusplus
}
#endif
