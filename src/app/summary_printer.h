#pragma once

#include <chrono>

#include "base/console.h"
#include "base/periodic_job.h"
#include "work/miner_stats.h"

// Prints the "[summary]" line on a thread of its own every interval until it
// is destroyed; an interval of zero prints nothing and starts no thread. The
// last summary at exit is print_now(), after the hashing has stopped.
class SummaryPrinter {
public:
    SummaryPrinter(const MinerStats& stats, const Console& console, std::chrono::milliseconds interval);
    SummaryPrinter(const SummaryPrinter&) = delete;
    SummaryPrinter& operator=(const SummaryPrinter&) = delete;

    void print_now() const;

private:
    const MinerStats& _stats;
    const Console& _console;
    PeriodicJob _job;
};
