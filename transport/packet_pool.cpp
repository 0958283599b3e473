/*
 * Hands out packet_record buffers from a free list under one mutex, making new ones only while the
 * number out stays below a ceiling. Get and GetMany stop at the full limit; the ForSend calls stop
 * at a lower ceiling, so the last eighth stays for receiving. Scarce turns true once a quarter or
 * less is left. Records return to the free list and are deleted only by Clear or the destructor.
 */
#include "transport/packet_pool.h"

#include <new>

#include "foundation/thread_check.h"

packet_pool::packet_pool(size_t limit)
    : limit_(limit < 16 ? 16 : limit), send_ceiling_(limit_ - limit_ / 8), hold_ceiling_(limit_ - limit_ / 4) {}

packet_pool::~packet_pool() { Clear(); }

packet_record* packet_pool::TakeLocked(size_t ceiling) {
    // Out means handed out and not yet given back. A reused record gets len reset but keeps its
    // old data and `from`.
    if (allocated_ - free_.size() >= ceiling) return nullptr;
    if (!free_.empty()) {
        packet_record* rec = free_.back();
        free_.pop_back();
        rec->len = 0;
        return rec;
    }
    // A failed nothrow allocation gives null, the same as a reached ceiling, and leaves allocated_
    // unchanged.
    auto* rec = new (std::nothrow) packet_record;
    if (rec) ++allocated_;
    KAVO_CHECK(allocated_ <= limit_, "no more records made than the pool's limit");
    return rec;
}

packet_record* packet_pool::Get() {
    std::lock_guard lock(mutex_);
    return TakeLocked(limit_);
}

size_t packet_pool::TakeMany(packet_record** out, size_t n, size_t ceiling) {
    std::lock_guard lock(mutex_);
    size_t got = 0;
    while (got < n && (out[got] = TakeLocked(ceiling)) != nullptr) ++got;
    return got;
}

size_t packet_pool::GetMany(packet_record** out, size_t n) { return TakeMany(out, n, limit_); }

packet_record* packet_pool::GetForSend() {
    std::lock_guard lock(mutex_);
    return TakeLocked(send_ceiling_);
}

size_t packet_pool::GetManyForSend(packet_record** out, size_t n) { return TakeMany(out, n, send_ceiling_); }

void packet_pool::PutLocked(packet_record* rec) {
    if (!rec) return;
    // More records back than out: one was given back twice.
    KAVO_CHECK(free_.size() < allocated_, "each record given back once");
    free_.push_back(rec);
}

void packet_pool::Put(packet_record* rec) {
    if (!rec) return;
    std::lock_guard lock(mutex_);
    PutLocked(rec);
}

void packet_pool::PutMany(packet_record* const* recs, size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < n; ++i) PutLocked(recs[i]);
}

void packet_pool::Clear() {
    std::lock_guard lock(mutex_);
    for (auto* rec : free_) delete rec;
    // Records still out stay counted, so the ceilings still hold after a Clear.
    allocated_ -= free_.size();
    free_.clear();
}

bool packet_pool::Scarce() const {
    std::lock_guard lock(mutex_);
    return allocated_ - free_.size() >= hold_ceiling_;
}

size_t packet_pool::InUse() const {
    std::lock_guard lock(mutex_);
    return allocated_ - free_.size();
}

size_t packet_pool::Allocated() const {
    std::lock_guard lock(mutex_);
    return allocated_;
}
