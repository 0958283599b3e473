/*
 * Keeps a running average of bytes per second over the last `period` seconds. Each update weights
 * the old average by the seconds it covered, then adds the new bytes.
 */
#pragma once
// Bytes per second over the last few seconds of a connection or engine.
#include <cstdint>

#include "foundation/mini_mutex.h"

class transport_rate_meter {
public:
    explicit transport_rate_meter(int64_t now_sec, int32_t period = 3)
        : period_(period), rate_since_(now_sec - 1), last_(now_sec - 1) {}
    void Add(int64_t now_sec, int64_t bytes) {
        mini_lock lock(mutex_);
        Update(now_sec, bytes);
    }
    // The rate for `now_sec`, truncated.
    int32_t Rate(int64_t now_sec) {
        mini_lock lock(mutex_);
        Update(now_sec, 0);
        return int32_t(rate_);
    }

private:
    void Update(int64_t now, int64_t bytes) {
        // This keeps the divisor at least one second when an update lands in the same second as
        // the previous one.
        if (now - rate_since_ <= 0) rate_since_ = now - 1;
        // Starting at second 10, Add(10, 300) gives 300/1 = 300; Rate(12) then gives 300*1/3 =
        // 100.
        rate_ = (rate_ * double(last_ - rate_since_) + double(bytes)) / double(now - rate_since_);
        last_ = now;
        if (rate_since_ < now - period_) rate_since_ = now - period_;
    }

    mini_mutex mutex_;
    int32_t period_;
    int64_t rate_since_;
    int64_t last_;
    double rate_ = 0;
};
