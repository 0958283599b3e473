#pragma once
// Engines for tests: a udpx on 127.0.0.1 with an ephemeral port, its log in
// a temporary folder, no rendezvous server or gateway, its callbacks
// routed to a recorder.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/recorder.h"
#include "transport/udpx.h"

struct test_engine {
    explicit test_engine(const std::string& log_dir, const char* id, udpx_options opt = {},
                         const char* server_host = "127.0.0.1");
    ~test_engine();
    // Starts the thread and waits (bounded) for the bind.
    bool Start();

    recorder rec;
    std::unique_ptr<udpx> engine;
};

// Deterministic bytes: the n-th byte of stream `seed`.
std::string pattern_bytes(uint32_t seed, size_t offset, size_t n);

// Feeds `data` into the connection with the caller-thread nat_send path
// until all is taken or `limit` passes; the count taken.
size_t send_all(nat_conn_t conn, const std::string& data, std::chrono::milliseconds limit);
