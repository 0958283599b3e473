#pragma once
// One opened stream: a thread that reads through the owner's callbacks,
// demuxes, decodes, and shows pictures and plays sound in step.
#include "decoder/abort_signal.h"
#include "decoder/callback_input.h"
#include "decoder/orrisk_probe.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavo::orrisk {

// Settings that outlive streams; read by the stream thread at each step.
struct player_settings {
    std::atomic<int32_t> volume{100};
    std::atomic<bool> muted{false};
    std::atomic<int32_t> channel_mode{0};
    std::atomic<trelk_rect_cb_t> rect_cb{nullptr};
    std::mutex title_lock;
    std::wstring title;
};

struct open_request {
    std::wstring address;
    uintptr_t window = 0;
    bool start_paused = false;
    bool down = false;
};

// The last picture drawn, in YV12 as it went to the window.
struct picture_copy {
    std::mutex lock;
    int32_t width = 0, height = 0;
    int64_t media_ms = 0;
    std::vector<uint8_t> yv12;
};

class session {
public:
    session(const stream_callbacks& cb, open_request req, player_settings& settings);
    ~session();  // stops and joins
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void stop();
    void seek_to(int64_t media_ms);
    void step(int64_t delta_ms);
    void set_paused(bool paused) { paused_.store(paused); }
    bool paused() const { return paused_.load(); }
    // Opening was attempted through the callbacks (the stream must be
    // stopped at the owner when this session closes).
    bool touched_owner() const { return touched_.load(); }

    void stats(orrisk_stats& out) const;
    // Why the stream failed or ended early, in words for the user; empty
    // while neither happened.
    std::string reason() const;
    picture_copy& picture() { return picture_; }
    int32_t sound_stream_number() const { return sound_number_.load(); }

private:
    void run();

    stream_callbacks cb_;
    open_request req_;
    player_settings& settings_;
    abort_signal stop_;
    std::atomic<bool> paused_;
    std::atomic<bool> touched_{false};

    std::mutex seek_lock_;
    int64_t seek_target_ms_ = -1;
    bool seek_relative_ = false;
    int64_t seek_delta_ms_ = 0;

    std::atomic<int32_t> state_{orrisk_opening};
    std::atomic<int64_t> position_ms_{0}, duration_ms_{0}, seeks_{0}, frames_{0}, last_frame_ms_{0};
    std::atomic<int32_t> width_{0}, height_{0}, channels_{0}, rate_{0};
    std::atomic<int32_t> sound_number_{-1};
    std::atomic<bool> ended_early_{false};
    std::atomic<int64_t> seek_landed_ms_{-1};
    std::atomic<bool> waiting_data_{false};
    std::atomic<bool> seek_decoder_open_{false};
    mutable std::mutex reason_lock_;
    std::string reason_;
    picture_copy picture_;

    std::thread thread_;
    friend class stream_worker;
};

}  // namespace kavo::orrisk
