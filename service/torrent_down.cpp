/*
 * Fetches a torrent for a play address on a worker thread, in two phases: a gate server is asked
 * for lists of resource servers, trackers and seed servers, and then the torrent is looked for in
 * a local cache, on seed servers and on resource servers, in that order. Each torrent fetched is
 * checked with the engine's decoder against the address's info hash before it is saved and
 * reported ready. Every try and the final error are stored under one mutex, so other threads can
 * read the lists, attempts and result while the thread runs. Outcomes reach the owner through a
 * callback carrying a path and a state code, and Stop clears the running flag and cancels the
 * socket so that a pending wait ends early.
 */
#include "service/torrent_down.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/data/decode_file.h"
#include "foundation/bencode.h"
#include "foundation/file.h"
#include "foundation/mini_httpreq.h"
#include "foundation/mini_log.h"
#include "foundation/mini_stream.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "service/http_reply_reader.h"

namespace {

// Number of name look-up tries in Connect; each try is also limited by the time left before the
// deadline.
constexpr int kNameLookups = 6;

// Folds only ASCII capitals, by adding 32 to A to Z; every other character passes unchanged.
wchar_t lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? c + 32 : c; }

std::wstring wide(std::string_view s) { return ansi_to_wide(s); }

// How a look in the seed cache ended.
enum class cache_look { missing, read, unreadable, not_ours };

// True when nobody but us (and root) can rename or remove entries of the
// folder: ours or root's, and writable by no one else or sticky.
bool folder_keeps_our_files(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Any owner other than us or root could rename entries in the folder at will.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    // Mask 022 covers the group and other write bits, so mode 0755 passes. A folder with mode
    // 1777, such as /tmp, passes through its sticky bit, under which only an entry's owner may
    // rename or remove it.
    return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Reads the cached torrent at `path` whole, at most `cap` bytes. The cache
// usually lies in the shared temporary folder, where another user may put
// a file or a link under our name first: one naming other trackers and web
// seeds, or swapped for another torrent between this check and the
// engine's own read. So only a plain file of ours that nobody else may
// write, in a folder where nobody else may move it, is read.
cache_look read_cache(const std::wstring& path, size_t cap, std::string& out) {
    const std::string name = kavo::platform::fs_name(path);
    // Not blocking: a pipe under our name must not hold the thread.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // With O_NOFOLLOW, a symbolic link in the last component makes open fail with ELOOP, and that
    // is reported as not ours. A missing file is a plain miss, which the caller skips without
    // recording it.
    if (fd < 0) {
        if (errno == ENOENT) return cache_look::missing;
        return errno == ELOOP ? cache_look::not_ours : cache_look::unreadable;
    }
    struct stat st {};
    cache_look look = cache_look::read;
    // The size comes from the open descriptor, so it describes the same file that is then read. A
    // file larger than cap is refused before any memory is reserved for it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap) {
        look = cache_look::unreadable;
    } else if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
               !folder_keeps_our_files(name.substr(0, std::max<size_t>(name.rfind('/'), 1)))) {
        // The folder is the name cut at its last slash: "/tmp/x.dat" gives "/tmp". For "/x.dat",
        // rfind gives 0, which max raises to 1, so the root "/" is checked.
        look = cache_look::not_ours;
    } else {
        // The buffer is sized exactly to the file, and the loop fills it across short reads.
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n <= 0) {
                // EINTR retries the read. A zero return means the file ended early, for example
                // when it shrank after fstat. That ends the loop, and the short count makes the
                // result unreadable.
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (done != out.size()) look = cache_look::unreadable;
    }
    ::close(fd);
    // The descriptor is closed on every path that opened it.
    return look;
}

// Writes `body` to a fresh temporary file beside `path`, flushes it to the
// disk and renames it over `path`, so a reader never sees half a torrent.
bool write_replacing(const std::wstring& path, std::string_view body, int& error) {
    // The process id plus this counter make temporary names distinct across threads and processes.
    // O_EXCL then refuses any name that already exists, a link included.
    static std::atomic<unsigned> counter{0};
    const std::string target = kavo::platform::fs_name(path);
    const std::string temp =
        target + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno;
        return false;
    }
    size_t done = 0;
    while (done < body.size()) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // fsync puts the data on disk before the rename makes the target name point at it.
    bool ok = done == body.size() && ::fsync(fd) == 0;
    // When errno is zero, for example after a write that returned 0, EIO is reported, so the
    // caller never gets a zero error.
    if (!ok) error = errno ? errno : EIO;
    ::close(fd);
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    // The temporary file is removed on any failure, including a failed rename, and the target is
    // then left as it was.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

