/*
 * Runs one reliable link between two peers: caller threads enter through Send and Close, while the
 * task thread drives the handshake timers, keep-alives, control resends and incoming packets.
 * Outgoing data goes into the send window and then to the peer through SendTo, and received data
 * comes back from the receive window through Deliver and SendAck. A control packet stays in
 * pending_ under mutex_ until it is replaced, dropped or out of resends. State changes are atomic
 * compare-exchanges, so only the caller that wins a move to STATE_CLOSE sends the close or reports
 * the timeout.
 */
#include "transport/udpx_conn.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "foundation/text.h"
#include "transport/conn_task.h"
#include "transport/log_line.h"
#include "transport/nonce_source.h"
#include "transport/packet_pool.h"
#include "transport/socket_error.h"
#include "transport/task_host.h"

udpx_conn::udpx_conn(conn_task& task, nonce_source& nonces, task_host& host)
    : task_(task), nonces_(nonces), host_(host), down_meter_(host.Clock().NowSec()), up_meter_(host.Clock().NowSec()) {
    // All three timers start at construction, so a new link gets its full handshake and silence
    // periods before CheckTimers can close it.
    const int64_t now = host_.Clock().NowMs();
    handshake_start_ms_ = now;
    last_keep_sent_ms_ = now;
    last_recv_ms_ = now;
    peer_.sin_family = AF_INET;
    send_ = std::make_unique<send_window>(*this, host_.Pool(), int(recv_window::kWindow));
    recv_ = std::make_unique<recv_window>(*this, host_.Pool());
    // Both windows start from the host's first sequence, which must match the peer's so that the
    // first data packet and its acknowledgement line up.
    send_->StartAt(host_.FirstSequence());
    recv_->StartAt(host_.FirstSequence());
}

udpx_conn::~udpx_conn() = default;

#ifdef KAVO_CHECKS
void udpx_conn::CheckInvariant() {
    mini_lock lock(mutex_);
    const int state = state_.load();
    KAVO_CHECK(state == NAT_STATE_CONNECTING || state == NAT_STATE_CONNECTED || state == STATE_CLOSE, "a known state");
    KAVO_CHECK(role_ == kRoleAccepted || role_ == kRoleOpened, "a known role");
    KAVO_CHECK(local_id_ != 0, "a connection id, 0 naming none on the wire");
    KAVO_CHECK(confirmed_ || role_ == kRoleAccepted, "only an accepted link waits for its peer's confirmation");
    KAVO_CHECK(half_open_serial_ == 0 || !confirmed_, "a half-open link is unconfirmed");
    KAVO_CHECK(remote_peer_id_.size() <= 64, "the remote peer id within its bound");
    // The allowed count is one above each limit because a resend increments send_count first and
    // the drop only happens on a later call: a confirmed packet can reach 11 sends with
    // kControlMaxSends 10, and an unconfirmed one can reach 3 with kUnconfirmedResends 2.
    KAVO_CHECK(!pending_ || (pending_->send_count >= 1 &&
                             pending_->send_count <= (confirmed_ ? kControlMaxSends : kUnconfirmedResends) + 1),
               "a pending control packet sent at least once and within its limit");
}
#endif

sockaddr_in udpx_conn::PeerAddress() {
    mini_lock lock(mutex_);
    return peer_;
}

std::string udpx_conn::RemotePeerId() {
    mini_lock lock(mutex_);
    return remote_peer_id_;
}

int32_t udpx_conn::DownRate() { return down_meter_.Rate(host_.Clock().NowSec()); }

int32_t udpx_conn::UpRate() { return up_meter_.Rate(host_.Clock().NowSec()); }

// Only a positive return from Append counts toward the upload meter and wakes the task; a 0 from a
// full window goes straight back to the caller.
int udpx_conn::Send(const char* data, int len) {
    if (state_.load() != NAT_STATE_CONNECTED) {
        log_line(host_.Log(), L"send error, state error:%d", 1);
        return -1;
    }
    if (len < 1) {
        log_line(host_.Log(), L"send len error, len:%d", len);
        return -1;
    }
    if (!data) {
        log_line(host_.Log(), L"send buf error, buf:%x", 0);
        return -1;
    }
    const int n = send_->Append(reinterpret_cast<const uint8_t*>(data), len);
    if (n > 0) {
        up_meter_.Add(host_.Clock().NowSec(), n);
        task_.Wake();
    }
    return n;
}

