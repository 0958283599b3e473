#pragma once
// The sound half of scellig's C interface.
#include <cstdint>

#define SCELLIG_SOUND_EXPORT extern "C" __attribute__((visibility("default")))

// Returns a new sound handle (volume 100, channel mode 0, not started) or null.
SCELLIG_SOUND_EXPORT void* CreateSoundReader();
// Stops playback and deletes the reader; a null handle is accepted. Returns 0.
SCELLIG_SOUND_EXPORT int DeleteSoundReader(void* handle);
// Opens the device and starts playing: 0, -1 no device (or null handle),
// -3 format refused, -6 device set-up failed, -100 started before.
SCELLIG_SOUND_EXPORT int StartSoundReader(void* handle, int channels, int bits_per_sample, int samples_per_second);
// 1 copies left over right, 2 right over left, anything else turns it off.
SCELLIG_SOUND_EXPORT int SetChannels(void* handle, int mode);
SCELLIG_SOUND_EXPORT int ClearSoundReader(void* handle);
// Milliseconds of sound still queued.
SCELLIG_SOUND_EXPORT int GetSoundReaderTime(void* handle);
// Queues a copy of the bytes; the caller's buffer is left unchanged.
SCELLIG_SOUND_EXPORT int PushSoundReaderData(void* handle, const void* data, int length);
// Returns the volume in force (0 to 100); larger values are ignored.
SCELLIG_SOUND_EXPORT int SetSoundReaderVolume(void* handle, unsigned int volume);