// Maps each torrent_down_errc to its text. The function-local static is built once, on the first
// call.
const kavo::table_category& torrent_down_category() {
    using e = torrent_down_errc;
    static const kavo::table_category category("torrent fetch",
                                               {
                                                   {e::bad_url, "bad URL"},
                                                   {e::connect_failed, "connect failed"},
                                                   {e::send_failed, "send failed"},
                                                   {e::bad_reply, "bad reply"},
                                                   {e::body_broken, "body broken off or too large"},
                                                   {e::stopped, "stopped"},
                                                   {e::timed_out, "exchange timed out"},
                                                   {e::no_info_hash, "no info hash to check against"},
                                                   {e::bad_metainfo, "bad metainfo"},
                                                   {e::wrong_info_hash, "torrent of another resource"},
                                                   {e::cache_unreadable, "cache file unreadable"},
                                                   {e::cache_not_ours, "cache file not this user's alone"},
                                                   {e::gate_unreachable, "no gate answered"},
                                                   {e::not_on_gate, "resource not on the gate"},
                                                   {e::gate_reply_not_bencode, "gate reply is not bencode"},
                                                   {e::gate_reply_not_dict, "gate reply is not a dictionary"},
                                                   {e::no_torrent, "no source had the torrent"},
                                                   {e::seed_phase_expired, "seed phase deadline passed"},
                                                   {e::torrent_unusable, "only unusable torrents"},
                                               });
    return category;
}

// Pairs the enum value with the category above to form a std::error_code.
std::error_code make_error_code(torrent_down_errc e) { return {static_cast<int>(e), torrent_down_category()}; }

// Returns an empty error when the torrent decodes and its info hash equals hex_hash. When why is
// given, it receives the reason for a refusal, or is cleared on success.
kavo::error check_torrent(std::string_view body, std::wstring_view hex_hash, std::string* why) {
    const auto refuse = [why](torrent_down_errc e, std::string text) {
        if (why) *why = std::move(text);
        return kavo::error(e);
    };
    // The 40-character check comes before positions 0 to 39 of both hashes are indexed below.
    if (!is_hex40(hex_hash)) return refuse(torrent_down_errc::no_info_hash, "no info hash to check against");
    // The engine's own reader, so a torrent cached here is one the download
    // will open: safe paths, pieces that cover the data, sane sizes.
    CDecodeFile torrent;
    if (!torrent.OpenBuffer(body)) return refuse(torrent_down_errc::bad_metainfo, torrent.GetError());
    const std::wstring& hex = torrent.GetHexInfoHash();
    // Only the given hash is folded to lowercase, so "ABC…" and "abc…" both match. The decoder's
    // hash is compared as it comes.
    for (size_t i = 0; i < 40; ++i)
        if (hex[i] != lower(hex_hash[i]))
            return refuse(torrent_down_errc::wrong_info_hash, "info hash " + wide_to_utf8(hex));
    if (why) why->clear();
    return {};
}

// Picks the folder in this order: TMPDIR when it is set, non-empty and an existing directory; then
// /tmp/; then "seeds/" under the program folder, which is created here.
std::wstring default_seed_dir(const std::wstring& program_dir) {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
        std::wstring dir = normalize_dir(kavo::platform::from_fs_name(tmp));
        if (is_directory(dir)) return dir;
    }
    if (is_directory(L"/tmp")) return L"/tmp/";
    std::wstring dir = program_dir + L"seeds/";
    (void)create_directories(dir);  // a failure shows when a seed file is written there
    return dir;
}

// Copies the gate list and timeouts from the remote configuration; every other field keeps its
// default. The seed folder is chosen from the module's own folder.
torrent_down_settings torrent_down_settings::from(const remote_config& cfg) {
    torrent_down_settings s;
    s.gates = gate_endpoints(cfg.gate_host);
    s.gate_connect_timeout_ms = cfg.gate_connect_timeout_ms;
    s.server_connect_timeout_ms = cfg.server_connect_timeout_ms;
    s.io_timeout_ms = cfg.io_timeout_ms;
    s.gate_phase_timeout_ms = cfg.gate_phase_timeout_ms;
    s.program_dir = path_dir(get_module_path());
    s.seed_dir = default_seed_dir(s.program_dir);
    return s;
}

