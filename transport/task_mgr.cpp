#include "transport/task_mgr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <random>

#include "foundation/text.h"
#include "transport/log_line.h"
#include "transport/packet_pool.h"

namespace {

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::wstring dotted(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return to_wide(ip);
}

std::string id_text(const uint8_t* id) {
    // The id as NUL-terminated text: up to its first zero byte.
    size_t n = 0;
    while (n < wire::kPeerIdLen && id[n]) ++n;
    return std::string(reinterpret_cast<const char*>(id), n);
}

// The task whose pass runs on this thread, if any.
thread_local task_mgr* t_pass_task = nullptr;

}  // namespace

void task_event::Set() {
    // Already set: the waiter has been woken or will not wait. Most packets
    // of a burst find it so and cost no lock.
    if (set_.exchange(true)) return;
    // Taken so a waiter that saw it clear is already waiting when notified.
    { std::lock_guard<std::mutex> lock(m_); }
    cv_.notify_one();
}

void task_event::Reset() { set_.store(false); }

bool task_event::Wait(int timeout_ms) {
    const auto start = spin_gate::clock::now();
    const auto until = start + std::chrono::milliseconds(timeout_ms);
    auto is_set = [this] { return set_.load(); };
    bool set = is_set() || gate_.Poll(is_set, until);
    if (!set) {
        std::unique_lock<std::mutex> lock(m_);
        set = cv_.wait_until(lock, until, is_set);
    }
    gate_.Waited(set ? spin_gate::clock::now() - start : spin_gate::kShort);
    return set;
}

task_mgr::task_mgr(task_host& host, int32_t task_id)
    : host_(host), task_id_(task_id), nonces_(std::random_device{}()) {}

task_mgr::~task_mgr() {
    Stop();
    commands_.clear();
    DrainPackets();
    event_.Set();
    conns_.clear();
}

void task_mgr::DrainPackets() {
    mini_lock lock(packet_mutex_);
    for (auto* rec : packets_) host_.Pool().Put(rec);
    packets_.clear();
}

int task_mgr::ExitInstance() {
    DrainPackets();
    return 0;
}

bool task_mgr::Stop() {
    m_running = false;
    event_.Set();
    return mini_thread::Stop();
}

int task_mgr::OnThreadProc() {
    // The task may have been built and stepped on another thread; from now
    // on this thread runs it.
    owner_.Bind();
    log_line(host_.Log(), L"task thread start...");
    int64_t due = host_.Clock().NowMs();
    while (IsRunning()) {
        // Packets, commands and sends wake the thread; otherwise it sleeps
        // until the next timer of a connection is due.
        const int64_t wait = std::clamp<int64_t>(due - host_.Clock().NowMs(), 1, kIdleWaitMs);
        const bool signalled = event_.Wait(int(wait));
        RunPass(signalled);
        due = NextDueMs(host_.Clock().NowMs());
    }
    // A stopped task's table is its holder's to read (or to step, or to
    // start again): whoever checks next owns it.
    owner_.Release();
    return 0;
}

void task_mgr::PushCommand(std::unique_ptr<task_command> cmd) {
    {
        mini_lock lock(command_mutex_);
        commands_.push_back(std::move(cmd));
    }
    event_.Set();
}

void task_mgr::PushPacket(packet_record* rec) { PushPackets(&rec, 1); }

void task_mgr::PushPackets(packet_record* const* recs, size_t n) {
    if (n == 0) return;
    {
        mini_lock lock(packet_mutex_);
        packets_.insert(packets_.end(), recs, recs + n);
    }
    event_.Set();
}

bool task_mgr::InPass() const { return t_pass_task == this; }

void task_mgr::QueueDatagram(const void* data, int len, const sockaddr_in& to) {
    outbox& box = *outbox_;
    if (len > outbox::kSlotBytes) {
        FlushOutbox();
        if (host_.SendDatagram(data, len, to) < 1) udpx_conn::LogSendFailure(host_, to);
        return;
    }
    if (box.count == outbox::kSlots) FlushOutbox();
    std::memcpy(box.bytes[box.count], data, size_t(len));
    box.out[box.count] = {box.bytes[box.count], len, to};
    ++box.count;
}

void task_mgr::QueueHeldDatagram(const void* data, int len, const sockaddr_in& to) {
    outbox& box = *outbox_;
    if (box.count == outbox::kSlots) FlushOutbox();
    box.out[box.count] = {data, len, to};
    ++box.count;
}

