#pragma once
// A growable byte buffer for socket input and output. Writers append, readers
// take bytes from a read position or parse the front and Consume it.
//
// Invariant: capacity > length, the byte after the data is 0 (the content
// reads as text) and the read position never passes the length.
// Not locked: a stream belongs to one thread.
#include <cstdint>
#include <memory>
#include <span>

class mini_stream {
public:
    static constexpr int32_t kGrowStep = 1024;

    mini_stream();
    // Holds a copy of a 20-byte hash (capacity 1044 so the terminator fits).
    explicit mini_stream(std::span<const uint8_t, 20> hash);
    mini_stream(const mini_stream& other);
    mini_stream& operator=(const mini_stream& other);
    virtual ~mini_stream() = default;

    // Copies up to n bytes from the read position; returns the count (0 when
    // everything was read), -1 for a negative n or a null buffer.
    virtual int Read(void* buffer, int n);
    // Appends n bytes; returns n, or -1 (nothing written) for a negative n, a
    // null source or a size beyond the 32-bit range.
    virtual int Write(const void* data, int n);

    // Adds n rounded up to the grow step to the capacity; false (unchanged)
    // when n is negative or the capacity would leave the 32-bit range.
    bool Grow(int n);
    void Reset();
    // Drops the first n bytes; n at or beyond the length empties the stream.
    void Consume(int n);

    const char* data() const { return m_data.get(); }
    char* data() { return m_data.get(); }
    int length() const { return m_length; }
    int capacity() const { return m_capacity; }
    int read_pos() const { return m_read_pos; }
    int grow_step() const { return m_grow_step; }

private:
    int32_t m_grow_step = kGrowStep;
    int32_t m_read_pos = 0;
    int32_t m_capacity = 0;
    int32_t m_length = 0;
    std::unique_ptr<char[]> m_data;
};
