#pragma once
// The task's time-left estimator: fed with every received block, read once
// a second by the statistics.
#include <cstdint>

class mini_log;
namespace kavo {
class clock;
}

class CRateMeasure {
public:
    // What the estimator needs of the task.
    class Mediator {
    public:
        virtual ~Mediator() = default;
        virtual kavo::clock& Clock() = 0;
        // Bytes still to fetch: the storage wrapper's needed amount left
        // less what came in for pieces in progress.
        virtual int64_t NeededLeftWithPartial() = 0;
    };

    // The log may be null.
    CRateMeasure(Mediator* owner, mini_log* log, int64_t amount_left);
    virtual ~CRateMeasure() = default;

    void DataCameIn(int64_t n);
    void Update(int64_t t, int64_t n);
    // Seconds left, or -1 while no estimate exists.
    int32_t GetTimeLeft();
    // A piece that failed its check must be fetched again.
    void AddAmountLeft(int64_t n) { m_lAmountLeft += n; }

    float GetRate() const { return m_fRate; }
    int64_t GetAmountLeft() const { return m_lAmountLeft; }

private:
    Mediator* m_pOwner;
    mini_log* m_pLog;
    kavo::clock& m_clock;
    int64_t m_tStart = -1;
    int64_t m_tLast = -1;
    float m_fRate = 0.0f;
    int32_t m_nTimeLeft = -1;
    int64_t m_lAmountLeft;
    bool m_bWindowFull = false;
    bool m_bStarted = false;
};