void task_mgr::FlushOutbox() {
    outbox& box = *outbox_;
    for (int i = 0; i < box.count;) {
        i += host_.SendDatagrams(box.out + i, box.count - i);
        if (i < box.count) {
            // As a single send would have: logged, and the rest go on.
            udpx_conn::LogSendFailure(host_, box.out[i].to);
            ++i;
        }
    }
    box.count = 0;
}

void task_mgr::RunPass(bool signalled) {
    KAVO_CHECK_OWNER(owner_);
    task_mgr* const outer = t_pass_task;
    t_pass_task = this;
    int64_t now = host_.Clock().NowMs();
    if (signalled) {
        event_.Reset();
        PumpAll(now);
        // Out before the commands and packets below can free what it sent.
        FlushOutbox();
        std::deque<std::unique_ptr<task_command>> commands;
        {
            mini_lock lock(command_mutex_);
            commands.swap(commands_);
        }
        for (auto& cmd : commands) OnCommand(*cmd);
        // The whole queue in one take: the transport thread goes on filling
        // a fresh one meanwhile.
        std::deque<packet_record*> packets;
        {
            mini_lock lock(packet_mutex_);
            packets.swap(packets_);
        }
        // The records not kept go back together, under one lock of the
        // pool the transport thread shares.
        std::vector<packet_record*> done;
        done.reserve(packets.size());
        for (packet_record* rec : packets)
            if (!OnPacket(rec, now)) done.push_back(rec);
        host_.Pool().PutMany(done.data(), done.size());
        now = host_.Clock().NowMs();
        ReportRoom(now);
    }
    PumpAll(now);
    CheckTimers(now);
    ResendControl(now);
    FlushOutbox();
    t_pass_task = outer;
}

int64_t task_mgr::NextDueMs(int64_t now_ms) {
    KAVO_CHECK_OWNER(owner_);
    int64_t due = now_ms + kIdleWaitMs;
    for (auto& [id, c] : conns_) due = std::min(due, c->NextDueMs(now_ms));
    return due;
}

udpx_conn* task_mgr::FindConn(uint16_t id) {
    KAVO_CHECK_OWNER(owner_);
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
}

std::map<uint16_t, udpx_conn*> task_mgr::Connections() {
    KAVO_CHECK_OWNER(owner_);
    std::map<uint16_t, udpx_conn*> out;
    for (auto& [id, c] : conns_) out[id] = c.get();
    return out;
}

std::vector<std::unique_ptr<udpx_conn>> task_mgr::ReleaseConnections() {
    KAVO_CHECK(!IsRunning(), "the task thread stopped before its connections are released");
    KAVO_CHECK_OWNER(owner_);
    std::vector<std::unique_ptr<udpx_conn>> out;
    for (auto& [id, c] : conns_) {
        c->MoveToClosed();
        out.push_back(std::move(c));
    }
    conns_.clear();
    conn_count_ = 0;
    accepted_.clear();
    half_open_sources_.clear();
    half_open_order_.clear();
    return out;
}

void task_mgr::ReleaseQuarantine(int64_t now_ms, size_t keep) {
    while (!quarantine_order_.empty() && (quarantine_order_.front().first <= now_ms || quarantine_.size() > keep)) {
        auto it = quarantine_.find(quarantine_order_.front().second);
        if (it != quarantine_.end() && it->second == quarantine_order_.front().first) {
            auto held = quarantine_by_host_.find(uint32_t(it->first >> 16));
            if (held != quarantine_by_host_.end() && --held->second == 0) quarantine_by_host_.erase(held);
            quarantine_.erase(it);
        }
        quarantine_order_.pop_front();
    }
}

uint16_t task_mgr::NewConnId(uint32_t peer_ip) {
    KAVO_CHECK_OWNER(owner_);
    ReleaseQuarantine(host_.Clock().NowMs(), kQuarantineLimit);
    for (int tries = 0; tries < 65536; ++tries) {
        if (id_counter_ > 65530) id_counter_ = conns_.empty() ? 1 : uint16_t(conns_.rbegin()->first + 1);
        const uint16_t id = ++id_counter_;
        // 0 names no connection on the wire; ids in use, or recently freed
        // by a link with this host, are passed over.
        if (id == 0 || conns_.count(id) || quarantine_.count(QuarantineKey(peer_ip, id))) continue;
        return id;
    }
    return 0;
}

