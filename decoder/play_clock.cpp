/*
 * Keeps media time as an anchor pair, a wall-clock reading and its media time, so now() adds the
 * wall time elapsed since, and holds still while paused.
 */
#include "decoder/play_clock.h"

#include <utility>

namespace kavo::orrisk {

play_clock::play_clock(now_fn now) : now_(std::move(now)) { anchor_wall_ = now_(); }

void play_clock::reset(int64_t media_ms) {
    anchor_wall_ = now_();
    anchor_media_ = media_ms;
}

void play_clock::set_paused(bool paused) {
    if (paused == paused_) return;
    // Read before paused_ flips, so the anchor restarts at the time reached; for example, pausing
    // at 5000 ms keeps now() at 5000 until resumed.
    const int64_t at = now();
    paused_ = paused;
    reset(at);
}

void play_clock::heard(int64_t media_ms) {
    // Sound heard during a pause does not move the held time.
    if (paused_) return;
    reset(media_ms);
}

int64_t play_clock::now() const {
    if (paused_) return anchor_media_;
    return anchor_media_ + (now_() - anchor_wall_);
}

}  // namespace kavo::orrisk
