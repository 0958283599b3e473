/*
 * A fake host that records what a service connection asks of it instead of acting, together with a
 * test connection config and a log reader. StartProcess and Sleep append or count under the mutex,
 * so tests can read starts() and sleeps() while connection threads run. The public atomics steer
 * the answers and may be changed between calls. A started service counts as running only when
 * start_error is 0 and started_service_runs is set.
 */
#include "support/test_env.h"

#include <fstream>

#include <unistd.h>

#include <chrono>

namespace test_env {

// Any name other than the service's name is answered with player_running.
bool host::ProcessRunning(std::wstring_view name) {
    return name == kavo::local_service::kServiceName ? service_running.load() : player_running.load();
}

int host::StartProcess(const std::wstring& path, const std::vector<std::string>& args) {
    std::lock_guard hold(m_mutex);
    m_starts.push_back({path, args});
    // The start is recorded even when start_error makes it fail; the path is matched by its end
    // because it is a full program path.
    if (start_error == 0 && started_service_runs && path.ends_with(kavo::local_service::kServiceName))
        service_running = true;
    return start_error.load();
}

bool host::ReadyEventExists() {
    // With ready_at_check 3 the checks answer false, false, then true from the third on; 0 keeps
    // every answer false.
    const int n = ++ready_checks;
    return ready_at_check > 0 && n >= ready_at_check;
}

void host::Sleep(std::chrono::milliseconds) {
    std::lock_guard hold(m_mutex);
    ++m_sleeps;
}

std::vector<host::start> host::starts() {
    std::lock_guard hold(m_mutex);
    return m_starts;
}

int host::sleeps() {
    std::lock_guard hold(m_mutex);
    return m_sleeps;
}

kavo::media::conn_config config_for(uint16_t port, const kavo_test::sandbox& dir) {
    kavo::media::conn_config c;
    c.program_dir = dir.wide();
    c.port = port;
    c.connect_tries = 3;
    // Zero delays let retries run without real waiting.
    c.connect_delay = std::chrono::milliseconds(0);
    c.ready_delay = std::chrono::milliseconds(0);
    c.reply_timeout = std::chrono::milliseconds(300);
    // The scripted server's port alone, taken as it answers: ports after
    // an ephemeral one may belong to anything on this machine.
    c.port_steps = 1;
    c.check_reply = false;
    return c;
}

std::vector<std::string> log_lines(const kavo_test::sandbox& dir) {
    std::ifstream in(dir / "log/palvane.log", std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        // A line without a tab is kept whole; otherwise everything after the first tab.
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

}  // namespace test_env
