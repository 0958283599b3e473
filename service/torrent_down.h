#pragma once
// Turns a resource address into a torrent file on the local disk: asks the
// gate servers about the resource, collects its resource servers, trackers
// and seed servers, and fetches the torrent from the seed cache, a seed
// server or a resource server. Runs once on its own thread and reports its
// progress through a callback with the task states.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/mini_thread.h"
#include "foundation/mini_url.h"
#include "platform/time/clock.h"
#include "service/play_address.h"
#include "service/remote_config.h"
#include "service/tcp_client.h"

class mini_log;
class mini_stream;

// Callback states (the playback task's own state values).
enum seed_state : int {
    kSeedGateLoginFailed = 2,
    kSeedResNotOnGate = 3,
    kSeedGateReplyBad = 4,
    kSeedGateOk = 5,
    kSeedNotFound = 7,
    kSeedReady = 8,
    // Sources answered, but only with torrents the engine's reader refuses
    // or that name another resource (nothing was cached): the task's open
    // failed.
    kSeedUnusable = 16,
};

// Why a torrent fetch, one of its exchanges, or a torrent it was given
// failed. The exchange codes negated are the results the log's "ret="
// lines show.
enum class torrent_down_errc {
    // One exchange with a gate or server.
    bad_url = 1,
    connect_failed = 2,
    send_failed = 3,
    bad_reply = 4,    // no reply, a head that did not parse, or a status not 2xx
    body_broken = 5,  // the body broke off or passed its cap
    stopped = 6,
    timed_out = 7,  // the exchange passed its deadline
    // A torrent from the cache or a server that is not used.
    no_info_hash = 20,      // the address has no 40-digit hash to check against
    bad_metainfo = 21,      // the engine's reader refuses it
    wrong_info_hash = 22,   // a torrent of another resource
    cache_unreadable = 23,  // the cache file is too large or cannot be read
    cache_not_ours = 24,    // a link, or a file others may change or move
    // How a fetch that found no torrent ended.
    gate_unreachable = 40,        // no gate answered (state 2)
    not_on_gate = 41,             // a gate answered with a status, not with its lists (state 3)
    gate_reply_not_bencode = 42,  // state 4
    gate_reply_not_dict = 43,     // state 4
    no_torrent = 44,              // no source had one (state 7)
    seed_phase_expired = 45,      // the seed phase's deadline ended the search (state 7)
    torrent_unusable = 46,        // sources answered only with torrents not used (state 16)
};
template <>
struct std::is_error_code_enum<torrent_down_errc> : std::true_type {};
std::error_code make_error_code(torrent_down_errc e);

// One source asked for the torrent, in the order they were asked.
struct fetch_attempt {
    enum class source { gate, cache, seed_server, res_server };
    source from = source::gate;
    // The URL asked (the cache file's path for the cache).
    std::wstring where;
    // None when this source supplied the torrent (or, for a gate, its lists).
    kavo::error error;
    // The reply's HTTP status; 0 when none came.
    int status = 0;
};

// (owner, seed file path, state); the path is empty except with kSeedReady.
// The states come in this order: (2 | 3 | 4), or 5 then (8 | 7 | 16).
using seed_callback = void (*)(void* owner, const std::wstring& path, int state);

struct torrent_down_settings {
    // Gate endpoint URLs, tried in order.
    std::vector<std::wstring> gates;
    int tries_per_gate = 10;
    int gate_connect_timeout_ms = 5000;
    int server_connect_timeout_ms = 3000;
    int io_timeout_ms = 10000;
    int gate_phase_timeout_ms = 60000;
    // One exchange (connect, request, whole reply) ends by this time
    // whatever the server trickles; the seed phase as a whole too.
    int exchange_timeout_ms = 20000;
    int seed_phase_timeout_ms = 60000;
    // Names kept from one gate reply per list, and seed and resource
    // servers tried per list.
    size_t max_listed = 64;
    size_t max_tried = 16;
    // Folder of the seed cache ("<hash>.dat"), ending in '/'.
    std::wstring seed_dir;
    // Folder of the fallback file when the cache folder cannot be written.
    std::wstring program_dir;
    // Caps on what a server may make us hold in memory.
    size_t max_gate_body = 1u << 20;
    size_t max_seed_body = 64u << 20;
    size_t max_head = 16u << 10;
    // What the time-outs and phase deadlines are measured on; null is the
    // steady clock. Waits on sockets still take real time: a hand-moved
    // clock is seen when a wait ends.
    kavo::clock* clock = nullptr;

