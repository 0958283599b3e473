/*
 * Records each trelk_* call the client makes, with its arguments, in one list under one mutex, and
 * gives every call the same settable result. note is the common path: it appends the call, wakes
 * wait_for waiters and returns g_result. trelk_cb also keeps the owner and stream callbacks for
 * registered(), and trelk_close runs an optional hook before noting itself.
 */
#include "support/fake_orrisk.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace fake_orrisk {
namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<call> g_calls;
int32_t g_result = 0;
callbacks g_cb;

// The call is appended and waiters are notified under the lock wait_for sleeps on, so a waiter
// cannot miss a call made between its check and its sleep; the result is read under the same lock.
int32_t note(const char* name, std::vector<int64_t> args = {}, std::wstring text = {}) {
    std::lock_guard hold(g_mutex);
    g_calls.push_back({name, std::move(args), std::move(text)});
    g_cv.notify_all();
    return g_result;
}

// The caller must hold g_mutex; wait_for's predicate runs with it held.
size_t count_of(const std::string& name) {
    return static_cast<size_t>(
        std::count_if(g_calls.begin(), g_calls.end(), [&](const call& c) { return c.name == name; }));
}

std::function<void()> g_close_hook;

}  // namespace

void reset() {
    std::lock_guard hold(g_mutex);
    g_calls.clear();
    g_result = 0;
    g_close_hook = nullptr;
}

void set_close_hook(std::function<void()> hook) {
    std::lock_guard hold(g_mutex);
    g_close_hook = std::move(hook);
}

std::vector<call> calls() {
    std::lock_guard hold(g_mutex);
    return g_calls;
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.name);
    return out;
}

// Returns false on timeout. Counts build up from the last reset, so a count of 2 is met by the
// second call of that name overall, not by two new calls.
bool wait_for(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock hold(g_mutex);
    return g_cv.wait_for(hold, timeout, [&] { return count_of(name) >= count; });
}

void set_result(int32_t r) {
    std::lock_guard hold(g_mutex);
    g_result = r;
}

callbacks registered() {
    std::lock_guard hold(g_mutex);
    return g_cb;
}

}  // namespace fake_orrisk

using fake_orrisk::note;

extern "C" {

int32_t trelk_create(void) { return note("create"); }
int32_t trelk_cb(void* owner, trelk_open_cb_t open_cb, trelk_close_cb_t close_cb, trelk_size_cb_t size_cb,
                 trelk_read_cb_t read_cb, trelk_seek_cb_t seek_cb) {
    {
        std::lock_guard hold(fake_orrisk::g_mutex);
        fake_orrisk::g_cb = {owner, open_cb, close_cb, size_cb, read_cb, seek_cb};
    }
    return note("cb");
}
int32_t trelk_open(const wchar_t* address, void* window, int32_t start_paused, int32_t down, int32_t mute,
                   int32_t reserved) {
    // The window pointer is recorded as an integer so tests can compare handles; a null address is
    // recorded as empty text.
    return note("open", {static_cast<int64_t>(reinterpret_cast<intptr_t>(window)), start_paused, down, mute, reserved},
                address ? address : L"");
}
int32_t trelk_seek(int32_t seconds) { return note("seek", {seconds}); }
int32_t trelk_step(int32_t amount, int32_t direction) { return note("step", {amount, direction}); }
int32_t trelk_close(void) {
    std::function<void()> hook;
    {
        std::lock_guard hold(fake_orrisk::g_mutex);
        // The hook is copied under the lock and run after it is released, because the hook may
        // call other trelk_* functions that lock g_mutex, and g_mutex is not recursive.
        hook = fake_orrisk::g_close_hook;
    }
    if (hook) hook();
    // Noted only after the hook returns, so a test waiting for "close" sees it once the hook has
    // finished.
    return note("close");
}
int32_t trelk_free(void) { return note("free"); }
int32_t trelk_pause(int32_t pause) { return note("pause", {pause}); }
int32_t trelk_is_pause(void) { return note("is_pause"); }
int32_t trelk_mute(int32_t on) { return note("mute", {on}); }
int32_t trelk_is_mute(void) { return note("is_mute"); }
int32_t trelk_set_sound_track(int32_t mode) { return note("set_sound_track", {mode}); }
int32_t trelk_volume(int32_t volume) { return note("volume", {volume}); }
int32_t trelk_set_title(intptr_t title) { return note("set_title", {title}); }
int32_t trelk_get_time(int32_t* position, int32_t* duration) {
    if (position) *position = 12;
    if (duration) *duration = 34;
    return note("get_time");
}
int32_t trelk_get_track(int32_t kind, int32_t unused) { return note("get_track", {kind, unused}); }
int32_t trelk_set_track(int32_t kind, int32_t index) { return note("set_track", {kind, index}); }
int32_t trelk_set_rect_cb(trelk_rect_cb_t cb) {
    return note("set_rect_cb", {static_cast<int64_t>(reinterpret_cast<intptr_t>(cb))});
}

}  // extern "C"
