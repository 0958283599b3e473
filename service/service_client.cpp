#include "service/service_client.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>

#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "platform/process/process.h"

namespace kavo::local_service {

uint16_t PlayPortFromEnvironment() {
    const char* v = std::getenv("KAVO_PLAY_PORT");
    if (v == nullptr || *v == '\0') return 9000;
    char* end = nullptr;
    const long p = std::strtol(v, &end, 10);
    if (*end != '\0' || p < 1 || p > 65535) return 9000;
    return static_cast<uint16_t>(p);
}

// ---------------------------------------------------------------- ours

bool IsOurs(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    struct stat proc {
    }, self{}, other{};
    if (::stat(base.c_str(), &proc) != 0 || proc.st_uid != ::geteuid()) return false;
    // The calling thread's namespace, as its named objects are: a thread
    // that entered its own reaches neither the loopback nor the events of
    // a service in the process's first one.
    if (::stat("/proc/thread-self/ns/net", &self) != 0 && ::stat("/proc/self/ns/net", &self) != 0) return true;
    if (::stat((base + "/ns/net").c_str(), &other) != 0) return true;
    return self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

std::vector<pid_t> OurProcesses(std::wstring_view name) {
    std::vector<pid_t> out;
    for (pid_t pid : platform::find_processes(wide_to_utf8(name)))
        if (IsOurs(pid)) out.push_back(pid);
    return out;
}

bool ServiceRunning() { return !OurProcesses(kServiceName).empty(); }

// ---------------------------------------------------------------- start

int SpawnProgram(const std::wstring& path, const std::vector<std::string>& args) {
    errno = 0;
    if (platform::spawn_process(platform::fs_name(path), args) < 0) return errno ? errno : ENOENT;
    return 0;
}

bool ReadyEventExists() { return platform::named_object_exists(kReadyEventName); }

start_hooks SystemStartHooks() {
    start_hooks h;
    h.spawn = SpawnProgram;
    h.ready = ReadyEventExists;
    h.pause = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        return false;
    };
    return h;
}

start_result StartAndWait(const std::wstring& path, const std::vector<std::string>& args, const ready_wait& wait,
                          mini_log* log, const start_hooks& hooks, int* error) {
    if (error) *error = 0;
    if (log) log->Write(L"begin run service...");
    if (const int code = hooks.spawn(path, args); code != 0) {
        if (log) log->Write(L"run quorra.exe error, code: %d", code);
        if (error) *error = code;
        return start_result::spawn_failed;
    }
    using ms = std::chrono::milliseconds;
    const ms period = std::max(wait.period, ms(0));
    const ms step = wait.step > ms(0) && wait.step < period ? wait.step : period;
    const int periods = std::max(wait.periods, 0);
    // Each look but the first follows one step's pause; a wait that never
    // sees the event pauses `looks` times and does not look after the last.
    const int64_t looks = step > ms(0) ? period.count() / step.count() * periods : periods;
    start_result result = start_result::not_ready;
    for (int64_t i = 0; i < looks; ++i) {
        if (hooks.ready()) {
            result = start_result::ready;
            break;
        }
        // Once a period (the first look starts one).
        const int64_t per_period = step > ms(0) ? period.count() / step.count() : 1;
        if (log && wait.log_waits && i % per_period == 0) log->Write(L"wait...<<");
        if (hooks.pause(step)) {
            result = start_result::given_up;
            break;
        }
    }
    if (log) log->Write(L"end run service...");
    return result;
}

// ---------------------------------------------------------------- stop

namespace {

// The stop after its event: the bounded wait, then the end of what is left.
stop_result WaitThenEnd(const service_finder& running, const stop_wait& wait) {
    if (running().empty()) return stop_result::none;
    for (int i = 0; i < wait.checks; ++i) {
        std::this_thread::sleep_for(wait.delay);
        if (running().empty()) return stop_result::ended;
    }
    const std::vector<pid_t> left = running();
    for (pid_t pid : left) platform::kill_process(pid);
    return left.empty() ? stop_result::ended : stop_result::killed;
}

}  // namespace

stop_result StopAndWait(const service_finder& running, const stop_wait& wait) {
    platform::named_event::Set(kStopEventName);
    return WaitThenEnd(running, wait);
}

stop_thread::~stop_thread() { Wait(); }

bool stop_thread::Start(service_finder running, stop_wait wait) {
    if (thread_.joinable()) return false;
    ran_ = true;
    // The event is set before Start returns (a datagram, it does not
    // wait): the service hears it however soon the caller goes on.
    platform::named_event::Set(kStopEventName);
    thread_ = std::thread([this, running = std::move(running), wait] { result_ = WaitThenEnd(running, wait); });
    return true;
}

std::optional<stop_result> stop_thread::Wait() {
    if (thread_.joinable()) thread_.join();
    if (!ran_) return std::nullopt;
    return result_;
}

// ---------------------------------------------------------------- message 2025

std::optional<player_notify> PlayerNotifyFrom(uintptr_t wparam) {
    if (wparam < ToWparam(player_notify::opened) || wparam > ToWparam(player_notify::about)) return std::nullopt;
    return static_cast<player_notify>(wparam);
}

// ---------------------------------------------------------------- addresses

std::error_code CheckQvtpAddress(std::wstring_view text, qvtp_rule rule) {
    static constexpr std::wstring_view scheme = L"qvtp://";
    if (text.size() < scheme.size()) return play_address_errc::not_qvtp;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(text[i]))) != scheme[i])
            return play_address_errc::not_qvtp;
    const std::wstring_view rest = text.substr(scheme.size());
    const size_t first = rest.find(L'|');
    if (first == std::wstring_view::npos) return play_address_errc::no_fields;
    if (first < 1) return play_address_errc::no_part;
    const size_t second = rest.find(L'|', first + 1);
    if (second == std::wstring_view::npos) return play_address_errc::no_fields;
    if (second - first - 1 != 40) return play_address_errc::bad_info_hash;
    if (rule == qvtp_rule::service) return play_address::parse(text).error().code;
    return {};
}

}  // namespace kavo::local_service
