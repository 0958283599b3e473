#pragma once
// palvane's side of the local play protocol: finds or starts the download
// service, keeps one TCP connection to its play server on 127.0.0.1 and
// exchanges one request and one reply at a time under one lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "platform/fs/fs.h"
#include "platform/time/clock.h"
#include "service/play_head.h"
#include "service/service_client.h"

namespace kavo::media {

// Requests are built in one buffer of this size, so a request payload
// (address or directory and its NUL) holds at most 955 bytes.
inline constexpr size_t kRequestBufferSize = 1024;
inline constexpr size_t kMaxPayload = kRequestBufferSize - kPlayHeadSize;
inline constexpr size_t kMaxTextBytes = kMaxPayload - 1;

// True when a running process of this user in this network namespace has
// that executable file name (compared upper-cased); *pid gets its id, else 0.
bool FindProcess(std::wstring_view name, uint32_t* pid);

// The log lines of one request (defined with the requests).
struct request_lines;

// What the connection reads from and reports to the player that owns it.
class conn_owner {
public:
    virtual ~conn_owner() = default;
    virtual std::string ResourceId() const = 0;
    virtual void SetLocalError(int32_t code) = 0;
};

// The machine as the connection sees it: processes, the service's ready
// event, sleeping and the clock the connection's and its player's
// time-outs run on. Tests replace it to avoid real processes and waits.
class service_host {
public:
    virtual ~service_host() = default;
    virtual bool ProcessRunning(std::wstring_view name);
    // 0 when started, else the system error code.
    virtual int StartProcess(const std::wstring& path, const std::vector<std::string>& args);
    virtual bool ReadyEventExists();
    virtual void Sleep(std::chrono::milliseconds ms);
    virtual kavo::clock& Clock() { return kavo::steady_clock(); }

    static service_host& System();
};

struct conn_config {
    // Folder of the deliverables (ends in '/').
    std::wstring program_dir;
    uint16_t port = 9000;
    int connect_tries = 20;
    std::chrono::milliseconds connect_delay{500};
    int ready_checks = 11;
    std::chrono::milliseconds ready_delay{1000};
    std::chrono::milliseconds reply_timeout{5000};
    // Ports tried on each connect try: the service's own sequence from
    // `port` on (port + i(i+1)/2 for i below this count), so a client
    // finds a service that moved on because `port` was taken.
    int port_steps = 100;
    // How long one connect may wait for the other side (a listener that
    // never accepts must not hold a try for the kernel's SYN retries).
    std::chrono::milliseconds connect_timeout{250};
    // Check that whoever answers on a port of ours speaks the play protocol
    // (one size request for no resource, answered with a well-formed reply)
    // before taking it as the service. A port held by another user is
    // never taken, and sent nothing, whatever this says.
    bool check_reply = true;

    // Port from KAVO_PLAY_PORT when set to a valid port, else 9000.
    static uint16_t PortFromEnvironment();
};

inline constexpr const wchar_t* kDesktopPlayerName = L"morvid";

// Local error codes the connection leaves with its owner (the last two are
// the player's, given out as MEDIA_ERROR_* by the exports).
enum local_error : int32_t {
    kNoError = 0,
    kSendFailed = 1,
    kSelectFailed = 2,
    kServiceDown = 3,
    kReplyTimeout = 4,
    // The service went away while a play ran (its connection closed and
    // no service answers any more); nothing is restarted until the next open.
    kServiceEnded = 5,
    // The service could not be started, or ended before it was ready
    // (StartReport says why).
    kServiceNotStarted = 6,
};

class service_conn {
public:
    // Starts the desktop player hidden when it does not run.
    service_conn(conn_owner& owner, mini_log& log, conn_config config, service_host& host = service_host::System());
    ~service_conn();
    service_conn(const service_conn&) = delete;
    service_conn& operator=(const service_conn&) = delete;

