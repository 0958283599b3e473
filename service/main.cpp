// quorra: the background download service. One instance per machine; it
// ends when its stop event is set.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "foundation/mini_log.h"
#include "platform/ipc/named_object.h"
#include "service/listen_thread.h"

int main() {
    // A client that vanishes mid-reply must not end the service.
    ::signal(SIGPIPE, SIG_IGN);

    using kavo::platform::named_event;
    named_event::create_result created{};
    std::unique_ptr<named_event> stop = named_event::Create(kStopEventName, false, &created);
    if (!stop) return 0;  // another quorra runs (or the name cannot be held)

    // Never destroyed: the process ends below with _exit, while other
    // threads may still use it.
    auto service = std::make_unique<listen_thread>();
    if (!service->Start()) {
        // No thread, no play server: waiting for the stop event would only
        // look like a running service.
        service->log()->Write(L"start listen thread failed<<");
        ::_exit(1);
    }

    while (!stop->Wait(std::chrono::milliseconds(500))) {
    }

    service->log()->Write(L"end quorra...<<");
    // Connection threads, the reporter and the gate threads may be inside
    // the task manager right now; ending the process here, without running
    // destructors or exit handlers, frees nothing under them.
    ::_exit(0);
}
