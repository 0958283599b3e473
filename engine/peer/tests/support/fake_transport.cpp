/*
 * Implements the fake network's connections. Connect, Send and Close do little at once and mostly
 * queue closures in the network's event deque, which Pump later runs in FIFO order; those closures
 * hand results to socket_bridge together with the connection's user key. Connections are owned as
 * unique_ptrs in the network's conns_, which these methods only append to, so a queued closure can
 * still read a conn that Delete or Kill marked deleted. Each closure checks that flag, or the
 * closed state, before it reports anything. Delete and Kill also clear the user key.
 */
#include "support/fake_transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "engine/peer/async_socket_ex.h"

namespace {
// Leaves the address in network byte order, as in_addr holds it, so it compares directly with
// Ip(), ip_ and remote_ip.
uint32_t parse_ip(const std::string& ip) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    return a.s_addr;
}
}  // namespace

fake_transport::fake_transport(fake_network& net, const std::string& ip, uint16_t port)
    : net_(net), ip_(parse_ip(ip)), port_(port) {
    // Registering is what lets Find resolve a Connect's target; the destructor removes the entry
    // so Find cannot return a destroyed endpoint.
    net_.endpoints_.push_back(this);
}

fake_transport::~fake_transport() { std::erase(net_.endpoints_, this); }

int fake_transport::live_connections() const {
    int n = 0;
    for (const auto& c : net_.conns_)
        if (c->owner == this && !c->deleted && c->state != 2) ++n;
    return n;
}

bool fake_transport::Connect(const char*, const char* ip, uint16_t port, void* user, int32_t task_id) {
    ++connects;
    // A zero task id fails at once with nothing queued, although the attempt is still counted in
    // connects.
    if (task_id == 0) return false;
    fake_network::conn* local = net_.NewConn(this);
    local->user = user;
    local->remote_ip = parse_ip(ip);
    local->remote_port = port;
    // Find and the unreachable check run when the event runs, not now, so a SetUnreachable, Kill
    // or endpoint removal before the next Pump decides the outcome.
    net_.events_.push_back([this, local, port] {
        fake_transport* peer = net_.Find(local->remote_ip, port);
        const bool dropped = std::find(net_.unreachable_.begin(), net_.unreachable_.end(),
                                       std::make_pair(local->remote_ip, port)) != net_.unreachable_.end();
        // A connection deleted before its event runs gets no report at all.
        if (local->deleted) return;
        // A missing endpoint, an unreachable pair and an unset on_accept all reach the dialer as a
        // timeout, and the conn stays in state 0.
        if (!peer || dropped || !peer->on_accept) {
            socket_bridge::on_connect(local, kNatConnectTimeout, local->user);
            return;
        }
        fake_network::conn* remote = net_.NewConn(peer);
        remote->remote_ip = ip_;
        remote->remote_port = port_;
        remote->state = 1;
        local->state = 1;
        local->remote = remote;
        remote->remote = local;
        // The accepting side's on_accept runs before the dialer's connect report, so it can attach
        // its user key with SetData before any data flows back.
        peer->on_accept(remote);
        socket_bridge::on_connect(local, kNatConnectOk, local->user);
    });
    return true;
}

int fake_transport::Send(nat_handle h, const void* data, int length) {
    auto* c = static_cast<fake_network::conn*>(h);
    if (!c || c->state != 1 || length < 1 || !data) return -1;
    // Only free buffer room is taken: with 16000 bytes unacked, a 1000-byte send takes 384 and
    // returns 384; with 16384 unacked it returns 0 and queues nothing.
    const int take = std::min(length, fake_network::kSendBuffer - c->unacked);
    if (take <= 0) return 0;
    c->unacked += take;
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + take);
    // The bytes are copied into the closure, so the caller may reuse its buffer as soon as Send
    // returns.
    net_.events_.push_back([c, bytes = std::move(bytes)] {
        fake_network::conn* r = c->remote;
        // Delivery is in kChunk pieces, so a 1300-byte send gives on_data calls of 512, 512 and
        // 276 bytes; it stops midway if a report deleted or closed the remote.
        for (size_t at = 0; at < bytes.size(); at += fake_network::kChunk) {
            if (!r || r->deleted || r->state != 1) break;
            const int n = static_cast<int>(std::min<size_t>(fake_network::kChunk, bytes.size() - at));
            socket_bridge::on_data(r, bytes.data() + at, n, r->user);
        }
        // The whole copied amount is released even when delivery stopped early; the sent report
        // goes out only while the sender is still connected.
        c->unacked -= static_cast<int>(bytes.size());
        if (!c->deleted && c->state == 1) socket_bridge::on_sent(c, c->user);
    });
    return take;
}

