#pragma once
// A recursive lock and its scoped holder. Shared objects own a mini_mutex
// as a member; code takes it with a mini_lock on the stack.
#include <mutex>

class mini_mutex {
public:
    mini_mutex() = default;
    virtual ~mini_mutex() = default;
    mini_mutex(const mini_mutex&) = delete;
    mini_mutex& operator=(const mini_mutex&) = delete;

    void Lock() { m_.lock(); }
    void Unlock() { m_.unlock(); }
    bool TryLock() { return m_.try_lock(); }

    // Lets std::lock_guard / std::unique_lock hold it too.
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

class mini_lock {
public:
    explicit mini_lock(mini_mutex* m) : m_(m) { m_->Lock(); }
    explicit mini_lock(mini_mutex& m) : m_(&m) { m_->Lock(); }
    virtual ~mini_lock() { m_->Unlock(); }
    mini_lock(const mini_lock&) = delete;
    mini_lock& operator=(const mini_lock&) = delete;

private:
    mini_mutex* m_;
};
