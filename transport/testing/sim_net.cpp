/*
 * Implements the in-memory network. Each sim_socket owns an endpoint and routes Bind, SendTo,
 * RecvFrom and Shutdown through its sim_net, where one mutex guards the bound map, random
 * generator, impairment, tap and counters. Send stamps each copy of a datagram with a due time and
 * queues it at the bound receiver under (due, serial). Receive hands out the earliest entry once
 * the clock reaches it, otherwise waiting on that endpoint's condition variable. A socket unbinds
 * itself when destroyed.
 */
#include "transport/testing/sim_net.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "transport/socket_error.h"

// A socket can be bound once: a second Bind returns -1. Its endpoint lives inside it, so the
// network's bound map points into the socket until the destructor unbinds it.
class sim_socket final : public datagram_socket {
public:
    sim_socket(sim_net& net, uint32_t fixed_ip) : net_(net), fixed_ip_(fixed_ip) {}
    ~sim_socket() override {
        if (port_) net_.Unbind(ip_, port_);
    }
    int Bind(uint32_t addr, uint16_t port) override {
        if (port_) return -1;
        // A nonzero fixed address, as Factory gives, overrides the caller's. MakeSocket passes 0,
        // so the address handed to Bind is used.
        const uint32_t ip = fixed_ip_ ? fixed_ip_ : addr;
        uint16_t p = port;
        if (net_.Bind(&ep_, ip, &p) != 0) return -1;
        ip_ = ip;
        port_ = p;
        return 0;
    }
    uint16_t LocalPort() const override { return port_; }
    int SendTo(const void* data, int len, const sockaddr_in& to) override {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = ip_;
        from.sin_port = htons(port_);
        return net_.Send(from, data, len, to);
    }
    int RecvFrom(void* buf, int cap, sockaddr_in* from, int timeout_ms) override {
        return net_.Receive(&ep_, buf, cap, from, timeout_ms);
    }
    void Shutdown() override { net_.Shutdown(&ep_); }

private:
    sim_net& net_;
    uint32_t fixed_ip_;
    uint32_t ip_ = 0;
    uint16_t port_ = 0;
    sim_net::endpoint ep_;
};

// The clock's type is checked once here. A manual_clock means due times are reached only by moving
// it, which changes how Receive bounds its waits.
sim_net::sim_net(uint32_t seed, kavo::clock& clock)
    : clock_(clock), hand_moved_(dynamic_cast<kavo::manual_clock*>(&clock) != nullptr), rng_(seed) {}

sim_net::~sim_net() = default;

void sim_net::SetImpairment(const impairment& imp) {
    std::lock_guard<std::mutex> lock(mutex_);
    imp_ = imp;
}

void sim_net::SetTap(tap_fn tap) {
    std::lock_guard<std::mutex> lock(mutex_);
    tap_ = std::move(tap);
}

datagram_socket_factory sim_net::Factory(const std::string& ip) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    const uint32_t addr = a.s_addr;
    return [this, addr]() -> std::unique_ptr<datagram_socket> { return std::make_unique<sim_socket>(*this, addr); };
}

std::unique_ptr<datagram_socket> sim_net::MakeSocket() { return std::make_unique<sim_socket>(*this, 0); }

sim_net::counters sim_net::Counters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

int sim_net::Bind(endpoint* ep, uint32_t ip, uint16_t* port) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Port 0 asks for the next free port, scanning from next_port_ past bound ones and wrapping
    // from 60000 back to 20000. Example: with next_port_ at 20000 and 20000 taken, the socket gets
    // 20001 and next_port_ becomes 20002.
    if (*port == 0) {
        for (int i = 0; i < 40000 && bound_.count({ip, next_port_}); ++i)
            next_port_ = next_port_ >= 60000 ? 20000 : next_port_ + 1;
        *port = next_port_++;
    }
    // An explicit port that is already bound, or an automatic one when the scan found nothing
    // free, fails with the address-in-use error.
    if (bound_.count({ip, *port})) {
        set_last_socket_error(kWsaEAddrInUse);
        return -1;
    }
    bound_[{ip, *port}] = ep;
    return 0;
}

