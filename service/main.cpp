// quorra: the background download service. One instance per machine; it
// ends when its stop event is set.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/mini_log.h"
#include "platform/ipc/named_object.h"
#include "service/listen_thread.h"

int main(int argc, char** argv) {
    // The player starts the service with one argument of its own; only a
    // request for help is answered, and then nothing starts.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(
                "usage: quorra\n"
                "The download service: plays local files and qvtp:// addresses to the media\n"
                "client over the play protocol (127.0.0.1, port 9000 or the next free one of\n"
                "its sequence), to processes of its own user only. One runs per user; a\n"
                "second start ends at once. The players start it when none runs, and it\n"
                "ends when its stop event is set (the desktop player's Quit). It logs to\n"
                "log/quorra.log beside itself.\n",
                stdout);
            return 0;
        }
    }
    // A client that vanishes mid-reply must not end the service.
    ::signal(SIGPIPE, SIG_IGN);

    using kavo::platform::named_event;
    named_event::create_result created{};
    std::unique_ptr<named_event> stop = named_event::Create(kStopEventName, false, &created);
    if (created == named_event::create_result::already_exists) return 0;  // another quorra runs
    if (!stop) {
        // Without its stop event no player could see or end it: it does
        // not run, and says why.
        const kavo::platform::object_folder_status folder = kavo::platform::ObjectFolderStatus();
        const std::string why = folder.problem != kavo::platform::object_folder_problem::none
                                    ? kavo::platform::ObjectFolderAdvice(folder)
                                    : "its stop event cannot be made in " + folder.path;
        std::fprintf(stderr, "quorra: cannot start: %s\n", why.c_str());
        return 1;
    }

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
