/*
 * Buffers the bytes callers append in a ring buffer of kBufferSize bytes and cuts them into data
 * packets taken from the pool. Pump sends them under the window and resends packets that are
 * overdue. OnAck moves an acknowledged packet's record into acked_ and its map node into
 * spare_nodes_. The next Pump gives the records back to the pool, and SendNew reuses the nodes.
 * Every public method takes mutex_, so Append may run on another thread while the task thread
 * calls Pump and OnAck.
 */
#include "transport/send_window.h"

#include <algorithm>
#include <cstring>

#include "foundation/thread_check.h"
#include "transport/packet_pool.h"
#include "transport/socket_error.h"
#include "transport/wire.h"

// A cap below 1 is raised to 1, and the window starts at kInitialWindow unless the cap is lower:
// max_window 3 starts the window at 3, and 0 starts it at 1.
send_window::send_window(link& conn, packet_pool& pool, int max_window)
    : conn_(conn), pool_(pool), max_window_(std::max(1, max_window)), window_(std::min(kInitialWindow, max_window_)) {}

void send_window::CheckInvariant() const {
    KAVO_CHECK(window_ >= 1 && window_ <= max_window_, "the window within 1 and the receiver's cap");
    KAVO_CHECK(flight_.size() <= size_t(max_window_), "no more packets in flight than the receiver holds");
    KAVO_CHECK(size_ <= buf_.size() && (buf_.empty() ? head_ == 0 : head_ < buf_.size()),
               "buffered bytes within the buffer");
}

send_window::~send_window() {
    for (auto& [seq, f] : flight_) pool_.Put(f.rec);
    pool_.PutMany(acked_.data(), acked_.size());
}

int send_window::Append(const uint8_t* data, int len) {
    mini_lock lock(mutex_);
    // Taken at the first send: a link that never carries data (most
    // requests that never complete) costs no buffer.
    if (buf_.empty()) buf_.resize(kBufferSize);
    // Append takes no bytes only when the buffer is full; a partial fit takes what fits and
    // returns that count.
    const size_t room = buf_.size() - size_;
    if (room < 1) {
        set_last_socket_error(kWsaEWouldBlock);
        return 0;
    }
    const size_t n = std::min(room, size_t(len));
    // The copy wraps at the end of the buffer: with head_ 16000 and size_ 300, tail is 16300, so
    // 200 bytes go in as 84 at the end and 116 at the start.
    size_t tail = (head_ + size_) % buf_.size();
    const size_t first = std::min(n, buf_.size() - tail);
    std::memcpy(buf_.data() + tail, data, first);
    std::memcpy(buf_.data(), data + first, n - first);
    size_ += n;
    appended_ += n;
    CheckInvariant();
    return int(n);
}

void send_window::Pump(int64_t now_ms) {
    mini_lock lock(mutex_);
    // The window changes once per kAdjustEvery new packets: 5 becomes 6 after a stretch with no
    // resend, and any resend in that stretch sets it back to 1.
    if (sent_since_adjust_ >= kAdjustEvery) {
        window_ = resent_ ? 1 : std::min(window_ + 1, max_window_);
        resent_ = false;
        sent_since_adjust_ = 0;
    }
    // The walk resets the next check and then takes the earliest last_send_ms + kResendMs over
    // every packet still in flight, so an empty table leaves INT64_MAX and later passes skip the
    // walk.
    if (now_ms > next_resend_check_ms_) {
        next_resend_check_ms_ = INT64_MAX;
        for (auto& [seq, f] : flight_) {
            if (now_ms - f.last_send_ms > kResendMs) {
                resent_ = true;
                ever_resent_ = true;
                ++f.resends;
                ++stats_.resends;
                f.last_send_ms = now_ms;
                conn_.SendHeld(f.rec->data, f.rec->len);
            }
            next_resend_check_ms_ = std::min(next_resend_check_ms_, f.last_send_ms + kResendMs);
        }
    }
    // Records are returned only here, not in OnAck, so bytes handed to SendHeld stay valid until
    // the pass that queued them has ended.
    if (!acked_.empty()) {
        pool_.PutMany(acked_.data(), acked_.size());
        acked_.clear();
    }
    // Each round asks for the smaller of the window's free slots, the packets the buffered bytes
    // fill, and 64. With 2 of 5 slots used and 1100 bytes buffered, a 512-byte payload gives
    // min(3, 3, 64) = 3 records.
    while (flight_.size() < size_t(window_) && size_ >= 1) {
        // The records for what the window takes now, several under one lock.
        constexpr size_t kTake = 64;
        packet_record* recs[kTake];
        const size_t want =
            std::min({size_t(window_) - flight_.size(), (size_ + wire::kMaxPayload - 1) / wire::kMaxPayload, kTake});
        const size_t got = pool_.GetManyForSend(recs, want);
        for (size_t i = 0; i < got; ++i) SendNew(recs[i], now_ms);
        if (got < want) break;  // the pool keeps its reserve for receiving
    }
    CheckInvariant();
}

