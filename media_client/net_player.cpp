#include "media_client/net_player.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "decoder/trelk.h"
#include "foundation/file.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"

namespace kavo::media {

std::string resource_id_of(std::wstring_view address) {
    const std::string ansi = name_to_ansi(address);
    const auto digest = sha1_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ansi.data()), ansi.size()));
    return hash_to_hex(digest.data());
}

std::wstring library_dir() { return platform::from_fs_name(platform::install_dir()); }

player_options& default_player_options() {
    static player_options options = [] {
        player_options o;
        o.conn.program_dir = library_dir();
        o.conn.port = conn_config::PortFromEnvironment();
        return o;
    }();
    return options;
}

void command_queue::Push(player_command cmd) {
    {
        std::lock_guard hold(m_mutex);
        auto drop = [this](auto pred) { std::erase_if(m_pending, pred); };
        switch (cmd.kind) {
            case command_kind::open:
                m_pending.clear();
                break;
            case command_kind::seek:
                drop([](const player_command& c) { return c.kind != command_kind::open; });
                break;
            case command_kind::step:
                drop([](const player_command& c) { return c.kind == command_kind::step; });
                break;
        }
        m_pending.push_back(std::move(cmd));
    }
    m_cv.notify_one();
}

std::optional<player_command> command_queue::WaitTake(std::chrono::milliseconds timeout, kavo::clock& clock) {
    std::unique_lock hold(m_mutex);
    kavo::wait_for(clock, m_cv, hold, timeout, [this] { return m_woken || !m_pending.empty(); });
    m_woken = false;
    if (m_pending.empty()) return std::nullopt;
    player_command cmd = std::move(m_pending.front());
    m_pending.pop_front();
    return cmd;
}

void command_queue::Wake() {
    {
        std::lock_guard hold(m_mutex);
        m_woken = true;
    }
    m_cv.notify_one();
}

