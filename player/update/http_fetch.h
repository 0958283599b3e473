#pragma once
// A small HTTP client for the version check and the updater: one GET of
// one address, repeated after failures and resumed with "Range" from the
// bytes already held.
//
// Bounds, so that no server can keep a caller waiting without end:
// - a connect lasts at most options::connect_limit (and a name lookup as
//   long), each of at most options::connect_tries tries;
// - each wait for data lasts at most the time limit given to Get, and one
//   attempt as a whole at most options::attempt_limit;
// - an attempt that receives fewer than options::min_rate bytes a second
//   over any options::rate_window ends (a server trickling a byte at a time
//   never lets a wait for data expire);
// - a Get as a whole, attempts and pauses, lasts at most options::total_limit;
// - a failed attempt is followed by a pause that starts at
//   options::first_pause and doubles up to options::max_pause, and a Get
//   makes at most options::max_attempts attempts;
// - the owner's running flag is looked at at least every 100 ms, in every
//   wait and pause; once it is clear, Get returns with MINI_HTTP_EXIT.
//
// Resuming: a failed attempt keeps the body bytes it received. The next one
// asks for the rest with "Range: bytes=N-" and appends only a 206 reply
// whose "Content-Range" starts at N and agrees with its Content-Length and
// with the total seen before; a 200 reply (the whole body) replaces what was
// held, and any other 206 is refused and the body fetched afresh.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/mini_stream.h"
#include "foundation/mini_url.h"
#include "platform/time/clock.h"

// Where a body's bytes go: text in memory, or a file for bodies far larger
// than memory should hold (the update package).
class http_body {
public:
    virtual ~http_body() = default;
    virtual int64_t size() const = 0;
    // False when the bytes could not be kept (the fetch then fails).
    [[nodiscard]] virtual bool Append(const char* data, size_t n) = 0;
    [[nodiscard]] virtual bool Clear() = 0;
};

class string_body final : public http_body {
public:
    explicit string_body(std::string& s) : s_(s) {}
    int64_t size() const override { return static_cast<int64_t>(s_.size()); }
    bool Append(const char* data, size_t n) override {
        s_.append(data, n);
        return true;
    }
    bool Clear() override {
        s_.clear();
        return true;
    }

private:
    std::string& s_;
};

// Appends to an open file from its current end; Clear truncates it.
class file_body final : public http_body {
public:
    explicit file_body(int fd);
    int64_t size() const override { return size_; }
    bool Append(const char* data, size_t n) override;
    bool Clear() override;

private:
    int fd_;
    int64_t size_ = 0;
};

class http_fetch {
public:
    enum result : int32_t {
        MINI_HTTP_DOWN_OK = 0,      // no error
        MINI_HTTP_CONNECT_ERR = 1,  // every connection try failed
        MINI_HTTP_SEND_ERR = 2,     // the request was not sent whole
        MINI_HTTP_RECV_ERR = 3,     // a receive gave 0 bytes or an error
        MINI_HTTP_CODE_ERR = 4,     // a reply status other than 200 and 206
        MINI_HTTP_SELECT_ERR = 5,   // the wait for data failed
        MINI_HTTP_TIME_OUT = 6,     // no data within the time limit, too slow, or took too long
        MINI_HTTP_HEADER_ERR = 7,   // no reply head within kMaxHead bytes, or a 206 that does not fit
        MINI_HTTP_SIZE_ERR = 8,     // a content length below 1 or above options::max_size, or a body not kept
        MINI_HTTP_EXIT = 9,         // the owner's running flag was cleared
    };

    // A reply head longer than this is refused (MINI_HTTP_HEADER_ERR).
    static constexpr size_t kMaxHead = 1024;

