/*
 * Chooses a sink from KAVO_SOUND_SINK on each call. In auto mode it falls back from ALSA to a
 * timed sink that keeps time without sound.
 */
#include "output/sound_sink.h"
#include <cstdio>
#include <string>

#include <cstdlib>
#include <string_view>

namespace kavo::sound {

std::unique_ptr<sink> make_sink_from_environment() {
    const char* raw = std::getenv("KAVO_SOUND_SINK");
    const std::string_view choice = raw ? raw : "";
    if (choice.empty() || choice == "auto") {
        std::string why;
        if (auto device = make_alsa_sink("default", &why)) return device;
        // Said once per process, in our words (ALSA's own printing is off).
        static std::once_flag told;
        // call_once limits the message to the first fallback in the process.
        std::call_once(told, [&] {
            std::fprintf(stderr, "no sound device (ALSA \"default\": %s); the sound is played silently\n", why.c_str());
        });
        return make_timed_sink(kavo::steady_clock(), {});
    }
    if (choice == "alsa") return make_alsa_sink("default");
    // A bare "alsa:" with no device name matches nothing here and ends as null.
    if (choice.starts_with("alsa:") && choice.size() > 5) return make_alsa_sink(std::string(choice.substr(5)));
    if (choice == "null") return make_timed_sink(kavo::steady_clock(), {});
    if (choice.starts_with("wav:") && choice.size() > 4)
        return make_timed_sink(kavo::steady_clock(), std::string(choice.substr(4)));
    return nullptr;
}

}  // namespace kavo::sound
