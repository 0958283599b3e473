/*
 * Keeps bytes in one heap array of m_capacity bytes, with m_length in use and a zero byte right
 * after them. Write appends, calling Grow when the data and terminator would not fit; Read copies
 * out from m_read_pos onward; Consume drops bytes from the front. Copies are deep, duplicating the
 * array along with the positions and grow step.
 */
#include "foundation/mini_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

mini_stream::mini_stream() : m_capacity(kGrowStep), m_data(std::make_unique<char[]>(kGrowStep)) {}

mini_stream::mini_stream(std::span<const uint8_t, 20> hash)
    : m_capacity(20), m_length(20), m_data(std::make_unique<char[]>(20)) {
    std::memcpy(m_data.get(), hash.data(), hash.size());
    // Capacity 20 with length 20 leaves no byte for the terminator; this adds one grow step,
    // giving 1044.
    Grow(m_grow_step);
    m_data[m_length] = 0;
}

mini_stream::mini_stream(const mini_stream& other)
    : m_grow_step(other.m_grow_step),
      m_read_pos(other.m_read_pos),
      m_capacity(other.m_capacity),
      m_length(other.m_length),
      m_data(std::make_unique<char[]>(other.m_capacity)) {
    // Length plus one copies the terminator as well.
    std::memcpy(m_data.get(), other.m_data.get(), static_cast<size_t>(m_length) + 1);
}

mini_stream& mini_stream::operator=(const mini_stream& other) {
    if (this != &other) {
        // The copy is built first, so if allocation throws, this object is left as it was.
        mini_stream copy(other);
        std::swap(m_grow_step, copy.m_grow_step);
        std::swap(m_read_pos, copy.m_read_pos);
        std::swap(m_capacity, copy.m_capacity);
        std::swap(m_length, copy.m_length);
        std::swap(m_data, copy.m_data);
    }
    return *this;
}

int mini_stream::Read(void* buffer, int n) {
    if (n < 0 || (n > 0 && buffer == nullptr)) return -1;
    // Length 10, read position 7 and n 5 give a count of 3.
    const int count = std::min(n, m_length - m_read_pos);
    if (count <= 0) return 0;
    std::memcpy(buffer, m_data.get() + m_read_pos, static_cast<size_t>(count));
    m_read_pos += count;
    return count;
}

int mini_stream::Write(const void* data, int n) {
    if (n < 0 || (n > 0 && data == nullptr)) return -1;
    // The data plus its terminator must stay addressable with 32-bit sizes.
    if (static_cast<int64_t>(m_length) + n + 1 > INT32_MAX) return -1;
    // Growing by n rounded up to the step always leaves the terminator's byte.
    if (n + 1 >= m_capacity - m_length && !Grow(n)) return -1;
    if (n > 0) std::memcpy(m_data.get() + m_length, data, static_cast<size_t>(n));
    m_length += n;
    // Capacity 1024, length 1000 and n 23 meet the grow test (24 >= 24), giving capacity 2048
    // before this terminator is written.
    m_data[m_length] = 0;
    return n;
}

bool mini_stream::Grow(int n) {
    if (n < 0) return false;
    const int64_t step = m_grow_step;
    // n 1 rounds to 1024, n 1025 to 2048, and n 0 to 0, which reallocates at the same size.
    const int64_t rounded = (static_cast<int64_t>(n) + step - 1) / step * step;
    const int64_t capacity = m_capacity + rounded;
    if (capacity > INT32_MAX) return false;
    auto grown = std::make_unique<char[]>(static_cast<size_t>(capacity));
    // Only the data is copied, not the terminator; callers write it again afterwards.
    std::memcpy(grown.get(), m_data.get(), static_cast<size_t>(m_length));
    m_data = std::move(grown);
    m_capacity = static_cast<int32_t>(capacity);
    return true;
}

void mini_stream::Reset() {
    m_read_pos = 0;
    m_length = 0;
    // Capacity is kept; only the positions and the terminator change.
    m_data[0] = 0;
}

void mini_stream::Consume(int n) {
    if (n <= 0) return;
    if (n >= m_length) {
        Reset();
        return;
    }
    const int rest = m_length - n;
    // memmove, since source and destination overlap.
    std::memmove(m_data.get(), m_data.get() + n, static_cast<size_t>(rest));
    m_length = rest;
    m_data[m_length] = 0;
    // The read position is clamped, not shifted by n: position 8, length 10, n 4 leaves length 6
    // and position 6.
    m_read_pos = std::min(m_read_pos, m_length);
}
