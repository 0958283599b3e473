/*
 * Runs one virtual-time exchange between two fake hosts on a sim_net. Each host's owner points at
 * a `side` that the shared callbacks update. Both task_mgrs are stepped by hand, one millisecond
 * per round. The handshake runs on a clean network for up to 20000 virtual ms. Then the impairment
 * is set, and both sides are fed, delivered and run until every expected byte has arrived or the
 * virtual limit passes.
 */
#include "transport/testing/vt_exchange.h"

#include <vector>

#include "transport/task_mgr.h"
#include "transport/testing/fake_host.h"
#include "transport/udpx_conn.h"

namespace {

constexpr int32_t kTask = 7;

// One peer's view. `code` stays -1 until the connect or accept callback. `intact` turns false at
// the first wrong byte and never turns back.
struct side {
    nat_conn_t conn = nullptr;
    int code = -1;
    uint32_t out_seed = 0, in_seed = 0;
    uint64_t out_total = 0, out_done = 0;
    uint64_t in_total = 0, in_done = 0;
    bool intact = true;
};

// Works only for connections whose host is a fake_host with `owner` set, as run_vt_exchange
// arranges.
side* side_of(nat_conn_t c) {
    return static_cast<side*>(static_cast<fake_host&>(udpx_conn::FromHandle(c)->Host()).owner);
}

void on_connect(nat_conn_t c, const char*, int32_t code, void*) {
    side* s = side_of(c);
    s->conn = c;
    s->code = code;
}

void on_data(nat_conn_t c, const char* data, int32_t len, int32_t, void*) {
    side* s = side_of(c);
    // Checks bytes by absolute stream offset, in_done plus i. This relies on data arriving in
    // order and never repeating.
    for (int32_t i = 0; i < len; ++i) {
        if (uint8_t(data[i]) != pattern_byte(s->in_seed, s->in_done + uint64_t(i))) s->intact = false;
    }
    s->in_done += uint64_t(len);
}

void feed(side& s) {
    if (!s.conn || s.out_done >= s.out_total) return;
    udpx_conn* c = udpx_conn::FromHandle(s.conn);
    // Fills only the free part of the send buffer. The amount nat_send accepts, which may be less
    // than offered, is what advances out_done.
    const size_t room = send_window::kBufferSize - c->Sender().Buffered();
    const size_t n = size_t(std::min<uint64_t>(room, s.out_total - s.out_done));
    if (n == 0) return;
    std::vector<char> chunk(n);
    for (size_t i = 0; i < n; ++i) chunk[i] = char(pattern_byte(s.out_seed, s.out_done + i));
    const int taken = nat_send(s.conn, chunk.data(), int(n), 0);
    if (taken > 0) s.out_done += uint64_t(taken);
}

void on_sent(nat_conn_t c, int32_t, void*) {
    side* s = side_of(c);
    // Feeds only after on_connect has recorded this handle.
    if (s->conn == c) feed(*s);
}

}  // namespace

vt_exchange_result run_vt_exchange(const vt_exchange_options& opt) {
    vt_exchange_result r;
    kavo::manual_clock clock;
    sim_net net(opt.seed, clock);
    if (opt.tap) net.SetTap(opt.tap);
    fake_host ha(clock, net.MakeSocket(), "192.0.2.1", "vt-peer-a");
    fake_host hb(clock, net.MakeSocket(), "192.0.2.2", "vt-peer-b");
    side a, b;
    // Odd and even seeds keep the two directions' patterns apart. Example: seed 1 gives A's
    // outgoing pattern seed 3 and B's seed 4.
    a.out_seed = b.in_seed = opt.seed * 2 + 1;
    b.out_seed = a.in_seed = opt.seed * 2 + 2;
    a.out_total = b.in_total = opt.bytes_ab;
    b.out_total = a.in_total = opt.bytes_ba;
    ha.owner = &a;
    hb.owner = &b;
    // The same handler serves both connect and accept, so each side records its handle whichever
    // role it has.
    const conn_callbacks cb{on_connect, on_connect, on_data, opt.feed_on_sent ? on_sent : nullptr, nullptr};
    ha.callbacks = cb;
    hb.callbacks = cb;
    // Long silences are part of lossy runs; only the data decides the end.
    ha.silence_limit = hb.silence_limit = 3600;
    task_mgr ta(ha, kTask), tb(hb, kTask);

    char ip[] = "192.0.2.2";
    auto cmd = std::make_unique<task_command>();
    cmd->kind = task_command::kConnect;
    cmd->task_id = kTask;
    cmd->remote_ip = ip;
    cmd->remote_port = ntohs(hb.Address().sin_port);
    cmd->remote_peer_id = "vt-peer-b";
    ta.PushCommand(std::move(cmd));

    // The handshake runs on a clean network; the impairment starts with
    // the data.
    const int64_t start = clock.NowMs();
    // Each round delivers and runs A, then B, then moves the clock by 1 ms. The clock never moves
    // otherwise, so time passes in the simulation only here.
    while ((a.code < 0 || b.code < 0) && clock.NowMs() - start < 20000) {
        ha.Deliver(ta);
        ta.RunPass(true);
        hb.Deliver(tb);
        tb.RunPass(true);
        clock.Advance(std::chrono::milliseconds(1));
    }
    r.connected = a.code == NAT_CONNECT_OK && b.code == NAT_CONNECT_OK;
    if (!r.connected) {
        r.failure = "handshake did not complete";
        return r;
    }
    net.SetImpairment(opt.imp);
    const int64_t data_start = clock.NowMs();
    // With bytes_ba of zero, B feeds nothing and A expects nothing, so only the A-to-B stream
    // decides the end.
    while (a.in_done < a.in_total || b.in_done < b.in_total) {
        if (clock.NowMs() - data_start > opt.virtual_limit_ms) {
            r.failure = "virtual time limit reached";
            break;
        }
        feed(a);
        feed(b);
        ha.Deliver(ta);
        ta.RunPass(true);
        hb.Deliver(tb);
        tb.RunPass(true);
        clock.Advance(std::chrono::milliseconds(1));
    }
    r.virtual_ms = clock.NowMs() - data_start;
    r.received_ab = b.in_done;
    r.received_ba = a.in_done;
    r.complete = a.in_done == a.in_total && b.in_done == b.in_total;
    r.intact = a.intact && b.intact;
    // Send statistics come from A's sender only. a.conn is set here because the run reached this
    // point only after connecting.
    const auto st = udpx_conn::FromHandle(a.conn)->Sender().Stats();
    r.packets = st.packets;
    r.resends = st.resends;
    r.resent_wait_ms = st.resent_wait_ms;
    r.net = net.Counters();
    return r;
}
