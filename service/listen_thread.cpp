/*
 * Runs the local play server. InitInstance builds the task manager from the setup callback.
 * OnThreadProc binds a loopback port from a sequence and accepts clients. ExitInstance stops every
 * connection before the manager goes. Each client that passes the same-user check gets its own
 * peer_socket thread using the manager, and the accept loop wakes at least every half second to
 * release connections whose threads have ended. The listening descriptor, the connection list and
 * the failure text each have their own mutex, because Stop and the status getters run on other
 * threads.
 */
#include "service/listen_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/file.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "service/ad_thread.h"
#include "service/bt_task.h"
#include "service/peer_socket.h"
#include "service/res_db.h"
#include "service/service_client.h"

namespace {

// The statistics reporter and the resource database behind the play server.
class service_backend : public task_backend {
public:
    // res_store is a process-wide instance, so giving it the log here affects every user of the
    // store, not just this backend.
    explicit service_backend(mini_log* log) : store_(res_store::Instance()) {
        store_.SetLog(log);
        reporter_ = std::make_unique<ad_thread>(log);
    }
    // The reporter runs its own thread; stopping it here keeps that thread from outliving the
    // backend that owns it.
    ~service_backend() override {
        if (reporter_) reporter_->Stop();
    }
    std::string GetAdInfo() override { return reporter_->GetAdInfo(); }
    std::string GetResList() override { return store_.GetResList(); }
    void DeleteRes(std::wstring_view id) override { store_.DeleteRes(id); }
    void SetDownSize(std::wstring_view id, int64_t bytes) override { store_.SetDownSize(id, bytes); }
    // Only the hash is handed on; the reporter's second argument is always empty from this
    // backend.
    void SetPendingHash(std::string_view hash) override { reporter_->SetPending(hash, ""); }
    bool ResExists(std::wstring_view id) override { return store_.Exists(id); }
    void SaveRes(std::wstring_view id, std::wstring_view address, std::wstring_view cache_dir, int64_t total_size,
                 std::wstring_view first_file) override {
        store_.Save(id, address, cache_dir, total_size, first_file);
    }

private:
    res_store& store_;
    std::unique_ptr<ad_thread> reporter_;
};

// How long the accept loop waits before it looks at its running flag and
// releases ended connections again.
constexpr int kAcceptPollMs = 500;

}  // namespace

// Each call builds a fresh backend and engine, so every task manager made from these options owns
// its own reporter thread.
task_manager::options service_manager_options(mini_log* log, const std::wstring& program_dir) {
    task_manager::options opts;
    opts.program_dir = program_dir;
    opts.backend = std::make_unique<service_backend>(log);
    opts.engine = make_brannock_engine();
    // A factory rather than a task: the manager calls it for each remote task it starts.
    opts.remote_tasks = [](mini_log* l, task_manager* m) -> std::unique_ptr<base_task> {
        return std::make_unique<bt_task>(l, m);
    };
    return opts;
}

// The program directory is the folder holding the running module, so log/ and state/ sit beside
// the executable.
listen_thread::listen_thread() : listen_thread(path_dir(get_module_path()), service_manager_options) {}

// The directories are made before the log opens; if making them fails, the log or state files fail
// to open later and report it there.
listen_thread::listen_thread(const std::wstring& program_dir, manager_setup setup, int64_t log_max_bytes,
                             kavo::clock& clock)
    : program_dir_(normalize_dir(program_dir)), setup_(std::move(setup)), clock_(clock) {
    m_name = L"listen_thread";
    // Failures show where the log and the state files are opened.
    (void)create_directories(program_dir_ + L"log/");
    (void)create_directories(program_dir_ + L"state/");
    log_ = std::make_unique<mini_log>(program_dir_ + L"log/quorra.log", true, log_max_bytes);
    log_->Write(L"start quorra...<<");
}

listen_thread::~listen_thread() { log_->Write(L"end quorra...<<"); }

bool listen_thread::InitInstance() {
    // An empty setup yields default options, and an options set without a directory falls back to
    // the service's own.
    task_manager::options opts = setup_ ? setup_(log_.get(), program_dir_) : task_manager::options{};
    if (opts.program_dir.empty()) opts.program_dir = program_dir_;
    manager_ = std::make_unique<task_manager>(log_.get(), std::move(opts));
    return true;
}

