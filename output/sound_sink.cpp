#include "output/sound_sink.h"
#include <cstdio>
#include <string>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace kavo::sound {

namespace {

class steady_time_source final : public time_source {
public:
    nanos now() override {
        return std::chrono::duration_cast<nanos>(std::chrono::steady_clock::now().time_since_epoch());
    }

    bool sleep_until(nanos deadline) override {
        std::unique_lock lock(mutex_);
        const auto when = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
        wake_.wait_until(lock, when, [this] { return interrupted_; });
        return !interrupted_;
    }

    void interrupt() override {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<time_source> make_steady_time_source() { return std::make_unique<steady_time_source>(); }

std::unique_ptr<sink> make_sink_from_environment() {
    const char* raw = std::getenv("KAVO_SOUND_SINK");
    const std::string_view choice = raw ? raw : "";
    if (choice.empty() || choice == "auto") {
        std::string why;
        if (auto device = make_alsa_sink("default", &why)) return device;
        // Said once per process, in our words (ALSA's own printing is off).
        static std::once_flag told;
        std::call_once(told, [&] {
            std::fprintf(stderr, "no sound device (ALSA \"default\": %s); the sound is played silently\n", why.c_str());
        });
        return make_timed_sink(make_steady_time_source(), {});
    }
    if (choice == "alsa") return make_alsa_sink("default");
    if (choice.starts_with("alsa:") && choice.size() > 5) return make_alsa_sink(std::string(choice.substr(5)));
    if (choice == "null") return make_timed_sink(make_steady_time_source(), {});
    if (choice.starts_with("wav:") && choice.size() > 4)
        return make_timed_sink(make_steady_time_source(), std::string(choice.substr(4)));
    return nullptr;
}

}  // namespace kavo::sound
