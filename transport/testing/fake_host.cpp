/*
 * Implements a task host whose socket is read only when a caller asks. Construction binds the
 * socket on `ip`, with port 0 so the socket picks one, and keeps the resulting address. Deliver
 * then moves each datagram that is ready into a task_mgr.
 */
#include "transport/testing/fake_host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "transport/task_mgr.h"
#include "transport/wire.h"

fake_host::fake_host(kavo::clock& clock, std::unique_ptr<datagram_socket> socket, const std::string& ip,
                     const char* peer_id, size_t pool_limit)
    : clock_(clock), socket_(std::move(socket)), pool_(pool_limit) {
    address_.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &address_.sin_addr);
    socket_->Bind(address_.sin_addr.s_addr, 0);
    address_.sin_port = htons(socket_->LocalPort());
    std::memcpy(id_, peer_id, std::min<size_t>(20, std::strlen(peer_id)));
}

int fake_host::SendDatagram(const void* data, int len, const sockaddr_in& to) {
    ++datagrams_sent;
    return socket_->SendTo(data, len, to);
}

void fake_host::LocalPeerId(uint8_t out[20]) { std::memcpy(out, id_, 20); }

int fake_host::Deliver(task_mgr& task) {
    int count = 0;
    for (;;) {
        packet_record* rec = pool_.Get();
        if (!rec) return count;
        const int n = socket_->RecvFrom(rec->data, rec->cap, &rec->from, 0);
        // Rejected reads are returned to the pool: empty reads, reads truncated past the record's
        // capacity, datagrams failing the wire check, and those whose 32-bit field at offset 1
        // names another task. Only a read of zero or less ends the loop; other rejects go on to
        // the next datagram.
        if (n <= 0 || n > rec->cap || !wire::plausible_peer_datagram(rec->data, n) ||
            int32_t(wire::get32(rec->data + 1)) != task.TaskId()) {
            pool_.Put(rec);
            if (n <= 0) return count;
            continue;
        }
        rec->len = n;
        task.PushPacket(rec);
        ++count;
    }
}
