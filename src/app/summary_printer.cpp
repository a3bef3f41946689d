/*
 * Formats a fresh snapshot of the statistics on each call and prints it as an event, so quiet mode
 * keeps it.
 */
#include "app/summary_printer.h"

#include "app/summary_line.h"

SummaryPrinter::SummaryPrinter(const MinerStats& stats, const Console& console, TimerThread& timers,
                               std::chrono::milliseconds interval)
    : _stats(stats), _console(console) {
    if (interval.count() > 0)
        _job.start(timers, interval, [this] { print_now(); });
}

void SummaryPrinter::print_now() const {
    _console.event(summary_line(_stats.snapshot()));
}
