#include "app/summary_printer.h"

#include "app/summary_line.h"

SummaryPrinter::SummaryPrinter(const MinerStats& stats, const Console& console, std::chrono::milliseconds interval)
    : _stats(stats), _console(console) {
    if (interval.count() > 0)
        _thread = std::thread([this, interval] {
            while (!_finished.wait_for(interval))
                print_now();
        });
}

SummaryPrinter::~SummaryPrinter() {
    _finished.request();
    if (_thread.joinable())
        _thread.join();
}

void SummaryPrinter::print_now() const {
    _console.event(summary_line(_stats.snapshot()));
}
