/*
 * Runs a loopback server on its own thread that splits incoming bytes into play requests, logs
 * each one and sends back whatever the test's handler returns. Run accepts one connection at a
 * time and hands it to Serve, which holds it until the peer closes, a reply asks to close, or the
 * destructor writes to the stop pipe that both poll loops watch.
 */
#include "support/fake_play_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/ports.h"

namespace {
constexpr size_t kHeadSize = kPlayHeadSize;
}  // namespace

namespace fake_server {

std::string head_bytes(PLAY_HEAD h, const std::string& payload) { return h.Bytes() + payload; }

reply answer(PLAY_HEAD h, const std::string& payload) {
    // A zero datalen is filled in from the payload, so a 5-byte payload gives datalen 5; a nonzero
    // datalen is sent as given.
    if (h.datalen == 0) h.datalen = static_cast<int32_t>(payload.size());
    return reply{{head_bytes(h, payload)}, {}, false};
}

reply silence() { return reply{}; }
reply hang_up() { return reply{{}, {}, true}; }

reply in_pieces(const std::string& bytes, size_t piece, std::chrono::milliseconds gap) {
    reply r;
    r.gap = gap;
    // Ten bytes cut at 4 give fragments of 4, 4 and 2 bytes.
    for (size_t at = 0; at < bytes.size(); at += piece) r.fragments.push_back(bytes.substr(at, piece));
    return r;
}

server::server(handler h, uint16_t port) : m_handler(std::move(h)) {
    kavo_test::loopback_listener listener(8, port, true);
    if (!listener || ::pipe(m_stop) != 0) throw std::runtime_error("fake play server cannot listen");
    m_port = listener.port();
    m_listen = listener.release();
    m_thread = std::thread([this] { Run(); });
}

server::~server() {
    char c = 1;
    // The byte makes the stop end readable, which wakes whichever poll the thread is in, so join
    // returns.
    [[maybe_unused]] auto n = ::write(m_stop[1], &c, 1);
    m_thread.join();
    ::close(m_listen);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

std::vector<request> server::requests() {
    std::lock_guard hold(m_mutex);
    return m_requests;
}

int server::connections() {
    std::lock_guard hold(m_mutex);
    return m_connections;
}

void server::Run() {
    for (;;) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard hold(m_mutex);
            ++m_connections;
        }
        Serve(fd);
    }
}

void server::Serve(int fd) {
    std::string in;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        bool closed = false;
        // Handles every complete request already buffered; a partial one stays in `in` until more
        // bytes arrive. A negative datalen counts as no payload.
        while (!closed && in.size() >= kHeadSize) {
            PLAY_HEAD h = PLAY_HEAD::Parse(in.data());
            const size_t total = kHeadSize + static_cast<size_t>(std::max(h.datalen, 0));
            if (in.size() < total) break;
            request req{h, in.substr(kHeadSize, total - kHeadSize)};
            in.erase(0, total);
            {
                std::lock_guard hold(m_mutex);
                // The request is logged before the handler runs, so requests() shows it even while
                // the handler sleeps or blocks.
                m_requests.push_back(req);
            }
            reply r = m_handler(req);
            for (size_t i = 0; i < r.fragments.size(); ++i) {
                // The gap falls only between fragments, never before the first.
                if (i > 0 && r.gap.count() > 0) std::this_thread::sleep_for(r.gap);
                ::send(fd, r.fragments[i].data(), r.fragments[i].size(), MSG_NOSIGNAL);
            }
            closed = r.close;
        }
        if (closed) break;
    }
    ::close(fd);
}

}  // namespace fake_server
