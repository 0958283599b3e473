/*
 * Binds a TCP socket to port 0 on loopback, reads back the port the kernel chose, and only then
 * starts one thread that runs the accept loop. Each accepted connection is read, answered and
 * closed on that thread before the next is taken. The per-path counters are shared with test
 * threads under `mu_`. Connections to "/never" stay open in `held_` until the destructor, after
 * joining the thread, closes them.
 */
#pragma once
// A web server of a test's own on loopback, for pages the web engine loads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavo_test {

// Serves fixed pages on 127.0.0.1 from one thread. "/never" sends the head
// of a page and then nothing until the server stops; "/redirect" redirects
// to itself for ever.
class page_server {
public:
    explicit page_server(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // On failure `port_` stays 0 and no thread starts, so `ok()` is false. The destructor
        // still closes `fd_`.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // This is set before the thread starts, so `address()` and `url()` are valid as soon as
        // the constructor returns.
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~page_server() {
        stop_ = true;
        // `held_` and `redirects_` are touched only by the serving thread, so they are closed only
        // after the join.
        if (thread_.joinable()) thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    std::string address(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::wstring url(const std::string& path) const {
        const std::string u = address(path);
        return std::wstring(u.begin(), u.end());
    }
    int requests(const std::string& path) {
        std::lock_guard<std::mutex> lk(mu_);
        // `operator[]` inserts 0 for a path never requested, so an unseen path reads as 0.
        return counts_[path];
    }
    bool ok() const { return port_ != 0; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout makes the loop see `stop_` soon after the destructor sets it, even
            // when no client ever connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
        }
    }
    void serve(int c) {
        std::string req;
        char buf[4096];
        // Bounded: a client that never ends its request head is dropped after a second.
        for (int i = 0; i < 20 && req.find("\r\n\r\n") == std::string::npos; ++i) {
            pollfd p{c, POLLIN, 0};
            // Twenty waits of 50 ms give the one-second bound.
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        // For "GET /a?x=1 HTTP/1.1" this gives path "/a?x=1" and base "/a". The count and the page
        // lookup ignore the query.
        std::string path = req.substr(req.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        std::string base = path.substr(0, path.find('?'));
        {
            std::lock_guard<std::mutex> lk(mu_);
            ++counts_[base];
        }
        std::string out;
        if (base == "/redirect") {
            // Each hop gets a new query ("/redirect?1", "/redirect?2", ...), so every location
            // differs, yet all of them count under "/redirect".
            out = "HTTP/1.1 302 Found\r\nLocation: /redirect?" + std::to_string(++redirects_) +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else if (base == "/never") {
            // The header promises 100000 bytes but far fewer follow, so the client keeps waiting
            // for the rest of the body.
            out =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n"
                "<html><body style='margin:0;background:#00FF00'>";
            (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            held_.push_back(c);
            return;
        } else if (auto it = pages_.find(base); it != pages_.end()) {
            // no-store makes a reload fetch again, so every load shows up in `requests()`.
            out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\nContent-Length: " +
                  std::to_string(it->second.size()) + "\r\nConnection: close\r\n\r\n" + it->second;
        } else {
            out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    std::map<std::string, std::string> pages_;
    std::map<std::string, int> counts_;
    std::mutex mu_;
    std::vector<int> held_;
    int fd_ = -1;
    int redirects_ = 0;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kavo_test
