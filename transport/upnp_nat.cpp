/*
 * Carries out queued UDP port-mapping requests against the gateway that upnp_search finds.
 * AddMapping and AddMappingRequest push entries onto queue_ from any thread. The worker thread in
 * Work waits for the search worker's control URL, then takes one entry at a time: it reads the
 * gateway's table, picks a free external port, sends AddPortMapping and confirms it with
 * GetSpecificPortMappingEntry before reporting through on_result_. queue_mutex_ guards the queue,
 * idle_ and sleeper_, and Stop takes it to clear m_running and interrupt the sleeper, so a worker
 * that is napping or waiting wakes at once.
 */
#include "transport/upnp_nat.h"

#include <algorithm>
#include <chrono>

#include "foundation/mini_url.h"
#include "foundation/text.h"

// A clock given here must outlive the object, because clock_ only refers to it.
upnp_nat::upnp_nat(std::string local_ip, mini_log* log, uint16_t /*port*/, upnp_result_fn on_result, kavo::clock* clock)
    : local_ip_(std::move(local_ip)),
      log_(log),
      on_result_(std::move(on_result)),
      search_(local_ip_, log),
      clock_(clock != nullptr ? *clock : kavo::steady_clock()) {}

upnp_nat::~upnp_nat() { Stop(); }

bool upnp_nat::StartWorkers() {
    if (!search_.Start()) return false;
    return Start();
}

// m_running is cleared and the sleeper interrupted under queue_mutex_, the same lock OnThreadProc
// holds while it checks IsRunning and publishes sleeper_. A Stop therefore never falls between
// those two steps and leaves a nap running. This worker is joined before the search worker is
// stopped.
bool upnp_nat::Stop() {
    {
        std::lock_guard lock(queue_mutex_);
        m_running = false;
        if (sleeper_ != nullptr) sleeper_->Interrupt();
        queue_cv_.notify_all();
    }
    const bool stopped = mini_thread::Stop();
    search_.Stop();
    return stopped;
}

void upnp_nat::AddMapping(uint16_t internal_port, uint16_t external_port) {
    AddMappingRequest(local_ip_, internal_port, external_port);
}

// Each request is a UDP add for the given client and ports; notify_all wakes Work's wait on
// queue_cv_.
void upnp_nat::AddMappingRequest(const std::string& internal_client, uint16_t internal_port, uint16_t external_port) {
    upnp::port_mapping_entry e;
    e.kind = upnp::port_mapping_entry::add;
    e.description = kDescription;
    e.protocol = "UDP";
    e.internal_client = internal_client;
    e.internal_port = internal_port;
    e.external_port = external_port;
    e.enabled = 1;
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(e));
    queue_cv_.notify_all();
}

// Code 1 is an add result and code 2 a delete result; status 0 means success.
void upnp_nat::Report(int code, uint16_t port, const std::string& protocol, int status) {
    if (on_result_) on_result_(code, port, protocol.c_str(), status);
}

// sleeper_ is copied under the lock but slept on outside it, so Stop can take the lock and
// interrupt the sleep. While no worker runs, sleeper_ is null and no time passes.
bool upnp_nat::Nap(int ms) {
    kavo::clock_sleeper* sleeper = nullptr;
    {
        std::lock_guard lock(queue_mutex_);
        sleeper = sleeper_;
    }
    // Only the worker naps, and its sleeper outlives its naps.
    if (sleeper != nullptr) sleeper->SleepFor(std::chrono::milliseconds(ms));
    return IsRunning();
}

bool upnp_nat::Idle() {
    std::lock_guard lock(queue_mutex_);
    return idle_ && queue_.empty();
}

