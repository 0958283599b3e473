#pragma once
// Loopback servers written for the tests of the gate, seed, resource and
// statistics clients. Each listens on 127.0.0.1 at a port the kernel picks
// and answers every connection on its own thread with a handler the test
// gives. Only loopback is ever used.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

namespace stub {

// One accepted connection as a handler sees it.
class conn {
public:
    explicit conn(int fd) : fd_(fd) {}
    // Reads an HTTP request head (plain, or inside a "video" frame, which is
    // decoded). Empty when the peer closed first or sent something else.
    std::string ReadRequest();
    // Reads exactly n bytes; false when the peer closed first.
    bool ReadExact(std::string& out, size_t n);
    void Send(std::string_view bytes);
    // Sends the bytes in pieces of `piece` bytes, pausing between them so
    // they arrive as separate segments.
    void SendInPieces(std::string_view bytes, size_t piece);
    // Keeps the connection open without answering until the client closes
    // it or the server stops.
    void Hang(const std::atomic<bool>& stopping);
    int fd() const { return fd_; }

private:
    int fd_;
};

class server {
public:
    using handler = std::function<void(conn&, server&)>;

    // `backlog_only`: listen but never accept, so once the queue is full new
    // connects get no answer at all.
    explicit server(handler h, bool backlog_only = false);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    uint16_t port() const { return port_; }
    std::wstring url() const;  // "http://127.0.0.1:<port>/"
    // Number of connections accepted so far.
    int connections() const { return connections_.load(); }
    // Request heads recorded by handlers (Record), in order.
    std::vector<std::string> requests() const;
    void Record(std::string request);
    const std::atomic<bool>& stopping() const { return stopping_; }
    void Stop();

private:
    void Loop();

    handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::thread acceptor_;
};

// Fills the accept queue of a backlog-only server with one connection of
// its own (returned; the caller closes it), so that the next connect gets
// no answer at all.
int fill_backlog(const server& s);

// Connects to `s` that have sent their first packet and wait for an
// answer (SYN_SENT in /proc/net/tcp of this network namespace).
int connects_waiting(const server& s);

// A loopback port that refuses connections (bound once, then closed).
uint16_t refused_port();

// "HTTP/1.1 <status> X\r\nContent-Length: <n>\r\n\r\n" + body.
std::string http_reply(int status, std::string_view body);
// The head of an HTTP reply wrapped in a video frame, the body after it raw.
std::string framed_reply(int status, std::string_view body);

// A replying handler: records the request, then sends `reply`.
server::handler reply_with(std::string reply);

using kavo_test::read_file;
using kavo_test::write_file;

// A single-file torrent and the 40 lower-case hex digits of its info hash.
struct torrent_fixture {
    std::string bytes;
    std::string hex_hash;
};
torrent_fixture make_torrent(std::string_view name, int64_t length = 1000);

}  // namespace stub
