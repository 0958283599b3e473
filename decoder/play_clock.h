#pragma once
// Media time of what the viewer sees and hears. It runs on the wall clock
// between corrections and is set from the sound clock whenever sound plays,
// so the picture follows the sound.
#include <cstdint>
#include <functional>

namespace kavo::orrisk {

class play_clock {
public:
    using now_fn = std::function<int64_t()>;  // monotonic milliseconds
    explicit play_clock(now_fn now);

    // Starts over at `media_ms` (after opening or a seek); keeps pause.
    void reset(int64_t media_ms);
    void set_paused(bool paused);
    bool paused() const { return paused_; }
    // The sound reader says `media_ms` is being heard now.
    void heard(int64_t media_ms);
    int64_t now() const;

private:
    now_fn now_;
    int64_t anchor_wall_ = 0;
    int64_t anchor_media_ = 0;
    bool paused_ = false;
};

}  // namespace kavo::orrisk
