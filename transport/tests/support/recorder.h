#pragma once
// What the connection callbacks of one engine (or fake task host) reported,
// kept for the test to wait on. Callbacks find their recorder through the
// connection's host, so two engines in one process keep separate records.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/fenwrit.h"
#include "transport/task_host.h"

struct conn_record {
    std::string data;         // every payload byte, in order
    std::vector<int> events;  // 7, 8, 9
    int sent_reports = 0;
    int data_reports = 0;
};

struct report {
    char kind;  // 'c' connect, 'a' accept
    nat_conn_t conn;
    std::string remote_id;
    int code;
};

class recorder {
public:
    // The callbacks that route to the recorder of the connection's host.
    static conn_callbacks Callbacks();
    // Binds a host to this recorder (until the recorder goes).
    void Attach(task_host* host);
    ~recorder();

    // Waits until pred() holds (checked under the lock) or the deadline
    // passes; false then. `what` names the wait in the failure message.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit, const char* what);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<report> reports;
    std::map<nat_conn_t, conn_record> conns;
    // Called on the task thread after a report is recorded (optional).
    std::function<void(nat_conn_t, char kind, int code)> on_report;
    // Called on each sent report (optional), outside the recorder's lock.
    std::function<void(nat_conn_t)> on_sent;
    // Called on each data report (optional), outside the lock.
    std::function<void(nat_conn_t, const char*, int)> on_data;
    bool keep_data = true;

    static recorder* Of(nat_conn_t conn);

private:
    std::vector<task_host*> hosts_;
};

// A deadline-bounded wait with a message naming what was awaited.
#define WAIT_FOR(rec, pred, ms, what)                                                       \
    ASSERT_TRUE((rec).WaitFor([&] { return (pred); }, std::chrono::milliseconds(ms), what)) \
        << "timed out waiting for " << (what)
