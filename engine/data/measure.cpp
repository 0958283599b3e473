#include "engine/data/measure.h"

#include <cmath>
#include <cstdint>
#include <limits>

int32_t truncate_to_i32(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

CMeasure::CMeasure(int32_t max_rate_period, int32_t fudge, kavo::clock& clock)
    : m_clock(clock), m_nMaxRatePeriod(max_rate_period) {
    m_tRateSince = m_tLast = m_clock.NowSec() - fudge;
}

void CMeasure::UpdateRate(int64_t n) {
    m_lTotal += n;
    const int64_t t = m_clock.NowSec();
    // After the clock went back, the span since the last update would count
    // seconds that never passed and inflate the rate.
    if (t < m_tLast) m_tLast = t;
    if (t <= m_tRateSince) m_tRateSince = t - 1;
    m_fRate = static_cast<float>(
        (static_cast<double>(m_fRate) * static_cast<double>(m_tLast - m_tRateSince) + static_cast<double>(n)) /
        static_cast<double>(t - m_tRateSince));
    m_tLast = t;
    if (m_tRateSince < t - m_nMaxRatePeriod) m_tRateSince = t - m_nMaxRatePeriod;
}

int32_t CMeasure::TimeUntilRate(float target) {
    if (target <= 0.0f || target >= m_fRate) return 0;
    const double t = static_cast<double>(m_clock.NowSec() - m_tRateSince);
    const double wait = t * m_fRate / target - t;
    // A wait beyond 32 bits is still a wait, not a negative "go now".
    return wait >= 2147483647.0 ? INT32_MAX : truncate_to_i32(wait);
}
