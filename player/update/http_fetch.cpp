/*
 * Fetches one HTTP address with bounded retries, resuming from bytes already held. Resume parses
 * the address, then loops over Attempt. Attempt connects through resolve_ipv4 and a non-blocking
 * connect, sends a GET (with Range when the body is not empty), reads a head of at most kMaxHead
 * bytes, checks the status and Content-Range, and streams the rest into an http_body. Every wait
 * (lookup, connect, poll, pause) runs in kSlice steps, so the stop flag and the clock's deadlines
 * are checked between steps. result_, socket_ and stop_flag_ are shared by the calls of one fetch,
 * and attempt_state carries the known total and the overall deadline across the attempts of one
 * Resume.
 */
#include "player/update/http_fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/ipv4_lookup.h"
#include "foundation/mini_httpreq.h"
#include "foundation/mini_httpres.h"
#include "foundation/text.h"

namespace {

// Longest single wait in any poll, sleep or lookup wait, so a cleared running flag or a passed
// deadline is noticed within about 100 ms.
constexpr std::chrono::milliseconds kSlice{100};
// The same slice in nanoseconds, the unit of clock::NowNs, for direct comparison with deadlines.
constexpr int64_t kSliceNs = std::chrono::nanoseconds(kSlice).count();

int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

// Lookups run on a thread of their own that the caller can walk away from:
// getaddrinfo has no time limit and cannot be cancelled.
// "bytes START-END/TOTAL" (TOTAL may be "*"); false when it does not read so.
bool parse_content_range(const std::wstring& text, int64_t* start, int64_t* end, int64_t* total) {
    std::wstring t = text;
    trim_wide(t);
    if (t.rfind(L"bytes ", 0) != 0) return false;
    // n starts at -1 so that a "*" total comes back as -1, which callers read as an unknown total.
    long long s = 0, e = 0, n = -1;
    wchar_t star = 0;
    if (std::swscanf(t.c_str() + 6, L"%lld-%lld/%lld", &s, &e, &n) == 3) {
    } else if (std::swscanf(t.c_str() + 6, L"%lld-%lld/%lc", &s, &e, &star) == 3 && star == L'*') {
        n = -1;
    } else {
        return false;
    }
    // Rejects a negative start, an end before the start, and an end at or past a known total:
    // "bytes 10-20/20" fails because the last byte index must be below 20.
    if (s < 0 || e < s || (n >= 0 && e >= n)) return false;
    *start = s;
    *end = e;
    *total = n;
    return true;
}

// Bytes outside printable ASCII in the query part of a request line.
std::string encode_extra(const std::string& extra) {
    // Each byte at or below space, or at or above DEL, becomes %xx in lowercase hex (space gives
    // %20, byte 0xC3 gives %c3). Every other byte, '%' included, passes unchanged.
    std::string out;
    for (unsigned char c : extra) {
        if (c <= 0x20 || c >= 0x7f) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// known_total and total_end last for a whole Resume, while Attempt restarts the rate window at its
// own start.
struct http_fetch::attempt_state {
    int64_t known_total = -1;       // the whole body's size once a reply told it
    int64_t total_end = INT64_MAX;  // on options::clock, in nanoseconds
    // Start and byte count of the current minimum-rate window; CountReceived restarts both once a
    // window has been judged.
    int64_t window_start = 0;
    int64_t window_bytes = 0;
};

// The size starts at the file's current end, so bytes from an earlier run count as held, and the
// seek leaves the write offset there. A failed seek counts as an empty file.
file_body::file_body(int fd) : fd_(fd) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    size_ = end < 0 ? 0 : end;
}

// Loops until all n bytes are written and retries on EINTR. A zero or failed write gives false,
// and size_ still counts any part that was already written.
bool file_body::Append(const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
        size_ += w;
    }
    return true;
}

// Truncates and rewinds so the next write starts at offset 0. size_ is reset only when both steps
// succeed.
bool file_body::Clear() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
    size_ = 0;
    return true;
}

