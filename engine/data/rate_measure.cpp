#include "engine/data/rate_measure.h"

#include "engine/data/measure.h"
#include "platform/time/clock.h"

namespace {
constexpr int64_t kWindow = 20;       // seconds the rate is averaged over at least
constexpr int64_t kIdleRefresh = 15;  // seconds without data before the estimate decays
constexpr int64_t kHeadStart = 2;     // the first block counts as if two seconds old
}  // namespace

CRateMeasure::CRateMeasure(Mediator* owner, mini_log* log, int64_t amount_left)
    : m_pOwner(owner), m_pLog(log), m_clock(owner->Clock()), m_lAmountLeft(amount_left) {}

void CRateMeasure::DataCameIn(int64_t n) {
    const int64_t now = m_clock.NowSec();
    if (!m_bStarted) {
        m_bStarted = true;
        m_tLast = now;
        m_tStart = now - kHeadStart;
        m_lAmountLeft -= n;
        return;
    }
    Update(now, n);
}

void CRateMeasure::Update(int64_t t, int64_t n) {
    m_lAmountLeft -= n;
    m_lAmountLeft = m_pOwner->NeededLeftWithPartial();
    if (t == m_tStart) return;
    m_fRate = static_cast<float>((static_cast<double>(m_tLast - m_tStart) * m_fRate + static_cast<double>(n)) /
                                 static_cast<double>(t - m_tStart));
    m_tLast = t;
    if (m_fRate != 0.0f) {
        int32_t left = truncate_to_i32(static_cast<double>(m_lAmountLeft) / m_fRate);
        m_nTimeLeft = left < 0 ? -1 : left;
    } else {
        m_nTimeLeft = -1;
    }
    // After the clock was set back, keep averaging over the full window.
    if (m_bWindowFull && m_tLast - m_tStart < kWindow) m_tStart = m_tLast - kWindow;
    if (m_tLast - m_tStart > kWindow) m_bWindowFull = true;
}

int32_t CRateMeasure::GetTimeLeft() {
    if (!m_bStarted) return -1;
    const int64_t now = m_clock.NowSec();
    if (now < m_tLast) m_tLast = now;
    if (now - m_tLast > kIdleRefresh) Update(now, 0);
    return m_nTimeLeft;
}