void task_mgr::OnCommand(task_command& cmd) {
    if (cmd.kind == task_command::kConnect) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(cmd.remote_port);
        if (inet_pton(AF_INET, cmd.remote_ip.c_str(), &peer.sin_addr) != 1) return;
        const uint16_t id = NewConnId(peer.sin_addr.s_addr);
        if (id == 0) return;
        auto conn = std::make_unique<udpx_conn>(*this, nonces_, host_);
        log_line(host_.Log(), L"begin connect id:%ls, cconn_id:%d, %ls:%d<<", to_wide(cmd.remote_peer_id).c_str(),
                 int(id), to_wide(cmd.remote_ip).c_str(), int(cmd.remote_port));
        log_line(host_.Log(), L"create connect object...");
        conn->local_id_ = id;
        conn->state_ = NAT_STATE_CONNECTING;
        conn->role_ = udpx_conn::kRoleOpened;
        conn->task_id_ = cmd.task_id;
        conn->remote_peer_id_ = cmd.remote_peer_id.substr(0, 64);
        conn->user_ = cmd.user;
        conn->peer_ = peer;
        udpx_conn* c = conn.get();
        conns_.emplace(id, std::move(conn));
        conn_count_ = conns_.size();
        c->SendControl(wire::CMD_UDP_ACK);
        c->CheckInvariant();
    } else if (cmd.kind == task_command::kDelete) {
        auto it = conns_.find(cmd.conn_id);
        if (it == conns_.end()) {
            log_line(host_.Log(), L"CMD_DELETE_FENWRIT connect:%d not find<<", int(cmd.conn_id));
            return;
        }
        log_line(host_.Log(), L"end delete connect %d<<", int(cmd.conn_id));
        EraseConn(cmd.conn_id, host_.Clock().NowMs());
    }
}

void task_mgr::Quarantine(uint32_t peer_ip, uint16_t id, int64_t now_ms) {
    ReleaseQuarantine(now_ms, kQuarantineLimit - 1);
    const int64_t until = now_ms + kIdQuarantineMs;
    const uint64_t key = QuarantineKey(peer_ip, id);
    auto [it, fresh] = quarantine_.try_emplace(key, until);
    if (fresh) {
        size_t& held = quarantine_by_host_[peer_ip];
        if (held == kQuarantinePerHost) {
            quarantine_.erase(it);
            return;
        }
        ++held;
    }
    it->second = until;
    quarantine_order_.emplace_back(until, key);
}

void task_mgr::EraseConn(uint16_t id, int64_t now_ms) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    // Queued datagrams may point into its packets in flight.
    if (outbox_->count) FlushOutbox();
    udpx_conn* c = it->second.get();
    LeaveHalfOpen(c);
    const sockaddr_in peer = c->PeerAddress();
    if (c->Role() == udpx_conn::kRoleAccepted) {
        const accept_key key{peer.sin_addr.s_addr, peer.sin_port, c->remote_id_};
        for (auto [a, end] = accepted_.equal_range(key); a != end; ++a) {
            if (a->second == id) {
                accepted_.erase(a);
                break;
            }
        }
    }
    // Only a peer that took part in the handshake knows the id and may
    // still send to it; the ids of forged requests are free at once.
    if (c->Confirmed()) Quarantine(peer.sin_addr.s_addr, id, now_ms);
    conns_.erase(it);
    conn_count_ = conns_.size();
}

void task_mgr::EnterHalfOpen(udpx_conn* c) {
    const uint32_t ip = c->peer_.sin_addr.s_addr;
    auto [src, inserted] = half_open_sources_.try_emplace(ip);
    if (inserted) src->second.stamp_ms = host_.Clock().NowMs();
    c->half_open_serial_ = ++half_open_serial_;
    src->second.links.emplace(c->half_open_serial_, c->local_id_);
    ++half_open_ports_[PortKey(c->peer_)];
    half_open_order_.emplace(c->half_open_serial_, c->local_id_);
}

