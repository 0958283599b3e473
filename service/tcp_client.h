#pragma once
// A blocking TCP client connection whose every wait is bounded and can be
// cut short from another thread (Cancel), which plain close() on Linux does
// not do for a thread blocked in connect or recv.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class tcp_client {
public:
    enum class result { ok, failed, timed_out, cancelled };

    tcp_client();
    ~tcp_client();
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;

    // Connects to an IPv4 address (host byte order) within `timeout_ms`.
    // Closes any earlier connection first.
    result Connect(uint32_t ipv4, uint16_t port, int timeout_ms);
    // Sends every byte or fails; *sent gets the count that went out.
    result SendAll(std::string_view bytes, int timeout_ms, size_t* sent = nullptr);
    // One receive of at most `cap` bytes appended to `out`. `failed` also
    // for an orderly close by the peer (nothing appended).
    result RecvSome(std::string& out, size_t cap, int timeout_ms);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // The errno of the last failure.
    int LastError() const { return last_error_; }

    // Thread-safe: every current and later wait returns `cancelled` until
    // Reset is called.
    void Cancel();
    void Reset();
    bool IsCancelled() const { return cancelled_.load(); }

private:
    result Wait(short events, int timeout_ms);

    int fd_ = -1;
    int wake_fd_ = -1;
    int last_error_ = 0;
    std::atomic<bool> cancelled_{false};
};

// Resolves a host name or dotted IPv4 text to an IPv4 address (host byte
// order), waiting at most `timeout_ms` for the name servers (the look-up
// runs on a thread of its own, left to end by itself). Names under
// ".invalid" never resolve and cause no lookup.
bool resolve_ipv4(const std::string& host, uint32_t& out, int timeout_ms);