void send_window::SendNew(packet_record* rec, int64_t now_ms) {
    const size_t n = std::min(size_, size_t(wire::kMaxPayload));
    // Sequence numbers start at 1 by default and wrap from UINT32_MAX to 0 through the unsigned
    // increment.
    const uint32_t seq = ++last_seq_;
    wire::build_data_head(rec->data, conn_.TaskId(), uint16_t(n), conn_.RemoteId(), seq);
    // The payload may straddle the buffer's end, so it is copied in two parts, the second from
    // offset 0.
    const size_t first = std::min(n, buf_.size() - head_);
    std::memcpy(rec->data + wire::kHeadLen, buf_.data() + head_, first);
    std::memcpy(rec->data + wire::kHeadLen + first, buf_.data(), n - first);
    rec->len = int(n) + wire::kHeadLen;
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
    // A node kept from an acknowledged packet is reused, so a packet in flight needs no allocation
    // once the window has filled once.
    if (spare_nodes_.empty()) {
        flight_.emplace(seq, in_flight{rec, now_ms, now_ms, 0});
    } else {
        auto node = std::move(spare_nodes_.back());
        spare_nodes_.pop_back();
        node.key() = seq;
        node.mapped() = in_flight{rec, now_ms, now_ms, 0};
        flight_.insert(std::move(node));
    }
    next_resend_check_ms_ = std::min(next_resend_check_ms_, now_ms + kResendMs);
    ++sent_since_adjust_;
    ++stats_.packets;
    conn_.SendHeld(rec->data, rec->len);
}

bool send_window::OnAck(uint32_t seq, int64_t now_ms) {
    mini_lock lock(mutex_);
    auto it = flight_.find(seq);
    if (it == flight_.end()) return false;
    // Only resent packets add to resent_wait_ms, measured from their first send.
    if (it->second.resends > 0) stats_.resent_wait_ms += now_ms - it->second.first_send_ms;
    acked_.push_back(it->second.rec);
    spare_nodes_.push_back(flight_.extract(it));
    CheckInvariant();
    return true;
}

int64_t send_window::NextDueMs(int64_t now_ms) {
    mini_lock lock(mutex_);
    if (size_ >= 1 && flight_.size() < size_t(window_)) return now_ms;
    // Pump resends once the tick is past the check.
    return next_resend_check_ms_ == INT64_MAX ? INT64_MAX : next_resend_check_ms_ + 1;
}

void send_window::StartAt(uint32_t next) {
    mini_lock lock(mutex_);
    last_seq_ = next - 1;
}

uint64_t send_window::Appended() {
    mini_lock lock(mutex_);
    return appended_;
}

int send_window::Window() {
    mini_lock lock(mutex_);
    return window_;
}

size_t send_window::InFlight() {
    mini_lock lock(mutex_);
    return flight_.size();
}

size_t send_window::Buffered() {
    mini_lock lock(mutex_);
    return size_;
}

send_window::stats send_window::Stats() {
    mini_lock lock(mutex_);
    return stats_;
}
