/*
 * Drives PoolRotation with made-up times and checks which pool is in use after failures, successes
 * and explicit switches, and when the pools before it are offered for a return. No clock is read,
 * so a period can be stepped through to the second. Indexes count from 0, while the printed pool
 * numbers and the host names count from 1.
 */
#include "stratum/pool_rotation.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using Clock = PoolRotation::Clock;

std::vector<PoolEntry> pools(size_t count) {
    std::vector<PoolEntry> list;
    for (size_t i = 0; i < count; ++i) {
        const std::string host = "pool" + std::to_string(i + 1) + ".example";
        list.push_back({"stratum+tcp://" + host + ":3333", {"stratum+tcp", host, 3333, false, {}}, "user", "pass"});
    }
    return list;
}

TEST(PoolRotationTest, MovesOnAfterTheGivenFailuresInARowAndWrapsRound) {
    PoolRotation rotation(pools(3), 2, seconds(60));
    const Clock::time_point t0{};
    const struct {
        bool success_first;
        bool moved;
        size_t current;
    } steps[] = {
        {false, false, 0}, {false, true, 1},   // two in a row at pool 1
        {false, false, 1}, {true, false, 1},   // a success starts the count again
        {false, true, 2},  {false, false, 2}, {false, true, 0},  // wraps round
    };
    for (const auto& step : steps) {
        if (step.success_first)
            rotation.record_success();
        EXPECT_EQ(rotation.record_failure(t0), step.moved);
        EXPECT_EQ(rotation.current(), step.current);
    }
    EXPECT_EQ(switching_line(rotation), "Switching to pool 1: stratum+tcp://pool1.example:3333");
}

TEST(PoolRotationTest, ASinglePoolIsNeverLeft) {
    PoolRotation rotation(pools(1), 1, seconds(60));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(rotation.record_failure(Clock::time_point{}));
    EXPECT_EQ(rotation.current(), 0u);
    EXPECT_TRUE(rotation.take_failback_candidates(Clock::time_point{} + seconds(1000)).empty());
}

TEST(PoolRotationTest, AtABackupThePreferredPoolsAreOfferedOncePerFailbackPeriod) {
    PoolRotation rotation(pools(3), 1, seconds(60));
    const Clock::time_point t0 = Clock::time_point{} + seconds(1000);
    EXPECT_TRUE(rotation.take_failback_candidates(t0).empty()) << "nothing is preferred to the first pool";

    // With a limit of 1 each failure moves on, from index 0 to 1 to 2, and t0 becomes the start of
    // the failback period.
    rotation.record_failure(t0);
    rotation.record_failure(t0);
    ASSERT_EQ(rotation.current(), 2u);
    EXPECT_TRUE(rotation.take_failback_candidates(t0 + seconds(59)).empty());
    EXPECT_EQ(rotation.take_failback_candidates(t0 + seconds(60)), (std::vector<size_t>{0, 1}));
    // Taking the candidates at 60 s starts the next period, so nothing is offered until 120 s.
    EXPECT_TRUE(rotation.take_failback_candidates(t0 + seconds(100)).empty());
    EXPECT_EQ(rotation.take_failback_candidates(t0 + seconds(120)), (std::vector<size_t>{0, 1}));

    rotation.switch_to(1, t0 + seconds(121));
    EXPECT_EQ(switching_line(rotation), "Switching to pool 2: stratum+tcp://pool2.example:3333");
    // The switch at 121 s starts the period again, which makes 181 s the next offer, and from
    // index 1 only index 0 is preferred.
    EXPECT_TRUE(rotation.take_failback_candidates(t0 + seconds(180)).empty());
    EXPECT_EQ(rotation.take_failback_candidates(t0 + seconds(181)), (std::vector<size_t>{0}));
}

TEST(PoolRotationTest, ArrivingAtAPoolStartsItsFailureCountAfresh) {
    PoolRotation rotation(pools(2), 2, seconds(60));
    const Clock::time_point t0{};
    rotation.record_failure(t0);
    // The failure counted at pool 1 must not carry over: pool 2 still gets its full two failures
    // before the rotation moves.
    rotation.switch_to(1, t0);
    EXPECT_FALSE(rotation.record_failure(t0));
    EXPECT_TRUE(rotation.record_failure(t0));
    EXPECT_EQ(rotation.current(), 0u);
}

}  // namespace
