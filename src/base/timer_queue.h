#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

// Which periodic timer is due when, with the time passed in: the policy of
// the timer thread, without the thread. A timer is first due one period
// after it was added, and again one period after each run ends, so a slow
// run never piles runs up behind it.
class TimerQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    Id add(std::chrono::milliseconds period, Clock::time_point now);
    void remove(Id id);
    bool empty() const { return _timers.empty(); }

    // The earliest time a timer that is not running is due.
    std::optional<Clock::time_point> next_due() const;
    // The earliest timer due at now; it counts as running (never due) until
    // finished() is called for it.
    std::optional<Id> take_due(Clock::time_point now);
    // Its run ended at now: due again one period later. Nothing for a timer
    // removed meanwhile.
    void finished(Id id, Clock::time_point now);

private:
    struct Timer {
        std::chrono::milliseconds period;
        std::optional<Clock::time_point> due;  // none while running
    };

    Id _next_id = 1;
    std::map<Id, Timer> _timers;
};
