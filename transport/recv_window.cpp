#include "transport/recv_window.h"

#include "foundation/thread_check.h"
#include "transport/packet_pool.h"

recv_window::recv_window(link& conn, packet_pool& pool) : conn_(conn), pool_(pool) {}

recv_window::~recv_window() {
    for (auto& [seq, rec] : held_) pool_.Put(rec);
}

bool recv_window::OnData(packet_record* rec, const wire::peer_packet& p) {
    const uint32_t s = p.seq;
    [[maybe_unused]] const uint32_t was_expected = expected_;
    // Sequence numbers wrap at 2^32: compare them by their distance.
    const uint32_t ahead = s - expected_;
    bool kept = false;
    if (ahead == 0) {
        conn_.Deliver(p.payload, p.payload_len);
        ++expected_;
    } else if (int32_t(ahead) < 0) {
        // A repeat: its acknowledgement was lost; answer again below.
    } else if (ahead < kWindow && !pool_.Scarce()) {
        auto [it, inserted] = held_.emplace(s, rec);
        kept = inserted;  // a copy already held stays; this one is answered all the same
    } else {
        // Beyond what we hold (or no room to hold): no acknowledgement, the
        // sender sends it again later.
        return false;
    }
    for (auto it = held_.find(expected_); it != held_.end(); it = held_.find(expected_)) {
        packet_record* next = it->second;
        held_.erase(it);
        conn_.Deliver(next->data + wire::kHeadLen, wire::get16(next->data + 5));
        ++expected_;
        pool_.Put(next);
    }
    KAVO_CHECK(expected_ - was_expected <= kWindow, "the next expected sequence only moves forward");
    KAVO_CHECK(held_.empty() || (held_.begin()->first - expected_ - 1 < kWindow - 1 &&
                                 held_.rbegin()->first - expected_ - 1 < kWindow - 1),
               "held packets lie within the receive window past the next expected one");
    conn_.SendAck(s);
    return kept;
}

void recv_window::StartAt(uint32_t expected) {
    KAVO_CHECK(held_.empty(), "the sequence is moved only before any packet is held");
    expected_ = expected;
}
