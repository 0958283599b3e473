#pragma once
// Whether a thread about to sleep should poll for a while first.
//
// Waking a sleeping thread costs tens of microseconds (more on a virtual
// machine), and one round trip of a transfer crosses four such wake-ups:
// the receiving side's transport and task threads, then the sending side's.
// While work keeps arriving within a short span, those wake-ups, not the
// processors, set the pace, and polling for that span is cheaper than
// sleeping. A gate opens only after a run of short waits in a row and shuts
// at the first long one, so a link that trickles, as playback at its own
// rate does, or an idle one never polls; and it stays shut for a while
// when polling stops paying (it finds work only late, or often nothing).
//
// One gate per waiting thread; not shared between threads.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

class spin_gate {
public:
    using clock = std::chrono::steady_clock;
    // The longest poll.
    static constexpr std::chrono::nanoseconds kSpan = std::chrono::microseconds(200);
    // A wait shorter than this is short: a sleeping thread's wake-up alone
    // can take a good part of it.
    static constexpr std::chrono::nanoseconds kShort = std::chrono::milliseconds(1);
    // Short waits in a row that open the gate.
    static constexpr int kRunToOpen = 8;
    // Polling pays while it finds work within this on average; when it
    // does not (packets that come one by one, a fraction of the span
    // apart), the gate stays shut for kCoolDown, so such a link costs at
    // most a few polls in every kCoolDown.
    static constexpr std::chrono::nanoseconds kQuick = std::chrono::microseconds(100);
    static constexpr std::chrono::nanoseconds kCoolDown = std::chrono::milliseconds(10);

    // Polling only helps when the thread that brings the work can run
    // meanwhile: on a second processor this process may use.
    spin_gate() : enabled_(usable_processors() >= 2) {}
    explicit spin_gate(bool enabled) : enabled_(enabled) {}

    bool Open() const { return enabled_ && run_ >= kRunToOpen; }

    // Records how long a wait took until its work came; a wait that ended
    // without work (a timeout) is long.
    void Waited(std::chrono::nanoseconds took) { run_ = took < kShort ? (run_ < kRunToOpen ? run_ + 1 : run_) : 0; }

    // While open and not cooling down, calls ready() until it is true, the
    // span is over or `until` has come: true when ready() said so (the
    // caller records the wait as it ends). A poll that finds nothing shuts
    // the gate; polls that find work late on average, or often nothing,
    // cool it down.
    template <class Ready>
    bool Poll(Ready&& ready, clock::time_point until = clock::time_point::max()) {
        if (!Open()) return false;
        const clock::time_point start = clock::now();
        if (start < cool_until_) return false;
        const clock::time_point end = std::min(until, start + kSpan);
        for (clock::time_point now = start;; now = clock::now()) {
            if (ready()) {
                Polled(now - start, now);
                return true;
            }
            if (now >= end) {
                run_ = 0;
                Polled(kSpan, now);
                return false;
            }
            relax();
        }
    }

private:
    static int usable_processors() {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
        return int(std::thread::hardware_concurrency());
    }
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    // Weighs the last eight polls or so; one that found nothing counts as
    // taking the whole span.
    void Polled(std::chrono::nanoseconds took, clock::time_point now) {
        took_avg_ += (took - took_avg_) / 8;
        if (took_avg_ <= kQuick) return;
        run_ = 0;
        took_avg_ = {};
        cool_until_ = now + kCoolDown;
    }

    bool enabled_;
    int run_ = 0;
    std::chrono::nanoseconds took_avg_{};
    clock::time_point cool_until_{};
};