torrent_down::torrent_down(mini_log* log, std::wstring_view address)
    : torrent_down(log, play_address::parse(address), torrent_down_settings::from(remote_config::load_default())) {}

torrent_down::torrent_down(mini_log* log, std::wstring_view address, torrent_down_settings settings)
    : torrent_down(log, play_address::parse(address), std::move(settings)) {}

torrent_down::torrent_down(mini_log* log, play_address address, torrent_down_settings settings)
    : log_(log), address_(std::move(address)), settings_(std::move(settings)) {
    // A direct address carries its server itself; GatePhase skips the gates when this text has
    // five or more characters.
    if (address_.direct()) {
        direct_server_ = address_.given();
        if (log_) log_->Write(L"no gate server.<<");
    }
    // The hash may not be well formed; SeedPhase tests it before using it for a cache name or a
    // URL.
    info_hash_ = address_.info_hash();
}

// Stopping here ends the thread before the members it uses are destroyed.
torrent_down::~torrent_down() { Stop(); }

bool torrent_down::Stop() {
    // The flag first: a wait cut short must find the thread told to end,
    // not try again.
    m_running = false;
    // Cancel comes before the thread's Stop so that a socket wait in progress returns and the loop
    // can see the cleared flag. Close follows the thread's Stop.
    sock_.Cancel();
    mini_thread::Stop();
    sock_.Close();
    return true;
}

// Runs as the thread exits; the socket is closed there too.
int torrent_down::ExitInstance() {
    sock_.Close();
    return 0;
}

// Each getter copies its list under lists_mutex_, so a caller gets a consistent snapshot while the
// thread appends.
std::vector<std::string> torrent_down::trackers() const {
    std::lock_guard lock(lists_mutex_);
    return trackers_;
}

std::vector<std::string> torrent_down::res_servers() const {
    std::lock_guard lock(lists_mutex_);
    return res_servers_;
}

std::vector<std::string> torrent_down::seed_servers() const {
    std::lock_guard lock(lists_mutex_);
    return seed_servers_;
}

// For example, seed_dir "/tmp/" and a 40-digit hash give "/tmp/<hash>.dat".
std::wstring torrent_down::SeedCachePath() const { return settings_.seed_dir + info_hash_ + L".dat"; }

std::vector<fetch_attempt> torrent_down::attempts() const {
    std::lock_guard lock(lists_mutex_);
    return attempts_;
}

kavo::error torrent_down::result() const {
    std::lock_guard lock(lists_mutex_);
    return result_;
}

// Appends under the same mutex that the getters take.
void torrent_down::Record(fetch_attempt::source from, std::wstring where, kavo::error error, int status) {
    std::lock_guard lock(lists_mutex_);
    attempts_.push_back({from, std::move(where), error, status});
}

// Sets the final error; a later call replaces an earlier one.
void torrent_down::End(kavo::error why) {
    std::lock_guard lock(lists_mutex_);
    result_ = why;
}

// Nothing is reported when no callback is set; owner_ is passed back unchanged.
void torrent_down::Report(const std::wstring& path, int state) {
    if (callback_) callback_(owner_, path, state);
}

// Rounds the time left up to whole milliseconds, clamped to 1..cap; it returns 0 only once the
// deadline is reached. Examples: 2300 µs left gives (2300+999)/1000 = 3; 400 ns left gives 0 µs,
// which is raised to 1; 60 s left with cap 5000 gives 5000.
int torrent_down::LeftMs(int64_t deadline_ns, int cap) const {
    const int64_t now = Clock().NowNs();
    if (now >= deadline_ns) return 0;
    const int64_t us = (deadline_ns - now) / 1000;
    return static_cast<int>(std::clamp<int64_t>((us + 999) / 1000, 1, cap));
}

namespace {
// Less time than this left is no time for a connect.
constexpr int kLeastConnectMs = 10;
constexpr int64_t kNsPerMs = 1'000'000;
}  // namespace