// The list is swapped out under the lock so that no lock is held while each connection's thread is
// waited for in Stop.
int listen_thread::ExitInstance() {
    std::list<std::unique_ptr<peer_socket>> ending;
    {
        std::lock_guard hold(list_mutex_);
        ending.swap(connections_);
    }
    for (auto& c : ending) c->Stop();
    ending.clear();
    // The manager goes only after every connection has stopped, because each peer_socket holds a
    // raw pointer to it and calls ClientGone as its thread ends.
    manager_.reset();
    m_running = false;
    return 0;
}

// Shutting down the listening socket, rather than closing it, wakes the poll in OnThreadProc
// without freeing a descriptor number the loop still uses. The mutex keeps CloseListenSocket from
// closing it at the same time.
bool listen_thread::Stop() {
    m_running = false;
    {
        std::lock_guard hold(socket_mutex_);
        if (listen_socket_ >= 0) ::shutdown(listen_socket_, SHUT_RDWR);
    }
    return mini_thread::Stop();
}

void listen_thread::CloseListenSocket() {
    std::lock_guard hold(socket_mutex_);
    if (listen_socket_ >= 0) ::close(listen_socket_);
    listen_socket_ = -1;
}

// Counts connections not yet released, including evicted ones still ending and finished ones the
// accept loop has not yet collected.
size_t listen_thread::connection_count() {
    std::lock_guard hold(list_mutex_);
    return connections_.size();
}

std::string listen_thread::listen_failure() {
    std::lock_guard hold(failure_mutex_);
    return listen_failure_;
}

size_t listen_thread::LiveCount() {
    std::lock_guard hold(list_mutex_);
    size_t n = 0;
    for (const auto& c : connections_)
        if (!c->Evicted()) ++n;
    return n;
}

// Example with kMaxConnections 64: keep is 63. With 63 live, none past the timeout, and the
// longest idle one evicted, live drops to 62 and the client is accepted. Connections that are
// busy, finished or already evicted have no idle time, so they are never chosen.
bool listen_thread::MakeRoom() {
    // With this client added, one slot must still be free for the next.
    const size_t keep = kMaxConnections - 1;
    // A quick count first, so the clock and the eviction scan are skipped while slots are
    // plentiful.
    if (LiveCount() < keep) return true;
    const int64_t now = clock_.NowNs();
    const auto timeout = idle_timeout_.load();
    std::lock_guard hold(list_mutex_);
    size_t live = 0;
    // A connection that never asked anything goes before one that did.
    peer_socket* longest = nullptr;
    // -1 ms so that any idle time, even 0 ms, beats the starting value.
    std::chrono::milliseconds longest_idle{-1};
    bool longest_served = true;
    for (auto& c : connections_) {
        if (c->Evicted()) continue;
        const auto idle = c->IdleFor(now);
        if (idle && *idle >= timeout) {
            log_->Write(L"closed a connection idle for %d s: slots run short<<",
                        static_cast<int>(idle->count() / 1000));
            c->Evict();
            continue;
        }
        ++live;
        // Connections without an idle time still count as live but cannot be picked for eviction.
        if (!idle) continue;
        const bool served = c->Served();
        // The candidate changes when none is chosen yet, when it replaces a served one with a
        // never-served one, or when it is idle longer within the same served state. A never-served
        // connection therefore wins over any served one, however short its idle time.
        if (longest == nullptr || (longest_served && !served) || (longest_served == served && *idle > longest_idle)) {
            longest_idle = *idle;
            longest = c.get();
            longest_served = served;
        }
    }
    // At most one connection is closed here, and only when the timed-out ones did not free enough.
    if (live >= keep && longest != nullptr) {
        log_->Write(L"closed the connection idle longest (%d ms, %ls) to keep a slot free<<",
                    static_cast<int>(longest_idle.count()), longest_served ? L"served" : L"never asked");
        longest->Evict();
        --live;
    }
    // False only when nothing could be evicted and all kMaxConnections slots are live.
    return live < kMaxConnections;
}

