#pragma once

#include <chrono>

#include "base/console.h"
#include "base/timer_thread.h"
#include "work/miner_stats.h"

// Prints the "[summary]" line every interval on the run's timer thread until
// it is destroyed; an interval of zero prints nothing and adds no timer. The
// last summary at exit is print_now(), after the hashing has stopped.
class SummaryPrinter {
public:
    SummaryPrinter(const MinerStats& stats, const Console& console, TimerThread& timers,
                   std::chrono::milliseconds interval);
    SummaryPrinter(const SummaryPrinter&) = delete;
    SummaryPrinter& operator=(const SummaryPrinter&) = delete;

    void print_now() const;

private:
    const MinerStats& _stats;
    const Console& _console;
    PeriodicTimer _job;
};
