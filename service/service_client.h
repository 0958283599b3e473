#pragma once
// What every program that talks to the local download service shares about
// it, besides the play protocol itself: which running service is ours, how
// it is started and waited for, how it is asked to end, the notification
// message the player control sends its host, and the rule for a resource
// address a player takes from its user or a page.
//
// Contracts:
// - A service is ours when it runs as this user in the calling thread's
//   network namespace; a play connection is ours when its other end is a
//   socket of this user in that namespace. The play server serves only
//   such clients, and a client sends nothing to a port that is not ours.
//   Another namespace has its own loopback and named events; another user's
//   service serves only its user. A namespace that cannot be read (another
//   user's process) counts as ours; the user decides then.
// - StartAndWait never waits longer than wait.period × wait.periods, and
//   less when `pause` says the caller is going away; it never fails for a
//   service that does not become ready (the connect tries that follow
//   decide).
// - StopAndWait asks first (the stop event, or each process's termination
//   signal) unless told to end at once, waits at most checks × delay while
//   `running` still finds a process, then ends what it still finds and
//   waits as long again at most until it is gone. Its result says which:
//   the compiler refuses a caller that drops it. A window's thread does not
//   call it: it hands the stop to a stop_thread and goes on.
// - Nothing here throws; failures are codes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "service/play_address.h"

class mini_log;