namespace {

net_player& owner_of(void* owner) { return *static_cast<net_player*>(owner); }

int32_t stream_open(void*, intptr_t) { return 0; }
int32_t stream_close(void* owner) { return owner_of(owner).Connection().Stop(); }
int32_t stream_size(void* owner, int64_t* size) {
    owner_of(owner).Connection().Size(size);
    return 0;
}
int32_t stream_read(void* owner, uint8_t* buffer, int32_t count) {
    return owner_of(owner).Connection().Read(buffer, count);
}
int64_t stream_seek(void* owner, int64_t pos, int32_t) { return owner_of(owner).Connection().Seek(pos); }

// The log file of a player in `dir`: "palvane.log" for the first player of
// the folder, "palvane-2.log" and on for those that run beside it (players
// of one install in several processes), so two never write into one file.
// A name is taken while its ".lock" file is locked; `claim` holds the lock.
std::wstring claim_log_path(const std::wstring& dir, platform::unique_fd& claim) {
    constexpr int kNames = 16;
    (void)create_directories(dir);
    for (int n = 1; n <= kNames; ++n) {
        const std::wstring name = n == 1 ? L"palvane.log" : L"palvane-" + std::to_wstring(n) + L".log";
        platform::unique_fd fd(
            ::open(platform::fs_name(dir + name + L".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd) break;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            claim = std::move(fd);
            return dir + name;
        }
    }
    // No lock to be had (a folder without rights, or every name in use):
    // a name no other process has.
    return dir + L"palvane-p" + std::to_wstring(::getpid()) + L".log";
}

}  // namespace

net_player::net_player(const player_options& options) : m_options(options) {
    m_name = L"net_player";
    m_log = std::make_unique<mini_log>(claim_log_path(m_options.conn.program_dir + L"log/", m_log_claim), true);
    m_log->Write(L"start...<<");
    m_conn = std::make_unique<service_conn>(*this, *m_log, m_options.conn, *m_options.host);
    m_conn->ConnectNow(m_options.caller_bound);
    trelk_create();
    trelk_cb(this, stream_open, stream_close, stream_size, stream_read, stream_seek);
}

net_player::~net_player() {
    m_running = false;
    // A reconnection in progress (the service gone) gives up at once.
    m_conn->Abort();
    m_commands.Wake();
    Stop();
    CloseDecoder();
    trelk_free();
    m_conn->Disconnect();
    m_conn.reset();
    m_log.reset();
}

bool net_player::InitInstance() {
    m_log->Write(L"net_player::InitInstance<<");
    return true;
}

int net_player::ExitInstance() {
    m_log->Write(L"net_player::ExitInstance<<");
    return 0;
}

int net_player::OnThreadProc() {
    m_conn->ConnectService();
    if (m_conn->StartFailed()) m_wait_for_open = true;
    m_log->Write(L"connect ok<<<<<");
    while (IsRunning()) {
        std::optional<player_command> cmd = m_commands.WaitTake(m_options.poll, m_options.host->Clock());
        if (!IsRunning()) break;
        if (cmd) {
            Run(*cmd);
        } else if (m_wait_for_open) {
            // The service ended or could not start: starting one again is
            // the user's choice (the next open), not this thread's.
        } else if (!m_conn->LinkAlive()) {
            if (m_playing && !m_conn->ConnectNow(m_options.caller_bound)) {
                // The service is gone in the middle of a play: the play
                // ends with a code the player can tell its user, instead
                // of a quiet new service that knows nothing of it.
                m_log->Write(L"the service ended during the play<<");
                m_wait_for_open = true;
                trelk_close();
                m_local_error = kServiceEnded;
                continue;
            }
            m_local_error = kNoError;
            m_playing = 0;
            trelk_close();
            m_conn->ConnectService();
            if (m_conn->StartFailed()) m_wait_for_open = true;
        }
    }
    m_log->Write(L"end net_player::OnThreadProc....");
    return 0;
}

void net_player::Run(const player_command& cmd) {
    switch (cmd.kind) {
        case command_kind::open:
            if (cmd.play_pending) {
                if (!m_conn->IsConnected()) m_conn->ConnectService();
                if (!IsRunning() || cmd.generation != m_generation) {
                    Answered(cmd.generation);
                    break;
                }
                if (!m_conn->IsConnected() && m_conn->StartFailed()) {
                    // Nothing to play from; the code tells the player why.
                    m_wait_for_open = true;
                    m_local_error = kServiceNotStarted;
                    Answered(cmd.generation);
                    break;
                }
                m_res_style = m_conn->Play(name_to_ansi(cmd.address));
                Answered(cmd.generation);
            }
            trelk_open(cmd.address.c_str(), cmd.window, cmd.options[0], cmd.options[1], cmd.options[2], cmd.options[3]);
            break;
        case command_kind::seek:
            trelk_seek(cmd.a);
            break;
        case command_kind::step:
            trelk_step(cmd.a, cmd.b);
            break;
    }
}

std::string net_player::ResourceId() const {
    std::lock_guard hold(m_id_mutex);
    return m_resource_id;
}

void net_player::Open(const wchar_t* address, void* window, int32_t start_paused, int32_t down, int32_t mute,
                      int32_t reserved) {
    m_local_error = kNoError;
    m_playing = 1;
    m_wait_for_open = false;
    player_command cmd;
    cmd.kind = command_kind::open;
    cmd.address = address ? address : L"";
    cmd.window = window;
    cmd.options[0] = start_paused;
    cmd.options[1] = down;
    cmd.options[2] = mute;
    cmd.options[3] = reserved;
    {
        std::lock_guard hold(m_id_mutex);
        m_resource_id = resource_id_of(cmd.address);
    }
    cmd.generation = ++m_generation;
    const uint64_t generation = cmd.generation;
    // Every play request goes out on the thread, in order with the
    // decoder's open and the reconnects. Connected, the caller waits for
    // its answer as long as a reply of its own would take; not connected,
    // it returns at once, as it always did, and the thread sends the
    // request once it has a connection: a page that opens many addresses
    // while no service answers is not held for each of them.
    m_res_style = -1;
    cmd.play_pending = true;
    const bool connected = m_conn->IsConnected();
    const std::chrono::milliseconds bound = m_options.caller_bound + m_options.conn.reply_timeout;
    m_commands.Push(std::move(cmd));
    // A thread not started yet takes the open when it starts.
    if (IsRunning() && connected) WaitAnswered(generation, bound);
}

void net_player::Answered(uint64_t generation) {
    {
        std::lock_guard hold(m_answer_mutex);
        m_answered = generation;
    }
    m_answer_cv.notify_all();
}

void net_player::WaitAnswered(uint64_t generation, std::chrono::milliseconds bound) {
    std::unique_lock hold(m_answer_mutex);
    m_answer_cv.wait_for(hold, bound, [&] { return m_answered >= generation || m_generation != generation; });
}

int32_t net_player::Close() {
    m_local_error = kNoError;
    m_playing = 0;
    ++m_generation;
    return CloseDecoder();
}

int32_t net_player::CloseDecoder() {
    // The decoder's thread may be inside a read that the service answers
    // slowly (or never): when closing takes longer than a moment, that
    // read is cut short so the close does not wait for it.
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock hold(lock);
        if (!kavo::wait_for(m_options.host->Clock(), cv, hold, m_options.close_grace, [&] { return done; }))
            m_conn->Interrupt();
    });
    const int32_t r = trelk_close();
    {
        std::lock_guard hold(lock);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    return r;
}

void net_player::Seek(int32_t position) {
    player_command cmd;
    cmd.kind = command_kind::seek;
    cmd.a = position;
    m_commands.Push(std::move(cmd));
}

void net_player::Step(int32_t amount, int32_t direction) {
    player_command cmd;
    cmd.kind = command_kind::step;
    cmd.a = amount;
    cmd.b = direction;
    m_commands.Push(std::move(cmd));
}

}  // namespace kavo::media
