// The window layer: its clock and the queues' timers.
#include "platform/ui/window_private.h"

namespace kavo::ui::detail {

ui_clock* g_clock = nullptr;

uint64_t now_ms() {
    if (g_clock != nullptr) return g_clock->NowMs();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace kavo::ui::detail

namespace kavo::ui {

using namespace detail;

uint64_t manual_ui_clock::NowMs() { return now_; }

void manual_ui_clock::Advance(uint64_t ms) {
    std::lock_guard<std::mutex> lk(g_mu);
    now_ += ms;
    for (auto& [id, q] : g_queues) {
        (void)id;
        q->cv.notify_all();
    }
}

void SetClock(ui_clock* clock) {
    std::lock_guard<std::mutex> lk(g_mu);
    uint64_t before = now_ms();
    g_clock = clock;
    uint64_t after = now_ms();
    // Timers keep their remaining time across the change.
    for (auto& [id, q] : g_queues) {
        (void)id;
        for (auto& t : q->timers) t.due = after + (t.due > before ? t.due - before : 0);
    }
}

}  // namespace kavo::ui

using namespace kavo::ui;
using namespace kavo::ui::detail;

// --- timers ------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return 0;
    auto& timers = w->q->timers;
    uint64_t due = now_ms() + std::max<UINT>(ms, 1);
    for (auto& t : timers) {
        if (t.hwnd == w->id && t.id == id) {
            t.ms = ms;
            t.due = due;
            t.proc = proc;
            return id;
        }
    }
    if (id == 0) {
        // A timer without an id of its own gets one no other timer of the window has.
        id = 0x7FFF0000;
        while (std::any_of(timers.begin(), timers.end(), [&](const timer& t) { return t.hwnd == w->id && t.id == id; }))
            ++id;
    }
    timers.push_back({w->id, id, ms, due, proc});
    w->q->cv.notify_all();
    return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    std::lock_guard<std::mutex> lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return FALSE;
    auto& timers = w->q->timers;
    auto it =
        std::remove_if(timers.begin(), timers.end(), [&](const timer& t) { return t.hwnd == w->id && t.id == id; });
    bool found = it != timers.end();
    timers.erase(it, timers.end());
    // A WM_TIMER already taken out is gone with the queue entry; none is queued here.
    return found ? TRUE : FALSE;
}

DWORD GetTickCount() {
    std::lock_guard<std::mutex> lk(g_mu);
    return static_cast<DWORD>(now_ms());
}