// blocking selects the gate connect timeout; otherwise the server connect timeout applies. Both
// look-ups and the connect share the one deadline.
kavo::error torrent_down::Connect(const mini_url& url, bool blocking, int64_t deadline) {
    const std::string host = to_ansi(url.GetHost());
    uint32_t ip = 0;
    bool resolved = false;
    const int connect_ms = blocking ? settings_.gate_connect_timeout_ms : settings_.server_connect_timeout_ms;
    // The look-up counts in the connect's time: name servers that never
    // answer keep this thread no longer than a server that never answers.
    for (int i = 0; i < kNameLookups && IsRunning() && !resolved; ++i) {
        // Look-ups stop at the first success, when the thread is stopped, or when the deadline
        // passes.
        const int wait = LeftMs(deadline, connect_ms);
        if (wait == 0) break;
        resolved = resolve_ipv4(host, ip, wait);
    }
    // Example: with a connect timeout of 3000 and 4 ms left, min(10, 3000) is 10, so the result is
    // timed_out without trying. A configured timeout below 10 becomes the floor instead.
    const int timeout = LeftMs(deadline, connect_ms);
    // With next to no time left (a wait may end a millisecond early) no
    // connect is begun.
    if (timeout <
        std::min(kLeastConnectMs, blocking ? settings_.gate_connect_timeout_ms : settings_.server_connect_timeout_ms))
        return torrent_down_errc::timed_out;
    // A failed look-up and a failed connect both give connect_failed.
    if (!resolved || sock_.Connect(ip, url.port, timeout) != tcp_client::result::ok) {
        if (log_) log_->Write(L"connect gate timeout<<");
        return torrent_down_errc::connect_failed;
    }
    return {};
}

kavo::error torrent_down::Get(std::wstring_view url_text, mini_stream& body, int& status, bool blocking,
                              int64_t deadline) {
    if (!url_.Parse(url_text)) return torrent_down_errc::bad_url;
    // The exchange never runs past exchange_timeout_ms from now. For example, a deadline 30 s away
    // with a 10000 ms exchange timeout gives 10 s.
    deadline = std::min(deadline, Clock().NowNs() + settings_.exchange_timeout_ms * kNsPerMs);
    if (kavo::error e = Connect(url_, blocking, deadline)) return e;
    if (!IsRunning()) return torrent_down_errc::stopped;

    mini_httpreq req;
    const std::string path = wide_to_utf8(url_.get_path());
    // Only the path is URL-encoded; the extra part is appended as it is.
    req.SetPath(ansi_to_wide(url_encode(path.data(), path.size())) + url_.get_extra());
    req.SetHeader(L"Host", url_.GetHost());
    req.SetHeader(L"Accept", L"*/*");
    req.SetHeader(L"Accept-Language", L"zh-CN");
    req.SetHeader(L"Accept-Encoding", L"gzip, deflate");
    req.SetHeader(L"User-Agent", L"Plenwick/1.0");
    // res_server_flag_ is set only in the resource-server loop of SeedPhase. Once set, it also
    // shapes later requests through BuildRequest.
    if (res_server_flag_) {
        req.RemoveHeader(L"Accept-Language");
        req.RemoveHeader(L"Accept-Encoding");
    }
    const std::string text = req.BuildRequest(std::string_view("GET"), std::string_view("HTTP"), res_server_flag_);
    size_t sent = 0;
    // The send gets the time left, capped at io_timeout_ms. Even past the deadline it gets at
    // least 1 ms.
    if (sock_.SendAll(text, std::max(LeftMs(deadline, settings_.io_timeout_ms), 1), &sent) != tcp_client::result::ok) {
        if (log_) {
            const int code = sock_.LastError();
            log_->Write(L"send, data len: %d, send len: %d, code:%d,%ls<<", static_cast<int>(text.size()),
                        static_cast<int>(sent), code, wide(std::strerror(code)).c_str());
        }
        return torrent_down_errc::send_failed;
    }
    if (!IsRunning()) return torrent_down_errc::stopped;

    // The head may come in several segments; it is read until it parses,
    // within a cap, and the body up to its length, within another.
    http_reply_reader reader(settings_.max_head, blocking ? settings_.max_gate_body : settings_.max_seed_body);
    std::string chunk;
    while (reader.state() == http_reply_reader::step::need_more) {
        chunk.clear();
        const int wait = LeftMs(deadline, settings_.io_timeout_ms);
        // A wait of 0 counts as a timeout without touching the socket.
        const auto r = wait == 0 ? tcp_client::result::timed_out : sock_.RecvSome(chunk, reader.Want(), wait);
        if (!IsRunning()) return torrent_down_errc::stopped;
        // A timeout is blamed on the deadline only when the wait was shortened below
        // io_timeout_ms. For example, with io 5000, a 1200 ms wait that times out returns
        // timed_out with status 0, even if the head parsed. A full 5000 ms timeout goes on to
        // Finish below.
        if (r == tcp_client::result::timed_out && wait < settings_.io_timeout_ms) {
            if (log_)
                log_->Write(L"exchange deadline passed, %d bytes received<<", static_cast<int>(reader.received()));
            status = 0;
            return torrent_down_errc::timed_out;
        }
        if (r != tcp_client::result::ok) {
            if (reader.received() == 0 && log_) {
                const int code = sock_.LastError();
                log_->Write(L"http_parse_header: recv error, len: %d, code: %d, %ls<<", -1, code,
                            wide(std::strerror(code)).c_str());
            }
            // Finish tells the reader no more bytes will come; its state afterwards decides
            // between success and failure.
            reader.Finish();
            break;
        }
        reader.Feed(chunk);
    }
    // A parsed status is kept even when the body fails, so GatePhase can tell a server that
    // answered.
    if (reader.status() > 0) status = reader.status();
    if (reader.state() == http_reply_reader::step::done) {
        // The body is appended to the caller's stream; GatePhase resets the stream between tries.
        body.Write(reader.body().data(), static_cast<int>(reader.body().size()));
        return {};
    }
    // A body too large or broken off gives body_broken; any other failure gives bad_reply.
    switch (reader.why()) {
        case http_reply_reader::failure::too_large:
        case http_reply_reader::failure::broken_off:
            return torrent_down_errc::body_broken;
        default:
            return torrent_down_errc::bad_reply;
    }
}