// Dotted text is converted without a lookup. Otherwise each try starts a lookup and waits for it
// in kSlice steps. It gives up when running is cleared or the deadline passes. A lookup that ends
// without a result moves on to the next try, and a lookup that cannot start ends all tries.
bool resolve_ipv4(const std::string& host, int tries, std::chrono::milliseconds limit, const std::atomic<bool>* running,
                  uint32_t* addr_be, kavo::clock& clock) {
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
        *addr_be = a.s_addr;
        return true;
    }
    if (host.empty()) return false;
    // One deadline covers all tries: six tries under a 10 s limit still end after about 10 s in
    // all.
    const int64_t end = clock.NowNs() + ns(limit);
    for (int i = 0; i < tries; ++i) {
        const auto lookup = ipv4_lookup::Start(host);
        if (!lookup) return false;
        bool found = false;
        in_addr addr{};
        while (!lookup->Wait(static_cast<int>(kSlice.count()), &found, &addr))
            if ((running && !running->load()) || clock.NowNs() >= end) return false;
        if (found) {
            *addr_be = addr.s_addr;
            return true;
        }
    }
    return false;
}

http_fetch::~http_fetch() { CloseSocket(); }

// Setting -1 lets repeated calls and the destructor close the descriptor only once.
void http_fetch::CloseSocket() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

std::wstring http_fetch::ResultName(int32_t code) {
    static const wchar_t* const names[] = {
        L"MINI_HTTP_DOWN_OK",  L"MINI_HTTP_CONNECT_ERR", L"MINI_HTTP_SEND_ERR", L"MINI_HTTP_RECV_ERR",
        L"MINI_HTTP_CODE_ERR", L"MINI_HTTP_SELECT_ERR",  L"MINI_HTTP_TIME_OUT", L"MINI_HTTP_HEADER_ERR",
        L"MINI_HTTP_SIZE_ERR", L"MINI_HTTP_EXIT",
    };
    // Codes index the ten names; any code outside 0 to 9 gives empty text.
    if (code < 0 || code >= static_cast<int32_t>(std::size(names))) return {};
    return names[code];
}

int http_fetch::Get(const std::atomic<bool>* running, std::wstring_view address, mini_stream& out, int time_limit) {
    std::string body;
    const int rc = Get(running, address, body, time_limit);
    // The body is written in one call only after the whole fetch succeeded; a failed write turns
    // success into -1.
    if (rc == 0 && out.Write(body.data(), static_cast<int>(body.size())) < 0) {
        result_ = MINI_HTTP_SIZE_ERR;
        return -1;
    }
    return rc;
}

int http_fetch::Get(const std::atomic<bool>* running, std::wstring_view address, std::string& out, int time_limit) {
    std::string body;
    // Fetches into a fresh string so that out only ever receives a complete body; on failure the
    // partial bytes are dropped and out is unchanged.
    const int rc = Resume(running, address, body, time_limit);
    if (rc == 0) out += body;
    return rc;
}

int http_fetch::Resume(const std::atomic<bool>* running, std::wstring_view address, std::string& held, int time_limit) {
    // Received bytes go straight into the caller's string and stay there after a failure.
    string_body body(held);
    return Resume(running, address, body, time_limit);
}

