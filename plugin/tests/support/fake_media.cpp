/*
 * A fake of the media client's C interface for tests. Each entry point appends a text line for its
 * call to one shared state and answers from that state's fields, so tests can set up answers and
 * then read back which calls came, in what order. Calls made while not initialised are logged with
 * a "dead " prefix and mostly return -1 or 0. reset() restores the defaults between tests.
 * media_init must run before open, seek, pause and the like change any state.
 */
#include "support/fake_media.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "media_client/palvane.h"

namespace fake_media {

media_state& state() {
    // Function-local static, so one shared state is built on first use and kept for the whole run.
    static media_state s;
    return s;
}

// Assigning a default-built media_state clears the call log, the counters and any answers a test
// set up.
void reset() { state() = media_state{}; }

std::vector<std::string> calls_starting(const std::string& prefix) {
    std::vector<std::string> out;
    // rfind with position 0 only matches at the start, so this is a starts-with test: "seek"
    // matches "seek 5" but not "dead seek 5".
    for (const std::string& c : state().calls)
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

int count(const std::string& prefix) { return static_cast<int>(calls_starting(prefix).size()); }

}  // namespace fake_media

namespace {

fake_media::media_state& S() { return fake_media::state(); }

// Calls made before media_init or after media_deinit get a "dead " prefix, so prefixes such as
// "open" don't count them.
void record(const std::string& call) { S().calls.push_back(S().initialised ? call : "dead " + call); }

std::string narrow(const wchar_t* w) {
    std::string out;
    // Each character at or above 128 becomes '?', and a null pointer gives an empty string.
    for (; w != nullptr && *w != 0; ++w) out += *w < 128 ? static_cast<char>(*w) : '?';
    return out;
}

}  // namespace

extern "C" {

int32_t media_init(void) {
    ++S().init_calls;
    S().initialised = true;
    S().calls.push_back("init");
    return 0;
}
int32_t media_deinit(void) {
    ++S().deinit_calls;
    S().calls.push_back("deinit");
    S().initialised = false;
    S().ready = false;
    S().playing = 0;
    return 0;
}
// The call is logged even when not initialised. Readiness after an open comes from ready_on_open,
// so a test decides whether media_get_time succeeds right away.
int32_t media_open(const wchar_t* address, void* window, int32_t start_paused, int32_t down, int32_t mute, int32_t) {
    record("open " + narrow(address) + " paused=" + std::to_string(start_paused) + " down=" + std::to_string(down) +
           " mute=" + std::to_string(mute));
    if (!S().initialised) return -1;
    S().opened_url = address != nullptr ? address : L"";
    S().opened_window = reinterpret_cast<uintptr_t>(window);
    S().playing = 1;
    S().paused = start_paused;
    S().ready = S().ready_on_open;
    S().position = 0;
    return 0;
}
int32_t media_close(void) {
    record("close");
    if (!S().initialised) return -1;
    S().playing = 0;
    S().ready = false;
    S().paused = 0;
    return 0;
}
int32_t media_res_style(void) { return S().initialised ? S().res_style : -1; }
// Returns -1 until the fake is both initialised and ready, and then leaves both outputs untouched.
int32_t media_get_time(int32_t* position, int32_t* duration) {
    if (!S().initialised || !S().ready) return -1;
    *position = S().position;
    *duration = S().duration;
    return 0;
}
int32_t media_get_track(int32_t, int32_t) { return -1; }
int32_t media_set_track(int32_t, int32_t) { return -1; }
int32_t media_set_sound_track(int32_t mode) {
    record("track " + std::to_string(mode));
    return S().initialised ? 0 : -1;
}
int32_t media_set_title_file(intptr_t) { return -1; }
int32_t media_seek(int32_t position) {
    record("seek " + std::to_string(position));
    if (!S().initialised) return -1;
    S().position = position;
    return 0;
}
int32_t media_step(int32_t amount, int32_t direction) {
    record("step " + std::to_string(amount) + " " + std::to_string(direction));
    return S().initialised ? 0 : -1;
}
int32_t media_pause(int32_t pause) {
    record("pause " + std::to_string(pause));
    if (!S().initialised) return -1;
    S().paused = pause;
    // Returns the new pause flag rather than 0, so a successful pause(1) returns 1.
    return S().paused;
}
int32_t media_is_pause(void) { return S().initialised ? S().paused : 0; }
int32_t media_mute(int32_t on) {
    record("mute " + std::to_string(on));
    if (!S().initialised) return -1;
    S().muted = on;
    return S().muted;
}
int32_t media_is_mute(void) { return S().initialised ? S().muted : 0; }
int32_t media_volume(int32_t volume) {
    record("volume " + std::to_string(volume));
    if (!S().initialised) return -1;
    S().volume = volume;
    return 0;
}
bool media_is_init(void) { return S().initialised && S().ready; }
int64_t media_size(void) { return -1; }
int64_t media_download_size(void) { return -1; }
double media_download_rate(void) { return 0; }
int32_t media_get_name(wchar_t*, int32_t) { return -1; }
int32_t media_get_url(wchar_t*, int32_t) { return -1; }
bool media_get_buffer_info(int32_t* buffer_size, int32_t* buffered) {
    record("buffer_info");
    if (!S().initialised || !S().buffer_info) return false;
    *buffer_size = S().buffer_total;
    *buffered = S().buffer_received;
    return true;
}
void media_close_buffer_info(void) {
    record("close_buffer_info");
    // Clears buffer_info, so later media_get_buffer_info calls return false until a test sets it
    // again.
    S().buffer_info = false;
}
int32_t media_set_rect_cb(trelk_rect_cb_t) { return -1; }
int32_t media_path(const wchar_t* cache_dir) {
    record("path " + narrow(cache_dir));
    return 0;
}
int32_t media_get_task_info(char*, int32_t) { return -1; }
int32_t media_get_local_error_code(void) { return S().initialised ? S().local_error : -1; }
// Works even when not initialised. It copies at most count-1 characters plus a terminator and
// returns the full length, so truncation shows: a 10-character report with count 4 copies 3
// characters and returns 10.
int32_t media_get_service_report(wchar_t* buffer, int32_t count) {
    const std::wstring& text = S().service_report;
    if (buffer != nullptr && count > 0) {
        const size_t n = std::min(text.size(), static_cast<size_t>(count - 1));
        std::wmemcpy(buffer, text.data(), n);
        buffer[n] = L'\0';
    }
    return static_cast<int32_t>(text.size());
}
int32_t media_is_playing(void) { return S().initialised ? S().playing : 0; }
int32_t media_get_play_state(void) { return S().initialised ? S().play_state : -1; }
int32_t media_get_ad_info(char* buffer, int32_t size) {
    if (!S().initialised || buffer == nullptr || size <= 0) return -1;
    // Copies at most size bytes and adds no terminator. The return value is the number of bytes
    // copied.
    const int32_t n = static_cast<int32_t>(std::min<size_t>(S().ad_info.size(), static_cast<size_t>(size)));
    std::memcpy(buffer, S().ad_info.data(), static_cast<size_t>(n));
    return n;
}
int32_t media_get_gonggao(char*, char*, char*, char*) { return -1; }

}  // extern "C"