int fake_transport::Close(nat_handle h) {
    auto* c = static_cast<fake_network::conn*>(h);
    if (!c) return -1;
    // A second Close does nothing and reports nothing.
    if (c->state == 2) return 0;
    c->state = 2;
    // The closing side's report runs synchronously inside Close, while the other side learns of it
    // only from a queued event.
    socket_bridge::on_event(c, kNatEventClose, c->user);
    if (fake_network::conn* r = c->remote) {
        net_.events_.push_back([r] {
            if (r->deleted || r->state == 2) return;
            r->state = 2;
            socket_bridge::on_event(r, kNatEventRemoteClose, r->user);
        });
    }
    return 0;
}

int fake_transport::Delete(nat_handle h) {
    auto* c = static_cast<fake_network::conn*>(h);
    if (!c) return -1;
    // Delete itself reports nothing; the flag and the closed state make the already queued events
    // for this conn skip it.
    c->deleted = true;
    c->state = 2;
    c->user = nullptr;
    return 0;
}

int fake_transport::SetData(nat_handle h, void* user) {
    auto* c = static_cast<fake_network::conn*>(h);
    if (!c) return -1;
    c->user = user;
    return 0;
}

int fake_transport::GetRemoteName(nat_handle h, uint32_t* ip, uint16_t* port) {
    auto* c = static_cast<fake_network::conn*>(h);
    if (!c) return -1;
    if (ip) *ip = c->remote_ip;
    // The port is stored in host order but handed out in network order; the address is already in
    // network order.
    if (port) *port = htons(c->remote_port);
    return 0;
}

int fake_transport::GetNatInfo(nat_info_record& out) {
    // The record is zeroed, then gets a leading 1, the own address at bytes 1–4 and port at 5–6,
    // the address again at 7–10, and at 11–12 public_port when set, else the own port, with both
    // ports in network order.
    out.bytes.fill(0);
    out.bytes[0] = 1;
    std::memcpy(&out.bytes[1], &ip_, 4);
    const uint16_t p = htons(port_);
    std::memcpy(&out.bytes[5], &p, 2);
    std::memcpy(&out.bytes[7], &ip_, 4);
    const uint16_t pub = htons(public_port ? public_port : port_);
    std::memcpy(&out.bytes[11], &pub, 2);
    return 0;
}

fake_network::~fake_network() = default;

size_t fake_network::Pump(size_t max_events) {
    size_t n = 0;
    // Events that running events queue land in the same deque, so one Pump call runs them too, up
    // to max_events.
    while (!events_.empty() && n < max_events) {
        // The event is moved out and popped before it runs, since running it may push onto
        // events_.
        auto e = std::move(events_.front());
        events_.pop_front();
        e();
        ++n;
    }
    return n;
}

void fake_network::SetUnreachable(const std::string& ip, uint16_t port) {
    unreachable_.emplace_back(parse_ip(ip), port);
}

void fake_network::Kill(fake_transport& t) {
    // Later connects to the killed endpoint time out.
    unreachable_.emplace_back(t.ip_, t.port_);
    for (auto& c : conns_) {
        // The endpoint's own connections end silently; a connected conn of another endpoint facing
        // it gets a queued keep-alive timeout, while connecting ones get nothing here.
        if (c->owner == &t) {
            c->state = 2;
            c->user = nullptr;
            c->deleted = true;
        } else if (c->remote && c->remote->owner == &t && c->state == 1) {
            conn* r = c.get();
            events_.push_back([r] {
                if (r->deleted || r->state == 2) return;
                r->state = 2;
                socket_bridge::on_event(r, kNatEventKeepTimeout, r->user);
            });
        }
    }
}

fake_transport* fake_network::Find(uint32_t ip, uint16_t port) {
    for (fake_transport* t : endpoints_)
        if (t->ip_ == ip && t->port_ == port) return t;
    return nullptr;
}

fake_network::conn* fake_network::NewConn(fake_transport* owner) {
    // The unique_ptr keeps each conn at a fixed address as the vector grows, so the raw pointers
    // in handles and queued closures stay valid.
    conns_.push_back(std::make_unique<conn>());
    conns_.back()->owner = owner;
    return conns_.back().get();
}