namespace kavo::local_service {

// The service's executable file name.
inline constexpr const wchar_t* kServiceName = L"quorra";
// Exists while the play server accepts connections; never set.
inline constexpr const char* kReadyEventName = "773FAE7F-DB20-48f9-A9BC-BE3709717FCE";
// Exists while a service runs; setting it ends that service.
inline constexpr const char* kStopEventName = "Global\\F95CBA8A-CB20-433c-B293-1FAC18E0CDE9";

// The play server's first port: KAVO_PLAY_PORT when it holds a valid port
// (1 to 65535, digits only), else 9000.
uint16_t PlayPortFromEnvironment();

// ---------------------------------------------------------------- ours

// Whether process `pid` runs as this user in this network namespace.
bool IsOurs(pid_t pid);
// The running processes of that executable file name (compared upper-cased)
// that are ours, this process included when it matches.
std::vector<pid_t> OurProcesses(std::wstring_view name);
// Whether a service of ours runs.
bool ServiceRunning();
// The processes of that executable file name that are ours and run from
// `folder` (its canonical path; a trailing '/' optional), never the calling
// process; none when `folder` does not resolve.
std::vector<pid_t> OurProcessesIn(const std::wstring& folder, std::wstring_view name);

// ---------------------------------------------------------------- play server

// How many ports of its sequence the service tries, and so every client.
inline constexpr int kPlayPortSteps = 100;
// The first port of the sequence the service listens on.
inline constexpr uint16_t kFirstPlayPort = 9000;
// The port at `step` of the service's sequence from `first`:
// first + step(step+1)/2; 0 when step is outside 0..kPlayPortSteps-1 or the
// port lies past 65535.
uint16_t PlayPortAt(uint16_t first, int step);

// The user that holds the other end of the loopback TCP connection `fd`,
// asked of the kernel for that one connection in the calling thread's
// network namespace; nothing unless that end is live (established and held
// by a process, or queued on a live listener of the same user): an end
// that closed, is gone or cannot be asked about is nobody's.
std::optional<uid_t> PeerOwner(int fd);
// The one rule for a play connection, used at both ends: the other end is
// a socket of this user in this network namespace. The play server refuses
// a client that breaks it; a client asks it of whatever answered before it
// sends a byte. `owner`, when not null, gets the owner found.
bool PeerIsOurs(int fd, std::optional<uid_t>* owner = nullptr);
// Whether `fd` answers a size request for no resource as the play server
// does (a zeroed head with position -1) within `bound`. Sends one request.
bool AnswersAsPlayServer(int fd, std::chrono::milliseconds bound);

// The time on the clock of play_server_search::deadline: the system's
// steady clock, as a time point.
std::chrono::steady_clock::time_point SearchNow();

// Where and how a client looks for the play server.
struct play_server_search {
    uint16_t first = 9000;
    int steps = kPlayPortSteps;
    // One connect's bound (a listener that never accepts holds no try).
    std::chrono::milliseconds connect_timeout{250};
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // When readable, the search gives up (-1: none).
    int abort_fd = -1;
    // Ask AnswersAsPlayServer of a port of ours before taking it.
    bool check_reply = true;
};

enum class skip_reason {
    other_user = 1,       // held by another user (or one that cannot be told)
    not_play_server = 2,  // ours, but it did not answer as the play server
};
struct skipped_port {
    uint16_t port = 0;
    skip_reason why = skip_reason::other_user;
    int64_t owner = -1;  // other_user: that user's id, -1 when unknown
};
struct play_server_found {
    int fd = -1;  // the connection (blocking), the caller's to close; -1: none
    uint16_t port = 0;
    std::vector<skipped_port> skipped;  // in the order tried
};
// Walks the port sequence and connects to the first port whose listener
// is ours (and, with check_reply, answers as the play server). Nothing is
// sent to a port that is not ours.
play_server_found FindPlayServer(const play_server_search& search);

// A port of the sequence that a listener holds, and its holder's user.
struct held_port {
    uint16_t port = 0;
    uid_t owner = 0;
};
// The ports of the sequence from `first` on which some socket of any user
// listens (on 127.0.0.1 or every address) in the calling thread's network
// namespace, in sequence order.
std::vector<held_port> PlayPortHolders(uint16_t first);
// One sentence on why the play server found no port: how many of the
// sequence from `first` are held, and by which users (which ports each).
std::string DescribePortHolders(uint16_t first, const std::vector<held_port>& held);

// Whether the service is there to be found: a service process of ours
// runs, or a play server of ours answers on the sequence from `first`.
bool ServiceFound(uint16_t first);

// ---------------------------------------------------------------- start

// How long a started service is waited for: up to `periods` periods, the
// ready event looked for every `step` (a period when zero or longer).
struct ready_wait {
    std::chrono::milliseconds period{1000};
    int periods = 11;
    std::chrono::milliseconds step{0};
    // Write "wait...<<" once a period while waiting.
    bool log_waits = false;
};

// Starts the program at `path` with `args`, not waiting for it: 0, or the
// system's error code.
int SpawnProgram(const std::wstring& path, const std::vector<std::string>& args);
// Whether a service of ours accepts play connections.
bool ReadyEventExists();

// What starting touches; tests replace parts of it.
struct start_hooks {
    // Starts the program: 0, or the system's error code.
    std::function<int(const std::wstring& path, const std::vector<std::string>& args)> spawn;
    // Whether the ready event exists.
    std::function<bool()> ready;
    // Waits `d`; true when the wait is to be given up (the caller is going away).
    std::function<bool(std::chrono::milliseconds d)> pause;
    // Whether a service process still runs; when set, a wait ends once
    // none does at three looks in a row and the ready event is not there
    // (the service ended).
    std::function<bool()> running;
};
// The system's: SpawnProgram, ReadyEventExists, sleeping, ServiceRunning.
start_hooks SystemStartHooks();

enum class [[nodiscard]] start_result{
    ready = 1,         // the ready event appeared
    not_ready = 2,     // started, but not ready when the wait ended
    spawn_failed = 3,  // the program did not start
    given_up = 4,      // `pause` ended the wait
    ended = 5,         // the service ended before it was ready
};

// Waits (bounded by `wait`) for the ready event through `hooks`' ready and
// pause, writing "wait...<<" to `log` (may be null) once a period when
// wait.log_waits: ready, not_ready, given_up, or ended (hooks.running). For a caller that started
// the service itself.
start_result WaitForReady(const ready_wait& wait, mini_log* log = nullptr,
                          const start_hooks& hooks = SystemStartHooks());

// Starts `path` with `args` and waits (bounded) for the ready event, with
// the log lines of a start ("begin run service...", "run quorra.exe error,
// code: %d", "end run service..."). `log` may be null. `error`, when not
// null, gets the system's code of a failed start (else 0).
[[nodiscard]] start_result StartAndWait(const std::wstring& path, const std::vector<std::string>& args,
                                        const ready_wait& wait, mini_log* log,
                                        const start_hooks& hooks = SystemStartHooks(), int* error = nullptr);

// ---------------------------------------------------------------- stop

struct stop_wait {
    int checks = 21;
    std::chrono::milliseconds delay{200};
};

enum class [[nodiscard]] stop_result{
    none = 1,    // nothing was running once the event was set (or when asked)
    ended = 2,   // what ran ended within the wait
    killed = 3,  // something still ran after the wait and was ended
};

enum class stop_mode {
    ask_first = 1,    // the stop event, the wait, then the end of what is left
    end_at_once = 2,  // no event: what is found is ended at once (an uninstall)
    // Each process found gets its termination signal (SIGTERM), then the
    // wait and the end of what is left: for programs asked that way (a
    // player), whom the service's stop event does not reach.
    signal_first = 3,
};

// The processes a stop is about (the ones it asks, waits for and ends).
using service_finder = std::function<std::vector<pid_t>()>;
// Every service of ours (OurProcesses of kServiceName): the ones the stop
// event reaches.
service_finder OurServices();
// The processes of program `name` of ours that run from `folder`
// (OurProcessesIn): one install's own, never the caller.
service_finder ProgramIn(std::wstring folder, std::wstring name);

// Asks as `mode` says (the stop event for ask_first, SIGTERM to each
// process found for signal_first), waits while `running` finds processes
// (at most wait.checks times wait.delay), then ends those still found and
// waits as long again at most until `running` finds none (what ends lets
// go of its files as it goes).
[[nodiscard]] stop_result StopAndWait(const service_finder& running, const stop_wait& wait,
                                      stop_mode mode = stop_mode::ask_first);

// A stop on a thread of its own, for a window's thread: Start sets the
// stop event and returns; the wait and the end of what is left run on the
// thread. Its owner reads the result through Wait (a service that had to
// be ended is worth telling the user); the destructor only waits for the
// thread (the stop is bounded).
class stop_thread {
public:
    stop_thread() = default;
    ~stop_thread();
    stop_thread(const stop_thread&) = delete;
    stop_thread& operator=(const stop_thread&) = delete;