void sim_net::Unbind(uint32_t ip, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    bound_.erase({ip, port});
}

int sim_net::Send(const sockaddr_in& from, const void* data, int len, const sockaddr_in& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.sent;
    if (tap_) tap_(from, static_cast<const uint8_t*>(data), len, clock_.NowMs());
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // Draws happen only for impairments set above zero. So the same seed, impairment and send
    // order reproduce the same outcomes. A lost datagram still reports its full length as sent.
    if (imp_.loss > 0 && chance(rng_) < imp_.loss) {
        ++counters_.lost;
        return len;
    }
    int copies = 1;
    if (imp_.duplicate > 0 && chance(rng_) < imp_.duplicate) {
        ++copies;
        ++counters_.duplicated;
    }
    auto it = bound_.find({to.sin_addr.s_addr, ntohs(to.sin_port)});
    if (it == bound_.end()) return len;  // nobody there: gone, as UDP would be
    endpoint* ep = it->second;
    const int64_t now = clock_.NowMs();
    for (int i = 0; i < copies; ++i) {
        // Each copy gets its own jitter and reorder draws, so a duplicate can arrive at a
        // different time. Example: delay 10, jitter 5 and reorder_ms 5 put a copy anywhere from
        // now+10 to now+20.
        int64_t due = now + imp_.delay_ms;
        if (imp_.jitter_ms > 0) due += std::uniform_int_distribution<int>(0, imp_.jitter_ms)(rng_);
        if (imp_.reorder > 0 && chance(rng_) < imp_.reorder) {
            due += imp_.reorder_ms;
            ++counters_.reordered;
        }
        // The serial breaks ties between equal due times, so datagrams due together come out in
        // the order they were sent.
        ep->queue.emplace(std::make_pair(due, serial_++),
                          datagram{from, std::string(static_cast<const char*>(data), size_t(len))});
    }
    ep->cv.notify_all();
    return len;
}

int sim_net::Receive(endpoint* ep, void* buf, int cap, sockaddr_in* from, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The time-out runs on the network's clock, whose moves wake the wait.
    std::optional<kavo::clock_deadline> deadline;
    // A time-out of zero or less gives no deadline: the call returns 0 at once when nothing is
    // due.
    if (timeout_ms > 0) deadline.emplace(clock_, clock_.NowNs() + int64_t(timeout_ms) * 1'000'000, &ep->cv);
    for (;;) {
        if (ep->shut) {
            set_last_socket_error(kWsaENotSock);
            return -1;
        }
        const int64_t now = clock_.NowMs();
        if (!ep->queue.empty() && ep->queue.begin()->first.first <= now) {
            auto node = ep->queue.extract(ep->queue.begin());
            datagram& d = node.mapped();
            const int n = int(d.bytes.size());
            // A datagram longer than `cap` is cut to `cap` bytes, but its full length is returned,
            // so callers can spot truncation by a result above `cap`.
            std::memcpy(buf, d.bytes.data(), size_t(std::min(n, cap)));
            if (from) *from = d.from;
            ++counters_.delivered;
            return n;
        }
        // Shutdown is checked before the queue on every wake, so a shut endpoint fails even with
        // datagrams waiting.
        if (!deadline || deadline->Reached()) return 0;
        auto wait = deadline->RealWait();
        // On a real clock a datagram falls due as real time passes; a
        // hand-moved one makes it due by a move, which wakes the wait.
        if (!hand_moved_ && !ep->queue.empty())
            wait = std::min<std::chrono::nanoseconds>(wait,
                                                      std::chrono::milliseconds(ep->queue.begin()->first.first - now));
        ep->cv.wait_for(lock, wait);
    }
}

void sim_net::Shutdown(endpoint* ep) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Waking every waiter makes a blocked Receive see the flag and return -1.
    ep->shut = true;
    ep->cv.notify_all();
}