// A failed compare_exchange_weak reloads s, so the loop ends either with this caller's successful
// close or on seeing STATE_CLOSE already set by another thread.
bool udpx_conn::MoveToClosed() {
    int s = state_.load();
    while (s != STATE_CLOSE) {
        if (state_.compare_exchange_weak(s, STATE_CLOSE)) return true;
    }
    return false;
}

// Only the caller that wins the move sends CMD_UDP_CLOSE and reports NAT_EVENT_CLOSE, so a
// repeated or concurrent Close does nothing. The event is raised on the caller's thread after the
// lock is released.
void udpx_conn::Close() {
    {
        mini_lock lock(mutex_);
        if (!MoveToClosed()) return;
        SendControl(wire::CMD_UDP_CLOSE);
    }
    task_.Wake();
    const conn_callbacks cb = host_.Callbacks();
    if (cb.event) cb.event(ToHandle(this), NAT_EVENT_CLOSE, UserData());
}

int udpx_conn::SendTo(const void* data, int len) {
    // Inside a pass the datagram joins the task's batch and reports len as sent before it is
    // actually sent. Outside a pass the address is read under the lock and the send is immediate,
    // and a result below 1 gets logged.
    if (task_.InPass()) {
        // The task thread is the only writer of the address.
        task_.QueueDatagram(data, len, peer_);
        return len;
    }
    const sockaddr_in to = PeerAddress();
    const int r = host_.SendDatagram(data, len, to);
    if (r < 1) LogSendFailure(host_, to);
    return r;
}

int udpx_conn::SendHeld(const void* data, int len) {
    // Outside a pass this behaves exactly like SendTo.
    if (!task_.InPass()) return SendTo(data, len);
    task_.QueueHeldDatagram(data, len, peer_);
    return len;
}

void udpx_conn::LogSendFailure(task_host& host, const sockaddr_in& to) {
    const int32_t code = last_socket_error();
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
    log_line(host.Log(), L"sendto error, socket:%d, code:%d, text:%ls, IP:%ls:%d<<", host.SocketHandle(), int(code),
             to_wide(socket_error_text(code)).c_str(), to_wide(ip).c_str(), int(ntohs(to.sin_port)));
}

// Returns the soonest deadline among the window, the keep-alive, the silence limit (or the
// handshake timeout while connecting) and the pending resend. For example, with last keep-alive at
// 10000, last receive at 9000, a 15 s limit and no pending packet, the result is min(window,
// 13000, 24000).
int64_t udpx_conn::NextDueMs(int64_t now_ms) {
    int64_t due = send_->NextDueMs(now_ms);
    const int state = state_.load();
    if (state == NAT_STATE_CONNECTED) {
        due = std::min(due, last_keep_sent_ms_ + kKeepAliveMs);
        due = std::min(due, last_recv_ms_.load() + int64_t(host_.SilenceLimit()) * 1000);
    } else if (state == NAT_STATE_CONNECTING) {
        due = std::min(due, handshake_start_ms_ + kHandshakeTimeoutMs);
    }
    mini_lock lock(mutex_);
    if (pending_) due = std::min(due, pending_->last_send_ms + kControlResendMs);
    return due;
}