void task_mgr::LeaveHalfOpen(udpx_conn* c) {
    if (!c->half_open_serial_) return;
    half_open_order_.erase(c->half_open_serial_);
    auto src = half_open_sources_.find(c->peer_.sin_addr.s_addr);
    if (src != half_open_sources_.end()) {
        src->second.links.erase(c->half_open_serial_);
        if (src->second.links.empty()) half_open_sources_.erase(src);
    }
    auto port = half_open_ports_.find(PortKey(c->peer_));
    if (port != half_open_ports_.end() && --port->second == 0) half_open_ports_.erase(port);
    c->half_open_serial_ = 0;
}

void task_mgr::Displace(uint16_t id, int64_t now_ms) {
    udpx_conn* c = FindConn(id);
    if (!c) return;
    const sockaddr_in peer = c->PeerAddress();
    seen_.erase({peer.sin_addr.s_addr, peer.sin_port, c->task_id_, c->remote_id_, c->accept_nonce_});
    EraseConn(id, now_ms);
}

bool task_mgr::TakeResendBudget(uint32_t ip, int64_t now_ms) {
    KAVO_CHECK_OWNER(owner_);
    auto it = half_open_sources_.find(ip);
    if (it == half_open_sources_.end()) return false;
    half_open_source& src = it->second;
    if (src.tokens >= kSourceResendBurst) {
        src.stamp_ms = now_ms;
    } else if (const int64_t gained = (now_ms - src.stamp_ms) / kSourceResendRefillMs; gained > 0) {
        src.tokens = int(std::min<int64_t>(kSourceResendBurst, src.tokens + gained));
        src.stamp_ms += gained * kSourceResendRefillMs;
    }
    if (src.tokens <= 0) return false;
    --src.tokens;
    return true;
}

bool task_mgr::FirstSight(const wire::peer_packet& p, const sockaddr_in& src, int64_t now_ms) {
    while (!seen_order_.empty() &&
           (seen_order_.front().first + kSeenForMs <= now_ms || seen_order_.size() >= kSeenLimit)) {
        auto it = seen_.find(seen_order_.front().second);
        if (it != seen_.end() && it->second == seen_order_.front().first) seen_.erase(it);
        seen_order_.pop_front();
    }
    const seen_key key{src.sin_addr.s_addr, src.sin_port, p.task_id, p.sender_id, p.nonce};
    auto [it, inserted] = seen_.emplace(key, now_ms);
    if (!inserted) return false;
    seen_order_.emplace_back(now_ms, key);
    return true;
}

bool task_mgr::OnPacket(packet_record* rec, int64_t now_ms) {
    wire::peer_packet p;
    if (!wire::parse_peer_packet(rec->data, rec->len, &p)) return false;
    // Everything of a connection carries its task's id.
    if (p.task_id != task_id_) return false;
    const sockaddr_in& src = rec->from;
    if (wire::is_control(p.cmd)) {
        OnControl(p, src);
        return false;
    }
    // The peer address is written on this thread only: read without its lock.
    if (p.cmd == wire::CMD_KEEP) {
        udpx_conn* c = FindConn(p.receiver_id);
        if (c && same_address(c->peer_, src) && c->remote_id_ == p.sender_id) c->last_recv_ms_ = now_ms;
        return false;
    }
    udpx_conn* c = FindConn(p.receiver_id);
    if (!c) {
        log_line(host_.Log(), L"find connect : %d not find<<", int(p.receiver_id));
        return false;
    }
    // Only the link's peer speaks for it; a stray or forged sender is ignored.
    if (!same_address(c->peer_, src)) return false;
    if (p.cmd == wire::CMD_UDP_DATA_SEQ && !c->room_due_) {
        c->room_due_ = true;
        room_due_.push_back(c->local_id_);
    }
    return c->OnPacket(rec, p, now_ms);
}

void task_mgr::ReportRoom(int64_t now_ms) {
    // Taken first: a report may close or free links, and none is reported
    // twice.
    std::vector<uint16_t> due;
    due.swap(room_due_);
    for (uint16_t id : due) {
        // A link freed meanwhile is gone; one that took its id since was
        // not acknowledged.
        udpx_conn* c = FindConn(id);
        if (c && c->room_due_) c->ReportRoom(now_ms);
    }
    // Its storage serves the next pass.
    due.clear();
    if (room_due_.empty()) room_due_.swap(due);
}

