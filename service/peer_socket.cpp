/*
 * Serves one play client on its own thread. Received bytes collect in input_, dispatch cuts them
 * into frames of a fixed head plus a bounded payload, and Handle answers each frame through the
 * task manager, passing client_ so the manager can tell this client's tasks apart.
 * socket_connection is the TCP play_connection: sends retry until every byte has gone, receives
 * retry on interrupts, local file data goes out with sendfile, and Interrupt shuts the socket down
 * to wake a blocked receive without freeing the descriptor. The listening thread reads the
 * connection's idle and finished state from outside and calls Evict or Stop to end it.
 */
#include "service/peer_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "service/task_manager.h"

// ---- socket_connection ----

socket_connection::socket_connection(int fd) : fd_(fd) {
    // A read reply goes out as head and data in two sends; without this the
    // data's last segment could wait for the client's delayed ack.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closing on destruction means a peer_socket that is dropped without ever starting still releases
// its descriptor.
socket_connection::~socket_connection() { Close(); }

int socket_connection::Send(const void* data, int length) { return SendFlags(data, length, 0); }

// Partial sends are continued until all length bytes have gone. The result is the byte count, or
// -1 when an error came before any byte; the errno is kept in last_error_. MSG_NOSIGNAL keeps a
// vanished peer from raising SIGPIPE.
int socket_connection::SendFlags(const void* data, int length, int flags) {
    if (fd_ < 0) {
        last_error_ = EBADF;
        return -1;
    }
    auto p = static_cast<const char*>(data);
    int sent = 0;
    while (sent < length) {
        ssize_t n = ::send(fd_, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            last_error_ = errno;
            return sent > 0 ? sent : -1;
        }
        // A send that returns 0 ends the loop, and the short count tells the caller the send did
        // not complete.
        if (n == 0) break;
        sent += static_cast<int>(n);
    }
    return sent;
}

namespace {

// sendfile has no MSG_NOSIGNAL: while it runs, SIGPIPE stays blocked on the
// calling thread, and one it raised for a vanished client is taken back
// before the mask is restored, so no host of the play server can be ended
// by it (whether or not the process ignores SIGPIPE).
class sigpipe_held {
public:
    sigpipe_held() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~sigpipe_held() {
        // A SIGPIPE raised while the signal was blocked stays pending. It is taken back with a
        // zero timeout before the old mask returns, because unblocking it would otherwise deliver
        // it at once.
        if (raised_) {
            const timespec none{};
            while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_held(const sigpipe_held&) = delete;
    sigpipe_held& operator=(const sigpipe_held&) = delete;
    void Raised() { raised_ = true; }

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool raised_ = false;
};

}  // namespace

// The at offset is advanced by sendfile itself, so each retry continues from where the last one
// stopped. The return rules match SendFlags: bytes sent, or -1 if nothing went.
int socket_connection::SendFile(int file, int64_t offset, int length) {
    if (fd_ < 0) {
        last_error_ = EBADF;
        return -1;
    }
    sigpipe_held hold;
    off_t at = static_cast<off_t>(offset);
    int sent = 0;
    while (sent < length) {
        ssize_t n = ::sendfile(fd_, file, &at, static_cast<size_t>(length - sent));
        if (n < 0) {
            if (errno == EINTR) continue;
            last_error_ = errno;
            if (last_error_ == EPIPE) hold.Raised();
            return sent > 0 ? sent : -1;
        }
        if (n == 0) break;  // the file became shorter
        sent += static_cast<int>(n);
    }
    return sent;
}

// last_error_ is 0 for data or an orderly close (0 returned), and is the errno only when the
// receive failed.
int socket_connection::Recv(void* buffer, int length) {
    if (fd_ < 0) {
        last_error_ = EBADF;
        return -1;
    }
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(length), 0);
        if (n < 0 && errno == EINTR) continue;
        last_error_ = n < 0 ? errno : 0;
        return static_cast<int>(n);
    }
}

// Shutdown before close wakes any thread still blocked on the socket. Setting fd_ to -1 under the
// mutex makes later sends and receives fail with EBADF instead of reaching a reused descriptor.
void socket_connection::Close() {
    std::lock_guard hold(mutex_);
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

// Only shuts the socket down: the descriptor stays valid, so the serving thread's receive returns
// and that thread closes the socket itself.
void socket_connection::Interrupt() {
    std::lock_guard hold(mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Returns true on readiness, hang-up or poll error alike; the receive that follows then reports
// the real outcome.
bool socket_connection::WaitReadable(int timeout_ms) {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r != 0;  // readable, closed, or an error the receive reports
    }
}

bool socket_connection::IsOpen() const {
    std::lock_guard hold(mutex_);
    return fd_ >= 0;
}

// ---- peer_socket ----

peer_socket::peer_socket(mini_log* log, task_manager* manager, int fd, kavo::clock& clock)
    : peer_socket(log, manager, std::make_unique<socket_connection>(fd), clock) {}

// Both timestamps start at acceptance, so a connection that never sends anything is idle from that
// moment.
peer_socket::peer_socket(mini_log* log, task_manager* manager, std::unique_ptr<play_connection> connection,
                         kavo::clock& clock)
    : log_(log),
      manager_(manager),
      connection_(std::move(connection)),
      clock_(clock),
      accepted_ns_(clock.NowNs()),
      idle_since_ns_(accepted_ns_) {
    m_name = L"peer_socket";
}

peer_socket::~peer_socket() = default;

// The flag is cleared before the interrupt, so the thread leaving its blocked receive sees it must
// not loop again.
bool peer_socket::Stop() {
    m_running = false;
    connection_->Interrupt();
    return mini_thread::Stop();
}

// The first-request wait applies only until a frame has been handled, and it measures from
// acceptance. A client that trickles a partial request still meets the same deadline. A receive of
// 0 (peer closed) or -1 ends the thread.
int peer_socket::OnThreadProc() {
    input_.Reset();
    char chunk[1024];
    while (IsRunning()) {
        if (!served_) {
            // A connection that never asks anything would hold its slot for
            // as long as it stays open.
            if (!WaitFirstRequest()) {
                if (!IsRunning()) break;
                if (log_)
                    log_->Write(L"no request within %d s, closed<<",
                                static_cast<int>(first_request_timeout_.count() / 1000));
                break;
            }
        }
        int n = connection_->Recv(chunk, sizeof chunk);
        if (n < 1) {
            // The slot is given back at once: a client that reconnects
            // quickly must not find it still taken.
            if (log_) log_->Write(L"onthread:recv_data error, len: %d, code: %d", n, connection_->LastError());
            break;
        }
        Feed(chunk, n);
    }
    connection_->Close();
    // The read buffer can be large, so it is freed as soon as the thread stops serving rather than
    // when the object is destroyed.
    read_buffer_.reset();
    // A task this client shared with others is theirs now.
    if (manager_) manager_->ClientGone(client_);
    // Set last, after the manager has been told the client is gone, so a connection counted as
    // finished no longer touches the manager.
    finished_ = true;
    return 0;
}

// Example: a 10 s timeout, with the clock now 9.95 s past acceptance, leaves 50 ms, so poll waits
// 50 ms rather than 100. The next pass then finds nothing left and returns false.
bool peer_socket::WaitFirstRequest() {
    // The clock may be moved by hand: it is read again at least this often.
    constexpr int64_t kRecheckMs = 100;
    const int64_t deadline_ns =
        accepted_ns_ + std::chrono::duration_cast<std::chrono::nanoseconds>(first_request_timeout_).count();
    while (IsRunning()) {
        const int64_t left_ms = (deadline_ns - clock_.NowNs()) / 1'000'000;
        if (left_ms <= 0) return false;
        if (connection_->WaitReadable(static_cast<int>(std::min(left_ms, kRecheckMs)))) return true;
    }
    return false;
}

// busy_ hides the connection from eviction while frames are handled. The idle time restarts only
// after the last complete frame in this chunk has been answered.
void peer_socket::Feed(const void* data, int length) {
    busy_ = true;
    input_.Write(data, length);
    // Stops once a handler has closed the connection, so frames after a fatal one are left
    // unhandled.
    while (connection_->IsOpen() && dispatch()) {
    }
    idle_since_ns_ = clock_.NowNs();
    busy_ = false;
}

// Busy, finished or evicted connections report no idle time and so are never eviction candidates.
std::optional<std::chrono::milliseconds> peer_socket::IdleFor(int64_t now_ns) const {
    if (busy_ || finished_ || evicted_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(now_ns - idle_since_ns_.load()));
}

// The flag is set first, so LiveCount and MakeRoom stop counting this connection before its thread
// has even woken.
void peer_socket::Evict() {
    evicted_ = true;
    connection_->Interrupt();
}

// Returns false when more bytes are needed and true when the caller should try again. Example: a
// datalen of 20 needs kPlayHeadSize + 20 bytes held. With fewer, the partial frame waits for the
// next chunk.
bool peer_socket::dispatch() {
    const int held = input_.length();
    if (held < kPlayHeadSize) return false;
    const PLAY_HEAD head = PLAY_HEAD::Parse(input_.data());
    if (head.datalen < 0 || head.datalen > kPlayPayloadMax) {
        // No command carries such a payload; waiting for it would hold
        // whatever the client sends.
        if (log_) log_->Write(L"bad datalen: %d, fun: %d, clear: %d<<", head.datalen, head.fun, held);
        input_.Reset();
        CloseConnection();
        return true;
    }
    const int need = kPlayHeadSize + head.datalen;
    if (held < need) return false;

    // The payload pointer points into input_, so it stays valid only until input_ is consumed or
    // reset.
    Handle(head, input_.data() + kPlayHeadSize);
    served_ = true;

    // A handler that reset input_ (an unknown command) leaves fewer than need bytes. That case
    // takes the clear path below instead of consuming past the end.
    if (input_.length() >= need) {
        input_.Consume(need);
        return true;
    }
    if (log_) log_->Write(L"clear: %d", input_.length());
    input_.Reset();
    return true;
}

void peer_socket::CloseConnection() { connection_->Close(); }

// True only when every byte went. On a short send, error_line is formatted with the count that did
// go, and close_on_short decides whether the stream is abandoned.
bool peer_socket::Reply(const void* data, int length, const wchar_t* error_line, bool close_on_short) {
    int sent = connection_->Send(data, length);
    if (sent == length) return true;
    if (error_line && log_) log_->Write(error_line, sent);
    if (close_on_short) CloseConnection();
    return false;
}

// When data follows, the head goes out through SendHead, and a short head always closes the
// connection. The client would otherwise read data that does not match the head it got.
bool peer_socket::ReplyHead(const PLAY_HEAD& head, const wchar_t* error_line, bool close_on_short, bool data_follows) {
    char bytes[kPlayHeadSize];
    head.Store(bytes);
    if (!data_follows) return Reply(bytes, kPlayHeadSize, error_line, close_on_short);
    int sent = connection_->SendHead(bytes, kPlayHeadSize);
    if (sent == kPlayHeadSize) return true;
    if (log_) log_->Write(error_line, sent);
    CloseConnection();
    return false;
}

void peer_socket::ReplyPayload(const std::string& payload) {
    // The cap keeps kPlayHeadSize plus the payload within an int32 datalen and an int length. A
    // larger payload closes the connection with no reply.
    if (payload.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - kPlayHeadSize)) {
        CloseConnection();
        return;
    }
    PLAY_HEAD reply;
    reply.datalen = static_cast<int32_t>(payload.size());
    // Head and payload share one buffer, so they go out in a single send.
    std::string bytes(kPlayHeadSize + payload.size(), '\0');
    reply.Store(bytes.data());
    if (!payload.empty()) std::memcpy(bytes.data() + kPlayHeadSize, payload.data(), payload.size());
    Reply(bytes.data(), static_cast<int>(bytes.size()), nullptr, true);
}

// value is the byte count the client asks for, accepted from 0 up to kPlayReadMax. Anything else
// skips both paths and answers -1 with no data.
void peer_socket::HandleRead(const PLAY_HEAD& head, const std::wstring& id) {
    const bool count_ok = head.value >= 0 && head.value <= kPlayReadMax;
    if (count_ok && connection_->CanSendFile()) {
        // A local file goes from the disk to the socket; the task manager's
        // lock is not held while a slow client takes it.
        if (std::optional<file_span> span = manager_->ReadSpan(id, head.value, &client_)) {
            PLAY_HEAD reply;
            reply.value = span->length;
            reply.datalen = span->length;
            // Returns once the head failed (the connection is already closed) or when the span is
            // empty, since no data belongs to a zero-length head.
            if (!ReplyHead(reply, L"read send_data error: %d<<", true, span->length > 0) || span->length == 0) return;
            SendData(span->length, connection_->SendFile(span->fd.get(), span->offset, span->length));
            return;
        }
    }
    // When ReadSpan has nothing, the buffered read below serves the request instead.
    int32_t n = -1;
    if (count_ok) {
        // Allocated on the first read and reused after that.
        if (!read_buffer_) read_buffer_ = std::make_unique<char[]>(kPlayReadMax);
        n = manager_->Read(id, read_buffer_.get(), head.value, &client_);
        // A count above the request is treated as a failure, so the reply never claims more bytes
        // than the client asked for.
        if (n > head.value) n = -1;
    }
    PLAY_HEAD reply;
    reply.value = n;
    // A negative result goes back as value with datalen 0, so the failure carries no data bytes.
    reply.datalen = std::max(n, 0);
    if (!ReplyHead(reply, L"read send_data error: %d<<", true, n > 0)) return;
    if (n <= 0) return;
    SendData(n, connection_->Send(read_buffer_.get(), n));
}

// The client expects exactly n data bytes after the head. A failed or short send would leave the
// stream out of step, so the connection is closed in both cases.
void peer_socket::SendData(int n, int sent) {
    if (sent < 1) {
        if (log_) log_->Write(L"send_data video data error, %d", sent);
        CloseConnection();
    } else if (sent != n) {
        if (log_) log_->Write(L"mast send len: %d, but send : %d<<", n, sent);
        CloseConnection();
    }
}

void peer_socket::Handle(const PLAY_HEAD& head, const char* payload) {
    const std::wstring id = ansi_to_wide(head.Id());
    // head.datalen has already been checked against kPlayPayloadMax in dispatch, so the span stays
    // within the bytes held.
    const std::span<const char> body(payload, static_cast<size_t>(head.datalen));
    PLAY_HEAD reply;

    if (!is_known_play_cmd(head.fun)) {
        if (log_)
            log_->Write(L"default fun: %d, clear: %d, PLAY_HEAD size: %d", head.fun, input_.length(), kPlayHeadSize);
        input_.Reset();
        CloseConnection();
        return;
    }

    switch (static_cast<play_cmd>(head.fun)) {
        // Sends nothing back; handling the frame still marks the connection as served in dispatch.
        case play_cmd::hello:
            break;
        case play_cmd::play: {
            const std::wstring address = ansi_to_name(payload_text(body));
            if (log_) {
                log_->Write(L" ");
                log_->Write(L"play hash: %ls", id.c_str());
            }
            manager_->Play(address, id, &client_);
            reply.value = manager_->GetType(id);
            // play and stop are the only replies passed close_on_short false, so a short reply to
            // them is logged and the connection kept.
            ReplyHead(reply, L"play send_data error, %d<<", false);
            break;
        }
        case play_cmd::stop:
            reply.value = manager_->StopTask(id, &client_);
            ReplyHead(reply, L"stop send_data error, %d<<", false);
            break;
        case play_cmd::seek:
            reply.pos = manager_->Seek(id, head.pos, &client_);
            ReplyHead(reply, L"seek send_data error, %d<<");
            break;
        case play_cmd::read:
            HandleRead(head, id);
            break;
        case play_cmd::size:
            reply.pos = manager_->GetSize(id);
            ReplyHead(reply, L"size send_data error, %d<<");
            break;
        case play_cmd::is_init:
            reply.value = manager_->IsInit(id) ? 1 : 0;
            ReplyHead(reply, L"is_init send_data error, %d<<");
            break;
        case play_cmd::download_size:
            reply.pos = manager_->GetDownloadSize(id);
            ReplyHead(reply, L"download_size send_data error, %d<<");
            break;
        case play_cmd::download_rate:
            reply.rate = manager_->GetDownloadRate(id);
            ReplyHead(reply, L"download_rate send_data error, %d<<");
            break;
        case play_cmd::get_buffer_info: {
            // This reply is a PLAY_BUFFER_INFO of kPlayBufferInfoSize bytes in place of a
            // PLAY_HEAD.
            PLAY_BUFFER_INFO info;
            info.buffering = manager_->GetBufferInfo(id, info.buffer_size, info.buffered) ? 1 : 0;
            char bytes[kPlayBufferInfoSize];
            info.Store(bytes);
            Reply(bytes, kPlayBufferInfoSize, L"get_buffer_info send_data error, %d<<", true);
            break;
        }
        case play_cmd::close_buffer_info:
            manager_->CloseBufferInfo(id);
            ReplyHead(reply, L"close_buffer_info send_data error, %d<<");
            break;
        case play_cmd::set_cache_path:
            manager_->SetCachePath(ansi_to_name(payload_text(body)));
            ReplyHead(reply, L"set chache path send_data error, %d<<");
            break;
        case play_cmd::get_play_state:
            reply.value = manager_->GetPlayState(id, &client_);
            ReplyHead(reply, L"get_play_state send_data error, %d<<");
            break;
        case play_cmd::get_ad_info:
            ReplyPayload(manager_->GetAdInfo());
            break;
        case play_cmd::get_res_list:
            ReplyPayload(manager_->GetResList());
            break;
        case play_cmd::delete_res:
            manager_->DeleteRes(id);
            ReplyHead(reply, L"delete_res send_data error, %d<<");
            break;
        case play_cmd::get_task_info:  // refused with the unknown codes above
            break;
    }
}