// After each failed attempt the socket is closed and a pause doubles from first_pause to max_pause
// (1 s, 2 s, 4 s and so on, up to 60 s with the defaults). body keeps its bytes between attempts,
// so each new Range asks only for the rest.
int http_fetch::Resume(const std::atomic<bool>* running, std::wstring_view address, http_body& body, int time_limit) {
    // Bytes from an earlier run that could never be a prefix of an allowed body.
    if (body.size() >= options_.max_size && !body.Clear()) {
        result_ = MINI_HTTP_SIZE_ERR;
        return -1;
    }
    stop_flag_ = running;
    // At least one second per wait, so a zero or negative limit cannot make every wait expire at
    // once.
    time_limit_ = std::max(time_limit, 1);
    result_ = MINI_HTTP_DOWN_OK;
    attempts_ = 0;
    CloseSocket();
    address_text_.assign(address);
    // Every '#' is removed rather than cut at: "morv pack/v#er.html" is requested as
    // "/morv%20pack/ver.html".
    address_text_.erase(std::remove(address_text_.begin(), address_text_.end(), L'#'), address_text_.end());
    // Returns -1 while result_ is still MINI_HTTP_DOWN_OK; callers read that as an address that
    // did not parse.
    if (!address_.Parse(address_text_)) return -1;

    attempt_state st;  // `body` holds the bytes so far, kept across attempts
    // A total_limit of zero or less leaves total_end at INT64_MAX, so there is no overall
    // deadline.
    if (options_.total_limit.count() > 0) st.total_end = options_.clock->NowNs() + ns(options_.total_limit);
    auto pause = options_.first_pause;
    for (;;) {
        if (Stopped()) {
            result_ = MINI_HTTP_EXIT;
            return -1;
        }
        ++attempts_;
        const bool ok = Attempt(body, st);
        CloseSocket();
        if (ok) return 0;
        // These failures end at once because another attempt would not change them: no connection
        // after every try, a status other than 200 or 206, or a stop.
        if (result_ == MINI_HTTP_CONNECT_ERR || result_ == MINI_HTTP_CODE_ERR || result_ == MINI_HTTP_EXIT) return -1;
        if (attempts_ >= options_.max_attempts) return -1;
        // A pause that would reach the overall deadline is not taken, and the fetch ends as a
        // time-out.
        if (options_.clock->NowNs() + ns(pause) >= st.total_end) {
            result_ = MINI_HTTP_TIME_OUT;
            return -1;
        }
        if (!Pause(pause)) {
            result_ = MINI_HTTP_EXIT;
            return -1;
        }
        pause = std::min(pause * 2, options_.max_pause);
    }
}

// Sleeps on the fetch's clock in steps of at most kSlice, so a manual clock or a cleared flag ends
// it within one step. It returns false only when stopped.
bool http_fetch::Pause(std::chrono::milliseconds how_long) {
    kavo::clock_sleeper sleeper(*options_.clock);
    const int64_t end = options_.clock->NowNs() + ns(how_long);
    for (;;) {
        if (Stopped()) return false;
        const int64_t now = options_.clock->NowNs();
        if (now >= end) return true;
        (void)sleeper.SleepUntil(now + std::min(end - now, kSliceNs));
    }
}

// The lookup gets up to six tries under connect_limit. Then a non-blocking connect starts, and the
// socket is polled for writability in kSlice steps. Every failure path closes the socket.
int http_fetch::Connect(const std::string& host, uint16_t port) {
    uint32_t addr = 0;
    if (!resolve_ipv4(host, 6, options_.connect_limit, stop_flag_, &addr, *options_.clock)) return -1;
    CloseSocket();
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) return -2;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno != EINPROGRESS) {
        CloseSocket();
        return -3;
    }
    // The connect has its own connect_limit, counted from here and not from the start of the
    // lookup.
    const int64_t end = options_.clock->NowNs() + ns(options_.connect_limit);
    for (;;) {
        pollfd p{socket_, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(kSlice.count()));
        if (n > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // A socket can become writable with a pending error, for example a refused connection,
            // so SO_ERROR decides whether the connect succeeded.
            if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return 0;
            break;
        }
        if (n < 0 && errno != EINTR) break;
        if (Stopped() || options_.clock->NowNs() >= end) break;
    }
    CloseSocket();
    return -3;
}

// Bytes are added every time, but the rate is judged only after a full rate_window. The need is
// min_rate times the whole elapsed milliseconds over 1000: at 256 B/s over 30 000 ms, 7680 bytes
// are needed.
bool http_fetch::CountReceived(size_t n, attempt_state& st) {
    st.window_bytes += static_cast<int64_t>(n);
    // A min_rate of zero or less turns the check off.
    if (options_.min_rate <= 0) return true;
    const int64_t now = options_.clock->NowNs();
    if (now - st.window_start < ns(options_.rate_window)) return true;
    const int64_t need = options_.min_rate * ((now - st.window_start) / 1'000'000) / 1000;
    if (st.window_bytes < need) {
        result_ = MINI_HTTP_TIME_OUT;
        return false;
    }
    st.window_start = now;
    st.window_bytes = 0;
    return true;
}

