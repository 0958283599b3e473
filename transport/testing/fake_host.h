#pragma once
// A task host without a transport thread: tests and benchmarks own the
// task_mgr, move datagrams from its socket into it and run its passes
// themselves, against a hand-moved clock.
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>

#include "transport/datagram_socket.h"
#include "transport/packet_pool.h"
#include "transport/task_host.h"

class task_mgr;

class fake_host final : public task_host {
public:
    fake_host(kavo::clock& clock, std::unique_ptr<datagram_socket> socket, const std::string& ip, const char* peer_id,
              size_t pool_limit = packet_pool::kDefaultLimit);

    int SendDatagram(const void* data, int len, const sockaddr_in& to) override;
    packet_pool& Pool() override { return pool_; }
    kavo::clock& Clock() override { return clock_; }
    mini_log* Log() override { return log; }
    conn_callbacks Callbacks() override { return callbacks; }
    void LocalPeerId(uint8_t out[20]) override;
    int32_t SilenceLimit() override { return silence_limit; }
    int SocketHandle() override { return socket_->Handle(); }

    // Hands every datagram that is due to `task` (as the transport thread
    // would); the count handed over.
    int Deliver(task_mgr& task);
    sockaddr_in Address() const { return address_; }
    datagram_socket& Socket() { return *socket_; }

    conn_callbacks callbacks;
    int32_t silence_limit = 15;
    mini_log* log = nullptr;
    void* owner = nullptr;                    // for callbacks to find their context
    std::atomic<uint64_t> datagrams_sent{0};  // counted on every sending thread

private:
    kavo::clock& clock_;
    std::unique_ptr<datagram_socket> socket_;
    sockaddr_in address_{};
    uint8_t id_[20] = {};
    packet_pool pool_;
};
