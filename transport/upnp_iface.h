#pragma once
// What the transport thread needs of the UPnP mapping worker. The transport
// thread creates it once the socket is bound, queues one mapping for the
// bound port, and stops and deletes it when the thread ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class mini_log;

// Result of a mapping request, reported on the worker's own thread: code 1
// with status 0 means the gateway confirmed `external_port` for `protocol`.
using upnp_result_fn = std::function<void(int code, uint16_t external_port, const char* protocol, int status)>;

class upnp_worker_iface {
public:
    virtual ~upnp_worker_iface() = default;
    // Starts the worker's thread(s). False when it could not start.
    virtual bool Start() = 0;
    // Queues a UDP mapping from external_port to internal_port (host order).
    virtual void AddMapping(uint16_t internal_port, uint16_t external_port) = 0;
    // Stops the worker and waits for its threads.
    virtual void Stop() = 0;
};

// bound_addr: dotted IPv4 of the engine's socket; bound_port host order.
using upnp_worker_factory = std::function<std::unique_ptr<upnp_worker_iface>(
    const std::string& bound_addr, uint16_t bound_port, mini_log* log, upnp_result_fn on_result)>;

// The UPnP worker the engine uses unless given another.
std::unique_ptr<upnp_worker_iface> create_upnp_worker(const std::string& bound_addr, uint16_t bound_port, mini_log* log,
                                                      upnp_result_fn on_result);

// A worker that maps nothing.
class null_upnp_worker final : public upnp_worker_iface {
public:
    bool Start() override { return true; }
    void AddMapping(uint16_t, uint16_t) override {}
    void Stop() override {}
};
