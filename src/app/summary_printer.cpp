#include "app/summary_printer.h"

#include "app/summary_line.h"

SummaryPrinter::SummaryPrinter(const MinerStats& stats, const Console& console, std::chrono::milliseconds interval)
    : stats_(stats), console_(console) {
    if (interval.count() > 0)
        thread_ = std::thread([this, interval] {
            while (!finished_.wait_for(interval))
                print_now();
        });
}

SummaryPrinter::~SummaryPrinter() {
    finished_.request();
    if (thread_.joinable())
        thread_.join();
}

void SummaryPrinter::print_now() const {
    console_.event(summary_line(stats_.snapshot()));
}
