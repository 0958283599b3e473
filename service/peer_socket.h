#pragma once
// One play client: its own thread receives requests, and `dispatch` frames
// and answers them. The dispatcher talks to the client only through
// `play_connection`, so it runs as well over a real socket as over a
// recorder in a test or a fuzzer.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/mini_stream.h"
#include "foundation/mini_thread.h"
#include "platform/time/clock.h"
#include "service/play_head.h"
#include "service/task_manager.h"

class mini_log;

class play_connection {
public:
    virtual ~play_connection() = default;
    // One send call; the count that went out, or a value below 1.
    virtual int Send(const void* data, int length) = 0;
    // At most `length` bytes; below 1 when the peer closed or on error.
    virtual int Recv(void* buffer, int length) = 0;
    virtual int LastError() const = 0;
    // Closes for good; later sends and receives fail.
    virtual void Close() = 0;
    // From another thread: wakes a blocked receive so its thread can end.
    virtual void Interrupt() = 0;
    virtual bool IsOpen() const = 0;
    // Waits until a receive would not block (data, a close or an error);
    // false when the time ran out first.
    virtual bool WaitReadable(int /*timeout_ms*/) { return true; }
    // Like Send for a head whose data follows at once: it may wait to go
    // out in one segment with the start of that data.
    virtual int SendHead(const void* data, int length) { return Send(data, length); }
    // Sends `length` bytes of file `fd` from `offset` straight from the
    // disk; the count sent. Connections that cannot say so.
    virtual bool CanSendFile() const { return false; }
    virtual int SendFile(int /*fd*/, int64_t /*offset*/, int /*length*/) { return -1; }
};

// A connected TCP socket. Sends never raise SIGPIPE.
class socket_connection final : public play_connection {
public:
    explicit socket_connection(int fd);
    ~socket_connection() override;
    int Send(const void* data, int length) override;
    int Recv(void* buffer, int length) override;
    int LastError() const override { return last_error_; }
    void Close() override;
    void Interrupt() override;
    bool IsOpen() const override;
    bool WaitReadable(int timeout_ms) override;
    int SendHead(const void* data, int length) override { return SendFlags(data, length, MSG_MORE); }
    bool CanSendFile() const override { return true; }
    int SendFile(int fd, int64_t offset, int length) override;

private:
    int SendFlags(const void* data, int length, int flags);

    mutable std::mutex mutex_;  // the descriptor against Interrupt from other threads
    int fd_;
    int last_error_ = 0;
};

class peer_socket : public mini_thread {
public:
    // Serves an accepted socket (taken over). Idle and first-request times
    // are read on `clock`.
    peer_socket(mini_log* log, task_manager* manager, int fd, kavo::clock& clock = kavo::steady_clock());
    peer_socket(mini_log* log, task_manager* manager, std::unique_ptr<play_connection> connection,
                kavo::clock& clock = kavo::steady_clock());
    ~peer_socket() override;

    int OnThreadProc() override;
    // Wakes the receive loop, then waits for the thread.
    bool Stop() override;

    // Handles the whole request at the front of the input, if there is one:
    // true when one was taken (or the input was dropped), false when the
    // input does not hold a whole request yet.
    bool dispatch();
    // Appends received bytes and handles every whole request they complete.
    void Feed(const void* data, int length);

    // A connection that has not sent one whole request this long after it
    // began is closed (one that has may then stay idle).
    void SetFirstRequestTimeout(std::chrono::milliseconds t) { first_request_timeout_ = t; }

    // True once the receive loop has ended; the object may then be deleted.
    bool Finished() const { return finished_.load(); }
    // How long the connection has waited for its client: since it was
    // accepted or since its last request was answered. Nothing while a
    // request is being handled or once the loop has ended.
    // `now_ns` is a reading of the connection's clock.
    std::optional<std::chrono::milliseconds> IdleFor(int64_t now_ns) const;
    // From another thread: closes the connection to make room for another
    // client; its thread then ends as after a client's close.
    void Evict();
    bool Evicted() const { return evicted_.load(); }
    // True once a whole request was handled.
    bool Served() const { return served_.load(); }
    play_connection& connection() { return *connection_; }

private:
    void Handle(const PLAY_HEAD& head, const char* payload);
    // Sends a reply in one call. A short send writes `error_line` (when
    // given) and, when `close_on_short`, closes the connection.
    bool Reply(const void* data, int length, const wchar_t* error_line, bool close_on_short);
    // `data_follows`: a read reply's data is sent right after this head.
    bool ReplyHead(const PLAY_HEAD& head, const wchar_t* error_line, bool close_on_short = true,
                   bool data_follows = false);
    void ReplyPayload(const std::string& payload);
    void HandleRead(const PLAY_HEAD& head, const std::wstring& id);
    // Checks the count sent of a read reply's `n` data bytes.
    void SendData(int n, int sent);
    void CloseConnection();

    // Waits for the first request until its deadline on the clock; false when
    // it passed or the thread is stopping.
    bool WaitFirstRequest();

    mini_log* log_;
    task_manager* manager_;
    std::unique_ptr<play_connection> connection_;
    kavo::clock& clock_;
    const int64_t accepted_ns_;
    std::unique_ptr<char[]> read_buffer_;  // kPlayReadMax bytes
    mini_stream input_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> evicted_{false};
    std::atomic<bool> busy_{false};  // a request is being handled
    std::atomic<int64_t> idle_since_ns_;
    std::atomic<bool> served_{false};  // a whole request was handled
    play_client client_;               // this client's play and read position
    std::chrono::milliseconds first_request_timeout_{10000};
};
