#pragma once
// Test helpers for the play server: a private network namespace, a
// blocking play-protocol client, the service's log lines and a quorra
// process started from an install directory.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/play_head.h"
#include "tests/support/netns.h"
#include "tests/support/sandbox.h"

namespace play_test {

// One request: head with `fun`, `id`, `value`, `pos`, then the payload.
std::string request(int32_t fun, std::string_view id = {}, std::string_view payload = {}, int32_t value = 0,
                    int64_t pos = 0);
// A text payload with its terminating 0 byte.
std::string text_payload(std::string_view text);

class client {
public:
    client() = default;
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool Connect(uint16_t port = 9000, const char* ipv4 = "127.0.0.1");
    bool Send(std::string_view bytes);
    // Exactly n bytes, or nothing when the peer closed or time ran out.
    std::optional<std::string> RecvExact(size_t n, int timeout_ms = 10000);
    std::optional<PLAY_HEAD> RecvHead(int timeout_ms = 10000);
    // True when the peer closes without sending anything first.
    bool ClosedWithoutReply(int timeout_ms = 10000);
    // Resets the connection instead of closing it politely.
    void Abort();
    void Close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Runs `argv` as the unprivileged user nobody (65534, through setpriv) and
// returns its exit code; -1 when it could not run or outlived `timeout_ms`
// (it is then killed). Needs root: `can_run_as_other_user` says whether
// this test process may.
bool can_run_as_other_user();
int run_as_other_user(const std::vector<std::string>& argv, int timeout_ms = 60000);

// A python3 program that connects to the play server at `port` as the
// calling process's user and exits 0 when every one of `connections`
// connections is closed unanswered after sending an is_init request, 1 when
// any is answered.
std::vector<std::string> refused_client_program(uint16_t port, int connections);

// The messages of a log written by mini_log, without time stamps.
std::vector<std::string> log_messages(const std::string& path);
bool has_line(const std::vector<std::string>& lines, std::string_view line);

std::string random_bytes(size_t n, uint32_t seed);
using kavo_test::read_file;
using kavo_test::write_file;

// A quorra process run from a copy of the install directory's programs.
class quorra_process {
public:
    // KAVO_INSTALL_DIR, or empty when the tests run without an install.
    static std::string install_dir();

    // Copies quorra (and the shared libraries beside it) into `dir`.
    static bool prepare(const std::string& dir);
    // Starts `dir`/quorra; false when it could not be started.
    bool Launch(const std::string& dir);
    // The exit status once it ended within the time, else nullopt.
    std::optional<int> WaitExit(int timeout_ms);
    // Waits until the play server is ready.
    bool WaitReady(int timeout_ms = 20000);
    void Kill();
    pid_t pid() const { return pid_; }
    ~quorra_process();

private:
    pid_t pid_ = -1;
};

}  // namespace play_test