// Reads "hasad", resource servers from the "resvr" strings of dictionaries in "reses", and plain
// strings from "tracker_list" and "seedlist". Entries of another type are skipped.
kavo::error torrent_down::ParseGateReply(std::string_view text) {
    const auto root = bencode_decode(text);
    if (!root) return torrent_down_errc::gate_reply_not_bencode;
    int servers = 0;
    int trackers = 0;
    if (root->IsDicti()) {
        const auto& dict = static_cast<const CAtomDicti&>(*root);
        has_ad_ = dict.Find("hasad") != nullptr;
        if (has_ad_ && log_) log_->Write(L"have ad");
        // The lists are filled under the lock, so the getters never see a half-appended vector.
        std::lock_guard lock(lists_mutex_);
        if (const auto* reses = dict.FindList("reses")) {
            for (const auto& item : reses->Items()) {
                if (!item->IsDicti()) continue;
                // The cap counts entries already in the list, not only those added from this
                // reply.
                if (res_servers_.size() >= settings_.max_listed) break;
                if (const auto* s = static_cast<const CAtomDicti&>(*item).FindString("resvr")) {
                    res_servers_.push_back(s->GetValue());
                    ++servers;
                }
            }
        }
        const auto strings = [this](const CAtomList* list, std::vector<std::string>& out) {
            int n = 0;
            if (!list) return n;
            for (const auto& item : list->Items()) {
                if (out.size() >= settings_.max_listed) break;
                if (!item->IsString()) continue;
                out.push_back(static_cast<const CAtomString&>(*item).GetValue());
                ++n;
            }
            return n;
        };
        trackers = strings(dict.FindList("tracker_list"), trackers_);
        // Seed servers are collected, but their count is not logged.
        strings(dict.FindList("seedlist"), seed_servers_);
    }
    if (log_) log_->Write(L"res server:%d, tracker:%d<<", servers, trackers);
    // A root that is not a dictionary still logs zero counts first.
    if (!root->IsDicti()) return torrent_down_errc::gate_reply_not_dict;
    return {};
}