int udpx_conn::SendControl(uint8_t cmd) {
    // Keep-alives are never stored in pending_, so they are never resent and never displace a
    // pending control packet.
    if (cmd == wire::CMD_KEEP) {
        uint8_t pkt[wire::kHeadLen];
        wire::build_keep(pkt, task_id_, local_id_, remote_id_);
        SendTo(pkt, sizeof pkt);
        return 0;
    }
    if (!wire::is_control(cmd)) return -1;
    // The nonce base is indexed by the command's offset from CMD_UDP_ACK, so every command that
    // is_control accepts must fall within these five entries.
    static constexpr uint16_t kBase[] = {1000, 2000, 3000, 4000, 5000};
    uint8_t id[wire::kPeerIdLen];
    host_.LocalPeerId(id);
    const int64_t now = host_.Clock().NowMs();
    mini_lock lock(mutex_);
    // A new control packet replaces the pending one, so only the latest handshake or close step is
    // resent.
    pending_.reset();
    pending_control pc{};
    wire::build_control(pc.packet, cmd, task_id_, local_id_, remote_id_, nonces_.Next(kBase[cmd - wire::CMD_UDP_ACK]),
                        id);
    // Sending an ACK or ACK_RES restarts the handshake timer, so the 15 s timeout counts from the
    // latest handshake step.
    if (cmd == wire::CMD_UDP_ACK || cmd == wire::CMD_UDP_ACK_RES) handshake_start_ms_ = now;
    pc.send_count = 1;
    pc.last_send_ms = now;
    pending_ = pc;
    SendTo(pc.packet, wire::kControlLen);
    return 0;
}

bool udpx_conn::HasPendingControl() {
    mini_lock lock(mutex_);
    return pending_.has_value();
}

void udpx_conn::ResendPending(int64_t now_ms) {
    ResendPendingUnchecked(now_ms);
    CheckInvariant();
}

void udpx_conn::ResendPendingUnchecked(int64_t now_ms) {
    mini_lock lock(mutex_);
    if (!pending_) return;
    // These checks run in order: a closed unconfirmed link drops its packet, a confirmed packet
    // past its limit is dropped, and an unconfirmed packet past its resends is kept but not sent
    // again.
    if (!confirmed_ && state_.load() == STATE_CLOSE) {
        pending_.reset();
        return;
    }
    if (confirmed_ && pending_->send_count > kControlMaxSends) {
        pending_.reset();
        return;
    }
    // An unconfirmed answer is kept after its resends, for AnswerRepeat.
    if (!confirmed_ && pending_->send_count > kUnconfirmedResends) return;
    if (now_ms - pending_->last_send_ms >= kControlResendMs) {
        // An unconfirmed resend also has to take budget from the task for the peer's address, so a
        // forged request draws only a bounded number of datagrams.
        if (!confirmed_ && !task_.TakeResendBudget(peer_.sin_addr.s_addr, now_ms)) return;
        ++pending_->send_count;
        pending_->last_send_ms = now_ms;
        SendTo(pending_->packet, wire::kControlLen);
    }
}

void udpx_conn::AnswerRepeat(int64_t now_ms) {
    mini_lock lock(mutex_);
    // send_count is left unchanged here, so answering a repeated request is limited only by the
    // resend interval and not by kUnconfirmedResends.
    if (!pending_ || now_ms - pending_->last_send_ms < kControlResendMs) return;
    pending_->last_send_ms = now_ms;
    SendTo(pending_->packet, wire::kControlLen);
    CheckInvariant();
}

void udpx_conn::CheckTimers(int64_t now_ms) {
    CheckTimersUnchecked(now_ms);
    CheckInvariant();
}