void task_mgr::OnControl(const wire::peer_packet& p, const sockaddr_in& src) {
    const int64_t now = host_.Clock().NowMs();
    if (!FirstSight(p, src, now)) {
        if (p.cmd == wire::CMD_UDP_ACK) OnRepeatedRequest(p, src, now);
        return;
    }
    const conn_callbacks cb = host_.Callbacks();
    const std::string peer_id = id_text(p.peer_id);

    if (p.cmd == wire::CMD_UDP_ACK) {
        OnConnectRequest(p, src, now);
        return;
    }

    udpx_conn* c = FindConn(p.receiver_id);
    if (!c) return;
    switch (p.cmd) {
        case wire::CMD_UDP_ACK_RES: {
            // Only the side that opened the link, while connecting, and only
            // from the host it asked (the port may differ behind a NAT); once
            // the answerer is known, only from it.
            if (c->role_ != udpx_conn::kRoleOpened || c->State() != NAT_STATE_CONNECTING) return;
            const sockaddr_in peer = c->PeerAddress();
            if (peer.sin_addr.s_addr != src.sin_addr.s_addr) return;
            if (c->remote_id_ != 0 && (c->remote_id_ != p.sender_id || !same_address(peer, src))) return;
            {
                mini_lock lock(c->mutex_);
                c->peer_ = src;
                c->remote_id_ = p.sender_id;
                c->remote_peer_id_ = peer_id;
            }
            c->SendControl(wire::CMD_UDP_ACK_ACCEPT);
            break;
        }
        case wire::CMD_UDP_ACK_ACCEPT: {
            if (c->role_ != udpx_conn::kRoleAccepted || c->remote_id_ != p.sender_id ||
                !same_address(c->PeerAddress(), src) || c->State() == STATE_CLOSE)
                return;
            OnConfirmed(c);
            if (cb.accept && c->MoveState(NAT_STATE_CONNECTING, NAT_STATE_CONNECTED)) {
                c->last_recv_ms_ = now;
                c->last_keep_sent_ms_ = now;
                c->MarkReported();
                cb.accept(udpx_conn::ToHandle(c), peer_id.c_str(), NAT_CONNECT_OK, nullptr);
            }
            c->SendControl(wire::CMD_UDP_ACK_ACCEPT_RES);
            break;
        }
        case wire::CMD_UDP_ACK_ACCEPT_RES: {
            if (c->role_ != udpx_conn::kRoleOpened || c->remote_id_ != p.sender_id ||
                !same_address(c->PeerAddress(), src))
                return;
            if (!c->MoveState(NAT_STATE_CONNECTING, NAT_STATE_CONNECTED)) return;
            c->last_recv_ms_ = now;
            c->last_keep_sent_ms_ = now;
            if (cb.connect) {
                cb.connect(udpx_conn::ToHandle(c), peer_id.c_str(), NAT_CONNECT_OK, c->UserData());
                log_line(host_.Log(), L"connect ok<<");
            }
            break;
        }
        case wire::CMD_UDP_CLOSE: {
            if (c->remote_id_ != p.sender_id || !same_address(c->PeerAddress(), src)) return;
            if (!c->MoveToClosed()) return;
            if (cb.event) cb.event(udpx_conn::ToHandle(c), NAT_EVENT_REMOTE_CLOSE, c->UserData());
            break;
        }
        default:
            break;
    }
    c->CheckInvariant();
}

