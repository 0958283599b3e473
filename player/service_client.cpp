/*
 * Talks to the local download service over a socket: it finds and connects to the service
 * (starting it when the settings allow), sends fixed-size play heads, reads the replies and
 * decodes the bencoded resource list into rows. A background thread may do the connecting and
 * leave its socket in pending_fd_, which calls holding lock_ adopt into socket_ before using it.
 * bg_mu_ and bg_cv_ guard stopping_, bg_running_ and on_connected_. The destructor sets stopping_,
 * signals stop_fd_ to abort a port search, and joins the thread. ReceiveStep closes the socket on
 * a timeout or poll error, so the next request connects again.
 */
#include "player/service_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <thread>

#include "foundation/bencode.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "platform/codepage/codepage.h"
#include "service/play_head.h"
#include "service/service_client.h"
#include "service/start_report.h"

namespace morvid {

namespace {

// strerror's text, widened for the log lines.
std::wstring error_text(int code) { return utf8_to_wide(std::strerror(code)); }

// A missing key gives an empty string; a present atom's text is decoded with name_decode.
std::wstring text_of(const CAtomDicti& d, const char* key) {
    const CAtom* a = d.Find(key);
    return a ? kavo::platform::name_decode(a->ToText()) : std::wstring();
}

// Either integer atom kind is read; a missing key or any other kind gives 0.
int64_t integer_of(const CAtomDicti& d, const char* key) {
    const CAtom* a = d.Find(key);
    if (a == nullptr) return 0;
    if (a->GetKind() == atom_kind::Long) return static_cast<const CAtomLong*>(a)->GetValue();
    if (a->GetKind() == atom_kind::Int) return static_cast<const CAtomInt*>(a)->GetValue();
    return 0;
}

}  // namespace

// Skips leading spaces, takes one optional sign, then reads digits up to the first non-digit, so
// "12kb" gives 12 and "" or "abc" gives 0.
int64_t ParseSize(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) neg = text[i++] == L'-';
    // Numbers beyond the 64-bit range stay at its end.
    const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const auto d = static_cast<uint64_t>(text[i] - L'0');
        // Checked before multiplying: v > (limit - d) / 10 means v * 10 + d would pass limit. With
        // limit INT64_MAX and d = 8, v = 922337203685477580 exceeds 922337203685477579, so v stays
        // at limit.
        v = v > (limit - d) / 10 ? limit : v * 10 + d;
    }
    if (!neg) return static_cast<int64_t>(v);
    // Negates as -(v - 1) - 1 so that v = 2^63 becomes INT64_MIN without casting 2^63 to int64_t;
    // v = 5 gives -4 - 1 = -5.
    return v == 0 ? 0 : -static_cast<int64_t>(v - 1) - 1;
}

// A payload that is not a bencoded list returns false and leaves rows untouched. Items that are
// not dictionaries are skipped, and the rest are appended without clearing rows. size and
// down_size arrive as text and go through ParseSize.
bool ParseResList(const std::string& payload, res_rows& rows) {
    std::unique_ptr<CAtom> value = bencode_decode(payload);
    if (!value || value->GetKind() != atom_kind::List) return false;
    for (const auto& item : static_cast<const CAtomList&>(*value).Items()) {
        if (!item || item->GetKind() != atom_kind::Dicti) continue;
        const auto& d = static_cast<const CAtomDicti&>(*item);
        auto r = std::make_unique<res_record>();
        r->task_id = text_of(d, "task_id");
        r->res_addr = text_of(d, "res_addr");
        r->file = text_of(d, "file");
        r->viewname = text_of(d, "viewname");
        r->refurl = text_of(d, "refurl");
        r->filepath = text_of(d, "filepath");
        r->size = ParseSize(text_of(d, "size"));
        r->down_size = ParseSize(text_of(d, "down_size"));
        // Keeps only the low 32 bits, then stores them as int32_t, so 4294967295 lands as -1.
        r->play_pos = static_cast<int32_t>(static_cast<uint32_t>(integer_of(d, "play_pos")));
        r->res_style = static_cast<int32_t>(static_cast<uint32_t>(integer_of(d, "res_style")));
        rows.push_back(std::move(r));
    }
    return true;
}