void udpx_conn::CheckTimersUnchecked(int64_t now_ms) {
    const int state = state_.load();
    if (state == STATE_CLOSE) return;
    if (state == NAT_STATE_CONNECTED && now_ms - last_keep_sent_ms_ >= kKeepAliveMs) {
        SendControl(wire::CMD_KEEP);
        last_keep_sent_ms_ = now_ms;
    }
    if (state == NAT_STATE_CONNECTING && now_ms - handshake_start_ms_ >= kHandshakeTimeoutMs) {
        // The compare-exchange lets exactly one pass report the timeout. An opened link gets its
        // connect callback with its user data; an accepted link is marked reported and gets its
        // accept callback with null user data.
        if (!MoveState(NAT_STATE_CONNECTING, STATE_CLOSE)) return;
        log_line(host_.Log(), L"connecting time out...<<");
        const conn_callbacks cb = host_.Callbacks();
        const std::string id = RemotePeerId();
        if (role_ == kRoleOpened) {
            if (cb.connect) cb.connect(ToHandle(this), id.c_str(), NAT_CONNECT_TIMEOUT, UserData());
        } else if (cb.accept) {
            MarkReported();
            cb.accept(ToHandle(this), id.c_str(), NAT_CONNECT_TIMEOUT, nullptr);
        }
        return;
    }
    // With a 15 s limit and the last receive at 2000, the link closes with NAT_EVENT_KEEP_TIMEOUT
    // on the first pass at or after 17000.
    if (state == NAT_STATE_CONNECTED && now_ms - last_recv_ms_.load() >= int64_t(host_.SilenceLimit()) * 1000) {
        if (!MoveState(NAT_STATE_CONNECTED, STATE_CLOSE)) return;
        log_line(host_.Log(), L"keep connect time out...<<");
        const conn_callbacks cb = host_.Callbacks();
        if (cb.event) cb.event(ToHandle(this), NAT_EVENT_KEEP_TIMEOUT, UserData());
    }
}

bool udpx_conn::OnPacket(packet_record* rec, const wire::peer_packet& p, int64_t now_ms) {
    const bool kept = OnPacketUnchecked(rec, p, now_ms);
    CheckInvariant();
    return kept;
}

bool udpx_conn::OnPacketUnchecked(packet_record* rec, const wire::peer_packet& p, int64_t now_ms) {
    // Any checked packet counts as life from the peer, including one that arrives after a close.
    last_recv_ms_ = now_ms;
    packet_ms_ = now_ms;
    if (p.cmd == wire::CMD_UDP_DATA_SEQ) {
        // Acknowledgements still free their packets after a close, so a
        // closed link stops resending what the peer already has.
        send_->OnAck(p.seq, now_ms);
        return false;
    }
    if (state_.load() == STATE_CLOSE) return false;
    // The receive window decides whether the record is kept; every other path returns false,
    // leaving the record with the caller.
    if (p.cmd == wire::CMD_UDP_DATA) return recv_->OnData(rec, p);
    log_line(host_.Log(), L"接收到未处理的包：%d", int(p.cmd));
    return false;
}

void udpx_conn::Pump(int64_t now_ms) { send_->Pump(now_ms); }

void udpx_conn::ReportRoom(int64_t now_ms) {
    room_due_ = false;
    if (state_.load() == STATE_CLOSE || !host_.Callbacks().sent) return;
    // The window the acknowledgements freed takes what is buffered first,
    // so the writer finds that room too.
    send_->Pump(now_ms);
    // Each round reports once. A new round happens only while the writer keeps refilling the
    // buffer to exactly kBufferSize and the window is due now, up to kMaxReportRounds.
    for (int round = 1;; ++round) {
        const uint64_t appended = send_->Appended();
        ReportSent();
        // Again only while the writer keeps the buffer full and the window
        // has room for what it added: the room frees as the pump packs it.
        if (round == kMaxReportRounds || state_.load() == STATE_CLOSE || send_->Appended() == appended ||
            send_->Buffered() != size_t(send_window::kBufferSize) || send_->NextDueMs(now_ms) > now_ms)
            return;
        send_->Pump(now_ms);
    }
}

void udpx_conn::Deliver(const uint8_t* payload, int len) {
    // The meter uses the packet's arrival second in the pass rather than the current time, so a
    // delivery later in the same pass still counts in its own second.
    down_meter_.Add(packet_ms_ / 1000, len);
    const conn_callbacks cb = host_.Callbacks();
    if (cb.data) cb.data(ToHandle(this), reinterpret_cast<const char*>(payload), len, 0, UserData());
}

void udpx_conn::SendAck(uint32_t seq) {
    uint8_t pkt[wire::kHeadLen];
    wire::build_ack(pkt, task_id_, remote_id_, seq);
    SendTo(pkt, sizeof pkt);
}

void udpx_conn::ReportSent() {
    const conn_callbacks cb = host_.Callbacks();
    if (cb.sent) cb.sent(ToHandle(this), 0, UserData());
}
