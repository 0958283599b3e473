#pragma once
// Engine hosts as separate processes for the multi-process tests (see
// engine_process.h), started with arguments and waited for with a deadline.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_process.h"
#include "support/task_fixture.h"

extern char** environ;

namespace task_test {

using engine_process::free_udp_port;

// One engine host of a test: the task program under test in the case's
// sandbox.
struct host : engine_process::host {
    host(const kavo_test::sandbox& d, const std::string& name, const std::string& address, const std::string& peer_id,
         const std::string& settings = {})
        : engine_process::host(d.dir(), name, address, peer_id, BRANNOCK_TASK_PATH, settings) {}
    pid_t Run(std::vector<std::string> args, const std::string& out, const std::string& prefix = {}) const {
        const pid_t pid = engine_process::host::Run(std::move(args), out, prefix);
        EXPECT_GT(pid, 0) << "the task program did not start";
        return pid;
    }
};

// The exit code, or -1 when the deadline passed (the process is killed).
inline int wait_exit(pid_t pid, double seconds, const char* what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "timed out waiting for " << what;
    return -1;
}

inline void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace task_test