service_client::settings service_client::settings::Defaults(const std::wstring& app_dir) {
    settings s;
    s.app_dir = app_dir;
    s.port = kavo::local_service::PlayPortFromEnvironment();
    return s;
}

// stop_fd_ is a non-blocking eventfd; the destructor writes it once so that a FindPlayServer
// search watching abort_fd gives up.
service_client::service_client(mini_log* log, settings s)
    : log_(log), settings_(std::move(s)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// stopping_ is set first, so WaitStopping pauses return at once and StartConnecting refuses a new
// thread. Then the eventfd breaks a port search, the thread is joined, and any socket it left
// pending is closed along with socket_.
service_client::~service_client() {
    {
        std::lock_guard<std::mutex> hold(bg_mu_);
        stopping_ = true;
    }
    bg_cv_.notify_all();
    if (stop_fd_) ::eventfd_write(stop_fd_.get(), 1);
    if (bg_.joinable()) bg_.join();
    if (const int fd = pending_fd_.exchange(-1); fd >= 0) ::close(fd);
    Close();
}

// True once stopping_ is set within d, measured on settings_.clock. Pauses between tries go
// through here so that destruction cuts them short.
bool service_client::WaitStopping(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> hold(bg_mu_);
    return kavo::wait_for(*settings_.clock, bg_cv_, hold, d, [this] { return stopping_; });
}

void service_client::SetOnConnected(std::function<void()> connected) {
    std::lock_guard<std::mutex> hold(bg_mu_);
    on_connected_ = std::move(connected);
}

void service_client::ConnectInBackground() { StartConnecting(settings_.connect_tries); }

// Allows at most one background thread, and none while stopping. A finished thread is joined
// before bg_ is assigned again, because assigning to a joinable std::thread terminates the
// program.
void service_client::StartConnecting(int tries) {
    std::lock_guard<std::mutex> hold(bg_mu_);
    if (stopping_ || bg_running_) return;
    if (bg_.joinable()) bg_.join();  // ended: it only sets its flag after its last step
    bg_running_ = true;
    bg_ = std::thread([this, tries] { BackgroundConnect(tries); });
}

// Waits connect_delay between tries but not before the first, and tries 0 makes no attempt. A
// socket found replaces any older pending one, which is closed. bg_running_ is cleared under
// bg_mu_ and then notified, ending EnsureConnected's wait. The callback is copied under the lock,
// run outside it, and skipped when stopping.
void service_client::BackgroundConnect(int tries) {
    if (MayStartService() && !ServiceRunning()) StartService();
    bool connected = false;
    for (int i = 0; i < tries && !connected; ++i) {
        if (WaitStopping(i > 0 ? settings_.connect_delay : std::chrono::milliseconds(0))) break;
        const int fd = ConnectOnce();
        if (fd < 0) continue;
        if (const int old = pending_fd_.exchange(fd); old >= 0) ::close(old);
        connected_once_ = true;
        connected = true;
    }
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> hold(bg_mu_);
        if (connected && !stopping_) notify = on_connected_;
        bg_running_ = false;
    }
    bg_cv_.notify_all();
    if (notify) notify();
}

// Runs under lock_. When socket_ is already open, the pending socket is closed rather than kept.
void service_client::AdoptPending() {
    const int fd = pending_fd_.exchange(-1);
    if (fd < 0) return;
    if (socket_ >= 0)
        ::close(fd);
    else
        socket_ = fd;
}

void service_client::Close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

void service_client::Disconnect() {
    mini_lock hold(lock_);
    if (const int fd = pending_fd_.exchange(-1); fd >= 0) ::close(fd);
    Close();
}

bool service_client::ServiceRunning() const { return kavo::local_service::ServiceRunning(); }

