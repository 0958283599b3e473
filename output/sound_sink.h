#pragma once
// The device side of the sound reader: a small sink interface, so that the
// reader runs the same over ALSA, over a sink that only keeps time, and over
// one that records what it plays into a WAV file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "output/sound_format.h"
#include "platform/time/clock.h"

namespace kavo::sound {

using nanos = std::chrono::nanoseconds;

enum class room : int { ready, timeout, stopped };

class sink {
public:
    virtual ~sink() = default;
    // Prepares the device for the format with a buffer of `chunks` chunks of
    // the format's chunk size. 0, -3 when the device refuses the format, -6
    // when it cannot be told to wake the feeder per chunk.
    virtual int open(const pcm_format& format, uint32_t chunks) = 0;
    // Blocks until the device can take one more chunk, for at most about
    // 20 ms (timeout) or until interrupt() (stopped).
    virtual room wait_room() = 0;
    // Queues one chunk behind what the device holds; false on a device error.
    virtual bool write(std::span<const uint8_t> chunk) = 0;
    // Makes wait_room() return stopped from now on; any thread may call it.
    virtual void interrupt() = 0;
    // Stops output at once; buffered sound may be dropped.
    virtual void close() = 0;
};

// Stands in for device enumeration and creation: null when no device exists.
using sink_factory = std::function<std::unique_ptr<sink>()>;

// A sink that consumes one chunk per chunk duration of `clock` and, when
// wav_path is not empty, writes everything it plays into that WAV file.
// The clock must outlive the sink.
std::unique_ptr<sink> make_timed_sink(kavo::clock& clock, std::string wav_path);

// An ALSA playback sink on the named PCM device, or null when it does not open.
// `why` gets ALSA's reason when the device does not open.
std::unique_ptr<sink> make_alsa_sink(const std::string& device, std::string* why = nullptr);

// The sink named by KAVO_SOUND_SINK, read when called:
//   unset or "auto"  ALSA "default", else the timed sink without output;
//   "alsa[:DEVICE]"  ALSA only (DEVICE defaults to "default");
//   "null"           the timed sink without output;
//   "wav:PATH"       the timed sink recording into PATH.
// Anything else names no device.
std::unique_ptr<sink> make_sink_from_environment();

}  // namespace kavo::sound
