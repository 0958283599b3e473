#pragma once
// What the decoder has shown, for the host program, its tests and the
// benchmarks: counters, times and a copy of the last picture.
#include <stdint.h>

#if defined(__GNUC__)
#define ORRISK_PROBE_API __attribute__((visibility("default")))
#else
#define ORRISK_PROBE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum orrisk_state {
    orrisk_idle = 0,     // nothing open
    orrisk_opening = 1,  // trelk_open returned, the stream is being read
    orrisk_playing = 2,
    orrisk_ended = 3,    // everything was shown and heard
    orrisk_failed = -1,  // the stream could not be opened or decoded
};

typedef struct orrisk_stats {
    int32_t state;  // orrisk_state
    int32_t paused;
    int64_t position_ms;    // media time on screen, from 0 at the start
    int64_t duration_ms;    // 0 while unknown
    int64_t opens;          // streams opened since the library was loaded
    int64_t seeks;          // seeks carried out on the current stream
    int64_t frames_drawn;   // since the last open or seek
    int64_t last_frame_ms;  // media time of the last drawn picture
    int32_t width;          // picture size, 0 without a picture
    int32_t height;
    int32_t sound_channels;  // as handed to the sound reader, 0 without sound
    int32_t sound_rate;
    int32_t ended_early;        // ended, but before the duration the stream states
    int64_t seek_landed_ms;     // media time where the last seek landed, -1 before one
    int32_t waiting_data;       // 1 while a read waits for bytes not downloaded yet
    int32_t seek_decoder_open;  // 1 once a long seek opened the frame-threaded picture decoder
} orrisk_stats;

ORRISK_PROBE_API void orrisk_probe_stats(orrisk_stats* out);

// Why the current stream failed or ended early (FFmpeg's own message where
// it had one), as NUL-terminated UTF-8 in `text`, cut to `capacity`.
// Returns the length of the whole reason, 0 when there is none.
ORRISK_PROBE_API int32_t orrisk_probe_reason(char* text, int32_t capacity);

// The last drawn picture as packed RGB (3 bytes a pixel, rows of width*3).
// Returns the bytes needed; copies only when `capacity` is at least that.
// 0 when nothing was drawn yet. `media_ms` gets the picture's media time.
ORRISK_PROBE_API int64_t orrisk_probe_picture(uint8_t* rgb, int64_t capacity, int32_t* width, int32_t* height,
                                              int64_t* media_ms);

#ifdef __cplusplus
}
#endif