int http_fetch::WaitReadable(int64_t attempt_end_ns, attempt_state& st) {
    // The wait ends at whichever comes first: time_limit_ seconds from now, or the end of the
    // attempt.
    const int64_t end = std::min(options_.clock->NowNs() + ns(std::chrono::seconds(time_limit_)), attempt_end_ns);
    for (;;) {
        // A window that ends in silence is judged as one that ends in a trickle.
        if (!CountReceived(0, st)) return 0;
        if (Stopped()) {
            result_ = MINI_HTTP_EXIT;
            return -1;
        }
        const int64_t now = options_.clock->NowNs();
        if (now >= end) {
            result_ = MINI_HTTP_TIME_OUT;
            return 0;
        }
        const int64_t wait = std::min(end - now, kSliceNs);
        pollfd p{socket_, POLLIN, 0};
        // Rounds up to whole milliseconds, so 0.5 ms left polls for 1 ms instead of returning at
        // once and looping without waiting.
        const int n = ::poll(&p, 1, static_cast<int>((wait + 999'999) / 1'000'000));
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) {
            result_ = MINI_HTTP_SELECT_ERR;
            return -1;
        }
    }
}

// One connection from connect to complete body. It returns true only with all want bytes held, and
// every false return sets result_.
bool http_fetch::Attempt(http_body& body, attempt_state& st) {
    // The end of an attempt never lies past the overall deadline.
    const int64_t attempt_end = std::min(options_.clock->NowNs() + ns(options_.attempt_limit), st.total_end);
    // The window restarts here, so time spent in pauses is not held against the rate.
    st.window_start = options_.clock->NowNs();
    st.window_bytes = 0;
    const std::string host = wide_to_utf8(address_.GetHost());

    // Connection.
    bool connected = false;
    for (int i = 0; i < options_.connect_tries && !connected; ++i) {
        connected = Connect(host, address_.port) == 0;
        if (!connected && Stopped()) {
            result_ = MINI_HTTP_EXIT;
            return false;
        }
    }
    if (!connected) {
        result_ = MINI_HTTP_CONNECT_ERR;
        return false;
    }

    // Request.
    const int64_t offset = body.size();
    mini_httpreq req;
    std::wstring host_header = address_.GetHost();
    if (address_.port != 80) host_header += L":" + std::to_wstring(address_.port);
    req.SetHeader(L"Host", host_header);
    const std::string path = wide_to_utf8(address_.get_path());
    // The path goes through url_encode, while the query text keeps its characters except those
    // encode_extra escapes.
    req.SetPath(utf8_to_wide(url_encode(path.data(), path.size()) + encode_extra(wide_to_utf8(address_.get_extra()))));
    if (offset != 0) req.SetHeader(L"Range", L"bytes=" + std::to_wstring(offset) + L"-");
    const std::string request = req.BuildRequest(std::string_view("GET"), std::string_view("HTTP"), false);
    // A single send must take the whole request; a short send fails this attempt, and the next
    // attempt connects again.
    const ssize_t sent = ::send(socket_, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(request.size())) {
        result_ = MINI_HTTP_SEND_ERR;
        return false;
    }

    // Head: gathered over as many receives as it takes, up to kMaxHead bytes.
    std::string head;
    size_t head_len = 0;
    char buf[16384];
    for (;;) {
        if (WaitReadable(attempt_end, st) <= 0) return false;
        // Never reads past kMaxHead bytes in total. Body bytes that arrive with the head stay in
        // head and are appended after the parse.
        const ssize_t n = ::recv(socket_, buf, kMaxHead - head.size(), 0);
        if (n <= 0) {
            result_ = MINI_HTTP_RECV_ERR;
            return false;
        }
        if (!CountReceived(static_cast<size_t>(n), st)) return false;
        head.append(buf, static_cast<size_t>(n));
        // The whole gathered text is searched each time, so a blank line split across two receives
        // is still found.
        const size_t pos = head.find("\r\n\r\n");
        if (pos != std::string::npos) {
            head_len = pos + 4;
            break;
        }
        if (head.size() >= kMaxHead) {
            result_ = MINI_HTTP_HEADER_ERR;
            return false;
        }
    }
    mini_httpres res;
    // Only the bytes up to and including the blank line are parsed, and the reply must start with
    // "HTTP".
    if (res.Parse(head.data(), static_cast<int>(head_len)) < 1 || head.rfind("HTTP", 0) != 0) {
        result_ = MINI_HTTP_HEADER_ERR;
        return false;
    }
    const int status = res.GetStatus();
    if (status == 416 && offset > 0) {
        // As many bytes held as the body has, or more (bytes of another
        // body from an earlier run): start again from nothing.
        st.known_total = -1;
        // Either code lets the next attempt start with an empty body; a Clear that fails is
        // reported as a size error instead.
        result_ = body.Clear() ? MINI_HTTP_HEADER_ERR : MINI_HTTP_SIZE_ERR;
        return false;
    }
    if (status != 200 && status != 206) {
        result_ = MINI_HTTP_CODE_ERR;
        return false;
    }
    const int64_t length = res.GetContentLength();
    // For a 206 this checks only the length of this reply; the end + 1 <= max_size test below
    // bounds the whole body.
    if (length < 1 || length > options_.max_size) {
        result_ = MINI_HTTP_SIZE_ERR;
        return false;
    }
    if (status == 200) {
        // The whole body: whatever was held is not a prefix of it.
        if (!body.Clear()) {
            result_ = MINI_HTTP_SIZE_ERR;
            return false;
        }
        // Later 206 replies in the same Resume must report this same total.
        st.known_total = length;
    } else {
        int64_t start = 0, end = 0, total = 0;
        // A 206 is kept only when it answers the Range that was sent. With 10 bytes held, "bytes
        // 10-19/20" with Content-Length 10 fits. "bytes 5-19/20" does not, nor a total of 30 after
        // an earlier 20, nor a reply with no Content-Range.
        const bool fits = offset > 0 && parse_content_range(res.GetHeader(L"CONTENT-RANGE"), &start, &end, &total) &&
                          start == offset && end - start + 1 == length && (total < 0 || end + 1 == total) &&
                          (st.known_total < 0 || total == st.known_total) && end + 1 <= options_.max_size;
        if (!fits) {
            st.known_total = -1;
            // A mismatch drops the held bytes, so the next attempt asks again without Range.
            result_ = body.Clear() ? MINI_HTTP_HEADER_ERR : MINI_HTTP_SIZE_ERR;
            return false;
        }
    }
    // The final size: for a 206 the held bytes plus this reply, and for a 200 this reply alone,
    // since the body was cleared. 10 held and a 206 of 10 give 20.
    const int64_t want = offset * (status == 206) + length;
    if (Stopped()) {
        result_ = MINI_HTTP_EXIT;
        return false;
    }
    // Body bytes that came in with the head, capped so that a reply longer than its Content-Length
    // adds nothing past want.
    const size_t extra = std::min<size_t>(head.size() - head_len, static_cast<size_t>(want - body.size()));
    if (!body.Append(head.data() + head_len, extra)) {
        result_ = MINI_HTTP_SIZE_ERR;
        return false;
    }

    // Body.
    while (body.size() < want) {
        if (options_.progress) options_.progress(body.size(), want);
        if (Stopped()) {
            result_ = MINI_HTTP_EXIT;
            return false;
        }
        if (WaitReadable(attempt_end, st) <= 0) return false;
        // Each receive asks for no more than is missing, so the body never grows past want.
        const size_t room = std::min<size_t>(sizeof buf, static_cast<size_t>(want - body.size()));
        const ssize_t n = ::recv(socket_, buf, room, 0);
        // A close before want bytes is a receive error; the bytes appended so far stay in body for
        // the next Range.
        if (n <= 0) {
            result_ = MINI_HTTP_RECV_ERR;
            return false;
        }
        if (!CountReceived(static_cast<size_t>(n), st)) return false;
        if (!body.Append(buf, static_cast<size_t>(n))) {
            result_ = MINI_HTTP_SIZE_ERR;
            return false;
        }
    }
    if (options_.progress) options_.progress(want, want);
    result_ = MINI_HTTP_DOWN_OK;
    return true;
}
