/*
 * Pins the arithmetic that turns a pool difficulty and a hash rate into a mean share time, the
 * warning text built from it, and the moments a watch gives that warning. The expected figures
 * rest on 2^32 hashes on average for a share of difficulty 1. The watch is fed hand-made
 * snapshots, so no mining or waiting is involved.
 */
#include "app/share_pace.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(SharePace, ExpectedTimeAndTheDifficultyForAShareAMinute) {
    const struct {
        double difficulty;
        double hashrate;
        double expected_s;
        bool slow;
    } cases[] = {
        {1, 0x1p32, 1, false},
        {16384, 5e6, 16384 * 0x1p32 / 5e6, true},
        {0.001, 1e6, 0.001 * 0x1p32 / 1e6, false},
        {3600, 0x1p32, 3600, false},  // one an hour is not yet fewer than one an hour
        {3601, 0x1p32, 3601, true},
    };
    for (const auto& c : cases) {
        const std::optional<SharePace> pace = share_pace(c.difficulty, c.hashrate);
        ASSERT_TRUE(pace);
        // Difficulty times 2^32 over the rate: 16384 * 4294967296 / 5e6 is about 14,073,749 s, or
        // 162.9 days, far beyond the 3600 s after which a pace counts as slow.
        EXPECT_DOUBLE_EQ(pace->expected_s, c.expected_s) << c.difficulty;
        EXPECT_EQ(pace->slow, c.slow) << c.difficulty;
        EXPECT_DOUBLE_EQ(pace->suggested_difficulty, c.hashrate * 60 / 0x1p32);
        // At the suggested difficulty a share comes every minute.
        EXPECT_DOUBLE_EQ(share_pace(pace->suggested_difficulty, c.hashrate)->expected_s, 60);
    }
    // A zero on either side gives no pace at all, so callers must test the optional before reading
    // it.
    EXPECT_FALSE(share_pace(0, 1e6));
    EXPECT_FALSE(share_pace(1, 0));
}

TEST(SharePace, TheLineSaysHowLongAndWhatToAskFor) {
    EXPECT_EQ(slow_share_line(16384, 5e6),
              "Warning: at the pool's difficulty 16.4k and 5.0 MH/s a share comes every ~162.9 d on average; "
              "--suggest-difficulty 0.0698 would give about one a minute.");
}

MinerStatsSnapshot running(double difficulty, double hashrate, double uptime_s = 60) {
    MinerStatsSnapshot s;
    s.pool_difficulty = difficulty;
    s.hashrate = hashrate;
    s.uptime_s = uptime_s;
    return s;
}

TEST(SlowShareWatch, OnceForEachSlowDifficulty) {
    const MinerStats stats("generic", 1);
    std::ostringstream out, err;
    const Console console(out, err, true, false);
    SlowShareWatch watch(stats, console);
    EXPECT_FALSE(watch.check(running(16384, 5e6, 5))) << "before the rate is measured";
    EXPECT_FALSE(watch.check(running(0.01, 5e6))) << "shares every few seconds";
    EXPECT_TRUE(watch.check(running(16384, 5e6)));
    EXPECT_FALSE(watch.check(running(16384, 5e6)));
    // The rate changed but the difficulty did not, so the warning is not repeated: the watch goes
    // by difficulty.
    EXPECT_FALSE(watch.check(running(16384, 4e6)));
    EXPECT_FALSE(watch.check(running(0.01, 5e6)));
    const std::optional<std::string> next = watch.check(running(65536, 5e6));
    ASSERT_TRUE(next);
    EXPECT_NE(next->find("difficulty 65.5k"), std::string::npos) << *next;
    EXPECT_TRUE(watch.check(running(16384, 5e6))) << "back to a slow difficulty warned about before the last";
}

}  // namespace
