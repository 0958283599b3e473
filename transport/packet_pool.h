#pragma once
// Reusable datagram buffers shared by the transport thread and the task
// threads. The pool is bounded: past its limit Get fails, and the last part
// of the limit is kept for receiving, so a pool filled by unacknowledged
// sends never keeps the acknowledgements that would free it from being read.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct packet_record {
    static constexpr int kCapacity = 2048;
    int len = 0;
    int cap = kCapacity;
    sockaddr_in from{};
    uint8_t data[kCapacity];
};

class packet_pool {
public:
    static constexpr size_t kDefaultLimit = 32768;

    explicit packet_pool(size_t limit = kDefaultLimit);
    ~packet_pool();
    packet_pool(const packet_pool&) = delete;
    packet_pool& operator=(const packet_pool&) = delete;

    // A record for a received datagram; null when the pool is exhausted.
    packet_record* Get();
    // Up to `n` records for received datagrams into `out`, under one lock
    // (as `n` calls of Get would give); returns how many.
    size_t GetMany(packet_record** out, size_t n);
    // A record for a packet to send; null once fewer than a reserve's worth
    // of records are left for receiving.
    packet_record* GetForSend();
    // Up to `n` records for packets to send into `out`, under one lock (as
    // `n` calls of GetForSend would give); returns how many.
    size_t GetManyForSend(packet_record** out, size_t n);
    // Gives a record back (null is ignored).
    void Put(packet_record* rec);
    // Gives `n` records back under one lock (nulls are ignored).
    void PutMany(packet_record* const* recs, size_t n);
    // Frees the idle records.
    void Clear();

    // True when the pool is close enough to its limit that received packets
    // should not be held for later.
    bool Scarce() const;
    size_t InUse() const;
    size_t Allocated() const;
    size_t Limit() const { return limit_; }

private:
    packet_record* TakeLocked(size_t ceiling);
    // Up to n records under one lock, while fewer than `ceiling` are out.
    size_t TakeMany(packet_record** out, size_t n, size_t ceiling);
    void PutLocked(packet_record* rec);

    const size_t limit_;
    const size_t send_ceiling_;
    const size_t hold_ceiling_;
    // A leaf lock shared by the receiving and the task threads: taken once
    // per batch where it can be.
    mutable std::mutex mutex_;
    std::vector<packet_record*> free_;
    size_t allocated_ = 0;
};
