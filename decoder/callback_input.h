#pragma once
// The media bytes as the decoder sees them: a position-keeping reader over
// the owner's stream callbacks. Bytes that are not downloaded yet are
// waited for, so the demuxer only ever sees data, the true end of the
// resource, or a stop.
#include "decoder/abort_signal.h"
#include "decoder/trelk.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kavo::orrisk {

struct stream_callbacks {
    void* owner = nullptr;
    trelk_open_cb_t open = nullptr;
    trelk_close_cb_t close = nullptr;
    trelk_size_cb_t size = nullptr;
    trelk_read_cb_t read = nullptr;
    trelk_seek_cb_t seek = nullptr;

    bool complete() const { return open && close && size && read && seek; }
};

class callback_input {
public:
    // Results of read() besides a byte count.
    static constexpr int end_of_data = -1;
    static constexpr int stopped = -2;
    static constexpr int failed = -3;

    // `starts_late`: the resource is a network address, whose task knows
    // no size until it has found and opened its torrent; until the size
    // was known once, a refused read is waited on instead of failing.
    callback_input(const stream_callbacks& cb, abort_signal& stop,
                   std::chrono::milliseconds retry_pause = std::chrono::milliseconds(20), bool starts_late = false);

    // Bytes read (1..count), end_of_data only at the resource's size (or
    // when the size is unknown), stopped once a stop was asked for, failed
    // when the owner refuses a read and no longer knows the resource (the
    // service dropped it, or never had it; for a late starter, dropped it
    // after its size was known).
    int read(uint8_t* buffer, int count);
    // As lseek; `whence` 0/1/2. The new position or -1.
    int64_t seek(int64_t offset, int whence);
    // Total size asked of the owner again; 0 or less when unknown.
    int64_t size();
    int64_t position() const { return pos_; }
    // Why the last read answered `failed`, in words for the user.
    const std::string& failure() const { return failure_; }
    // Set while a read waits for bytes the owner does not have yet, so a
    // player can say it is buffering rather than playing.
    void report_waiting(std::atomic<bool>* flag) { waiting_ = flag; }

private:
    stream_callbacks cb_;
    abort_signal& stop_;
    std::chrono::milliseconds retry_pause_;
    bool starts_late_ = false;
    bool size_known_ = false;
    std::atomic<bool>* waiting_ = nullptr;
    int64_t pos_ = 0;
    std::string failure_;
};

}  // namespace kavo::orrisk
