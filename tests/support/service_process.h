#pragma once
// The installed service quorra, started by a test (as someone else than
// the program under test would start it), stopped on its stop event and
// reaped at the end; ended at once where the stop is not heard.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/ipc/named_object.h"
#include "service/service_client.h"

extern char** environ;

namespace kavo_test {

class service_process {
public:
    explicit service_process(const std::filesystem::path& program) {
        const std::string path = program.string();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~service_process() {
        if (pid_ <= 0) return;
        kavo::platform::named_event::Set(kavo::local_service::kStopEventName);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    service_process(const service_process&) = delete;
    service_process& operator=(const service_process&) = delete;
    pid_t pid() const { return pid_; }
    // Ends it as a crash or a kill -KILL would, and reaps it.
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace kavo_test