bool torrent_down::GatePhase() {
    // The address text itself is added as a resource server, and no gate is asked.
    if (direct_server_.size() >= 5) {
        std::lock_guard lock(lists_mutex_);
        res_servers_.push_back(to_ansi(address_.text()));
        return true;
    }
    // One deadline covers every gate and every try.
    const int64_t deadline = Clock().NowNs() + settings_.gate_phase_timeout_ms * kNsPerMs;
    mini_stream body;
    bool ok = false;
    bool answered = false;
    for (const auto& gate : settings_.gates) {
        const std::wstring url = address_.UrlAt(gate);
        // Each gate gets up to tries_per_gate tries. Both loops end at the first success or at the
        // first HTTP status, because a gate that answered with an error is taken to mean that the
        // resource is absent, and no other gate is then asked.
        for (int i = 0; i < settings_.tries_per_gate && !ok && !answered; ++i) {
            if (!IsRunning() || Clock().NowNs() >= deadline) break;
            // Each try starts from a fresh connection and an empty body, so bytes from a failed
            // try never mix in.
            sock_.Close();
            body.Reset();
            int status = 0;
            const kavo::error e = Get(url, body, status, true, deadline);
            Record(fetch_attempt::source::gate, url, e, status);
            if (!e) {
                ok = true;
            } else if (status > 0) {
                if (log_) log_->Write(L"http code:%d", status);
                answered = true;
            }
        }
        if (ok || answered) break;
    }
    // A stopped thread ends without End or Report.
    if (!IsRunning()) return false;
    if (!ok) {
        if (log_) log_->Write(answered ? L"res not exists<<" : L"login gate server false<<");
        End(answered ? torrent_down_errc::not_on_gate : torrent_down_errc::gate_unreachable);
        Report({}, answered ? kSeedResNotOnGate : kSeedGateLoginFailed);
        return false;
    }
    if (log_) log_->Write(L"login gate server ok<<");
    // ParseGateReply also sets has_ad_ and fills the lists even when it then returns an error for
    // a non-dictionary root.
    if (kavo::error e = ParseGateReply(std::string_view(body.data(), static_cast<size_t>(body.length())))) {
        if (log_) log_->Write(L"parse data error from gate server<<");
        End(e);
        Report({}, kSeedGateReplyBad);
        return false;
    }
    return true;
}

// Writes to the cache path first. If that fails, it writes to "p2p<seconds>.tmp" in the program
// folder. A failure of that second write is only logged, and its path is still returned.
std::wstring torrent_down::SaveSeed(std::string_view body) {
    int error = 0;
    std::wstring path = SeedCachePath();
    if (write_replacing(path, body, error)) return path;
    path =
        settings_.program_dir + L"p2p" + std::to_wstring(static_cast<long long>(kavo::wall_clock().NowSec())) + L".tmp";
    if (!write_replacing(path, body, error) && log_)
        log_->Write(L"write file %ls error, code: %d", path.c_str(), error);
    return path;
}

