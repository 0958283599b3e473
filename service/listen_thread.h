#pragma once
// The service object: owns the log, the task manager and the play server,
// which accepts local clients on 127.0.0.1 and serves each on its own
// peer_socket thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/mini_thread.h"
#include "platform/ipc/named_object.h"
#include "platform/time/clock.h"
#include "service/service_client.h"
#include "service/task_manager.h"

class mini_log;
class peer_socket;

// The service's named events, as its clients know them.
using kavo::local_service::kReadyEventName;
using kavo::local_service::kStopEventName;
inline constexpr uint16_t kPlayPort = kavo::local_service::kFirstPlayPort;
// Clients served at once. Each holds a thread and may hold a 2 MiB read
// buffer; the real clients keep one connection each, so a local program
// opening connections without end cannot exhaust the service.
inline constexpr size_t kMaxConnections = 64;
// One slot is kept free for a new client: when a new one would take the
// last, connections idle longer than kIdleTimeout are closed, or, when
// none is, the one idle longest. Idle connections are left alone while
// slots are plentiful: the desktop player keeps one open for its whole
// run and does not connect again.
inline constexpr std::chrono::milliseconds kIdleTimeout{60000};
// A connection that has not sent a whole request this long after it was
// accepted is closed, so silent connections cannot hold every slot.
inline constexpr std::chrono::milliseconds kFirstRequestTimeout{10000};

class listen_thread : public mini_thread {
public:
    static constexpr int64_t kLogMaxBytes = 8 * 1024 * 1024;
    // Builds the task manager's options once the log exists.
    using manager_setup = std::function<task_manager::options(mini_log* log, const std::wstring& program_dir)>;

    // The service of the executable's folder, with the statistics reporter
    // and the resource database.
    listen_thread();
    // `log_max_bytes`: the size at which "log/quorra.log" is rotated.
    // Connections' idle and first-request times are read on `clock`.
    listen_thread(const std::wstring& program_dir, manager_setup setup, int64_t log_max_bytes = kLogMaxBytes,
                  kavo::clock& clock = kavo::steady_clock());
    ~listen_thread() override;

    bool InitInstance() override;
    int OnThreadProc() override;
    int ExitInstance() override;
    bool Stop() override;

    mini_log* log() { return log_.get(); }
    const std::wstring& program_dir() const { return program_dir_; }
    // The port the play server listens on; 0 until it does. Once it is
    // not 0, the ready event exists as well.
    uint16_t port() const { return port_.load(); }
    // Connections not yet released (the listening thread's view).
    size_t connection_count();
    // Why the play server could not listen (then the thread has ended and
    // the service is of no use); empty while it listens or has not tried.
    std::string listen_failure();
    // The first play port tried (kPlayPort unless changed before Start; for tests).
    void SetFirstPort(uint16_t port) { first_port_ = port; }
    // How long an idle connection is kept once slots run short (for tests).
    void SetIdleTimeout(std::chrono::milliseconds t) { idle_timeout_ = t; }
    // How long a new connection may take to send its first whole request
    // before it is closed (10 s unless changed; for tests).
    void SetFirstRequestTimeout(std::chrono::milliseconds t) { first_request_timeout_ = t; }

private:
    void ReleaseFinished();
    // Connections still serving (not closed to make room).
    size_t LiveCount();
    // Before a new client is added: closes idle connections until a slot
    // stays free after it. False when every slot is busy.
    bool MakeRoom();
    void CloseListenSocket();

    std::wstring program_dir_;
    manager_setup setup_;
    kavo::clock& clock_;
    std::unique_ptr<task_manager> manager_;
    std::mutex socket_mutex_;  // the listening descriptor against Stop
    int listen_socket_ = -1;
    std::atomic<uint16_t> port_{0};
    uint16_t first_port_ = kPlayPort;
    std::mutex failure_mutex_;
    std::string listen_failure_;
    std::atomic<std::chrono::milliseconds> first_request_timeout_{kFirstRequestTimeout};
    std::atomic<std::chrono::milliseconds> idle_timeout_{kIdleTimeout};
    std::mutex list_mutex_;
    std::list<std::unique_ptr<peer_socket>> connections_;
    std::unique_ptr<mini_log> log_;
};

// The task manager's options of the real service: the statistics reporter
// and the resource database of `program_dir`.
task_manager::options service_manager_options(mini_log* log, const std::wstring& program_dir);
