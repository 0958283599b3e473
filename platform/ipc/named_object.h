#pragma once
// Named kernel objects of the system, rebuilt on abstract-namespace Unix
// sockets: an object exists exactly while its creator holds the bound
// socket, so it vanishes with a crashed process and leaves nothing stale.
// "Already exists" is the bind failing; setting an event is a datagram to
// the owner. Abstract sockets belong to the network namespace, so tests in
// their own namespace see only their own objects. Names are per user (the
// user id is part of the address), and an event counts a "set" only from
// a sender of its own user.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kavo::platform {

// The socket address text for a Windows object name ("Global\" dropped):
// "kavo/<user id>/<name>".
std::string object_address(std::string_view name);

// True when some process holds an object of that name (event or mutex).
bool named_object_exists(std::string_view name);

class named_event {
public:
    enum class create_result { created, already_exists, failed };

    // Creates the event not signalled. Returns null with `result` set to
    // already_exists when another holder has the name.
    static std::unique_ptr<named_event> Create(std::string_view name, bool manual_reset,
                                               create_result* result = nullptr);

    // Signals the event held by some process; false when nobody holds it.
    static bool Set(std::string_view name);

    ~named_event();
    named_event(const named_event&) = delete;
    named_event& operator=(const named_event&) = delete;

    // Waits until the event is signalled or the time-out passes. An
    // auto-reset event is reset by a successful wait.
    bool Wait(std::chrono::milliseconds timeout);
    void Signal();  // signal our own event
    void Reset();
    int fd() const { return fd_; }

private:
    named_event(int fd, bool manual) : fd_(fd), manual_(manual) {}
    enum class drained { nothing, ours, foreign };
    // Reads one waiting datagram and says whose it was.
    drained drain_one();
    int fd_;
    bool manual_;
    bool signalled_ = false;
};

// A named mutex used only for "one instance" checks: held while alive.
class named_mutex {
public:
    static std::unique_ptr<named_mutex> Create(std::string_view name, bool* already_exists = nullptr);
    ~named_mutex();
    named_mutex(const named_mutex&) = delete;
    named_mutex& operator=(const named_mutex&) = delete;

private:
    explicit named_mutex(int fd) : fd_(fd) {}
    int fd_;
};

// A named file mapping of fixed size. The creator zeroes it and removes the
// name when it is destroyed; openers map what exists.
class shared_mapping {
public:
    static std::unique_ptr<shared_mapping> Create(std::string_view name, size_t size, bool* already_exists = nullptr);
    static std::unique_ptr<shared_mapping> Open(std::string_view name, size_t size);
    ~shared_mapping();
    shared_mapping(const shared_mapping&) = delete;
    shared_mapping& operator=(const shared_mapping&) = delete;

    void* data() const { return data_; }
    size_t size() const { return size_; }

    static std::string shm_name(std::string_view name);

private:
    shared_mapping(void* data, size_t size, std::string owned_name)
        : data_(data), size_(size), owned_name_(std::move(owned_name)) {}
    void* data_;
    size_t size_;
    std::string owned_name_;              // non-empty for the creator
    std::unique_ptr<named_mutex> alive_;  // held while the creator lives: the name is taken
};

}  // namespace kavo::platform
