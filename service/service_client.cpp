#include "service/service_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "platform/net/socket_owner.h"
#include "platform/process/process.h"
#include "platform/time/clock.h"
#include "service/play_head.h"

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

std::vector<pid_t> OurProcessesIn(const std::wstring& folder, std::wstring_view name) {
    std::vector<pid_t> out;
    // Canonical on both sides: a folder named through a link or with "..".
    char buf[PATH_MAX];
    if (::realpath(platform::fs_name(folder).c_str(), buf) == nullptr) return out;
    std::string want = buf;
    if (want.back() != '/') want += '/';
    for (pid_t pid : OurProcesses(name)) {
        if (pid == ::getpid()) continue;
        const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
        if (n <= 0) continue;  // gone, or ended and not yet reaped
        const std::string_view exe(buf, static_cast<size_t>(n));
        const size_t slash = exe.rfind('/');
        if (slash == std::string_view::npos || exe.substr(0, slash + 1) != want) continue;
        out.push_back(pid);
    }
    return out;
}

// ---------------------------------------------------------------- play server

uint16_t PlayPortAt(uint16_t first, int step) {
    if (step < 0 || step >= kPlayPortSteps) return 0;
    const int port = first + step * (step + 1) / 2;
    return port > 65535 ? 0 : static_cast<uint16_t>(port);
}

std::optional<uid_t> PeerOwner(int fd) { return platform::loopback_peer_owner(fd); }

bool PeerIsOurs(int fd, std::optional<uid_t>* owner) {
    const std::optional<uid_t> found = PeerOwner(fd);
    if (owner) *owner = found;
    return found && *found == ::geteuid();
}

std::chrono::steady_clock::time_point SearchNow() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_clock().NowNs()));
}

namespace {

using steady = std::chrono::steady_clock;

// Sleeps `d` on the system's steady clock.
void pause_for(std::chrono::nanoseconds d) {
    clock_sleeper sleeper(steady_clock());
    (void)sleeper.SleepFor(d);
}

// What is left of `ms` before `deadline`, at least 0.
int wait_ms(std::chrono::milliseconds ms, steady::time_point deadline) {
    if (deadline != steady::time_point::max())
        ms = std::min(ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SearchNow()));
    return static_cast<int>(std::max<int64_t>(ms.count(), 0));
}