void task_mgr::OnConnectRequest(const wire::peer_packet& p, const sockaddr_in& src, int64_t now) {
    const accept_key key{src.sin_addr.s_addr, src.sin_port, p.sender_id};
    std::vector<uint16_t> superseded;
    for (auto [it, end] = accepted_.equal_range(key); it != end; ++it) {
        udpx_conn* old = conns_.at(it->second).get();
        // A resend of a request already answered (the de-duplication list
        // may have let go of it) opens nothing new.
        if (old->accept_nonce_ == p.nonce && old->State() != STATE_CLOSE) {
            OnRepeatedRequest(p, src, now);
            return;
        }
        // A fresh request from the same sender replaces its unanswered one;
        // a confirmed link stays until the new one is confirmed too.
        if (!old->Confirmed() && !old->Reported()) superseded.push_back(it->second);
    }
    for (uint16_t id : superseded) EraseConn(id, now);
    if (auto port = half_open_ports_.find(PortKey(src));
        port != half_open_ports_.end() && port->second >= kHalfOpenPerPort) {
        // Refused for now, not seen: the peer's resend of this request is
        // taken as new once its port has room again.
        seen_.erase({src.sin_addr.s_addr, src.sin_port, p.task_id, p.sender_id, p.nonce});
        return;
    }
    if (auto from = half_open_sources_.find(src.sin_addr.s_addr);
        from != half_open_sources_.end() && from->second.links.size() >= kHalfOpenPerSource)
        Displace(from->second.links.begin()->second, now);
    if (half_open_order_.size() >= kHalfOpenPerTask) Displace(half_open_order_.begin()->second, now);

    const uint16_t id = NewConnId(src.sin_addr.s_addr);
    if (id == 0) return;
    const std::string peer_id = id_text(p.peer_id);
    auto conn = std::make_unique<udpx_conn>(*this, nonces_, host_);
    log_line(host_.Log(), L"begin accept task_id: %d, id: %ls, %ls:%d<<", int(p.task_id), to_wide(peer_id).c_str(),
             dotted(src).c_str(), int(ntohs(src.sin_port)));
    conn->local_id_ = id;
    conn->remote_id_ = p.sender_id;
    conn->task_id_ = p.task_id;
    conn->remote_peer_id_ = peer_id;
    conn->state_ = NAT_STATE_CONNECTING;
    conn->role_ = udpx_conn::kRoleAccepted;
    conn->peer_ = src;
    conn->last_recv_ms_ = now;
    conn->confirmed_ = false;
    conn->accept_nonce_ = p.nonce;
    udpx_conn* c = conn.get();
    conns_.emplace(id, std::move(conn));
    conn_count_ = conns_.size();
    accepted_.emplace(key, id);
    EnterHalfOpen(c);
    c->SendControl(wire::CMD_UDP_ACK_RES);
    c->CheckInvariant();
}

void task_mgr::OnRepeatedRequest(const wire::peer_packet& p, const sockaddr_in& src, int64_t now) {
    for (auto [it, end] = accepted_.equal_range({src.sin_addr.s_addr, src.sin_port, p.sender_id}); it != end; ++it) {
        udpx_conn* c = conns_.at(it->second).get();
        if (c->accept_nonce_ == p.nonce && !c->Confirmed() && c->State() != STATE_CLOSE) c->AnswerRepeat(now);
    }
}

void task_mgr::OnConfirmed(udpx_conn* c) {
    if (c->Confirmed()) return;
    {
        mini_lock lock(c->mutex_);
        c->confirmed_ = true;
    }
    LeaveHalfOpen(c);
    const sockaddr_in peer = c->PeerAddress();
    std::vector<uint16_t> older;
    for (auto [it, end] = accepted_.equal_range({peer.sin_addr.s_addr, peer.sin_port, c->remote_id_}); it != end; ++it)
        if (it->second != c->local_id_) older.push_back(it->second);
    const int64_t now = host_.Clock().NowMs();
    const conn_callbacks cb = host_.Callbacks();
    for (uint16_t id : older) {
        udpx_conn* old = FindConn(id);
        // Nobody holds an unreported link: free it. The holder of a
        // reported one hears that the peer went away and deletes it.
        if (!old->Reported()) {
            EraseConn(id, now);
        } else if (old->MoveToClosed() && cb.event) {
            cb.event(udpx_conn::ToHandle(old), NAT_EVENT_REMOTE_CLOSE, old->UserData());
        }
    }
}

void task_mgr::PumpAll(int64_t now_ms) {
    for (auto& [id, c] : conns_) c->Pump(now_ms);
}

void task_mgr::CheckTimers(int64_t now_ms) {
    for (auto it = conns_.begin(); it != conns_.end();) {
        udpx_conn* c = it->second.get();
        const uint16_t id = it->first;
        ++it;
        c->CheckTimers(now_ms);
        if (c->State() == STATE_CLOSE) LeaveHalfOpen(c);
        // An accepted link that closed before anyone was told of it (no
        // accept callback, or the handshake never finished) would wait for
        // a nat_delete that nobody can send: free it here, once its answers
        // are no longer resent, so requests that never complete cannot
        // pile up.
        if (c->Role() == udpx_conn::kRoleAccepted && !c->Reported() && c->State() == STATE_CLOSE &&
            (!c->Confirmed() || !c->HasPendingControl()))
            EraseConn(id, now_ms);
    }
}

void task_mgr::ResendControl(int64_t now_ms) {
    for (auto& [id, c] : conns_) c->ResendPending(now_ms);
}
