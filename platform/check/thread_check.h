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
// lock_guarded<T> holds data that one std::mutex guards: every access
// through it (*, ->, begin, end) checks that the calling thread holds that
// mutex, so the lock is named once, where the data is declared, and an
// access without it fails in tests even when nothing races.
//
// Conditions are not evaluated in unchecked builds: they must not have side
// effects.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#ifdef KAVO_CHECKS
#include <unistd.h>
#endif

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
// True when the calling thread holds m. glibc records the holder's thread
// id in every mutex it locks (a condition variable's wait clears and sets
// it again), so asking costs no bookkeeping of ours.
inline bool mutex_held_here(std::mutex& m) { return m.native_handle()->__data.__owner == ::gettid(); }
#endif

template <class T>
class lock_guarded {
public:
    template <class... Args>
    explicit lock_guarded(std::mutex& mu, const char* name, Args&&... args)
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
        if (!mutex_held_here(mu_)) kavo_check_failed(__FILE__, __LINE__, name_, "accessed with its lock held");
#endif
        return value_;
    }

    T value_;
#ifdef KAVO_CHECKS
    std::mutex& mu_;
    const char* name_;
#endif
};