bool aborted(int abort_fd) {
    if (abort_fd < 0) return false;
    pollfd p{abort_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// A connected socket to 127.0.0.1:`port` (blocking once connected), or -1
// (refused, timed out, aborted).
platform::unique_fd connect_loopback(uint16_t port, const play_server_search& s) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    platform::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return {};
        pollfd p[2] = {{fd.get(), POLLOUT, 0}, {s.abort_fd, POLLIN, 0}};
        int r;
        do {
            r = ::poll(p, s.abort_fd >= 0 ? 2 : 1, wait_ms(s.connect_timeout, s.deadline));
        } while (r < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        if (r <= 0 || !(p[0].revents & (POLLOUT | POLLERR | POLLHUP)) ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return {};
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The one rule, on a fresh connection. One answered by a SYN cookie (a
// listener under a flood) is listed only once its last handshake packet
// has been handled: look again a few times before counting it unknown.
bool settled_peer_is_ours(int fd, std::optional<uid_t>* owner) {
    for (int i = 0;; ++i) {
        if (PeerIsOurs(fd, owner)) return true;
        if (*owner || i == 10) return false;
        pause_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

bool AnswersAsPlayServer(int fd, std::chrono::milliseconds bound) {
    PLAY_HEAD req;
    req.fun = static_cast<int32_t>(play_cmd::size);
    uint8_t buf[kPlayHeadSize];
    req.Store(buf);
    if (::send(fd, buf, sizeof buf, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buf)) return false;
    // The play server answers a size request for no resource with a zeroed
    // head whose position is -1; nothing else does by chance.
    uint8_t reply[kPlayHeadSize];
    size_t got = 0;
    const auto deadline = SearchNow() + bound;
    while (got < sizeof reply) {
        const int left = wait_ms(bound, deadline);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    PLAY_HEAD expected;
    expected.pos = -1;
    uint8_t want[kPlayHeadSize];
    expected.Store(want);
    return std::memcmp(reply, want, sizeof want) == 0;
}

play_server_found FindPlayServer(const play_server_search& s) {
    play_server_found found;
    for (int step = 0; step < std::max(s.steps, 1); ++step) {
        if (aborted(s.abort_fd) || SearchNow() >= s.deadline) break;
        const uint16_t port = PlayPortAt(s.first, step);
        if (port == 0) break;
        platform::unique_fd fd = connect_loopback(port, s);
        if (!fd) continue;
        // Before any byte: a port held by another user (who may have taken
        // it before the service) hears nothing from us.
        std::optional<uid_t> owner;
        if (!settled_peer_is_ours(fd.get(), &owner)) {
            found.skipped.push_back({port, skip_reason::other_user, owner ? static_cast<int64_t>(*owner) : -1});
            continue;
        }
        if (s.check_reply) {
            const auto bound = std::chrono::milliseconds(wait_ms(std::chrono::milliseconds(1000), s.deadline));
            if (!AnswersAsPlayServer(fd.get(), bound)) {
                found.skipped.push_back({port, skip_reason::not_play_server, static_cast<int64_t>(*owner)});
                continue;
            }
        }
        found.fd = fd.release();
        found.port = port;
        break;
    }
    return found;
}

std::vector<held_port> PlayPortHolders(uint16_t first) {
    std::vector<held_port> held;
    for (int step = 0; step < kPlayPortSteps; ++step) {
        const uint16_t port = PlayPortAt(first, step);
        if (port == 0) break;
        if (const std::optional<uid_t> owner = platform::loopback_listener_owner(port)) held.push_back({port, *owner});
    }
    return held;
}

std::string DescribePortHolders(uint16_t first, const std::vector<held_port>& held) {
    int ports = 0;
    uint16_t last = first;
    for (int step = 0; step < kPlayPortSteps && PlayPortAt(first, step) != 0; ++step, ++ports)
        last = PlayPortAt(first, step);
    std::string text = std::to_string(held.size()) + " of the " + std::to_string(ports) +
                       " ports of the play-port sequence (127.0.0.1, " + std::to_string(first) + " to " +
                       std::to_string(last) + ") are held";
    // Each holder once, in the order first met, with its ports (the first
    // few, when many).
    std::vector<uid_t> owners;
    for (const held_port& h : held)
        if (std::find(owners.begin(), owners.end(), h.owner) == owners.end()) owners.push_back(h.owner);
    for (size_t i = 0; i < owners.size(); ++i) {
        std::vector<uint16_t> mine;
        for (const held_port& h : held)
            if (h.owner == owners[i]) mine.push_back(h.port);
        text += i == 0 ? ": " : "; ";
        text += "by user " + std::to_string(owners[i]) + (owners[i] == ::geteuid() ? " (this user)" : "") + " (" +
                std::to_string(mine.size()) + (mine.size() == 1 ? " port: " : " ports: ");
        constexpr size_t kShown = 5;
        for (size_t j = 0; j < mine.size() && j < kShown; ++j) text += (j ? ", " : "") + std::to_string(mine[j]);
        if (mine.size() > kShown) text += ", ... " + std::to_string(mine.back());
        text += ")";
    }
    return text;
}

bool ServiceFound(uint16_t first) {
    if (ServiceRunning()) return true;
    play_server_search s;
    s.first = first;
    s.deadline = SearchNow() + std::chrono::seconds(2);
    const play_server_found found = FindPlayServer(s);
    if (found.fd < 0) return false;
    ::close(found.fd);
    return true;
}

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
        pause_for(d);
        return false;
    };
    h.running = ServiceRunning;
    return h;
}

start_result WaitForReady(const ready_wait& wait, mini_log* log, const start_hooks& hooks) {
    using ms = std::chrono::milliseconds;
    const ms period = std::max(wait.period, ms(0));
    const ms step = wait.step > ms(0) && wait.step < period ? wait.step : period;
    const int periods = std::max(wait.periods, 0);
    // Each look but the first follows one step's pause; a wait that never
    // sees the event pauses `looks` times and does not look after the last.
    const int64_t looks = step > ms(0) ? period.count() / step.count() * periods : periods;
    start_result result = start_result::not_ready;
    constexpr int kGoneLooks = 3;
    int gone_looks = 0;
    for (int64_t i = 0; i < looks; ++i) {
        if (hooks.ready()) {
            result = start_result::ready;
            break;
        }
        // A service that ended will never be ready: said now, not when the
        // wait's bound has passed. Gone at a few looks in a row, not one: a
        // process list read while the service starts may miss it once.
        gone_looks = hooks.running && !hooks.running() ? gone_looks + 1 : 0;
        if (gone_looks == kGoneLooks) {
            result = start_result::ended;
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
    return result;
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
    const start_result result = WaitForReady(wait, log, hooks);
    if (log) log->Write(L"end run service...");
    return result;
}

// ---------------------------------------------------------------- stop

namespace {

// Waits at most checks × delay until `running` finds nothing; true then.
bool WaitGone(const service_finder& running, const stop_wait& wait) {
    for (int i = 0; i < wait.checks; ++i) {
        pause_for(wait.delay);
        if (running().empty()) return true;
    }
    return false;
}

// The stop after its ask (none for end_at_once): the bounded wait, then
// the end of what is left and a bounded wait for it to go. `asked` is what
// ran when the ask went out: a process that heard it at once is gone by now.
stop_result WaitThenEnd(const service_finder& running, const stop_wait& wait, stop_mode mode,
                        const std::vector<pid_t>& asked) {
    if (asked.empty()) return stop_result::none;
    if (mode != stop_mode::end_at_once && WaitGone(running, wait)) return stop_result::ended;
    const std::vector<pid_t> left = running();
    if (left.empty()) return stop_result::ended;
    for (pid_t pid : left) platform::kill_process(pid);
    WaitGone(running, wait);
    return stop_result::killed;
}

}  // namespace

service_finder OurServices() {
    return [] { return OurProcesses(kServiceName); };
}

service_finder ProgramIn(std::wstring folder, std::wstring name) {
    return [folder = std::move(folder), name = std::move(name)] { return OurProcessesIn(folder, name); };
}

stop_result StopAndWait(const service_finder& running, const stop_wait& wait, stop_mode mode) {
    if (mode == stop_mode::ask_first) platform::named_event::Set(kStopEventName);
    // Each process it asks is found first (a signal goes to a pid); the
    // event goes out before the look, as a stop_thread's does.
    const std::vector<pid_t> asked = running();
    if (mode == stop_mode::signal_first)
        for (pid_t pid : asked) platform::terminate_process(pid);
    return WaitThenEnd(running, wait, mode, asked);
}

stop_thread::~stop_thread() {
    if (thread_.joinable()) thread_.join();
}

bool stop_thread::Start(service_finder running, stop_wait wait) {
    if (thread_.joinable()) return false;
    ran_ = true;
    // The event is set before Start returns (a datagram, it does not
    // wait): the service hears it however soon the caller goes on.
    platform::named_event::Set(kStopEventName);
    thread_ = std::thread([this, running = std::move(running), wait] {
        result_ = WaitThenEnd(running, wait, stop_mode::ask_first, running());
    });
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
    // The pieces as the service's own parser finds them; the shape asks
    // less of the hash (any 40 characters) and more of the part (one at
    // least).
    const play_address a = play_address::parse(text);
    if (!a.qvtp()) return play_address_errc::not_qvtp;
    if (!a.has_fields()) return play_address_errc::no_fields;
    if (a.part().empty()) return play_address_errc::no_part;
    if (a.hash_field().size() != 40) return play_address_errc::bad_info_hash;
    if (rule == qvtp_rule::service) return a.error().code;
    return {};
}

}  // namespace kavo::local_service
