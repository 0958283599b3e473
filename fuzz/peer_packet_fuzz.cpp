// Every peer packet parser and handler of the transport over arbitrary
// datagrams: a task thread with one accepted and one half-opened
// connection receives records of (source, time step, bytes) from the
// link's peer or a stranger, optionally with the task id and connection id
// made to hit. Checks that parsing stays inside the datagram, that the
// receive side never holds more than its window, that the pool stays
// within its limit and that a closed link stays closed.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/task_mgr.h"
#include "transport/testing/fake_host.h"
#include "transport/testing/sim_net.h"
#include "transport/udpx_conn.h"
#include "transport/wire.h"

namespace {

constexpr int32_t kTask = 7;
const uint8_t kId[20] = {'f', 'u', 'z', 'z'};

void on_report(nat_conn_t, const char* id, int32_t, void*) {
    if (!id) std::abort();
}
void on_data(nat_conn_t, const char* data, int32_t len, int32_t, void*) {
    if (!data || len < 1 || len > wire::kMaxPayload) std::abort();
}

std::unique_ptr<datagram_socket> raw_socket(sim_net& net, const char* ip, sockaddr_in* addr) {
    auto s = net.MakeSocket();
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    s->Bind(a.s_addr, 0);
    addr->sin_family = AF_INET;
    addr->sin_addr = a;
    addr->sin_port = htons(s->LocalPort());
    return s;
}

void drain(datagram_socket& s) {
    uint8_t buf[4096];
    while (s.RecvFrom(buf, sizeof buf, nullptr, 0) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser alone: whatever it accepts lies inside the datagram.
    {
        wire::peer_packet p;
        if (wire::parse_peer_packet(data, int(size), &p)) {
            if (p.payload && (p.payload < data || p.payload + p.payload_len > data + size)) std::abort();
            if (p.peer_id && p.peer_id + 20 > data + size) std::abort();
        }
    }

    kavo::manual_clock clock;
    sim_net net(1, clock);
    fake_host host(clock, net.MakeSocket(), "192.0.2.1", "host", 4096);
    host.callbacks = conn_callbacks{on_report, on_report, on_data, nullptr, nullptr};
    task_mgr task(host, kTask);
    sockaddr_in peer_addr{}, stranger_addr{};
    auto peer = raw_socket(net, "192.0.2.9", &peer_addr);
    auto stranger = raw_socket(net, "192.0.2.66", &stranger_addr);

    // An accepted link (peer's id 40) ...
    uint8_t pkt[wire::kControlLen];
    wire::build_control(pkt, wire::CMD_UDP_ACK, kTask, 40, 0, 1001, kId);
    peer->SendTo(pkt, sizeof pkt, host.Address());
    host.Deliver(task);
    task.RunPass(true);
    wire::build_control(pkt, wire::CMD_UDP_ACK_ACCEPT, kTask, 40, 1, 3001, kId);
    peer->SendTo(pkt, sizeof pkt, host.Address());
    // ... and one opened towards the peer, waiting for its answer.
    auto cmd = std::make_unique<task_command>();
    cmd->kind = task_command::kConnect;
    cmd->task_id = kTask;
    cmd->remote_ip = "192.0.2.9";
    cmd->remote_port = ntohs(peer_addr.sin_port);
    task.PushCommand(std::move(cmd));
    host.Deliver(task);
    task.RunPass(true);
    drain(*peer);

    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint8_t sel = data[pos];
        const uint8_t step = data[pos + 1];
        size_t len = size_t(data[pos + 2]) | (size_t(data[pos + 3] & 0x07) << 8);
        pos += 4;
        len = std::min(len, size - pos);
        std::vector<uint8_t> d(data + pos, data + pos + len);
        pos += len;
        if ((sel & 4) && d.size() >= 5) wire::put32(d.data() + 1, kTask);
        if ((sel & 8) && d.size() >= 11) {
            const uint16_t id = (sel & 16) ? 2 : 1;
            if (wire::is_control(d[0]) || d[0] == wire::CMD_KEEP)
                wire::put16(d.data() + 9, id);
            else
                wire::put16(d.data() + 7, id);
        }
        (sel & 1 ? *stranger : *peer).SendTo(d.data(), int(d.size()), host.Address());
        if (sel & 32) {
            if (udpx_conn* c = task.FindConn(1)) nat_send(udpx_conn::ToHandle(c), "fuzz data", 9, 0);
        }
        if (sel & 64) {
            if (udpx_conn* c = task.FindConn(2)) nat_close(udpx_conn::ToHandle(c));
        }
        const int before[2] = {task.FindConn(1) ? task.FindConn(1)->State() : -1,
                               task.FindConn(2) ? task.FindConn(2)->State() : -1};
        clock.Advance(std::chrono::milliseconds(int64_t(step) * 10));
        host.Deliver(task);
        task.RunPass(true);
        drain(*peer);
        drain(*stranger);
        for (uint16_t id = 1; id <= 2; ++id) {
            udpx_conn* c = task.FindConn(id);
            if (!c) continue;
            if (c->Receiver().Held() >= recv_window::kWindow) std::abort();
            if (before[id - 1] == STATE_CLOSE && c->State() != STATE_CLOSE) std::abort();
        }
        if (host.Pool().InUse() > host.Pool().Limit()) std::abort();
    }
    return 0;
}
