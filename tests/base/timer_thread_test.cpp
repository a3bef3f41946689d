#include "base/timer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

namespace {

using namespace std::chrono_literals;

// Waits for the condition, at most ten seconds (a generous bound for a
// loaded machine, not a measure of speed).
template <typename Condition>
bool eventually(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    return condition();
}

TEST(TimerThread, EveryTimerRunsOnTheOneThread) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> a_runs{0}, b_runs{0};
    TimerThread timers;
    timers.add(2ms, [&] {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++a_runs;
    });
    timers.add(3ms, [&] {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++b_runs;
    });
    ASSERT_TRUE(eventually([&] { return a_runs >= 3 && b_runs >= 3; }));
    timers.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A stop wakes a timer thread that has an hour to wait, and nothing runs
// after it, not even a timer added later.
TEST(TimerThread, StopEndsTheWaitAndNothingRunsAfterIt) {
    std::atomic<int> runs{0};
    TimerThread timers;
    timers.add(1h, [&] { ++runs; });
    std::future<void> stopping = std::async(std::launch::async, [&] { timers.stop(); });
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    timers.add(1ms, [&] { ++runs; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs, 0);
}

// Cancelling a job that is running waits for it to end (its owner is about
// to go); the other timers go on.
TEST(TimerThread, CancelWaitsForTheRunningJobAndLeavesTheOthers) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> job_ended{false};
    std::atomic<int> other_runs{0};
    TimerThread timers;
    bool first = true;
    const TimerThread::Id blocking = timers.add(1ms, [&] {
        if (first) {
            first = false;
            entered.set_value();
            released.wait();
            job_ended = true;
        }
    });
    entered.get_future().wait();
    std::future<void> cancelling = std::async(std::launch::async, [&] { timers.cancel(blocking); });
    EXPECT_EQ(cancelling.wait_for(20ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(cancelling.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(job_ended);

    timers.add(1ms, [&] { ++other_runs; });
    EXPECT_TRUE(eventually([&] { return other_runs >= 2; }));
}

TEST(PeriodicTimer, StopsItsJobAndOnlyItsJob) {
    std::atomic<int> kept_runs{0}, stopped_runs{0};
    TimerThread timers;
    PeriodicTimer kept;
    kept.start(timers, 1ms, [&] { ++kept_runs; });
    {
        PeriodicTimer scoped;
        scoped.start(timers, 1ms, [&] { ++stopped_runs; });
        ASSERT_TRUE(eventually([&] { return stopped_runs >= 1; }));
    }
    const int stopped_at = stopped_runs;
    const int kept_at = kept_runs;
    ASSERT_TRUE(eventually([&] { return kept_runs >= kept_at + 3; }));
    EXPECT_EQ(stopped_runs, stopped_at);
}

}  // namespace
