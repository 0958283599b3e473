#pragma once
// Picture half of scellig: YV12 frames with a caption, drawn into a window.
// The window handle is the 32-bit X11 window id, or the id of a headless
// window, carried in a pointer-sized value.
#include <stdint.h>
#include <wchar.h>

#if defined(__GNUC__)
#define SCELLIG_API __attribute__((visibility("default")))
#else
#define SCELLIG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Rectangle in client coordinates of the window; right and bottom exclusive.
typedef struct scellig_rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} scellig_rect;

// Null when no drawer could be prepared for the window.
SCELLIG_API void* CreateScellig(void* window, int32_t width, int32_t height);
// 0; a null handle is accepted.
SCELLIG_API int32_t DeleteScellig(void* handle);
// planes {Y, Cr, Cb} with their row steps; caption is NUL-terminated wide text.
SCELLIG_API int32_t ScelligYV12(void* handle, const uint8_t* const* planes, const int32_t* steps,
                                const wchar_t* caption);
SCELLIG_API int32_t ScelligDraw(void* handle, const scellig_rect* rect);

#ifdef __cplusplus
}
#endif
