#include "work/hashrate_history.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr int64_t t0 = 1'700'000'040;  // a whole minute
static_assert(t0 % 60 == 0);

TEST(RateSeries, CompleteStepsOnlyWithGapsAsZero) {
    RateSeries series(10, 6);
    series.add(t0, 100);
    series.add(t0 + 9, 100);   // same step
    series.add(t0 + 25, 50);   // a step later, one skipped
    series.add(t0 + 31, 999);  // the current step: not shown yet
    const RateSeries::Rates rates = series.rates(t0 + 35);
    EXPECT_EQ(rates.step_s, 10);
    EXPECT_EQ(rates.first_unix_s, t0);
    EXPECT_EQ(rates.rates, (std::vector<double>{20, 0, 5}));
}

TEST(RateSeries, OnlyTheWindowIsKept) {
    RateSeries series(10, 6);
    for (int64_t s = 0; s < 200; s += 10)
        series.add(t0 + s, uint64_t(s));
    const RateSeries::Rates rates = series.rates(t0 + 200);
    // Window of 6 steps ending with the current one: 5 complete steps.
    EXPECT_EQ(rates.first_unix_s, t0 + 150);
    EXPECT_EQ(rates.rates, (std::vector<double>{15, 16, 17, 18, 19}));
    // A late count for a step already gone changes nothing.
    series.add(t0, 1000000);
    EXPECT_EQ(series.rates(t0 + 200).rates, rates.rates);
}

TEST(RateSeries, NothingYet) {
    const RateSeries series(60, 1440);
    const RateSeries::Rates rates = series.rates(t0);
    EXPECT_TRUE(rates.rates.empty());
}

TEST(RateSeries, RestoresWhatIsStillInTheWindow) {
    RateSeries saved_from(60, 10);
    for (int64_t minute = 0; minute < 8; ++minute)
        saved_from.add(t0 + minute * 60, uint64_t(600 * (minute + 1)));
    const RateSeries::Rates saved = saved_from.rates(t0 + 8 * 60);
    ASSERT_EQ(saved.rates.size(), 8u);

    // Restarted four minutes later: the oldest two minutes have left the window.
    RateSeries restored(60, 10);
    restored.restore(saved, t0 + 12 * 60);
    const RateSeries::Rates after = restored.rates(t0 + 12 * 60);
    EXPECT_EQ(after.first_unix_s, t0 + 3 * 60);
    EXPECT_EQ(after.rates, (std::vector<double>{40, 50, 60, 70, 80, 0, 0, 0, 0}));

    // Another step size, or rates that are not rates, are not taken.
    RateSeries other(5, 10);
    other.restore(saved, t0 + 8 * 60);
    EXPECT_TRUE(other.rates(t0 + 8 * 60).rates.empty());
    RateSeries::Rates bad = saved;
    bad.rates = {-1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    RateSeries refused(60, 10);
    refused.restore(bad, t0 + 8 * 60);
    EXPECT_TRUE(refused.rates(t0 + 8 * 60).rates.empty());
}

TEST(HashrateHistory, HourInFiveSecondStepsDayInMinutes) {
    HashrateHistory history;
    for (int64_t s = 0; s < 180; ++s)
        history.add(t0 + s, 1000);
    const RateSeries::Rates hour = history.hour(t0 + 180);
    const RateSeries::Rates day = history.day(t0 + 180);
    EXPECT_EQ(hour.step_s, 5);
    EXPECT_EQ(hour.rates.size(), 36u);
    EXPECT_EQ(hour.rates.front(), 1000);
    EXPECT_EQ(day.step_s, 60);
    EXPECT_EQ(day.rates, (std::vector<double>{1000, 1000, 1000}));
}

}  // namespace