    // Starts the stop; once only: false when one was started before.
    bool Start(service_finder running, stop_wait wait);
    // Waits for a stop under way; its result, or none when none ran.
    [[nodiscard]] std::optional<stop_result> Wait();

private:
    std::thread thread_;
    stop_result result_ = stop_result::none;
    bool ran_ = false;
};

// ---------------------------------------------------------------- message 2025

// The player control's notification to its host window (wParam the code,
// lParam 0).
inline constexpr unsigned kPlayerNotifyMessage = 2025;
enum class player_notify : uintptr_t {
    opened = 1,           // an item was opened
    stopped = 2,          // playback stopped
    open_local_file = 3,  // the menu's "openLocalFile"
    open_url = 4,         // the menu's "openUrl"
    setting = 5,          // the menu's "setting"
    download = 6,         // the menu's "download"
    about = 7,            // the menu's "about"
};
// The code a message carries; none for a value outside the table.
std::optional<player_notify> PlayerNotifyFrom(uintptr_t wparam);
constexpr uintptr_t ToWparam(player_notify code) { return static_cast<uintptr_t>(code); }

// ---------------------------------------------------------------- addresses

enum class qvtp_rule {
    // "qvtp://", at least one character, "|", exactly 40 characters, "|"
    // and anything (the scheme's case free): what a player's own dialog takes.
    shape,
    // The shape, and an address the service reads without error (the 40
    // are hexadecimal digits): what a page may open.
    service,
};
// None when `text` passes `rule`; else the first rule it breaks, as a
// play_address_errc code.
[[nodiscard]] std::error_code CheckQvtpAddress(std::wstring_view text, qvtp_rule rule);

}  // namespace kavo::local_service
