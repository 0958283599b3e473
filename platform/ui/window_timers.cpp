// The window layer: its clock and the queues' timers.
#include "platform/ui/window_private.h"

namespace kavo::ui::detail {

kavo::clock* g_clock = nullptr;  // null: the steady clock
int g_clock_watch = 0;
std::mutex g_clock_set_mu;  // serialises SetClock; never taken under g_mu

uint64_t now_ms() { return static_cast<uint64_t>((g_clock != nullptr ? *g_clock : kavo::steady_clock()).NowMs()); }

}  // namespace kavo::ui::detail

namespace kavo::ui {

using namespace detail;

void SetClock(kavo::clock* clock) {
    // The clock calls the watcher under its own lock and the watcher takes
    // g_mu, so (un)watching happens outside g_mu.
    std::lock_guard<std::mutex> set(g_clock_set_mu);
    kavo::clock* old = nullptr;
    {
        std::lock_guard lk(g_mu);
        old = g_clock;
    }
    if (old != nullptr) old->Unwatch(g_clock_watch);
    g_clock_watch = 0;
    if (clock != nullptr) {
        g_clock_watch = clock->Watch([] {
            std::lock_guard lk(g_mu);
            for (auto& [id, q] : g_queues) {
                (void)id;
                q->cv.notify_all();
            }
        });
    }
    std::lock_guard lk(g_mu);
    uint64_t before = now_ms();
    g_clock = clock;
    uint64_t after = now_ms();
    // Timers keep their remaining time across the change.
    for (auto& [id, q] : g_queues) {
        (void)id;
        for (auto& t : q->timers) t.due = after + (t.due > before ? t.due - before : 0);
    }
}

kavo::clock& Clock() {
    std::lock_guard lk(g_mu);
    return g_clock != nullptr ? *g_clock : kavo::steady_clock();
}

}  // namespace kavo::ui

using namespace kavo::ui;
using namespace kavo::ui::detail;

// --- timers ------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
    std::lock_guard lk(g_mu);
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
    std::lock_guard lk(g_mu);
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
    std::lock_guard lk(g_mu);
    return static_cast<DWORD>(now_ms());
}
