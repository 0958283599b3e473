// C entry points of the sound reader. Nothing thrown may cross them.
#include <new>

#include "output/sound_api.h"
#include "output/sound_reader.h"

namespace {

// No check is made that the handle came from CreateSoundReader.
ds_sounder* reader(void* handle) { return static_cast<ds_sounder*>(handle); }

}  // namespace

void* CreateSoundReader() {
    try {
        return new ds_sounder(kavo::sound::make_sink_from_environment);
    } catch (...) {
        return nullptr;
    }
}

// Deleting null does nothing, so a null handle still returns 0.
int DeleteSoundReader(void* handle) {
    delete reader(handle);
    return 0;
}

int StartSoundReader(void* handle, int channels, int bits_per_sample, int samples_per_second) {
    if (!handle) return -1;
    try {
        return reader(handle)->Start(channels, bits_per_sample, samples_per_second);
    } catch (...) {
        return -1;
    }
}

int SetChannels(void* handle, int mode) {
    if (!handle) return -1;
    // Any int is forwarded; the reader decides what it means.
    reader(handle)->SetChannels(mode);
    return 0;
}

int ClearSoundReader(void* handle) {
    if (!handle) return -1;
    reader(handle)->Clear();
    return 0;
}

int GetSoundReaderTime(void* handle) {
    if (!handle) return -1;
    return reader(handle)->QueuedMilliseconds();
}

int PushSoundReaderData(void* handle, const void* data, int length) {
    if (!handle) return -1;
    // A zero or negative length returns 0 before data is checked, so a negative length never
    // reaches the size_t conversion below.
    if (length <= 0) return 0;
    if (!data) return -1;
    try {
        // Push's result is returned as it is; anything thrown becomes -1.
        return reader(handle)->Push(std::span(static_cast<const uint8_t*>(data), size_t(length)));
    } catch (...) {
        return -1;
    }
}

int SetSoundReaderVolume(void* handle, unsigned int volume) {
    if (!handle) return -1;
    // SetVolume's result, the volume in force, comes back as an int.
    return int(reader(handle)->SetVolume(volume));
}