    struct options {
        int max_attempts = 8;
        std::chrono::milliseconds first_pause{1000};
        std::chrono::milliseconds max_pause{60000};
        int connect_tries = 10;
        std::chrono::milliseconds connect_limit{10000};
        std::chrono::milliseconds attempt_limit{120000};
        std::chrono::milliseconds total_limit{600000};
        // Bytes a second an attempt must average over each window (0: any rate).
        int64_t min_rate = 256;
        std::chrono::milliseconds rate_window{30000};
        int64_t max_size = 1 << 20;
        // What every limit, pause and rate window above is measured on; it
        // must outlive the fetch.
        kavo::clock* clock = &kavo::steady_clock();
        // Called on the fetching thread after each receive of body bytes
        // with the bytes held and the whole body's size.
        std::function<void(int64_t have, int64_t total)> progress;
    };

    http_fetch() = default;
    explicit http_fetch(options o) : options_(std::move(o)) {}
    ~http_fetch();
    http_fetch(const http_fetch&) = delete;
    http_fetch& operator=(const http_fetch&) = delete;

    // Fetches `address` (an http URL; every '#' is removed first). 0 with
    // the body appended to `out`; -1 with result() saying why (0 when the
    // address did not parse). `running` is the owner's running flag (null:
    // never stops); `time_limit` the seconds each wait for data may last.
    [[nodiscard]] int Get(const std::atomic<bool>* running, std::wstring_view address, std::string& out,
                          int time_limit);
    [[nodiscard]] int Get(const std::atomic<bool>* running, std::wstring_view address, mini_stream& out,
                          int time_limit);
    // Like Get, but `held` is both the start and the result: it may hold the
    // first bytes of the body from an earlier run (asked for the rest with
    // "Range", under the rules above; bytes that reach options::max_size
    // are dropped), and on return holds the whole body (0) or every body
    // byte received so far (-1), so that a caller can keep them for a later
    // run. Nothing here proves held bytes belong to this body: a caller
    // that keeps them checks the whole body (a signature) before use.
    [[nodiscard]] int Resume(const std::atomic<bool>* running, std::wstring_view address, std::string& held,
                             int time_limit);
    // The same into any body: the fetch holds no more of it in memory than
    // one receive.
    [[nodiscard]] int Resume(const std::atomic<bool>* running, std::wstring_view address, http_body& held,
                             int time_limit);

    int32_t result() const { return result_; }
    // "MINI_HTTP_DOWN_OK" ... "MINI_HTTP_EXIT"; empty text for other codes.
    static std::wstring ResultName(int32_t code);

    // Attempts made by the last Get (for tests and logs).
    int attempts() const { return attempts_; }

private:
    struct attempt_state;
    bool Attempt(http_body& body, attempt_state& st);
    // 0, -1 no address, -2 no socket, -3 connect failed (or stopped).
    int Connect(const std::string& host, uint16_t port);
    // 1 readable, 0 time-out (result set), -1 failure (result set).
    int WaitReadable(int64_t attempt_end_ns, attempt_state& st);
    // Counts received bytes against the minimum rate; false (result set) when too slow.
    bool CountReceived(size_t n, attempt_state& st);
    bool Pause(std::chrono::milliseconds how_long);
    bool Stopped() const { return stop_flag_ && !stop_flag_->load(); }
    void CloseSocket();

    options options_;
    int socket_ = -1;
    mini_url address_;
    std::wstring address_text_;
    int32_t result_ = MINI_HTTP_DOWN_OK;
    int time_limit_ = 15;
    const std::atomic<bool>* stop_flag_ = nullptr;
    int attempts_ = 0;
};

// The IPv4 address of a host name or dotted text, looked up at most `tries`
// times; the lookup is abandoned (false) when `running` is cleared or
// `limit` passes on `clock`, however long the resolver itself takes.
[[nodiscard]] bool resolve_ipv4(const std::string& host, int tries, std::chrono::milliseconds limit,
                                const std::atomic<bool>* running, uint32_t* addr_be,
                                kavo::clock& clock = kavo::steady_clock());