// The service gets two arguments: the hex SHA-1 of its own path in the ANSI code page, and
// "--end-with-clients". Pauses while waiting for it to be ready go through WaitStopping, so
// destruction cuts the start short.
void service_client::StartService() {
    const std::wstring path = settings_.app_dir + kavo::local_service::kServiceName;
    const std::string ansi = to_ansi(path);
    const auto digest = sha1_of({reinterpret_cast<const uint8_t*>(ansi.data()), ansi.size()});
    const std::string token = hash_to_hex(digest.data());
    // The service is usually ready in a fraction of a check's period: look
    // often, within the same bound of ready_checks periods, and log once a period.
    kavo::local_service::ready_wait wait;
    wait.period = settings_.ready_delay;
    wait.periods = settings_.ready_checks;
    wait.step = std::chrono::milliseconds(20);
    wait.log_waits = true;
    kavo::local_service::start_hooks hooks = kavo::local_service::SystemStartHooks();
    hooks.pause = [this](std::chrono::milliseconds d) { return WaitStopping(d); };
    int error = 0;
    const kavo::local_service::start_result started =
        kavo::local_service::StartAndWait(path, {token, "--end-with-clients"}, wait, log_, hooks, &error);
    // Said in the log and where the player was started from: the list
    // stays empty, and this is why.
    if (const std::string why = kavo::local_service::StartReport(started, error, wait); !why.empty()) {
        if (log_) log_->Write(L"run service: %ls", kavo::platform::name_decode(why).c_str());
        std::fprintf(stderr, "morvid: %s\n", why.c_str());
    }
}

// Searches from settings_.port across port_steps ports until deadline. A port held by another user
// is skipped and logged. Returns the socket, or -1.
int service_client::ConnectOnce(std::chrono::steady_clock::time_point deadline) {
    if (log_) log_->Write(L"begin connecte services....<<");
    kavo::local_service::play_server_search search;
    search.first = settings_.port;
    search.steps = settings_.port_steps;
    search.deadline = deadline;
    search.check_reply = settings_.check_reply;
    search.abort_fd = stop_fd_.get();
    const kavo::local_service::play_server_found found = kavo::local_service::FindPlayServer(search);
    for (const kavo::local_service::skipped_port& skip : found.skipped)
        if (log_ && skip.why == kavo::local_service::skip_reason::other_user)
            log_->Write(L"port %d is held by user %lld, not by this user's service: nothing sent<<", skip.port,
                        static_cast<long long>(skip.owner));
    if (found.fd >= 0) {
        if (log_) log_->Write(L"connected services ok<<");
        return found.fd;
    }
    if (log_) log_->Write(L"connected services error<<");
    return -1;
}

// The caller-thread counterpart of BackgroundConnect. A connection it makes is left in socket_,
// which is what callers check.
int service_client::TryConnect(int tries) {
    if (MayStartService() && !ServiceRunning()) StartService();
    for (int i = 0; i < tries; ++i) {
        if (i > 0 && WaitStopping(settings_.connect_delay)) break;
        const int fd = ConnectOnce();
        if (fd >= 0) {
            socket_ = fd;
            connected_once_ = true;
            return 0;
        }
    }
    return 0;
}

// A background connection is adopted first; this thread connects only when no socket is open.
int service_client::ConnectService() {
    mini_lock hold(lock_);
    AdoptPending();
    if (socket_ >= 0) return 0;
    return TryConnect(settings_.connect_tries);
}

// Called with lock_ held. When no background thread runs, it first checks whether a required
// service is absent and may not be started, and gives up if so. For a running service it makes one
// attempt bounded by caller_bound. Otherwise it starts background connecting with connect_tries
// when the service must start, or reconnect_tries when it runs. It then waits up to caller_bound.
// A thread still running after that keeps going, and a later call adopts its socket.
bool service_client::EnsureConnected(const wchar_t* request) {
    AdoptPending();
    if (socket_ >= 0) return true;
    if (!Connecting()) {
        // A service that ended after the first connection is not started
        // again here: there is nothing to connect to until one runs.
        const bool absent = settings_.start_service && !ServiceRunning();
        if (absent && !MayStartService()) {
            if (log_) log_->Write(L"%ls, not connect<<", request);
            return false;
        }
        // A running service answers at once; one that has to start, or
        // does not answer yet, is waited for on the client's thread.
        if (!absent) {
            socket_ = ConnectOnce(kavo::local_service::SearchNow() + settings_.caller_bound);
            if (socket_ >= 0) {
                connected_once_ = true;
                return true;
            }
        }
        StartConnecting(absent ? settings_.connect_tries : settings_.reconnect_tries);
    }
    {
        std::unique_lock<std::mutex> hold(bg_mu_);
        kavo::wait_for(*settings_.clock, bg_cv_, hold, settings_.caller_bound,
                       [this] { return !bg_running_ || stopping_; });
    }
    AdoptPending();
    if (socket_ >= 0) return true;
    if (log_) log_->Write(L"%ls, not connect<<", request);
    return false;
}