// Finished connections are moved out under the lock and stopped after it is released, so the joins
// do not block MakeRoom or the status getters.
void listen_thread::ReleaseFinished() {
    std::list<std::unique_ptr<peer_socket>> done;
    {
        std::lock_guard hold(list_mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->Finished()) {
                done.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The thread has left its loop; Stop only waits for it to return.
    for (auto& c : done) c->Stop();
}

// A listening socket left from an earlier run is closed before a new one is made.
int listen_thread::OnThreadProc() {
    CloseListenSocket();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        log_->Write(L"make listensocket error, %d<<", error);
        std::lock_guard hold(failure_mutex_);
        listen_failure_ = "no listening socket (" + std::string(std::strerror(error)) + ")";
        return 0;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    // Only this machine's clients may play files or change the cache folder.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int bound = -1;
    int error = 0;
    // Ports are tried in the sequence's order starting from first_port_. A 0 from PlayPortAt ends
    // the sequence early, and error keeps only the last bind failure's errno.
    for (int i = 0; i < kavo::local_service::kPlayPortSteps; ++i) {
        const int port = kavo::local_service::PlayPortAt(first_port_, i);
        if (port == 0) break;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            bound = port;
            break;
        }
        error = errno;
    }
    if (bound < 0) {
        log_->Write(L"bind listensocket error, %d<<", error);
        ::close(fd);
        // Which ports and whose: the one thing the user can act on.
        std::string why = "no port to listen on (" + std::string(std::strerror(error)) + ")";
        if (const auto held = kavo::local_service::PlayPortHolders(first_port_); !held.empty())
            why += ": " + kavo::local_service::DescribePortHolders(first_port_, held);
        log_->Write(L"%ls<<", utf8_to_wide(why).c_str());
        std::lock_guard hold(failure_mutex_);
        listen_failure_ = why;
        return 0;
    }
    // A backlog of 5; MakeRoom and the slot limit, not the backlog, bound how many clients are
    // served.
    if (::listen(fd, 5) != 0) {
        const int error = errno;
        log_->Write(L"listen error, %d<<", error);
        ::close(fd);
        std::lock_guard hold(failure_mutex_);
        listen_failure_ = "cannot listen on port " + std::to_string(bound) + " (" + std::strerror(error) + ")";
        return 0;
    }
    {
        std::lock_guard hold(socket_mutex_);
        listen_socket_ = fd;
    }
    log_->Write(L"listen port: %d ok<<", bound);
    // The port is published last: whoever sees it may count on the ready
    // event being there too.
    auto ready = kavo::platform::named_event::Create(kReadyEventName, true);
    port_ = static_cast<uint16_t>(bound);

    // The poll timeout puts an upper bound on how long it takes to notice Stop and to release
    // finished connections, even when no client connects.
    while (IsRunning()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, kAcceptPollMs);
        // Released on every wake, readable or not, so ended connections free their slots within
        // about kAcceptPollMs.
        ReleaseFinished();
        if (!IsRunning()) break;
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // A client refused below is closed before MakeRoom runs, so it never counts against the
        // slot limit.
        int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
        if (client < 0) {
            // Interrupted calls, a client gone before it was taken, and a spurious wake are
            // retried at once; other errors are logged and backed off below.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            log_->Write(L"accept error, %d<<", errno);
            // Out of descriptors and the like: do not spin on the error.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Play connections read any file the service's user can read: only
        // processes of that same user are served (the rule every client
        // applies to us in turn). Refused ones never take a slot.
        std::optional<uid_t> owner;
        if (!kavo::local_service::PeerIsOurs(client, &owner)) {
            log_->Write(L"refused connection of user %d from port %d<<", owner ? static_cast<int>(*owner) : -1,
                        static_cast<int>(ntohs(from.sin_port)));
            ::close(client);
            continue;
        }
        if (!MakeRoom()) {
            log_->Write(L"too many connections: %d, refused<<", static_cast<int>(kMaxConnections));
            ::close(client);
            continue;
        }
        auto conn = std::make_unique<peer_socket>(log_.get(), manager_.get(), client, clock_);
        // The timeout is read per connection, so a change made with SetFirstRequestTimeout applies
        // only to clients accepted after it.
        conn->SetFirstRequestTimeout(first_request_timeout_.load());
        if (!conn->Start()) {
            // No thread would ever serve or end it; the socket closes with it.
            log_->Write(L"start connection error<<");
            continue;
        }
        // Added only after its thread has started; ReleaseFinished and MakeRoom then see it under
        // the same lock.
        std::lock_guard hold(list_mutex_);
        connections_.push_back(std::move(conn));
    }
    // The port returns to 0 before the ready event is dropped, which is the reverse of the order
    // in which they were published.
    port_ = 0;
    ready.reset();
    CloseListenSocket();
    return 0;
}
