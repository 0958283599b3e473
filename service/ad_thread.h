#pragma once
// The statistics reporter: gives the machine a lasting id and reports the
// first run (install), every service start and every torrent that opens
// (play) to a statistics server. The answer to install and start is the
// advertising text the service hands to the media client.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "foundation/version.h"

#include "foundation/mini_thread.h"
#include "service/remote_config.h"
#include "service/tcp_client.h"

class mini_log;

enum class report_type : uint32_t { install = 0, start = 1, play = 2 };

// Size of a report's head: type, reserved, payload length (little-endian).
inline constexpr size_t kReportHead = 12;
// A reply is read into this many bytes, head included.
inline constexpr size_t kReportReplyCap = 1024;

// The 12-byte head and the payload.
std::string build_report(report_type type, std::string_view payload);
// The payload of a reply to a report of `type`; false when the bytes are
// shorter than the head, of another type, or shorter than their length.
bool parse_report_reply(std::string_view bytes, report_type type, std::string& payload);

// "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X" of 16 random bytes;
// empty when no random source answers.
std::string new_machine_guid();

struct machine_facts {
    int os_major = 0;
    int os_minor = 0;
    int product_type = 1;  // workstation
    std::string cpu;       // ANSI code page
    int64_t mem_bytes = 0;
    bool x64 = false;
    static machine_facts read();
};

struct ad_thread_settings {
    std::vector<std::wstring> servers;  // statistics endpoint URLs in order
    int connect_timeout_ms = 3000;
    int io_timeout_ms = 10000;
    int poll_ms = 500;
    static ad_thread_settings from(const remote_config& cfg);
};

class ad_thread final : public mini_thread {
public:
    static constexpr const char* kSoftVersion = kavo::kBuildVersion;

    // Loads or creates the machine id and starts the thread.
    explicit ad_thread(mini_log* log);
    ad_thread(mini_log* log, ad_thread_settings settings);
    ~ad_thread() override;

    bool Stop() override;
    int OnThreadProc() override;

    void SetPending(std::string_view hash, std::string_view server_id);
    void GetPending(std::string& hash, std::string& server_id) const;
    // A copy of the kept advertising text (empty until a reply kept one).
    std::string GetAdInfo() const;

    const std::string& machine_id() const { return machine_id_; }
    bool is_new_machine() const { return new_machine_; }

    // The bencoded payload of a report of `type`.
    std::string BuildPayload(report_type type, std::string_view hash, std::string_view server_id) const;

private:
    void LoadMachineId();
    // One report; false when it was dropped.
    bool SendReport(report_type type);
    bool ConnectAny();

    mini_log* log_;
    std::string machine_id_;
    bool new_machine_ = false;
    ad_thread_settings settings_;
    tcp_client sock_;
    mutable std::mutex mutex_;  // pending hash, server id, advertising text
    std::condition_variable wake_;
    std::string server_id_;
    std::string pending_hash_;
    std::string ad_text_;
};