    // Starts the service when absent, then connects when not connected,
    // trying the service's port sequence on each try (the first at once,
    // each later one after connect_delay). Always 0: when every try failed
    // the flag stays clear. A start that cannot give a service (no private
    // folder, or it ended at once) makes no tries; a program that did not
    // run leaves the tries to find one started otherwise. Either way, with
    // no connection the owner's error is then kServiceNotStarted and
    // StartFailed() is true. Requests on other threads meanwhile answer as
    // on a connection that is down; they never wait for the tries.
    int ConnectService();
    // One try over the port sequence, given up at `bound`, without
    // starting the service and without waiting between tries: for threads
    // that must not wait (a user interface). True when connected.
    bool ConnectNow(std::chrono::milliseconds bound);
    // Waits until connected (or aborted), at most `timeout`.
    bool WaitConnected(std::chrono::milliseconds timeout);
    // False when no service can come of this start (see ConnectService).
    bool StartService();
    // Whether the last ConnectService gave up because its start failed.
    bool StartFailed() const { return m_start_failed.load(); }
    // Why the last start that ended failed (one sentence); empty once one
    // succeeded.
    std::string StartReport() const;
    // From the owner's thread between requests: false when the connection
    // is down or its peer has closed it (it is then closed here too).
    bool LinkAlive();
    bool IsConnected() const { return m_connected.load(); }
    // Closes the socket and clears the flag.
    void Disconnect();
    // From any thread: a reply being waited for fails at once (the
    // connection is then closed). For closing while the service trickles.
    void Interrupt();
    // From any thread: a connect in progress and every later one give up
    // at once, as does a reply being waited for (the owner is being deleted).
    void Abort();

    // The requests. Texts are in the ANSI code page.
    int32_t Play(std::string_view address);
    int32_t Stop();
    int64_t Seek(int64_t pos);
    int32_t Read(uint8_t* buffer, int32_t count);
    int32_t Size(int64_t* out);
    bool IsInit();
    int64_t DownloadSize();
    double DownloadRate();
    bool GetBufferInfo(int32_t* buffer_size, int32_t* buffered);
    void CloseBufferInfo();
    int32_t GetTaskInfo(char* buffer, int32_t size);
    // On a connection that is down the folder is also kept and sent once a
    // connect succeeds (a folder set while the service starts is not lost).
    int32_t SetCachePath(std::string_view dir);
    int32_t GetPlayState();
    int32_t GetAdInfo(char* buffer, int32_t size);
    // Each non-null buffer must hold kMaxPayload bytes.
    int32_t GetGonggao(char* name1, char* url1, char* name2, char* url2);

    // Takes over a connected socket (tests and fuzzing drive replies
    // through a socket pair).
    void AdoptSocket(int fd);

private:
    enum class outcome { down, send_failed, recv_failed, ok };
    using lines = request_lines;

    outcome Exchange(const lines& l, PLAY_HEAD req, std::string_view payload, uint8_t* reply, size_t reply_len);
    bool SendRequest(const lines& l, const PLAY_HEAD& req, std::string_view payload);
    // Reads exactly `len` bytes, the whole read bounded by one reply
    // time-out (a service trickling bytes cannot hold it). Returns len, or what
    // arrived before the peer closed (the failing result when nothing did),
    // or -1 after a time-out or wait failure (the socket is then closed).
    int ReceiveExact(uint8_t* buf, size_t len);
    // One pass over the port sequence; takes the first play server of
    // ours found as the connection (unless another thread connected
    // first). A port of another user is sent nothing. True when connected.
    bool TryPorts(std::chrono::steady_clock::time_point deadline);
    int32_t SendCachePath(std::string_view dir);
    void SendPendingCachePath();
    // Reads a head and its payload (bounded by `max_payload`) for replies
    // that carry text. -1 after a failure that closed the connection.
    int ReceiveTextReply(const lines& l, std::string& payload, size_t max_payload);
    void CloseLocked();

    conn_owner& m_owner;
    mini_log& m_log;
    conn_config m_config;
    service_host& m_host;
    mini_mutex m_lock;           // requests, and taking a new socket in
    std::mutex m_connect_mutex;  // one ConnectService at a time
    platform::unique_fd m_socket;
    std::atomic<bool> m_connected{false};
    std::mutex m_state_mutex;  // with m_state_cv: WaitConnected
    std::condition_variable m_state_cv;
    std::optional<std::string> m_pending_cache_path;  // under m_lock
    platform::unique_fd m_wake;                       // eventfd: Interrupt
    platform::unique_fd m_abort_fd;                   // eventfd: Abort, never drained
    std::atomic<bool> m_waiting{false};
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_start_failed{false};
    std::atomic<bool> m_spawn_failed{false};  // this start's program did not run
    mutable std::mutex m_report_mutex;
    std::string m_start_report;  // under m_report_mutex
};

}  // namespace kavo::media
