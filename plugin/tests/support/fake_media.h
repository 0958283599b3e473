#pragma once
// A scripted stand-in of the media client for the panel's tests: each
// media_* export answers from `fake_media::state()` and records the call.
// Calls made while the client is not initialised (before media_init or
// after media_deinit) are recorded with a "dead " prefix.
#include <cstdint>
#include <string>
#include <vector>

namespace fake_media {

struct media_state {
    int init_calls = 0;
    int deinit_calls = 0;
    bool initialised = false;  // between media_init and media_deinit
    bool ready = false;        // media_is_init: the item is open and decoding
    int32_t playing = 0;
    int32_t paused = 0;
    int32_t muted = 0;
    int32_t volume = 100;
    int32_t position = 0;
    int32_t duration = 0;
    int32_t play_state = 0;
    int32_t local_error = 0;
    std::wstring service_report;  // media_get_service_report
    int32_t res_style = 0;
    bool buffer_info = false;
    int32_t buffer_total = 0;
    int32_t buffer_received = 0;
    std::string ad_info;
    // An open makes the item ready at once (else the test sets `ready`).
    bool ready_on_open = true;
    std::wstring opened_url;
    uintptr_t opened_window = 0;
    std::vector<std::string> calls;
};

media_state& state();
void reset();
// The recorded calls that start with `prefix`.
std::vector<std::string> calls_starting(const std::string& prefix);
int count(const std::string& prefix);

}  // namespace fake_media
