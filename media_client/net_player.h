#pragma once
// The process-wide player behind the media_* exports: asks the service to
// play a resource and drives the decoder's open, seek and step on a thread
// of its own; the decoder reads the resource back through the stream
// callbacks, which go to the player's service connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/mini_log.h"
#include "foundation/mini_thread.h"
#include "media_client/service_conn.h"
#include "platform/fs/fs.h"

namespace kavo::media {

// 40 lower-case hexadecimal digits of the SHA-1 of the address in the ANSI
// code page (no terminating NUL).
std::string resource_id_of(std::wstring_view address);

enum class command_kind { open, seek, step };

struct player_command {
    command_kind kind = command_kind::open;
    std::wstring address;
    void* window = nullptr;
    int32_t options[4] = {};  // start paused, down, mute, reserved
    int32_t a = 0;            // seek position / first step value
    int32_t b = 0;            // second step value
    // An open given while the service could not be reached at once: the
    // thread connects, then asks the service to play, unless a later open
    // or a close (another generation) came meanwhile.
    bool play_pending = false;
    uint64_t generation = 0;
};

// Commands from the exports to the player thread. It exists from the
// player's construction, so nothing given before the thread runs is lost;
// an open is never swallowed by a seek that follows it: an open replaces
// whatever waits (it belongs to the previous resource), a seek replaces
// waiting seeks and steps, a step replaces waiting steps.
class command_queue {
public:
    void Push(player_command cmd);
    // The oldest waiting command, or nothing after the time-out on `clock`
    // or a Wake.
    std::optional<player_command> WaitTake(std::chrono::milliseconds timeout,
                                           kavo::clock& clock = kavo::steady_clock());
    void Wake();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<player_command> m_pending;
    bool m_woken = false;
};

struct player_options {
    conn_config conn;
    service_host* host = &service_host::System();
    // How long media_init waits at most, after starting the thread, for
    // the connection (the service may be starting).
    std::chrono::milliseconds settle{200};
    // How long a caller's thread (media_init, media_open) may spend on a
    // connect of its own; the retries run on the player thread.
    std::chrono::milliseconds caller_bound{200};
    // How long the thread waits for a command before checking the link.
    std::chrono::milliseconds poll{1000};
    // How long closing the decoder may wait for a read in progress before
    // that read is cut short.
    std::chrono::milliseconds close_grace{500};
};

class net_player : public mini_thread, public conn_owner {
public:
    // Opens the log, makes the connection (starting the desktop player when
    // absent), tries once to connect within caller_bound, and creates the
    // decoder with the stream callbacks. Starting the service and the
    // connect retries are the thread's.
    explicit net_player(const player_options& options);
    // Ends the thread, closes and frees the decoder, drops the connection.
    ~net_player() override;

    bool InitInstance() override;
    int ExitInstance() override;
    int OnThreadProc() override;

    // The thread asks the service to play (connecting first when it must);
    // a running thread's answer is in ResStyle when Open returns if it came
    // within caller_bound (plus the reply's bound when connected), else
    // later (the local error code 3 then comes from the thread once its
    // tries failed, 6 once the service could not be started). Open never
    // sends a request itself. A service that goes away during the play
    // leaves code 5 (the play flag stays set, so the player sees both and
    // stops).
    void Open(const wchar_t* address, void* window, int32_t start_paused, int32_t down, int32_t mute, int32_t reserved);
    int32_t Close();
    void Seek(int32_t position);
    void Step(int32_t amount, int32_t direction);

    int32_t ResStyle() const { return m_res_style.load(); }
    int32_t LocalError() const { return m_local_error.load(); }
    int32_t IsPlaying() const { return m_playing.load(); }
    // Why the service could not be started (one sentence), empty when it
    // could (see kServiceNotStarted).
    std::string ServiceReport() const { return m_conn->StartReport(); }
    service_conn& Connection() { return *m_conn; }

    std::string ResourceId() const override;
    void SetLocalError(int32_t code) override { m_local_error = code; }

private:
    void Run(const player_command& cmd);
    int32_t CloseDecoder();
    // The thread has handled the play request of open `generation`.
    void Answered(uint64_t generation);
    // Waits at most `bound` until it has, or another open or a close came.
    void WaitAnswered(uint64_t generation, std::chrono::milliseconds bound);

    player_options m_options;
    // Held while the player lives: the claim on its log file's name.
    platform::unique_fd m_log_claim;
    std::unique_ptr<mini_log> m_log;
    std::unique_ptr<service_conn> m_conn;
    mutable std::mutex m_id_mutex;
    std::string m_resource_id;
    command_queue m_commands;
    std::atomic<int32_t> m_res_style{-1};
    std::atomic<int32_t> m_local_error{0};
    std::atomic<int32_t> m_playing{0};
    std::atomic<uint64_t> m_generation{0};  // of the last open or close
    std::mutex m_answer_mutex;              // with m_answer_cv: m_answered
    std::condition_variable m_answer_cv;
    uint64_t m_answered = 0;  // the last open whose play request the thread handled
    // Set when the service ended during a play or could not be started:
    // the thread starts none until the next open.
    std::atomic<bool> m_wait_for_open{false};
};

// The library's own folder, ending in '/'.
std::wstring library_dir();
// What media_init builds a player with: the real machine, the port of
// KAVO_PLAY_PORT (9000 when unset). Tests may change it before media_init.
player_options& default_player_options();

}  // namespace kavo::media
