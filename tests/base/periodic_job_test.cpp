/*
 * Runs a job on short and long intervals to check that it repeats, that a stop ends it promptly
 * and that a stop is final. The counter is declared before the jobs that capture it by reference,
 * so it outlives them.
 */
#include "base/periodic_job.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;

TEST(PeriodicJob, RunsEveryIntervalAndStopsWithoutWaitingOneOut) {
    std::atomic<int> runs{0};
    PeriodicJob job;
    job.start(10ms, [&runs] { ++runs; });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (runs < 3 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(runs, 3);
    job.stop();
    // Read only after the stop has returned: a run still in progress then would raise the count
    // during the sleep.
    const int stopped_at = runs;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs, stopped_at);

    // A long interval: the stop ends the wait at once, and a stopped job stays stopped.
    PeriodicJob slow;
    slow.start(1h, [&runs] { ++runs; });
    EXPECT_TRUE(slow.running());
    const auto stopping = std::chrono::steady_clock::now();
    slow.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    slow.start(1ms, [&runs] { ++runs; });
    EXPECT_FALSE(slow.running());
    EXPECT_EQ(runs, stopped_at);
}

}  // namespace
