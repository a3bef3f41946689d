#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/timer_thread.h"
#include "work/miner_stats.h"

// How often shares come at the pool's difficulty and the measured rate.
struct SharePace {
    double expected_s = 0;            // a share every this many seconds on average
    double suggested_difficulty = 0;  // about one share a minute at this rate
    bool slow = false;                // fewer than one share an hour
};

// Nothing while the difficulty or the rate is not known.
std::optional<SharePace> share_pace(double difficulty, double hashrate);
// "At difficulty 16.4k and 1.2 MH/s a share comes every ~1.9 y: ..."
std::string slow_share_line(double difficulty, double hashrate);

// Says so on the console, once per difficulty, when the pool's difficulty
// means fewer than one share an hour; checks every few seconds on the run's
// timer thread once the rate has been measured for a while.
class SlowShareWatch {
public:
    SlowShareWatch(const MinerStats& stats, const Console& console);
    SlowShareWatch(const SlowShareWatch&) = delete;
    SlowShareWatch& operator=(const SlowShareWatch&) = delete;

    void start(TimerThread& timers, std::chrono::milliseconds interval);
    // The line to print for this snapshot, if one is due.
    std::optional<std::string> check(const MinerStatsSnapshot& stats);

private:
    const MinerStats& _stats;
    const Console& _console;
    double _warned_difficulty = 0;
    PeriodicTimer _checks;
};
