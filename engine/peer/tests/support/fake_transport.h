#pragma once
// An in-process stand-in for the UDP transport: endpoints (address, port,
// peer id) on one fake network, connections between them, and events that
// run only when the test pumps the network, in a fixed order. Reports go
// through the same bridge the engine registers with the real transport, so
// sockets see what they would see there: connect results, data in chunks of
// at most 512 bytes, one sent report per accepted send, close events (8 at
// once on the closing side, 7 later on the other), and a 16384-byte send
// buffer per connection that fills until the other side has taken the data.
// Single-threaded: tests pump from the thread that owns the sockets.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/peer/peer_transport.h"

class fake_network;

class fake_transport : public peer_transport {
public:
    // `ip` is dotted text; the port is the endpoint's UDP port.
    fake_transport(fake_network& net, const std::string& ip, uint16_t port);
    ~fake_transport() override;

    // Called for every incoming connection with its handle; attach user data
    // with SetData during the call. Unset: incoming connections time out.
    std::function<void(nat_handle)> on_accept;

    bool Connect(const char* peer_id, const char* ip, uint16_t port, void* user, int32_t task_id) override;
    int Send(nat_handle h, const void* data, int length) override;
    int Close(nat_handle h) override;
    int Delete(nat_handle h) override;
    int SetData(nat_handle h, void* user) override;
    int GetRemoteName(nat_handle h, uint32_t* ip, uint16_t* port) override;
    int GetNatInfo(nat_info_record& out) override;
    uint16_t GetUdpUpnpPort() override { return upnp_port; }

    uint32_t Ip() const { return ip_; }  // network order
    uint16_t Port() const { return port_; }
    uint16_t upnp_port = 0;
    uint16_t public_port = 0;  // host order; as a rendezvous server saw it
    int connects = 0;          // Connect calls
    int live_connections() const;

private:
    friend class fake_network;
    fake_network& net_;
    uint32_t ip_;
    uint16_t port_;
};

class fake_network {
public:
    static constexpr int kSendBuffer = 16384;
    static constexpr int kChunk = 512;

    fake_network() = default;
    ~fake_network();

    // Runs queued events (and those they queue) until none is left or
    // `max_events` ran; returns how many ran.
    size_t Pump(size_t max_events = 1000000);
    size_t Pending() const { return events_.size(); }

    // An endpoint that drops every packet: connects to it time out.
    void SetUnreachable(const std::string& ip, uint16_t port);
    // The endpoint's process died: nothing more comes from it, and every
    // connection to it ends as the transport's silence time-out ends it.
    void Kill(fake_transport& t);

    struct conn {
        fake_transport* owner = nullptr;
        conn* remote = nullptr;
        void* user = nullptr;
        int state = 0;  // 0 connecting, 1 connected, 2 closed
        int unacked = 0;
        bool deleted = false;
        uint32_t remote_ip = 0;    // network order
        uint16_t remote_port = 0;  // host order
    };

private:
    friend class fake_transport;
    fake_transport* Find(uint32_t ip, uint16_t port);
    conn* NewConn(fake_transport* owner);

    std::vector<fake_transport*> endpoints_;
    std::vector<std::unique_ptr<conn>> conns_;
    std::deque<std::function<void()>> events_;
    std::vector<std::pair<uint32_t, uint16_t>> unreachable_;
};
