#pragma once
// A scripted play server on 127.0.0.1 (an ephemeral port). Each request it
// receives (head and payload) goes to the test's handler, which answers
// with a reply: bytes sent in fragments, silence, or a closed connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/play_head.h"

namespace fake_server {

struct request {
    PLAY_HEAD head;
    std::string payload;
};

struct reply {
    std::vector<std::string> fragments;  // sent one by one, `gap` apart
    std::chrono::milliseconds gap{0};
    bool close = false;  // close the connection after the fragments
};

// Reply bytes of a head (and payload, counted in datalen unless told).
std::string head_bytes(PLAY_HEAD h, const std::string& payload = {});
reply answer(PLAY_HEAD h, const std::string& payload = {});
reply silence();
reply hang_up();
// The same bytes cut into pieces of at most `piece` bytes.
reply in_pieces(const std::string& bytes, size_t piece, std::chrono::milliseconds gap);

// A test's reply script, which it may replace between calls. The server's
// thread calls it while the test body sets the next one; the only order
// between the two is the socket, which a race detector cannot see, so both
// sides go through a lock.
class script {
public:
    using handler = std::function<reply(const request&)>;
    explicit script(handler first) : m_script(std::move(first)) {}
    template <class F>
    script& operator=(F f) {
        std::lock_guard hold(m_mutex);
        m_script = std::move(f);
        return *this;
    }
    reply operator()(const request& r) {
        handler current;
        {
            std::lock_guard hold(m_mutex);
            current = m_script;
        }
        return current(r);
    }

private:
    std::mutex m_mutex;
    handler m_script;
};

class server {
public:
    using handler = std::function<reply(const request&)>;
    // On an ephemeral port unless one is given.
    explicit server(handler h, uint16_t port = 0);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    uint16_t port() const { return m_port; }
    std::vector<request> requests();
    int connections();

private:
    void Run();
    void Serve(int fd);

    handler m_handler;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::vector<request> m_requests;
    int m_connections = 0;
    std::thread m_thread;
};

}  // namespace fake_server