    // Gates of `cfg`, the system's temporary folder (or "seeds/" under the
    // program directory when there is none), the program directory.
    static torrent_down_settings from(const remote_config& cfg);
};

// The seed cache folder: $TMPDIR or /tmp, or `program_dir` + "seeds/"
// (created) when neither is a folder.
std::wstring default_seed_dir(const std::wstring& program_dir);

// None when `body` is a torrent the engine's reader accepts and whose info
// hash is `hex_hash` (40 hexadecimal digits, either case); otherwise
// no_info_hash, bad_metainfo or wrong_info_hash, and `why` (when given)
// says what was wrong in words for the log.
kavo::error check_torrent(std::string_view body, std::wstring_view hex_hash, std::string* why = nullptr);

class torrent_down final : public mini_thread {
public:
    torrent_down(mini_log* log, std::wstring_view address);
    torrent_down(mini_log* log, std::wstring_view address, torrent_down_settings settings);
    torrent_down(mini_log* log, play_address address, torrent_down_settings settings);
    ~torrent_down() override;

    void SetCallback(seed_callback cb, void* owner) {
        callback_ = cb;
        owner_ = owner;
    }

    // Cuts short any connect, send or receive in progress and waits for the
    // thread.
    bool Stop() override;
    int OnThreadProc() override;
    int ExitInstance() override;

    // One HTTP GET. `blocking` picks the gate connect time-out, otherwise
    // the server one. It ends by the exchange time-out, or by `deadline_ns`
    // (of the settings' clock) when that comes first (timed_out; no status
    // then). None, or one of the exchange codes of torrent_down_errc.
    kavo::error Get(std::wstring_view url, mini_stream& body, int& status, bool blocking,
                    int64_t deadline_ns = INT64_MAX);

    // The address without its trailing "/".
    const std::wstring& address() const { return address_.text(); }
    const std::wstring& direct_server() const { return direct_server_; }
    const std::wstring& info_hash() const { return info_hash_; }
    // What the gate named; read by the task once the seed is reported.
    std::vector<std::string> trackers() const;
    std::vector<std::string> res_servers() const;
    std::vector<std::string> seed_servers() const;
    const std::vector<std::wstring>& gates() const { return settings_.gates; }
    // The seed cache file of this address.
    std::wstring SeedCachePath() const;

    // Reads a gate reply into the lists: none, gate_reply_not_bencode, or
    // gate_reply_not_dict (nothing listed).
    kavo::error ParseGateReply(std::string_view body);
    // The last gate reply said it has an advertisement ("hasad").
    bool gate_has_ad() const { return has_ad_; }

    // Every source asked so far, and how the fetch ended: none once a
    // torrent was reported, else why not (a code of the last group of
    // torrent_down_errc). Read them once the thread has ended.
    std::vector<fetch_attempt> attempts() const;
    kavo::error result() const;

private:
    void Report(const std::wstring& path, int state);
    void Record(fetch_attempt::source from, std::wstring where, kavo::error error, int status);
    void End(kavo::error why);
    bool GatePhase();
    void SeedPhase();
    // Writes the body to the cache file (through a temporary file and a
    // rename); the path it was written to.
    std::wstring SaveSeed(std::string_view body);
    kavo::error Connect(const mini_url& url, bool blocking, int64_t deadline_ns);
    kavo::clock& Clock() const { return settings_.clock != nullptr ? *settings_.clock : kavo::steady_clock(); }
    // Milliseconds left until `deadline_ns` (rounded up, so a wait of that
    // long ends past it), at most `cap`; 0 once it has passed.
    int LeftMs(int64_t deadline_ns, int cap) const;

    mini_log* log_;
    play_address address_;
    std::wstring direct_server_;
    std::wstring info_hash_;
    mutable std::mutex lists_mutex_;
    std::vector<std::string> trackers_;
    std::vector<std::string> res_servers_;
    std::vector<std::string> seed_servers_;
    std::vector<fetch_attempt> attempts_;
    kavo::error result_;
    bool res_server_flag_ = false;
    bool has_ad_ = false;
    seed_callback callback_ = nullptr;
    void* owner_ = nullptr;
    torrent_down_settings settings_;
    tcp_client sock_;
    mini_url url_;
};
