#pragma once
// The desktop player's link to the play server of the download service:
// the resource list (0x2016) and the removal of one resource (0x2017) of
// the local play protocol. It starts the service when none runs, until it
// first connected: a service that ends after that is not started again
// behind the user's back. A failed request closes the link; the next
// request connects again to a service that runs (started by a play or by
// someone else), with a bounded wait. Starting the service and the
// connect tries that wait for it run on a thread of their own: the
// user-interface thread that makes requests never waits for them longer
// than caller_bound.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "platform/fs/fs.h"
#include "platform/time/clock.h"
#include "service/service_client.h"

namespace morvid {

// One row of the resource list, as the service keeps it.
struct res_record {
    std::wstring task_id;
    std::wstring res_addr;  // what is played
    std::wstring file;      // the file name inside the folder
    std::wstring viewname;  // the name shown
    std::wstring refurl;
    std::wstring filepath;  // the folder the file lies in
    int64_t size = 0;
    int64_t down_size = 0;
    int32_t play_pos = 0;
    int32_t res_style = -1;
};
using res_rows = std::vector<std::unique_ptr<res_record>>;

// Fills `rows` from the payload of a get_res_list reply (a bencoded list of
// dictionaries); records are appended. False when it does not decode.
bool ParseResList(const std::string& payload, res_rows& rows);
// A decimal number as the service writes sizes: leading spaces and a sign,
// digits up to the first other character; 0 without digits.
int64_t ParseSize(const std::wstring& text);

class service_client {
public:
    struct settings {
        std::wstring app_dir;  // where "quorra" lies, ending in '/'
        uint16_t port = 9000;  // KAVO_PLAY_PORT when set
        // Ports tried from `port` on: the service's own sequence, so a
        // service that moved on because `port` was taken is found. A port
        // held by another user is skipped and sent nothing.
        int port_steps = kavo::local_service::kPlayPortSteps;
        // Take a port of ours only once it answered as the play server
        // (tests with a scripted server of their own say false).
        bool check_reply = true;
        int connect_tries = 20;   // at start
        int reconnect_tries = 4;  // at a later request
        std::chrono::milliseconds connect_delay{500};
        int ready_checks = 11;
        std::chrono::milliseconds ready_delay{1000};
        std::chrono::milliseconds reply_timeout{5000};
        bool start_service = true;  // tests that bring their own server say false
        // How long a request waits for a connect under way on the thread.
        std::chrono::milliseconds caller_bound{200};
        // What the delays, ready checks and caller_bound are measured on.
        kavo::clock* clock = &kavo::steady_clock();
        static settings Defaults(const std::wstring& app_dir);
    };

    service_client(mini_log* log, settings s);
    ~service_client();
    service_client(const service_client&) = delete;
    service_client& operator=(const service_client&) = delete;

    // Starts the service when it does not run, then tries to connect
    // (connect_tries, connect_delay apart). 0, or -1 when no socket can be made.
    int ConnectService();
    // The same on the client's own thread; returns at once. Each time a
    // connect of that thread succeeds, `connected` runs on it (set with
    // SetOnConnected: the window reloads its list then).
    void ConnectInBackground();
    void SetOnConnected(std::function<void()> connected);
    // Whether the client's thread is still starting the service or trying.
    bool Connecting() const { return bg_running_.load(); }
    // Starts "quorra" and waits (bounded) for its ready event.
    void StartService();
    // Appends the service's rows to `rows`: 0 when the service answered,
    // -1 when it could not be reached or the exchange failed.
    int GetResList(res_rows& rows);
    // 0 only when the service confirmed the removal; else -1.
    int DeleteRes(const std::wstring& task_id);
    bool IsConnected() const { return socket_ >= 0 || pending_fd_.load() >= 0; }
    // Whether a connection was ever made: from then on the client starts
    // no service of its own.
    bool EverConnected() const { return connected_once_.load(); }
    // Drops the link (the service it led to has ended): the next request
    // connects afresh.
    void Disconnect();

private:
    int TryConnect(int tries);
    // One pass over the port sequence for the play server of ours, given
    // up at `deadline`: the socket, or -1.
    int ConnectOnce(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // Starts the thread's connect (`tries` tries) unless one runs.
    void StartConnecting(int tries);
    void BackgroundConnect(int tries);
    // Takes the thread's socket over, when it made one (lock_ held).
    void AdoptPending();
    // Waits `d` unless the client is being destroyed; true when it is.
    bool WaitStopping(std::chrono::milliseconds d);
    bool EnsureConnected(const wchar_t* request);
    bool SendHead(int32_t fun, const std::string& id, int* sent);
    // Waits for readable data (reply_timeout) and receives up to 1024 bytes into buf_.
    int ReceiveStep();
    void Close();
    bool ServiceRunning() const;
    // Whether a request or connect may start the service: only before the
    // first connection.
    bool MayStartService() const { return settings_.start_service && !connected_once_.load(); }

    mini_log* log_;
    settings settings_;
    mini_mutex lock_;
    int socket_ = -1;
    uint8_t buf_[1024]{};

    std::mutex bg_mu_;  // with bg_cv_: the thread's state, the callback, stopping
    std::condition_variable bg_cv_;
    std::thread bg_;
    std::atomic<bool> bg_running_{false};
    std::atomic<int> pending_fd_{-1};  // made by the thread, not yet taken over
    std::atomic<bool> connected_once_{false};
    bool stopping_ = false;
    // Readable once the client is being destroyed: a walk over the port
    // sequence (each held port may take its whole connect bound) ends then.
    kavo::platform::unique_fd stop_fd_;
    std::function<void()> on_connected_;
};

}  // namespace morvid