// Returns 0 only when http_exchange collects a complete 200 reply. It returns -1 when the search
// worker has no control URL yet, when the URL does not parse, or when the exchange fails.
// route_ip_ is updated whenever the connection got as far as reading its local address, even if
// the exchange then failed.
int upnp_nat::SoapRequest(const std::string& action, const std::vector<std::pair<std::string, std::string>>& args,
                          upnp::http_reply& reply) {
    std::string service_type, control_url;
    if (!search_.GetControl(service_type, control_url)) return -1;
    mini_url url;
    if (!url.Parse(ansi_to_wide(control_url))) return -1;
    const std::string host = wide_to_ansi(url.GetHost());
    const std::string request =
        upnp::soap_request(action, service_type, args, host, url.port, wide_to_ansi(url.get_path()));
    std::string route;
    const bool ok = upnp::http_exchange(
        host, url.port, request, [this] { return IsRunning(); }, reply, &route);
    if (!route.empty()) route_ip_ = route;
    return ok ? 0 : -1;
}

// Each call reports once with code 1. Status 0 comes only after the gateway both accepted the
// action and lists the external port with the same internal port. A 200 reply followed by a table
// entry with internal port 6000, when 5001 was asked, still reports -1.
int upnp_nat::AddPortMapping(const upnp::port_mapping_entry& e) {
    upnp::http_reply reply;
    const int r = SoapRequest("AddPortMapping",
                              {{"NewRemoteHost", e.remote_host},
                               {"NewExternalPort", std::to_string(e.external_port)},
                               {"NewProtocol", e.protocol},
                               {"NewInternalPort", std::to_string(e.internal_port)},
                               {"NewInternalClient", e.internal_client},
                               {"NewEnabled", std::to_string(e.enabled)},
                               {"NewPortMappingDescription", e.description},
                               {"NewLeaseDuration", std::to_string(e.lease_duration)}},
                              reply);
    if (r != 0) {
        Report(1, e.external_port, e.protocol, -1);
        return -1;
    }
    // The gateway's word is not enough: the mapping must be in its table.
    upnp::port_mapping_entry found;
    if (GetSpecificPortMappingEntry(e.external_port, e.protocol, found) == 0 &&
        found.internal_port == e.internal_port) {
        Report(1, e.external_port, e.protocol, 0);
        return 0;
    }
    Report(1, e.external_port, e.protocol, -1);
    return -1;
}

int upnp_nat::DeletePortMapping(const upnp::port_mapping_entry& e) {
    upnp::http_reply reply;
    const int r = SoapRequest("DeletePortMapping",
                              {{"NewRemoteHost", e.remote_host},
                               {"NewExternalPort", std::to_string(e.external_port)},
                               {"NewProtocol", e.protocol}},
                              reply);
    // Unlike an add, the result is reported unchecked, with r as the status.
    Report(2, e.external_port, e.protocol, r);
    return r;
}