// buf_ is zeroed before Store, so the unused bytes sent are zero. MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE, and *sent gets send's raw result.
bool service_client::SendHead(int32_t fun, const std::string& id, int* sent) {
    PLAY_HEAD head;
    head.fun = fun;
    head.SetId(id);
    std::memset(buf_, 0, sizeof buf_);
    head.Store(buf_);
    const ssize_t n = ::send(socket_, buf_, kPlayHeadSize, MSG_NOSIGNAL);
    if (n <= 0 && log_) log_->Write(L"send error, %d, %ls<<", errno, error_text(errno).c_str());
    *sent = static_cast<int>(n);
    return n == kPlayHeadSize;
}

// Waits up to reply_timeout for data, retrying poll when a signal interrupts it. Otherwise it
// returns recv's count into buf_, which is 0 when the service has closed.
int service_client::ReceiveStep() {
    pollfd p{socket_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(settings_.reply_timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        Close();
        if (log_) log_->Write(L"recv_data timeout...<<");
        return -1;
    }
    if (r < 0) {
        const int e = errno;
        Close();
        if (log_) log_->Write(L"recv_data select error, %d, %ls...<<", e, error_text(e).c_str());
        return -1;
    }
    const ssize_t n = ::recv(socket_, buf_, sizeof buf_, 0);
    return static_cast<int>(n);
}

// The reply is a head followed by datalen bytes of bencode, whose first part may come in the same
// read. A negative datalen, or one above kPlayPayloadMax * 64, drops the connection. A datalen of
// 0 returns 0 with rows unchanged, and a failed parse still returns 0.
int service_client::GetResList(res_rows& rows) {
    mini_lock hold(lock_);
    if (!EnsureConnected(L"get_res_list")) return -1;
    int sent = 0;
    if (!SendHead(static_cast<int32_t>(play_cmd::get_res_list), {}, &sent)) {
        if (log_) log_->Write(L"get_res_list send_data error, len: %d<<", sent);
        Close();
        return -1;
    }
    int n = ReceiveStep();
    if (n < kPlayHeadSize) {
        if (log_) log_->Write(L"get_res_list recv_data error, len: %d<<", n);
        Close();
        return -1;
    }
    const PLAY_HEAD reply = PLAY_HEAD::Parse(buf_);
    if (reply.datalen < 0 || reply.datalen > kPlayPayloadMax * 64) {
        Close();
        return -1;
    }
    const size_t want = static_cast<size_t>(reply.datalen);
    // n is at least kPlayHeadSize here, so the length cannot go negative.
    std::string payload(reinterpret_cast<const char*>(buf_) + kPlayHeadSize, static_cast<size_t>(n - kPlayHeadSize));
    while (payload.size() < want) {
        n = ReceiveStep();
        if (n < 1) {
            if (log_) log_->Write(L"get_res_list recv_data error, len: %d<<", n);
            Close();
            return -1;
        }
        payload.append(reinterpret_cast<const char*>(buf_), static_cast<size_t>(n));
    }
    if (want < 1) return 0;
    // Reads may run past datalen; the extra bytes are cut off before parsing.
    payload.resize(want);
    ParseResList(payload, rows);
    return 0;
}

// The task id goes in the head in the ANSI code page. Only the arrival of a whole head's worth of
// bytes is checked; their content is not read.
int service_client::DeleteRes(const std::wstring& task_id) {
    mini_lock hold(lock_);
    if (!EnsureConnected(L"delete_res")) return -1;
    int sent = 0;
    if (!SendHead(static_cast<int32_t>(play_cmd::delete_res), to_ansi(task_id), &sent)) {
        if (log_) log_->Write(L"delete_res send_data error, len: %d<<", sent);
        Close();
        return -1;
    }
    // The reply is one head; a short or late one is no confirmation.
    size_t got = 0;
    while (got < static_cast<size_t>(kPlayHeadSize)) {
        const int n = ReceiveStep();
        if (n < 1) {
            Close();
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace morvid
