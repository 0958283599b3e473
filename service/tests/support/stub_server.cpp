/*
 * Runs loopback test servers: an acceptor thread polls the listening socket and hands each
 * accepted descriptor to a worker thread that runs the test's handler on a conn. Handlers read
 * plain or "video"-framed HTTP heads and reply through conn, and they may record requests into the
 * server under mutex_. Stop shuts down and joins in a fixed order so blocked threads wake up. Free
 * functions build replies and torrents and inspect the kernel's connection table.
 */
#include "support/stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/base64.h"
#include "foundation/bencode.h"
#include "foundation/mini_httpres.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "tests/support/ports.h"

namespace stub {

std::string conn::ReadRequest() {
    std::string in;
    char buf[4096];
    for (;;) {
        // A frame is "video", a 4-byte big-endian length at offset 5, then that many base64
        // characters from offset 9.
        if (in.starts_with("video") && in.size() >= 9) {
            const uint32_t len = read_u32_be(reinterpret_cast<const uint8_t*>(in.data()) + 5);
            if (in.size() >= 9 + static_cast<size_t>(len)) {
                // For len 8 the buffer holds 14 bytes, more than the at most 6 bytes that 8 base64
                // characters decode to.
                std::vector<uint8_t> out(len / 4 * 3 + 8);
                const int n = base64_decode(in.data() + 9, len, out.data());
                if (n < 0) return {};
                return "[video]" + std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
            }
        } else if (in.find("\r\n\r\n") != std::string::npos) {
            // A plain head is returned with any bytes that arrived after its blank line.
            return in;
        }
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return {};
        in.append(buf, static_cast<size_t>(n));
    }
}

bool conn::ReadExact(std::string& out, size_t n) {
    out.clear();
    char buf[4096];
    while (out.size() < n) {
        // Asking for no more than the remaining count leaves later bytes in the socket for the
        // next read.
        const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) return false;
        out.append(buf, static_cast<size_t>(r));
    }
    return true;
}

void conn::Send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void conn::SendInPieces(std::string_view bytes, size_t piece) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    // Ten bytes in pieces of 4 go out as 4, 4 and 2 bytes, each piece followed by a 20 ms pause.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        Send(bytes.substr(at, piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void conn::Hang(const std::atomic<bool>& stopping) {
    char buf[256];
    while (!stopping) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms poll bounds how late a stop is noticed. Received data is discarded.
        if (::poll(&p, 1, 50) > 0) {
            if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
        }
    }
}

server::server(handler h, bool backlog_only) : handler_(std::move(h)) {
    kavo_test::loopback_listener listener(backlog_only ? 0 : 64);
    port_ = listener.port();
    listen_fd_ = listener.release();
    // A backlog-only server starts no acceptor, so connections stay in the kernel's queue.
    if (backlog_only) return;
    acceptor_ = std::thread([this] { Loop(); });
}

server::~server() { Stop(); }

void server::Stop() {
    // Only the first call does the work, so an explicit Stop followed by the destructor is fine.
    if (stopping_.exchange(true)) return;
    // Shutting down the listener wakes the acceptor. Once it has been joined, no further workers
    // or descriptors are added.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // This unblocks workers waiting in recv so that they can be joined.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : open_fds_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void server::Loop() {
    for (;;) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            if (stopping_) return;
            continue;
        }
        if (stopping_) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        // The counter counts at accept, before the handler runs.
        ++connections_;
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
            conn c(fd);
            if (handler_) handler_(c, *this);
            ::shutdown(fd, SHUT_WR);
        });
    }
}

std::wstring server::url() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/"; }

std::vector<std::string> server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void server::Record(std::string request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

int fill_backlog(const server& s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(s.port());
    // Any connect failure aborts the test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

int connects_waiting(const server& s) {
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", s.port());  // 127.0.0.1 as the kernel prints it
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    int waiting = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        // The fields are slot, local address, remote address and state. State "02" is SYN_SENT.
        if (fields >> slot >> local >> peer >> state) waiting += peer == remote && state == "02";
    }
    return waiting;
}

uint16_t refused_port() { return kavo_test::free_port(); }

std::string http_reply(int status, std::string_view body) {
    // The reason phrase is always "X". Status 200 with body "ok" gives "HTTP/1.1 200
    // X\r\nContent-Length: 2\r\n\r\nok".
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

std::string framed_reply(int status, std::string_view body) {
    const std::string head =
        "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Only the head is passed to video_frame_encode. Content-Length counts the raw body that
    // follows.
    return video_frame_encode(head) + std::string(body);
}

server::handler reply_with(std::string reply) {
    // `reply` is captured by value, so each connection sends the same bytes. If no request is
    // read, nothing is recorded or sent.
    return [reply](conn& c, server& s) {
        std::string req = c.ReadRequest();
        if (req.empty()) return;
        s.Record(std::move(req));
        c.Send(reply);
    };
}

torrent_fixture make_torrent(std::string_view name, int64_t length) {
    auto info = std::make_unique<CAtomDicti>();
    info->Put("length", std::make_unique<CAtomLong>(length));
    info->Put("name", std::make_unique<CAtomString>(std::string(name)));
    // The info dictionary has a 16384-byte piece length and a pieces string of 20 'p' bytes.
    info->Put("piece length", std::make_unique<CAtomLong>(16384));
    info->Put("pieces", std::make_unique<CAtomString>(std::string(20, 'p')));
    // This encoding is taken before `info` is moved into root. The hash below covers these bytes,
    // which have to match the ones written for it inside root.
    const std::string info_text = bencode_encode(*info);
    CAtomDicti root;
    root.Put("announce", std::make_unique<CAtomString>("http://127.0.0.1:1/announce"));
    root.Put("info", std::move(info));
    torrent_fixture t;
    t.bytes = bencode_encode(root);
    const auto digest = sha1_of(std::span(reinterpret_cast<const uint8_t*>(info_text.data()), info_text.size()));
    t.hex_hash = hash_to_hex(digest.data());
    return t;
}

}  // namespace stub
