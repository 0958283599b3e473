#pragma once
// A byte-rate meter averaged over a bounded period, in whole seconds. Used
// for the task's and each peer's transfer rates and for rate caps.
#include <cstdint>

#include "platform/time/clock.h"

class CMeasure {
public:
    // The first rate is taken as if counting began `fudge` seconds ago, so
    // it is never computed over a zero span.
    CMeasure(int32_t max_rate_period, int32_t fudge, kavo::clock& clock = kavo::wall_clock());
    virtual ~CMeasure() = default;

    // Counts n more bytes (0 just refreshes the rate).
    void UpdateRate(int64_t n);
    // Seconds to stay idle until the stored rate falls to `target`; 0 when
    // it is already there. A target of zero or less means no limit.
    int32_t TimeUntilRate(float target);

    float GetRate() const { return m_fRate; }
    int64_t GetTotal() const { return m_lTotal; }

    // Read directly by the owners.
    float m_fRate = 0.0f;
    int64_t m_lTotal = 0;

private:
    kavo::clock& m_clock;
    int64_t m_nMaxRatePeriod;
    int64_t m_tRateSince;
    int64_t m_tLast;
};

// float -> 32-bit with truncation; out of range (or NaN) gives the most
// negative value, as the processor's own conversion does.
int32_t truncate_to_i32(double v);
