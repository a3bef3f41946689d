/*
 * Checks the sequence of waits a backoff hands out: doubling, the cap, the optional free first
 * wait and the return to the start after a reset. Each take moves the backoff one wait on, so the
 * tests compare whole sequences.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <vector>

using std::chrono::milliseconds;

namespace {

std::vector<long> waits(Backoff& backoff, int count) {
    std::vector<long> taken;
    for (int k = 0; k < count; ++k)
        taken.push_back(long(backoff.take().count()));
    return taken;
}

}  // namespace

TEST(BackoffTest, DoublesUpToTheCeilingAndStartsOverAfterReset) {
    Backoff backoff(milliseconds(1000), milliseconds(30000));
    EXPECT_EQ(waits(backoff, 7), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    backoff.reset();
    // Peeking must not use up the wait: the sequence taken next still begins with 1000.
    EXPECT_EQ(backoff.peek(), milliseconds(1000));
    EXPECT_EQ(waits(backoff, 2), (std::vector<long>{1000, 2000}));
}

TEST(BackoffTest, AFreeFirstWaitHoldsBackOnlyTheRepeats) {
    Backoff backoff(milliseconds(1000), milliseconds(4000), true);
    // The free wait is not part of the doubling, so the first repeat waits the full base of 1000.
    EXPECT_EQ(waits(backoff, 5), (std::vector<long>{0, 1000, 2000, 4000, 4000}));
    backoff.reset();
    EXPECT_EQ(backoff.take(), milliseconds(0));
}

TEST(BackoffTest, ACeilingBelowADoublingIsStillReached) {
    Backoff backoff(milliseconds(700), milliseconds(1000));
    // 700 doubles to 1400, which is cut to 1000 rather than refused.
    EXPECT_EQ(waits(backoff, 3), (std::vector<long>{700, 1000, 1000}));
}
