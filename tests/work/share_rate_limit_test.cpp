/*
 * Runs the limiter on made-up time points, so refills and report intervals are exact. allow draws
 * on an allowance of at most 100 shares that refills at 50 a second, while count_not_sent and
 * due_report keep a separate tally of lost shares.
 */
#include "work/share_rate_limit.h"

#include <gtest/gtest.h>

namespace {

using Clock = ShareRateLimit::Clock;
using std::chrono::milliseconds;

int allowed(ShareRateLimit& limit, Clock::time_point at, int tries) {
    int count = 0;
    for (int i = 0; i < tries; ++i)
        count += limit.allow(at) ? 1 : 0;
    return count;
}

TEST(ShareRateLimitTest, BurstOfAHundredThenFiftyASecond) {
    const Clock::time_point start{};
    ShareRateLimit limit(start);
    EXPECT_EQ(allowed(limit, start, 150), 100);
    // The burst is used up, so 100 ms at 50 a second gives 5, and the full second after it gives
    // 50.
    EXPECT_EQ(allowed(limit, start + milliseconds(100), 10), 5);
    EXPECT_EQ(allowed(limit, start + milliseconds(1100), 100), 50);
    // A long quiet spell refills only up to the burst.
    EXPECT_EQ(allowed(limit, start + std::chrono::hours(1), 500), 100);
}

TEST(ShareRateLimitTest, SharesNotSentAreReportedAtMostEveryTenSeconds) {
    const Clock::time_point start{};
    ShareRateLimit limit(start);
    EXPECT_EQ(limit.due_report(start), std::nullopt);
    EXPECT_EQ(allowed(limit, start, 130), 100);
    EXPECT_EQ(limit.due_report(start), std::nullopt) << "a share held back is not lost";
    limit.count_not_sent(30);
    EXPECT_EQ(limit.due_report(start), 30u);
    limit.count_not_sent(7);
    // One millisecond early. The 7 are kept and reported together with the 900 once ten seconds
    // have passed.
    EXPECT_EQ(limit.due_report(start + milliseconds(9999)), std::nullopt);
    limit.count_not_sent(900);
    EXPECT_EQ(limit.due_report(start + milliseconds(10000)), 7u + 900u);
    // The interval is over, but the last report emptied the tally, so there is nothing to say.
    EXPECT_EQ(limit.due_report(start + milliseconds(30000)), std::nullopt);
}

}  // namespace
