#include "engine/data/rate_measure.h"

#include <gtest/gtest.h>

#include <climits>

#include "engine/data/measure.h"
#include "platform/time/clock.h"

namespace {

// One update a second for `seconds` seconds.
void feed(CMeasure& m, kavo::manual_clock& clock, int seconds, int64_t bytes) {
    for (int i = 0; i < seconds; ++i) {
        clock.Advance(std::chrono::seconds(1));
        m.UpdateRate(bytes);
    }
}

TEST(MeasureTest, FudgeGivesTheFirstSecondASpan) {
    kavo::manual_clock clock;
    CMeasure m(3, 1, clock);
    m.UpdateRate(1000);
    EXPECT_FLOAT_EQ(m.GetRate(), 1000.0f);
    EXPECT_EQ(m.GetTotal(), 1000);
    m.UpdateRate(500);  // same second again
    EXPECT_EQ(m.GetTotal(), 1500);
    EXPECT_FLOAT_EQ(m.GetRate(), 1500.0f);
}

TEST(MeasureTest, RateDecaysOverThePeriodAfterSilence) {
    kavo::manual_clock clock;
    CMeasure m(3, 1, clock);
    // Steady 3000 B/s for a while: the window is then the 3-second period.
    feed(m, clock, 5, 3000);
    const float r = m.GetRate();
    ASSERT_GT(r, 2000.0f);
    clock.Advance(std::chrono::seconds(10));
    m.UpdateRate(0);
    EXPECT_FLOAT_EQ(m.GetRate(), 3 * r / 13);
    // The window was cut back to the period: one more silent second gives 3/4.
    const float r2 = m.GetRate();
    clock.Advance(std::chrono::seconds(1));
    m.UpdateRate(0);
    EXPECT_FLOAT_EQ(m.GetRate(), 3 * r2 / 4);
}

TEST(MeasureTest, TimeUntilRate) {
    kavo::manual_clock clock;
    CMeasure m(3, 1, clock);
    feed(m, clock, 5, 1000);
    const float r = m.GetRate();
    struct {
        float target;
        int32_t expected;
    } cases[] = {
        {r, 0},     {r * 2, 0},        {0.0f, 0},  // no limit
        {-5.0f, 0},                                // no limit
        {r / 2, 3},                                // the 3-second window must stretch to 6
        {r / 4, 9}, {1e-30f, INT_MAX},             // beyond any 32-bit span: the longest wait
    };
    for (const auto& k : cases) EXPECT_EQ(m.TimeUntilRate(k.target), k.expected) << k.target;
}

TEST(MeasureTest, ClockSetBackDoesNotInflateTheRate) {
    kavo::manual_clock clock(std::chrono::seconds(10'000));
    CMeasure m(3, 1, clock);
    feed(m, clock, 5, 1000);
    clock.Advance(std::chrono::seconds(-3601));
    feed(m, clock, 1, 1000);
    EXPECT_LE(m.GetRate(), 2000.0f);
    EXPECT_GE(m.GetRate(), 0.0f);
    feed(m, clock, 1, 1000);
    EXPECT_NEAR(m.GetRate(), 1000.0f, 500.0f);
}

// All the estimator asks of its task: nothing else of a task is built.
class fake_rate_owner : public CRateMeasure::Mediator {
public:
    kavo::clock& Clock() override { return clock; }
    int64_t NeededLeftWithPartial() override { return needed_left_with_partial; }

    kavo::manual_clock clock;
    int64_t needed_left_with_partial = 0;
};

class RateMeasureTest : public ::testing::Test {
protected:
    // One block a second, the wrapper's count following it.
    void Feed(CRateMeasure& r, int64_t& left, int seconds, int64_t bytes) {
        for (int k = 0; k < seconds; ++k) {
            left -= bytes;
            owner_.needed_left_with_partial = left;
            r.DataCameIn(bytes);
            owner_.clock.Advance(std::chrono::seconds(1));
        }
    }
    fake_rate_owner owner_;
};

TEST_F(RateMeasureTest, NoEstimateBeforeTheFirstBlockOrWithoutRate) {
    CRateMeasure r(&owner_, nullptr, 10'000);
    EXPECT_EQ(r.GetTimeLeft(), -1);
    owner_.needed_left_with_partial = 10'000;
    r.DataCameIn(0);
    EXPECT_EQ(r.GetTimeLeft(), -1);
    owner_.clock.Advance(std::chrono::seconds(16));  // idle long enough to refresh: still rate 0
    EXPECT_EQ(r.GetTimeLeft(), -1);
    EXPECT_FLOAT_EQ(r.GetRate(), 0.0f);
}

TEST_F(RateMeasureTest, FirstBlockCountsAsTwoSecondsOld) {
    CRateMeasure r(&owner_, nullptr, 10'000);
    r.DataCameIn(1000);
    EXPECT_EQ(r.GetAmountLeft(), 9000);
    owner_.needed_left_with_partial = 8000;
    r.DataCameIn(1000);  // same second: the span is the two-second head start
    EXPECT_FLOAT_EQ(r.GetRate(), 500.0f);
    EXPECT_EQ(r.GetAmountLeft(), 8000);
    EXPECT_EQ(r.GetTimeLeft(), 16);
}

TEST_F(RateMeasureTest, EstimateDecaysWhileNothingArrives) {
    CRateMeasure r(&owner_, nullptr, 10'000);
    owner_.needed_left_with_partial = 8000;
    r.DataCameIn(1000);
    r.DataCameIn(1000);  // rate 500 over 2 s
    owner_.clock.Advance(std::chrono::seconds(15));
    EXPECT_EQ(r.GetTimeLeft(), 16);  // not yet: refreshes only after 15 s
    owner_.clock.Advance(std::chrono::seconds(3));
    EXPECT_EQ(r.GetTimeLeft(), 160);  // 1000 bytes over 20 s
    EXPECT_FLOAT_EQ(r.GetRate(), 50.0f);
}

TEST_F(RateMeasureTest, SteadyFlowAndWholeDownload) {
    CRateMeasure r(&owner_, nullptr, 1'000'000);
    int64_t left = 1'000'000;
    Feed(r, left, 40, 1000);
    // The head start lags the rate slightly behind 1000 B/s.
    EXPECT_GT(r.GetRate(), 900.0f);
    EXPECT_LT(r.GetRate(), 1000.0f);
    EXPECT_NEAR(r.GetTimeLeft(), left / r.GetRate(), 1.0);
    owner_.needed_left_with_partial = 0;
    r.DataCameIn(0);
    EXPECT_EQ(r.GetTimeLeft(), 0);
}

TEST_F(RateMeasureTest, FailedCheckAddsUntilTheNextUpdate) {
    CRateMeasure r(&owner_, nullptr, 5000);
    r.DataCameIn(1000);
    r.AddAmountLeft(2000);
    EXPECT_EQ(r.GetAmountLeft(), 6000);
    owner_.needed_left_with_partial = 4500;
    owner_.clock.Advance(std::chrono::seconds(1));
    r.DataCameIn(500);
    EXPECT_EQ(r.GetAmountLeft(), 4500);
}

TEST_F(RateMeasureTest, UnreachableEstimateIsUnknown) {
    CRateMeasure r(&owner_, nullptr, INT64_MAX / 2);
    owner_.needed_left_with_partial = INT64_MAX / 2;
    r.DataCameIn(1);
    r.DataCameIn(1);
    EXPECT_EQ(r.GetTimeLeft(), -1);
}

TEST_F(RateMeasureTest, ClockSetBackKeepsASaneEstimate) {
    CRateMeasure r(&owner_, nullptr, 1'000'000);
    int64_t left = 1'000'000;
    Feed(r, left, 30, 1000);
    owner_.clock.Advance(std::chrono::seconds(-25));
    EXPECT_GE(r.GetTimeLeft(), 0);
    for (int k = 0; k < 5; ++k) {
        Feed(r, left, 1, 1000);
        EXPECT_GT(r.GetRate(), 500.0f) << k;
        EXPECT_NEAR(r.GetTimeLeft(), left / r.GetRate(), 1.0) << k;
    }
}

}  // namespace
