#pragma once
// The UPnP mapping worker: keeps a queue of mapping requests and, once the
// search worker has found the gateway's control URL, carries them out with
// SOAP actions, reporting each confirmed mapping through the result callback.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/mini_log.h"
#include "foundation/mini_thread.h"
#include "platform/time/clock.h"
#include "transport/upnp_iface.h"
#include "transport/upnp_parse.h"
#include "transport/upnp_search.h"

class upnp_nat final : public mini_thread {
public:
    static constexpr int kMaxTableEntries = 128;
    // Failed adds wait 1, 2, 4 ... up to this many seconds before the next
    // port is tried, and a request is given up after kMaxAddAttempts.
    static constexpr int kMaxBackoffSeconds = 64;
    static constexpr int kMaxAddAttempts = 16;
    static constexpr const char* kDescription = "morvider";

    // `local_ip`: the engine socket's address (dotted); `port` its port.
    // The back-off and the wait for the gateway are timed on `clock`
    // (null: the steady clock).
    upnp_nat(std::string local_ip, mini_log* log, uint16_t port, upnp_result_fn on_result,
             kavo::clock* clock = nullptr);
    ~upnp_nat() override;

    // Starts the search worker, then this one. False when either cannot start.
    bool StartWorkers();
    // Stops both workers and waits for them.
    bool Stop() override;
    // A UDP mapping for the engine's own address.
    void AddMapping(uint16_t internal_port, uint16_t external_port);

    void AddMappingRequest(const std::string& internal_client, uint16_t internal_port, uint16_t external_port);

    int OnThreadProc() override;
    int ExitInstance() override;

    // ---- SOAP actions (0 success, -1 failure) -------------------------------
    int AddPortMapping(const upnp::port_mapping_entry& e);
    int DeletePortMapping(const upnp::port_mapping_entry& e);
    int GetGenericPortMappingEntry(int index, upnp::port_mapping_entry& out);
    int GetSpecificPortMappingEntry(uint16_t external_port, const std::string& protocol, upnp::port_mapping_entry& out);
    // Reads the gateway's table afresh (indexes 0..127, up to the first failure).
    void ReadTable();
    const std::vector<upnp::port_mapping_entry>& table() const { return table_; }

    upnp_search& search() { return search_; }
    // True while the worker waits for a request and none is queued. It
    // then sends nothing, and reads no clock, until a request or Stop.
    bool Idle();

private:
    int SoapRequest(const std::string& action, const std::vector<std::pair<std::string, std::string>>& args,
                    upnp::http_reply& reply);
    // Carries out one add request; true when it is finished with (mapped,
    // found existing, or given up), false to try again later.
    bool HandleAdd(upnp::port_mapping_entry& e);
    void Report(int code, uint16_t port, const std::string& protocol, int status);
    // Waits `ms` of the clock; false once the worker is stopping.
    bool Nap(int ms);
    int Work();

    std::string local_ip_;
    mini_log* log_;
    upnp_result_fn on_result_;
    upnp_search search_;
    std::vector<upnp::port_mapping_entry> table_;
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    bool idle_ = false;  // queue_mutex_
    kavo::clock& clock_;
    kavo::clock_sleeper* sleeper_ = nullptr;  // the worker's, while it runs (queue_mutex_)
    std::deque<upnp::port_mapping_entry> queue_;
    // Address the last SOAP connection left from (the internal client to
    // map when the engine is bound to any address).
    std::string route_ip_;
};

// The engine's view of the worker.
class upnp_nat_worker final : public upnp_worker_iface {
public:
    upnp_nat_worker(const std::string& bound_addr, mini_log* log, uint16_t bound_port, upnp_result_fn on_result)
        : nat_(bound_addr, log, bound_port, std::move(on_result)) {}
    bool Start() override { return nat_.StartWorkers(); }
    void AddMapping(uint16_t internal_port, uint16_t external_port) override {
        nat_.AddMapping(internal_port, external_port);
    }
    void Stop() override { nat_.Stop(); }

private:
    upnp_nat nat_;
};
