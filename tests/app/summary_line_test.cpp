/*
 * Pins the exact text of the one-line mining summary, first as a whole and then through the
 * formatters for uptime, rates, difficulty and block time. Each whole-line test fills in a
 * MinerStatsSnapshot and compares the string that summary_line returns, so separators, order and
 * rounding all count. The table tests call one formatter per row, with rows placed on both sides
 * of the points where a unit changes. No state passes between tests.
 */
#include "app/summary_line.h"
#include "base/text_format.h"
#include "work/hash_rate_text.h"

#include <gtest/gtest.h>

namespace {

TEST(SummaryLine, MatchesTheDocumentedExample) {
    MinerStatsSnapshot s;
    // 3725 s is 1 h 2 min 5 s; from an hour upward the seconds are dropped, giving 1h02m.
    s.uptime_s = 3725;
    s.hashrate = 47.1e6;
    s.hashrate_average = 46.9e6;
    // 45.2 MH/s over the run, as accepted difficulty.
    s.accepted_difficulty_sum = 45.2e6 * 3725 / 0x1p32;
    s.shares_accepted = 141;
    s.best_share_difficulty = 5.39;
    s.pool_difficulty = 0.001;
    // About 3.1 years at 47.1 MH/s.
    s.network_difficulty = 3.1 * 365.25 * 86400 * 47.1e6 / 0x1p32;
    EXPECT_EQ(summary_line(s),
              "[summary] up 1h02m | 47.1 MH/s (avg 46.9, from shares 45.2) | accepted 141, rejected 0, stale 0 | "
              "best share 5.39 | diff 0.001 | block every ~3.1 y");
}

// Blocks show only once one was found, after the rest.
TEST(SummaryLine, BlocksFollowOnceOneWasFound) {
    MinerStatsSnapshot s;
    s.blocks = {.found = 3, .submitted = 3, .accepted = 1, .rejected = 0, .stale = 1};
    const std::string line = summary_line(s);
    const std::string blocks = " | blocks found 3, submitted 3, accepted 1, rejected 0, stale 1";
    // Stops the test before the unsigned subtraction below could wrap and make substr throw on a
    // line that is too short.
    ASSERT_GE(line.size(), blocks.size());
    EXPECT_EQ(line.substr(line.size() - blocks.size()), blocks) << line;
    EXPECT_EQ(line.substr(0, line.size() - blocks.size()), summary_line(MinerStatsSnapshot{}));
}

// With zero uptime the rate from shares must read 0.0, not the result of dividing by zero, and the
// block time has no estimate.
TEST(SummaryLine, BeforeAnythingHappened) {
    EXPECT_EQ(summary_line(MinerStatsSnapshot{}),
              "[summary] up 0s | 0.0 H/s (avg 0.0, from shares 0.0) | accepted 0, rejected 0, stale 0 | "
              "best share 0 | diff 0 | block every n/a");
}

// At most two units are shown, the smaller padded to two digits: 190800 s is 2 days and 18000 s,
// so 2d05h. Fractions are cut, not rounded (59.9 gives 59s), and negative input reads as 0s.
TEST(SummaryLine, Uptimes) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0s"},        {59.9, "59s"},     {60, "1m00s"},     {187, "3m07s"},  {3599, "59m59s"},
        {3600, "1h00m"},  {3725, "1h02m"},   {86399, "23h59m"}, {86400, "1d00h"}, {190800, "2d05h"},
        {-1, "0s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_uptime(c.seconds), c.text) << c.seconds;
}

// The first argument alone picks the unit, and the other two are scaled to it. At 1000 H/s an
// average of 900 becomes 0.9, while at 999 H/s an average of 1500 stays 1500.0. PH/s is the
// largest unit, so 4e18 runs on to 4000.0.
TEST(SummaryLine, RatesShareTheUnitOfTheCurrentRate) {
    const struct {
        double rate, average, from_shares;
        const char* text;
    } cases[] = {
        {0, 0, 0, "0.0 H/s (avg 0.0, from shares 0.0)"},
        {999, 1500, 20, "999.0 H/s (avg 1500.0, from shares 20.0)"},
        {1000, 900, 0, "1.0 kH/s (avg 0.9, from shares 0.0)"},
        {2.23e6, 2.2e6, 1.9e6, "2.2 MH/s (avg 2.2, from shares 1.9)"},
        {98.6e6, 97e6, 120e6, "98.6 MH/s (avg 97.0, from shares 120.0)"},
        {1.5e9, 1.5e9, 1.5e9, "1.5 GH/s (avg 1.5, from shares 1.5)"},
        {3e12, 3e12, 3e12, "3.0 TH/s (avg 3.0, from shares 3.0)"},
        {4e18, 4e18, 4e18, "4000.0 PH/s (avg 4000.0, from shares 4000.0)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rates(c.rate, c.average, c.from_shares), c.text) << c.rate;
}

TEST(SummaryLine, Difficulties) {
    const struct {
        double difficulty;
        const char* text;
    } cases[] = {
        {0, "0"},         {0.001, "0.001"},  {0.0043, "0.0043"}, {5.39, "5.39"},   {999, "999"},
        {999.6, "1k"},    {12345, "12.3k"},  {1.234e9, "1.23G"},  {8.6e13, "86T"},  {1.0e20, "100E"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_difficulty(c.difficulty), c.text) << c.difficulty;
}

TEST(SummaryLine, BlockTimes) {
    // Difficulty d takes d * 2^32 hashes on average.
    const double per_second = 0x1p32;
    const struct {
        double difficulty, rate;
        const char* text;
    } cases[] = {
        {45, per_second, "~45 s"},
        {119, per_second, "~119 s"},
        {120, per_second, "~2 min"},
        {90 * 60, per_second, "~90 min"},
        {3.5 * 3600, per_second, "~3.5 h"},
        {4.2 * 86400, per_second, "~4.2 d"},
        {3.1 * 365.25 * 86400, per_second, "~3.1 y"},
        {2.7e8 * 365.25 * 86400, per_second, "~2.7e+08 y"},
        {0, per_second, "n/a"},
        {1, 0, "n/a"},
    };
    // Seconds last up to 119 and minutes start at 120; 90 minutes still reads as minutes, not 1.5
    // h. A zero difficulty or a zero rate gives n/a.
    for (const auto& c : cases)
        EXPECT_EQ(format_block_time(c.difficulty, c.rate), c.text) << c.difficulty;
}

TEST(SummaryLine, FromSharesIsAcceptedDifficultyTimesTwoToThe32OverTheRun) {
    MinerStatsSnapshot s;
    s.uptime_s = 100;
    // Sets the unit to MH/s: 0.5 * 2^32 / 100 is about 21.47e6 H/s, shown as 21.5. A current rate
    // of 0 would print the same figure in plain H/s.
    s.hashrate = 1e6;
    s.accepted_difficulty_sum = 0.5;  // 2^31 hashes' worth in 100 s
    EXPECT_NE(summary_line(s).find("from shares 21.5)"), std::string::npos) << summary_line(s);
}

}  // namespace

namespace {

// The pause follows the rates, which read 0 while it lasts; the host's
// figures end the line where they are known.
TEST(SummaryLine, PauseAndHostFigures) {
    MinerStatsSnapshot s;
    s.paused = true;
    s.pause_reasons = {"86 °C ≥ 85 °C", "on battery"};
    s.temperature_c = 86.4;
    s.power_w = 23.44;
    EXPECT_EQ(summary_line(s),
              "[summary] up 0s | 0.0 H/s (avg 0.0, from shares 0.0) | paused: 86 °C ≥ 85 °C, on battery | "
              "accepted 0, rejected 0, stale 0 | best share 0 | diff 0 | block every n/a | CPU 86 °C | 23.4 W");
    // The cost joins the power entry after a comma instead of getting a section of its own, and
    // 0.5625 is shown as 0.56.
    s.cost_per_day = 0.5625;
    s.paused = false;
    s.pause_reasons.clear();
    EXPECT_EQ(summary_line(s),
              "[summary] up 0s | 0.0 H/s (avg 0.0, from shares 0.0) | "
              "accepted 0, rejected 0, stale 0 | best share 0 | diff 0 | block every n/a | CPU 86 °C | "
              "23.4 W, 0.56 a day");
}

}  // namespace
