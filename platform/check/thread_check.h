#pragma once
// Checks of thread ownership and invariants, compiled in only when
// KAVO_CHECKS is defined (the sanitizer and Debug builds; the top-level
// CMakeLists.txt sets it). Release and bench builds get nothing: the macros
// expand to no code and thread_owner is an empty class.
//
//   KAVO_CHECK(cond, "what must hold")  an invariant of a data structure
//   KAVO_CHECK_OWNER(owner)             the caller runs on owner's thread
//
// A violated check prints file:line, the failed condition and what was
// expected to stderr, then aborts. An ownership check fails the first time
// a one-thread function is called from another thread, whether or not that
// call happens to race with the owner.
//
// thread_owner records which thread owns an object. It binds to the thread
// of its first check (or of Bind). Where ownership legitimately moves (a
// worker thread starting on an object built elsewhere, a table handed over
// once its thread stopped), the new owner calls Bind, with a comment saying
// why; Release leaves it unbound, so the next check binds again. Declare it
// [[no_unique_address]] so it takes no room in unchecked builds.
//
// checked_mutex is a std::mutex that, in checked builds, records which
// thread holds it (set on lock, cleared on unlock); elsewhere it is
// std::mutex itself. Wait on it with checked_condition_variable, which
// gives the lock back and takes it again through those same calls.
//
// lock_guarded<T> holds data that one checked_mutex guards: every access
// through it (*, ->, begin, end) checks that the calling thread holds that
// mutex, so the lock is named once, where the data is declared, and an
// access without it fails in tests even when nothing races.
//
// Conditions are not evaluated in unchecked builds: they must not have side
// effects.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

[[noreturn, gnu::cold, gnu::noinline]] inline void kavo_check_failed(const char* file, int line, const char* cond,
                                                                     const char* expected) {
    std::fprintf(stderr, "%s:%d: check failed: %s (expected: %s)\n", file, line, cond, expected);
    std::fflush(stderr);
    std::abort();
}

class thread_owner {
public:
#ifdef KAVO_CHECKS
    // The calling thread owns the object from now on.
    void Bind() { owner_.store(std::this_thread::get_id()); }
    // No thread owns the object; the next check binds its caller.
    void Release() { owner_.store(std::thread::id()); }
    // True on the owning thread; an unbound owner binds the caller.
    bool OnOwner() {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id bound;
        return owner_.compare_exchange_strong(bound, self) || bound == self;
    }

private:
    std::atomic<std::thread::id> owner_{};
#else
    void Bind() {}
    void Release() {}
#endif
};

#ifdef KAVO_CHECKS
#define KAVO_CHECK(cond, expected) ((cond) ? void(0) : kavo_check_failed(__FILE__, __LINE__, #cond, expected))
#define KAVO_CHECK_OWNER(owner) \
    ((owner).OnOwner()          \
         ? void(0)              \
         : kavo_check_failed(__FILE__, __LINE__, "KAVO_CHECK_OWNER(" #owner ")", "called on the thread that owns it"))
#else
// Unevaluated, but the names in them still count as used.
#define KAVO_CHECK(cond, expected) ((void)sizeof(!(cond)))
#define KAVO_CHECK_OWNER(owner) ((void)sizeof(&(owner)))
#endif

#ifdef KAVO_CHECKS
class checked_mutex {
public:
    checked_mutex() = default;
    checked_mutex(const checked_mutex&) = delete;
    checked_mutex& operator=(const checked_mutex&) = delete;

    void lock() {
        mu_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mu_.unlock();
    }
    // True when the calling thread holds the mutex. Only the holder writes
    // its own id, and clears it before letting go, so no other thread can
    // ever read its own id here: relaxed order is enough.
    bool held_here() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
};
// Waits through checked_mutex::unlock and lock, so the holder stays known.
using checked_condition_variable = std::condition_variable_any;
#else
using checked_mutex = std::mutex;
using checked_condition_variable = std::condition_variable;
#endif

template <class T>
class lock_guarded {
public:
    template <class... Args>
    explicit lock_guarded(checked_mutex& mu, const char* name, Args&&... args)
        : value_(std::forward<Args>(args)...)
#ifdef KAVO_CHECKS
          ,
          mu_(mu),
          name_(name)
#endif
    {
        (void)mu;
        (void)name;
    }
    lock_guarded(const lock_guarded&) = delete;
    lock_guarded& operator=(const lock_guarded&) = delete;

    T& operator*() { return held(); }
    T* operator->() { return &held(); }
    auto begin() { return held().begin(); }
    auto end() { return held().end(); }

private:
    T& held() {
#ifdef KAVO_CHECKS
        if (!mu_.held_here()) kavo_check_failed(__FILE__, __LINE__, name_, "accessed with its lock held");
#endif
        return value_;
    }

    T value_;
#ifdef KAVO_CHECKS
    checked_mutex& mu_;
    const char* name_;
#endif
};
