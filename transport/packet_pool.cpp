#include "transport/packet_pool.h"

#include <new>

#include "foundation/thread_check.h"

packet_pool::packet_pool(size_t limit)
    : limit_(limit < 16 ? 16 : limit),
      send_ceiling_(limit_ - limit_ / 8),
      hold_ceiling_(limit_ - limit_ / 4)
{
}

packet_pool::~packet_pool()
{
    Clear();
}

packet_record* packet_pool::Take(size_t ceiling)
{
    mini_lock lock(mutex_);
    if (allocated_ - free_.size() >= ceiling) return nullptr;
    if (!free_.empty()) {
        packet_record* rec = free_.back();
        free_.pop_back();
        rec->len = 0;
        return rec;
    }
    auto* rec = new (std::nothrow) packet_record;
    if (rec) ++allocated_;
    KAVO_CHECK(allocated_ <= limit_, "no more records made than the pool's limit");
    return rec;
}

packet_record* packet_pool::Get()
{
    return Take(limit_);
}

packet_record* packet_pool::GetForSend()
{
    return Take(send_ceiling_);
}

void packet_pool::Put(packet_record* rec)
{
    if (!rec) return;
    mini_lock lock(mutex_);
    // More records back than out: one was given back twice.
    KAVO_CHECK(free_.size() < allocated_, "each record given back once");
    free_.push_back(rec);
}

void packet_pool::Clear()
{
    mini_lock lock(mutex_);
    for (auto* rec : free_) delete rec;
    allocated_ -= free_.size();
    free_.clear();
}

bool packet_pool::Scarce() const
{
    mini_lock lock(mutex_);
    return allocated_ - free_.size() >= hold_ceiling_;
}

size_t packet_pool::InUse() const
{
    mini_lock lock(mutex_);
    return allocated_ - free_.size();
}

size_t packet_pool::Allocated() const
{
    mini_lock lock(mutex_);
    return allocated_;
}