int upnp_nat::GetGenericPortMappingEntry(int index, upnp::port_mapping_entry& out) {
    upnp::http_reply reply;
    if (SoapRequest("GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(index)}}, reply) != 0)
        return -1;
    out = upnp::parse_mapping_entry(reply.body());
    return 0;
}

int upnp_nat::GetSpecificPortMappingEntry(uint16_t external_port, const std::string& protocol,
                                          upnp::port_mapping_entry& out) {
    upnp::http_reply reply;
    if (SoapRequest(
            "GetSpecificPortMappingEntry",
            {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", protocol}},
            reply) != 0)
        return -1;
    out = upnp::parse_mapping_entry(reply.body());
    // The specific reply names neither port nor protocol; they are the asked ones.
    out.external_port = external_port;
    out.protocol = protocol;
    return 0;
}

// The loop ends at the first index the gateway does not answer with a complete 200 reply, after
// kMaxTableEntries entries, or when stopping. table_ holds whatever was read before that.
void upnp_nat::ReadTable() {
    table_.clear();
    for (int i = 0; i < kMaxTableEntries && IsRunning(); ++i) {
        upnp::port_mapping_entry e;
        if (GetGenericPortMappingEntry(i, e) != 0) break;
        table_.push_back(std::move(e));
    }
}

bool upnp_nat::HandleAdd(upnp::port_mapping_entry& e) {
    ReadTable();
    // Bound to any address, the engine is reached at the address its
    // connection to the gateway left from.
    if ((e.internal_client.empty() || e.internal_client == "0.0.0.0") && !route_ip_.empty())
        e.internal_client = route_ip_;
    // A mapping the gateway already holds for this client, protocol and internal port counts as
    // done: its external port is reported as confirmed and no action is sent.
    for (const auto& t : table_) {
        if (t.internal_client == e.internal_client && t.protocol == e.protocol && t.internal_port == e.internal_port) {
            Report(1, t.external_port, e.protocol, 0);
            if (log_ != nullptr) log_->Write(L"upnp port is exist<<");
            return true;
        }
    }
    // Past every port the table already uses for this protocol; never
    // round 65535 to 0.
    for (bool moved = true; moved;) {
        // Passes repeat until one finds no clash, because the table is unordered. With UDP 5001
        // listed before 5000 and 5000 asked, the first pass moves to 5001 only after 5001 was
        // already checked. The second pass moves on to 5002, and the third finds nothing.
        moved = false;
        for (const auto& t : table_) {
            if (t.protocol == e.protocol && t.external_port == e.external_port) {
                if (e.external_port == 65535) {
                    if (log_ != nullptr) log_->Write(L"upnp: no free external port<<");
                    Report(1, 0, e.protocol, -1);
                    return true;
                }
                ++e.external_port;
                moved = true;
            }
        }
    }
    // On failure, e is left holding the next port up, and false makes Work re-queue it after a
    // back-off. At 65535 there is no next port, so the request counts as finished.
    if (AddPortMapping(e) == 0) return true;
    if (e.external_port == 65535) return true;
    ++e.external_port;
    return false;
}

// The sleeper lives on this thread's stack, so sleeper_ is cleared under the lock before it goes
// out of scope; until then Nap and Stop may use it.
int upnp_nat::OnThreadProc() {
    kavo::clock_sleeper sleeper(clock_);
    {
        std::lock_guard lock(queue_mutex_);
        if (!IsRunning()) return 0;  // Stop came first: it could not interrupt this sleeper
        sleeper_ = &sleeper;
    }
    const int code = Work();
    std::lock_guard lock(queue_mutex_);
    sleeper_ = nullptr;
    return code;
}

int upnp_nat::Work() {
    // Nothing is sent until the search worker has a control URL; this polls for it once per second
    // of clock_.
    std::string st, url;
    while (IsRunning() && !search_.GetControl(st, url)) Nap(1000);
    int failures = 0;
    while (IsRunning()) {
        upnp::port_mapping_entry e;
        {
            std::unique_lock lock(queue_mutex_);
            // The gateway's table is read only for a request; an idle worker
            // sends nothing.
            idle_ = true;
            queue_cv_.wait(lock, [this] { return !queue_.empty() || !IsRunning(); });
            idle_ = false;
            if (!IsRunning()) break;
            if (queue_.empty()) continue;
            e = std::move(queue_.front());
            queue_.pop_front();
        }
        if (e.kind == upnp::port_mapping_entry::remove) {
            DeletePortMapping(e);
            continue;
        }
        if (HandleAdd(e)) {
            failures = 0;
            continue;
        }
        // failures counts consecutive failed adds, whichever request they belong to, and any
        // finished add resets it. After kMaxAddAttempts failures the entry is dropped.
        if (++failures >= kMaxAddAttempts) {
            if (log_ != nullptr) log_->Write(L"upnp: mapping given up after %d attempts<<", failures);
            failures = 0;
            continue;
        }
        {
            std::lock_guard lock(queue_mutex_);
            queue_.push_back(std::move(e));
        }
        // The back-off doubles per failure and is capped at kMaxBackoffSeconds: failures 1, 2 and
        // 3 wait 1, 2 and 4 s. From failure 7 on the shift is held at 6, giving 64 s. Requests
        // queued behind the re-queued entry are handled before it is retried.
        Nap(1000 * std::min(kMaxBackoffSeconds, 1 << std::min(failures - 1, 6)));
    }
    return 0;
}

// Drops requests still queued and the cached table.
int upnp_nat::ExitInstance() {
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
    table_.clear();
    return 0;
}
