#pragma once
// The growable byte ring between the pushing caller and the device feeder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "foundation/mini_mutex.h"

class sound_ring_buffer {
public:
    static constexpr size_t kInitialCapacity = 512;

    sound_ring_buffer();
    virtual ~sound_ring_buffer() = default;
    sound_ring_buffer(const sound_ring_buffer&) = delete;
    sound_ring_buffer& operator=(const sound_ring_buffer&) = delete;

    // Appends all of data, doubling the capacity until it fits with one byte
    // to spare. 0, or -1 for empty data or when the ring cannot grow.
    int write(std::span<const uint8_t> data);

    // Takes exactly target.size() bytes. Returns that length, or -1 (and
    // takes nothing) for an empty target or when fewer bytes are queued.
    std::ptrdiff_t read(std::span<uint8_t> target);

    // Takes up to target.size() bytes; returns how many.
    size_t read_some(std::span<uint8_t> target);

    void clear();

    size_t size() const;
    size_t capacity() const;
    // Number of accepted writes since construction; never reset.
    uint64_t writes() const;

    // The ring's own lock (recursive), for callers that must look at size()
    // and read in one step.
    mini_mutex& mutex() const { return mutex_; }

private:
    bool grow(size_t new_capacity);
    void copy_out(std::span<uint8_t> target);

    mutable mini_mutex mutex_;
    size_t capacity_ = kInitialCapacity;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t read_pos_ = 0;
    size_t write_pos_ = 0;
    size_t count_ = 0;  // always below capacity_: one byte stays free
    uint64_t writes_ = 0;
};