void torrent_down::SeedPhase() {
    // The gate's connection is closed before the seed phase, and the owner hears that the gate
    // step is done.
    sock_.Close();
    Report({}, kSeedGateOk);

    // Without a well-formed hash nothing fetched could be checked, and the
    // cache file would be one name shared by every such address.
    const bool have_hash = is_hex40(info_hash_);
    if (have_hash) {
        const std::wstring cached = SeedCachePath();
        std::string bytes;
        // A missing cache file is passed over without a record. Any other outcome is recorded: a
        // good torrent is reported ready at once, and anything else is deleted before the network
        // is tried.
        if (const cache_look look = read_cache(cached, settings_.max_seed_body, bytes); look != cache_look::missing) {
            const kavo::error e = look == cache_look::read       ? check_torrent(bytes, info_hash_)
                                  : look == cache_look::not_ours ? kavo::error(torrent_down_errc::cache_not_ours)
                                                                 : kavo::error(torrent_down_errc::cache_unreadable);
            Record(fetch_attempt::source::cache, cached, e, 0);
            if (!e) {
                if (log_) log_->Write(L"get from chace<<");
                Report(cached, kSeedReady);
                return;
            }
            if (log_) log_->Write(L"drop bad cache file %ls<<", cached.c_str());
            remove_file(cached);
        }
    }

    // A torrent came but could not be used: when nothing better comes, the
    // player is told the task could not be built rather than that no
    // torrent was found.
    bool refused = false;
    // Checks a fetched torrent against the hash and records the try with the check's result. A
    // match is saved and reported ready; a mismatch sets refused.
    const auto accept = [&](const mini_stream& body, int status, fetch_attempt::source from, const std::wstring& url,
                            const wchar_t* line) {
        const std::string_view bytes(body.data(), static_cast<size_t>(body.length()));
        std::string why;
        const kavo::error e = check_torrent(bytes, info_hash_, &why);
        Record(from, url, e, status);
        if (e) {
            if (log_) log_->Write(L"torrent does not match %ls: %ls<<", info_hash_.c_str(), utf8_to_wide(why).c_str());
            refused = true;
            return false;
        }
        if (log_) log_->Write(line);
        Report(SaveSeed(bytes), kSeedReady);
        return true;
    };

    // The seed phase has its own deadline, counted from its start.
    const int64_t deadline = Clock().NowNs() + settings_.seed_phase_timeout_ms * kNsPerMs;
    // The phase is over once no exchange could begin any more: the servers
    // after that would each fail at once without being asked.
    const auto phase_over = [this, deadline] { return Clock().NowNs() + kLeastConnectMs * kNsPerMs >= deadline; };
    // Keeps only the first max_tried servers of a snapshot copy.
    const auto first = [this](std::vector<std::string> v) {
        if (v.size() > settings_.max_tried) v.resize(settings_.max_tried);
        return v;
    };
    bool expired = false;
    // Seed servers are asked only with a hash, since both the URL and the check need it.
    if (have_hash) {
        for (const auto& server : first(seed_servers())) {
            if (!IsRunning()) break;
            if (phase_over()) {
                expired = true;
                break;
            }
            mini_url parsed;
            if (!parsed.Parse(wide(server))) continue;
            // Only the host and port of the listed server are kept; the path is always
            // /seeds/<hash>.torrent.
            const std::wstring url = L"http://" + parsed.GetHost() + L":" + std::to_wstring(parsed.port) + L"/seeds/" +
                                     info_hash_ + L".torrent";
            mini_stream body;
            int status = 0;
            sock_.Close();
            const kavo::error e = Get(url, body, status, false, deadline);
            // A failed fetch is recorded here; a fetch that arrives is recorded inside accept,
            // with the result of the check.
            if (e) {
                Record(fetch_attempt::source::seed_server, url, e, status);
                if (log_) log_->Write(L"ret=%d, http_code=%d", -e.code.value(), status);
                continue;
            }
            if (accept(body, status, fetch_attempt::source::seed_server, url, L"get from chace server<<")) return;
        }
    }

    // Without a hash, no resource server is asked either, and the phase falls to the end.
    for (const auto& server_text : have_hash ? first(res_servers()) : std::vector<std::string>{}) {
        if (!IsRunning()) return;
        if (phase_over()) {
            if (log_) log_->Write(L"seed phase deadline passed<<");
            expired = true;
            break;
        }
        const std::wstring url = address_.ResServerUrl(wide(server_text)) + L"?seed=1";
        res_server_flag_ = true;
        mini_stream body;
        int status = 0;
        sock_.Close();
        const kavo::error e = Get(url, body, status, false, deadline);
        if (e) {
            Record(fetch_attempt::source::res_server, url, e, status);
            if (log_) log_->Write(L"%d:%d,get from res server, error, %ls<<", -e.code.value(), status, url.c_str());
            continue;
        }
        // This path also clears the running flag, so IsRunning reports false afterwards.
        if (accept(body, status, fetch_attempt::source::res_server, url, L"get from res server<<")) {
            sock_.Close();
            m_running = false;
            return;
        }
    }
    // A stop ends the phase without End or Report.
    if (!IsRunning()) return;
    // An unusable torrent takes precedence over a passed deadline or no torrent at all.
    if (refused) {
        if (log_) log_->Write(L"open torrent error<<");
        End(torrent_down_errc::torrent_unusable);
        Report({}, kSeedUnusable);
        return;
    }
    End(expired ? torrent_down_errc::seed_phase_expired : torrent_down_errc::no_torrent);
    Report({}, kSeedNotFound);
    if (log_) log_->Write(L"get info false<<");
}

// The seed phase runs only after the gate phase succeeds, and the socket is closed whichever way
// the phases end.
int torrent_down::OnThreadProc() {
    if (GatePhase()) SeedPhase();
    sock_.Close();
    return 0;
}
