#pragma once
// Named kernel objects of the system, rebuilt on Unix sockets bound in a
// folder private to the user: an object exists exactly while its creator
// holds the bound socket, and a name a crashed holder left behind is taken
// over by the next creator. "Already exists" is a live holder answering on
// the name; setting an event is a datagram to the owner.
//
// The folder is the user's own (mode 0700, owned by the user, never a
// link, never in a folder others may write), so another user can neither
// take our names first, nor reach our objects, nor make us reach its own: a
// name another user holds or made is not ours. Within it there is one folder per network namespace, so tests
// in their own namespace see only their own objects. An event still counts
// a "set" only from a sender of its own user.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/time/clock.h"

namespace kavo::platform {

// Why no private folder can be had.
enum class object_folder_problem {
    none = 0,
    no_private_folder = 1,  // no runtime folder of ours, no usable home
    no_namespace = 2,       // the network namespace cannot be read
    too_long = 3,           // the folder leaves no room for socket names
};

struct object_folder_status {
    std::string path;  // empty when there is none
    object_folder_problem problem = object_folder_problem::none;
    std::string detail;  // what was found instead, for people
};

// The private folder of this user and the calling thread's network
// namespace, made when missing, or why none can be had. Root's lies in
// /run/kavo; another user's in the runtime folder of the session
// (XDG_RUNTIME_DIR) or of the system (/run/user/UID) when that is the
// user's own with mode 0700, else in ~/.kavo/HOST; never in a folder others
// may write (where they could make its name first).
object_folder_status ObjectFolderStatus();
// What a program tells its user when the folder cannot be had: why, and
// what to do. Empty when there is a folder.
std::string ObjectFolderAdvice(const object_folder_status& status);
// ObjectFolderStatus().path: empty when no folder that is provably ours can
// be had (then every named object fails, and says so as "failed", never as
// "already exists").
std::string object_folder();

// The socket path of a Windows object name ("Global\" dropped), inside
// object_folder(); empty when there is none.
std::string object_address(std::string_view name);

// Fills `addr` with the object's socket path; 0 when there is none.
socklen_t object_sockaddr(std::string_view name, sockaddr_un* addr);

// True when some process holds an object of that name (event or mutex).
bool named_object_exists(std::string_view name);

// A socket holding a name: bound (and listening, for a stream socket)
// while this lives; the name goes with it.
class object_socket {
public:
    // Null when the name cannot be had; `already_exists` then says whether
    // a live holder has it.
    static std::unique_ptr<object_socket> Bind(std::string_view name, int type, bool* already_exists = nullptr);
    ~object_socket();
    object_socket(const object_socket&) = delete;
    object_socket& operator=(const object_socket&) = delete;

    int fd() const { return fd_; }

private:
    object_socket(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

class named_event {
public:
    enum class create_result { created, already_exists, failed };

    // Creates the event not signalled. Returns null with `result` set to
    // already_exists when another holder has the name.
    static std::unique_ptr<named_event> Create(std::string_view name, bool manual_reset,
                                               create_result* result = nullptr);

    // Signals the event held by some process; false when nobody holds it.
    static bool Set(std::string_view name);

    ~named_event() = default;
    named_event(const named_event&) = delete;
    named_event& operator=(const named_event&) = delete;

    // Waits until the event is signalled or the time-out passes on `clock`
    // (a negative time-out: for ever). An auto-reset event is reset by a
    // successful wait.
    bool Wait(std::chrono::milliseconds timeout, kavo::clock& clock = kavo::steady_clock());
    void Signal();  // signal our own event
    void Reset();
    int fd() const { return socket_->fd(); }

private:
    named_event(std::unique_ptr<object_socket> socket, bool manual) : socket_(std::move(socket)), manual_(manual) {}
    enum class drained { nothing, ours, foreign };
    // Reads one waiting datagram and says whose it was.
    drained drain_one();
    std::unique_ptr<object_socket> socket_;
    bool manual_;
    bool signalled_ = false;
};

// A named mutex used only for "one instance" checks: held while alive.
class named_mutex {
public:
    static std::unique_ptr<named_mutex> Create(std::string_view name, bool* already_exists = nullptr);
    named_mutex(const named_mutex&) = delete;
    named_mutex& operator=(const named_mutex&) = delete;

private:
    explicit named_mutex(std::unique_ptr<object_socket> socket) : socket_(std::move(socket)) {}
    std::unique_ptr<object_socket> socket_;
};

// A named file mapping of fixed size: a file in the private folder. The
// creator zeroes it and removes it when it is destroyed; openers map what
// exists, and only a regular file of ours with mode 0600.
class shared_mapping {
public:
    static std::unique_ptr<shared_mapping> Create(std::string_view name, size_t size, bool* already_exists = nullptr);
    static std::unique_ptr<shared_mapping> Open(std::string_view name, size_t size);
    ~shared_mapping();
    shared_mapping(const shared_mapping&) = delete;
    shared_mapping& operator=(const shared_mapping&) = delete;

    void* data() const { return data_; }
    size_t size() const { return size_; }

    // The file of the mapping of that name; empty when there is none.
    static std::string file_path(std::string_view name);

private:
    shared_mapping(void* data, size_t size, std::string owned_path)
        : data_(data), size_(size), owned_path_(std::move(owned_path)) {}
    void* data_;
    size_t size_;
    std::string owned_path_;              // non-empty for the creator
    std::unique_ptr<named_mutex> alive_;  // held while the creator lives: the name is taken
};

}  // namespace kavo::platform
