#pragma once
// A loopback HTTP server for tests that answers each connection as a
// script says: after a delay, all at once or in chunks, then closes. It
// keeps every request head it read. Used as the scripted tracker and as a
// misbehaving web seed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"

namespace peer_test {

class scripted_http_server {
public:
    struct reply {
        std::string bytes;
        int delay_ms = 0;
        size_t chunk = 0;  // 0: everything in one send
        int chunk_delay_ms = 0;
        bool close = true;  // false: read the next request on this connection
        bool hold = false;  // after the bytes, keep the connection open and silent
    };
    using handler = std::function<reply(const std::string& request_head)>;

    explicit scripted_http_server(handler h) : handler_(std::move(h)) {
        kavo_test::loopback_listener listener(16, 0, true);
        port_ = listener.port();
        fd_ = listener.release();
        thread_ = std::thread([this] { Run(); });
    }
    ~scripted_http_server() {
        running_ = false;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }

private:
    void Run() {
        while (running_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Serve(c);
        }
    }
    // A request is complete at its blank line, or, inside a "video"
    // frame, at the end of the frame.
    static size_t complete(const std::string& b) {
        if (b.size() >= 9 && b.compare(0, 5, "video") == 0) {
            const auto* p = reinterpret_cast<const uint8_t*>(b.data() + 5);
            const size_t len = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
            return b.size() >= 9 + len ? 9 + len : 0;
        }
        const size_t end = b.find("\r\n\r\n");
        return end == std::string::npos ? 0 : end + 4;
    }
    void Serve(int c) {
        std::string pending;
        while (running_) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            bool gone = false;
            while (complete(pending) == 0 && std::chrono::steady_clock::now() < deadline && running_) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                char buf[4096];
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    gone = true;
                    break;
                }
                pending.append(buf, static_cast<size_t>(n));
            }
            const size_t used = complete(pending);
            if (used == 0 && (gone || pending.empty())) break;
            const std::string head = pending.substr(0, used ? used : pending.size());
            pending.erase(0, head.size());
            {
                std::lock_guard<std::mutex> g(m_);
                requests_.push_back(head);
            }
            const reply r = handler_(head);
            Sleep(r.delay_ms);
            const size_t step = r.chunk ? r.chunk : r.bytes.size();
            for (size_t at = 0; at < r.bytes.size() && running_; at += step) {
                ::send(c, r.bytes.data() + at, std::min(step, r.bytes.size() - at), MSG_NOSIGNAL);
                if (r.chunk) Sleep(r.chunk_delay_ms);
            }
            if (r.hold) {
                held_.push_back(c);
                return;
            }
            if (r.close) break;
        }
        ::close(c);
    }
    void Sleep(int ms) {
        for (int i = 0; i < ms / 10 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::mutex m_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
    std::thread thread_;
};

inline std::string http_reply(const std::string& body, const std::string& extra_headers = "", int status = 200,
                              bool with_length = true) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " X") + "\r\n" + extra_headers;
    if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

}  // namespace peer_test
