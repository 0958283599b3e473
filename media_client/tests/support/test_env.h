#pragma once
// The machine and the owner as a service connection sees them, faked: no
// process is started and no sleep is real.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "media_client/service_conn.h"
#include "tests/support/sandbox.h"

namespace test_env {

class host : public kavo::media::service_host {
public:
    bool ProcessRunning(std::wstring_view name) override;
    int StartProcess(const std::wstring& path, const std::vector<std::string>& args) override;
    bool ReadyEventExists() override;
    void Sleep(std::chrono::milliseconds ms) override;
    kavo::clock& Clock() override { return *clock; }

    struct start {
        std::wstring path;
        std::vector<std::string> args;
    };
    std::vector<start> starts();
    int sleeps();

    std::atomic<bool> service_running{true};
    std::atomic<bool> player_running{true};
    std::atomic<int> start_error{0};
    // A started service runs (ProcessRunning finds it) unless this is
    // cleared: then it ends at once, as one that cannot listen does.
    std::atomic<bool> started_service_runs{true};
    // The ready event appears at this check (1-based); 0 never.
    std::atomic<int> ready_at_check{1};
    std::atomic<int> ready_checks{0};
    // What the connection's and the player's time-outs run on.
    kavo::clock* clock = &kavo::steady_clock();

private:
    std::mutex m_mutex;
    std::vector<start> m_starts;
    int m_sleeps = 0;
};

class owner : public kavo::media::conn_owner {
public:
    std::string ResourceId() const override { return id; }
    void SetLocalError(int32_t code) override { error = code; }
    std::string id = std::string(40, 'a');
    std::atomic<int32_t> error{0};
};

kavo::media::conn_config config_for(uint16_t port, const kavo_test::sandbox& dir);

// The messages of "log/palvane.log" in `dir`, without their time stamps.
std::vector<std::string> log_lines(const kavo_test::sandbox& dir);

}  // namespace test_env
