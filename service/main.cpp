// quorra: the background download service. One instance per machine; it
// ends when its stop event is set, when it cannot listen, on a signal, and,
// started with --end-with-clients, once its last client has gone. Each end
// is logged with its cause.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "service/listen_thread.h"

namespace {

// A service started on a client's behalf ends this long after its last
// client has gone (a client that reconnects at once keeps it) ...
constexpr auto kLingerAfterLastClient = std::chrono::seconds(3);
// ... and this long after its start when no client ever came.
constexpr auto kWaitForFirstClient = std::chrono::seconds(30);

// The signals that end the service as asked by someone.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// The faults, logged as they happen (the line is written with write(2):
// nothing else is safe in a fault's handler).
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
int g_fault_log = -1;
struct sigaction g_fault_before[NSIG];

void on_fault(int sig) {
    char line[64] = "\tend quorra: fault, signal ";
    size_t n = std::strlen(line);
    if (sig >= 10) line[n++] = static_cast<char>('0' + sig / 10);
    line[n++] = static_cast<char>('0' + sig % 10);
    std::memcpy(line + n, "<<\n", 3);
    n += 3;
    if (g_fault_log >= 0) (void)!::write(g_fault_log, line, n);
    // What ran before (the default, or a checker's report) takes it on:
    // the fault happens again on return, an abort raises once more.
    ::sigaction(sig, &g_fault_before[sig], nullptr);
}

void log_faults(const std::wstring& log_path) {
    g_fault_log = ::open(kavo::platform::fs_name(log_path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    struct sigaction act {};
    act.sa_handler = on_fault;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER;
    for (int sig : kFaults) ::sigaction(sig, &act, &g_fault_before[sig]);
}

// Takes the end signals on a thread of its own, logs which one came, and
// then ends the process by it as it would have ended without us.
void log_end_signals(mini_log* log) {
    std::thread([log] {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kEndSignals) sigaddset(&set, sig);
        int sig = 0;
        while (::sigwait(&set, &sig) != 0) {
        }
        log->Write(L"end quorra: signal %d (SIG%ls)<<", sig, utf8_to_wide(sigabbrev_np(sig)).c_str());
        log->Write(L"end quorra...<<");
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    // The player starts the service with one argument of its own; only a
    // request for help is answered, and then nothing starts.
    bool end_with_clients = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--end-with-clients") == 0) end_with_clients = true;
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(
                "usage: quorra\n"
                "The download service: plays local files and qvtp:// addresses to the media\n"
                "client over the play protocol (127.0.0.1, port 9000 or the next free one of\n"
                "its sequence), to processes of its own user only. One runs per user; a\n"
                "second start ends at once. The players start it when none runs, and it\n"
                "ends when its stop event is set (the desktop player's Quit), or at once\n"
                "when no port of its sequence is free (it says which ports are held, and\n"
                "by whom). It logs to log/quorra.log beside itself, with the cause of its end.\n"
                "\n"
                "  --end-with-clients  end a few seconds after the last client has gone\n"
                "                      (a client that starts it on its own behalf asks this)\n",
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

    // Blocked in every thread the service starts: one thread of ours takes
    // them, so the log says what ended the service.
    sigset_t ends;
    sigemptyset(&ends);
    for (int sig : kEndSignals) sigaddset(&ends, sig);
    ::pthread_sigmask(SIG_BLOCK, &ends, nullptr);

    // Never destroyed: the process ends below with _exit, while other
    // threads may still use it.
    auto service = std::make_unique<listen_thread>();
    log_faults(service->program_dir() + L"log/quorra.log");
    log_end_signals(service->log());
    if (!service->Start()) {
        // No thread, no play server: waiting for the stop event would only
        // look like a running service.
        service->log()->Write(L"start listen thread failed<<");
        ::_exit(1);
    }

    using steady = std::chrono::steady_clock;
    const steady::time_point started = steady::now();
    steady::time_point last_client{};
    bool had_client = false;
    while (!stop->Wait(std::chrono::milliseconds(500))) {
        if (const std::string why = service->listen_failure(); !why.empty()) {
            // Nothing can reach a service that does not listen: it ends now
            // and says why, where the one who started it looks.
            service->log()->Write(L"end quorra: %ls<<", utf8_to_wide(why).c_str());
            service->log()->Write(L"end quorra...<<");
            std::fprintf(stderr, "quorra: cannot serve: %s\n", why.c_str());
            ::_exit(1);
        }
        if (!end_with_clients) continue;
        const steady::time_point now = steady::now();
        if (service->connection_count() > 0) {
            had_client = true;
            last_client = now;
            continue;
        }
        if (had_client ? now - last_client >= kLingerAfterLastClient : now - started >= kWaitForFirstClient) {
            service->log()->Write(had_client ? L"end quorra: its last client has gone<<"
                                             : L"end quorra: no client came<<");
            service->log()->Write(L"end quorra...<<");
            ::_exit(0);
        }
    }

    service->log()->Write(L"end quorra: asked by its stop event<<");
    service->log()->Write(L"end quorra...<<");
    // Connection threads, the reporter and the gate threads may be inside
    // the task manager right now; ending the process here, without running
    // destructors or exit handlers, frees nothing under them.
    ::_exit(0);
}
