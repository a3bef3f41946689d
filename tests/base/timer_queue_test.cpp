#include "base/timer_queue.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = TimerQueue::Clock;

TEST(TimerQueue, FirstRunIsOnePeriodAfterAddingAndTheEarliestGoesFirst) {
    const Clock::time_point t0{};
    TimerQueue queue;
    EXPECT_FALSE(queue.next_due());
    const TimerQueue::Id slow = queue.add(60s, t0);
    const TimerQueue::Id fast = queue.add(5s, t0);
    EXPECT_EQ(queue.next_due(), t0 + 5s);
    EXPECT_FALSE(queue.take_due(t0 + 4999ms));
    EXPECT_EQ(queue.take_due(t0 + 5s), fast);
    // Both overdue at once: the one due earlier (fast, at 10 s) first.
    queue.finished(fast, t0 + 5s);
    EXPECT_EQ(queue.take_due(t0 + 61s), fast);
    EXPECT_EQ(queue.take_due(t0 + 61s), slow);
    EXPECT_FALSE(queue.take_due(t0 + 61s));
}

// The next run is a period after the last one ended, so a slow run (a state
// save on a slow disk) never leaves runs piled up behind it.
TEST(TimerQueue, RunningTimerIsNotDueAndComesBackAPeriodAfterItEnds) {
    const Clock::time_point t0{};
    TimerQueue queue;
    const TimerQueue::Id id = queue.add(1s, t0);
    ASSERT_EQ(queue.take_due(t0 + 1s), id);
    EXPECT_FALSE(queue.next_due());
    EXPECT_FALSE(queue.take_due(t0 + 10s));
    queue.finished(id, t0 + 10s);
    EXPECT_EQ(queue.next_due(), t0 + 11s);
    EXPECT_FALSE(queue.take_due(t0 + 10500ms));
    EXPECT_EQ(queue.take_due(t0 + 11s), id);
}

TEST(TimerQueue, RemovedTimerNeverComesBackEvenIfItWasRunning) {
    const Clock::time_point t0{};
    TimerQueue queue;
    const TimerQueue::Id running = queue.add(1s, t0);
    const TimerQueue::Id waiting = queue.add(2s, t0);
    ASSERT_EQ(queue.take_due(t0 + 1s), running);
    queue.remove(running);
    queue.finished(running, t0 + 1s);
    queue.remove(waiting);
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.next_due());
    EXPECT_FALSE(queue.take_due(t0 + 1h));
}

}  // namespace
