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

#include "foundation/mini_thread.h"
#include "foundation/mini_url.h"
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

    // Gates of `cfg`, the system's temporary folder (or "seeds/" under the
    // program directory when there is none), the program directory.
    static torrent_down_settings from(const remote_config& cfg);
};

// The seed cache folder: $TMPDIR or /tmp, or `program_dir` + "seeds/"
// (created) when neither is a folder.
std::wstring default_seed_dir(const std::wstring& program_dir);

// True when `body` is a torrent the engine's reader accepts and whose info
// hash is `hex_hash` (40 hexadecimal digits, either case). Otherwise `why`
// (when given) says what was wrong.
bool torrent_matches_hash(std::string_view body, std::wstring_view hex_hash, std::string* why = nullptr);

// True for exactly 40 hexadecimal digits.
bool is_hex40(std::wstring_view text);
bool is_hex40(std::string_view text);

class torrent_down : public mini_thread {
public:
    // Get results.
    enum : int {
        kOk = 0,
        kBadUrl = -1,
        kConnectFailed = -2,
        kSendFailed = -3,
        kBadReply = -4,
        kBodyBroken = -5,
        kStopped = -6,
        kTimedOut = -7,  // the exchange passed its deadline
    };

    torrent_down(mini_log* log, std::wstring_view address);
    torrent_down(mini_log* log, std::wstring_view address, torrent_down_settings settings);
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
    // the server one. It ends by the exchange time-out, or by `deadline`
    // when that comes first (kTimedOut; no status then). See the result
    // codes above.
    int Get(std::wstring_view url, mini_stream& body, int& status, bool blocking,
            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    static std::wstring BuildUrl(std::wstring_view address, std::wstring_view server);

    const std::wstring& address() const { return address_; }
    const std::wstring& direct_server() const { return direct_server_; }
    const std::wstring& info_hash() const { return info_hash_; }
    // What the gate named; read by the task once the seed is reported.
    std::vector<std::string> trackers() const;
    std::vector<std::string> res_servers() const;
    std::vector<std::string> seed_servers() const;
    const std::vector<std::wstring>& gates() const { return settings_.gates; }
    // The seed cache file of this address.
    std::wstring SeedCachePath() const;

    // Reads a gate reply into the lists; false when it is not bencode.
    // `*is_dict` tells whether it was a dictionary.
    bool ParseGateReply(std::string_view body, bool* is_dict);

private:
    void Report(const std::wstring& path, int state);
    bool GatePhase();
    void SeedPhase();
    // Writes the body to the cache file (through a temporary file and a
    // rename); the path it was written to.
    std::wstring SaveSeed(std::string_view body);
    int Connect(const mini_url& url, bool blocking, std::chrono::steady_clock::time_point deadline);

    mini_log* log_;
    std::wstring address_;
    std::wstring direct_server_;
    std::wstring info_hash_;
    mutable std::mutex lists_mutex_;
    std::vector<std::string> trackers_;
    std::vector<std::string> res_servers_;
    std::vector<std::string> seed_servers_;
    bool res_server_flag_ = false;
    seed_callback callback_ = nullptr;
    void* owner_ = nullptr;
    torrent_down_settings settings_;
    tcp_client sock_;
    mini_url url_;
};
