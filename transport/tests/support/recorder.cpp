/*
 * Routes the transport's connection callbacks to the recorder bound to each connection's task
 * host, through one process-wide host-to-recorder map with its own mutex. Each callback finds its
 * recorder with Of, appends to the record under the recorder's mutex, then notifies `changed` so
 * WaitFor wakes and rechecks its predicate. A host must be attached before its connections report,
 * or their callbacks find no recorder and return. The destructor unbinds every host attached to
 * it.
 */
#include "support/recorder.h"

#include "transport/udpx_conn.h"

namespace {

std::mutex g_map_mutex;
std::map<task_host*, recorder*>& host_map() {
    static std::map<task_host*, recorder*> m;
    return m;
}

void cb_connect(nat_conn_t c, const char* id, int32_t code, void*) {
    recorder* r = recorder::Of(c);
    if (!r) return;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->reports.push_back({'c', c, id ? id : "", code});
        // Creates an empty record, so the connection is listed even before any data or event.
        r->conns[c];
    }
    r->changed.notify_all();
    // The hook runs after the lock is released and waiters are notified.
    if (r->on_report) r->on_report(c, 'c', code);
}

void cb_accept(nat_conn_t c, const char* id, int32_t code, void*) {
    recorder* r = recorder::Of(c);
    if (!r) return;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->reports.push_back({'a', c, id ? id : "", code});
        r->conns[c];
    }
    r->changed.notify_all();
    if (r->on_report) r->on_report(c, 'a', code);
}

void cb_data(nat_conn_t c, const char* data, int32_t len, int32_t, void*) {
    recorder* r = recorder::Of(c);
    if (!r) return;
    // Runs before the bytes are recorded, outside the lock.
    if (r->on_data) r->on_data(c, data, len);
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        auto& cr = r->conns[c];
        if (r->keep_data) cr.data.append(data, size_t(len));
        ++cr.data_reports;
    }
    r->changed.notify_all();
}

void cb_sent(nat_conn_t c, int32_t, void*) {
    recorder* r = recorder::Of(c);
    if (!r) return;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        ++r->conns[c].sent_reports;
    }
    if (r->on_sent) r->on_sent(c);
    r->changed.notify_all();
}

void cb_event(nat_conn_t c, int32_t ev, void*) {
    recorder* r = recorder::Of(c);
    if (!r) return;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->conns[c].events.push_back(ev);
    }
    r->changed.notify_all();
}

}  // namespace

conn_callbacks recorder::Callbacks() { return conn_callbacks{cb_connect, cb_accept, cb_data, cb_sent, cb_event}; }

void recorder::Attach(task_host* host) {
    std::lock_guard<std::mutex> lock(g_map_mutex);
    host_map()[host] = this;
    hosts_.push_back(host);
}

recorder::~recorder() {
    std::lock_guard<std::mutex> lock(g_map_mutex);
    for (auto* h : hosts_) host_map().erase(h);
}

// Null when the connection's host was never attached or its recorder is gone.
recorder* recorder::Of(nat_conn_t conn) {
    task_host* h = &udpx_conn::FromHandle(conn)->Host();
    std::lock_guard<std::mutex> lock(g_map_mutex);
    auto it = host_map().find(h);
    return it == host_map().end() ? nullptr : it->second;
}

bool recorder::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit, const char*) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked under the lock before any wait; on timeout the result is its last
    // value.
    return changed.wait_for(lock, limit, pred);
}
