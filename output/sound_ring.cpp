/*
 * Keeps queued bytes in a circular buffer under its own lock, doubling the buffer when a write
 * would fill it. write copies in at write_pos_, while read, read_some and grow take bytes out
 * through copy_out from read_pos_, and each copy splits in two where it wraps. count_ is the
 * distance between the two positions. writes_ counts accepted writes, so a reader can tell whether
 * anything arrived between two looks.
 */
#include "output/sound_ring.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

sound_ring_buffer::sound_ring_buffer() : buffer_(std::make_unique<uint8_t[]>(kInitialCapacity)) {}

int sound_ring_buffer::write(std::span<const uint8_t> data) {
    if (data.empty()) return -1;
    mini_lock lock(mutex_);
    // With >= one byte always stays free; e.g. capacity 512 with 100 queued takes at most 411
    // bytes, so a 412-byte write doubles it to 1024.
    if (data.size() >= capacity_ - count_) {
        size_t wanted = capacity_;
        while (data.size() >= wanted - count_) {
            // Gives up before doubling would overflow size_t, leaving the ring unchanged.
            if (wanted > std::numeric_limits<size_t>::max() / 2) return -1;
            wanted *= 2;
        }
        if (!grow(wanted)) return -1;
    }
    const size_t first = std::min(data.size(), capacity_ - write_pos_);
    std::memcpy(&buffer_[write_pos_], data.data(), first);
    std::memcpy(&buffer_[0], data.data() + first, data.size() - first);
    write_pos_ = (write_pos_ + data.size()) % capacity_;
    count_ += data.size();
    ++writes_;
    return 0;
}

bool sound_ring_buffer::grow(size_t new_capacity) {
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[new_capacity]());
    if (!bigger) return false;
    const size_t queued = count_;
    // copy_out also empties count_ and moves read_pos_ on the old buffer; the lines below reset
    // both for the new one.
    copy_out(std::span(bigger.get(), queued));  // unwraps into the new start
    buffer_ = std::move(bigger);
    capacity_ = new_capacity;
    read_pos_ = 0;
    write_pos_ = queued;
    count_ = queued;
    return true;
}

void sound_ring_buffer::copy_out(std::span<uint8_t> target) {
    const size_t first = std::min(target.size(), capacity_ - read_pos_);
    std::memcpy(target.data(), &buffer_[read_pos_], first);
    std::memcpy(target.data() + first, &buffer_[0], target.size() - first);
    read_pos_ = (read_pos_ + target.size()) % capacity_;
    count_ -= target.size();
}

std::ptrdiff_t sound_ring_buffer::read(std::span<uint8_t> target) {
    mini_lock lock(mutex_);
    if (target.empty() || count_ < target.size()) return -1;
    copy_out(target);
    return std::ptrdiff_t(target.size());
}

size_t sound_ring_buffer::read_some(std::span<uint8_t> target) {
    mini_lock lock(mutex_);
    const size_t n = std::min(target.size(), count_);
    copy_out(target.first(n));
    return n;
}

void sound_ring_buffer::clear() {
    mini_lock lock(mutex_);
    read_pos_ = write_pos_ = count_ = 0;
}

size_t sound_ring_buffer::size() const {
    mini_lock lock(mutex_);
    return count_;
}

size_t sound_ring_buffer::capacity() const {
    mini_lock lock(mutex_);
    return capacity_;
}

uint64_t sound_ring_buffer::writes() const {
    mini_lock lock(mutex_);
    return writes_;
}
