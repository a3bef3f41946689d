#pragma once

#include <string>

#include "app/status_api.h"
#include "app/summary_printer.h"
#include "base/console.h"
#include "base/shutdown.h"
#include "work/miner.h"
#include "work/miner_stats.h"

// What a mining run, for a pool or solo, reports through and is stopped by:
// the stop request and its signal watcher, the statistics, the periodic
// summaries and the status API. Construct it on the main thread before any other thread
// starts, since the watcher must block the stop signals first; it outlives
// the threads it reports on.
class RunControl {
public:
    RunControl(const Console& console, std::string engine, unsigned threads, double summary_interval_seconds,
               MiningMode mode);

    // Serves the status API on host:port; false after one line on the
    // console when it cannot.
    bool start_api(const std::string& host, uint16_t port);

    // Points the mining thread's figures, lines and stop here.
    void report_mining(MinerSettings& settings);

    const Console& console() const { return _console; }
    const StopRequest& stop() const { return _stop; }
    MinerStats& stats() { return _stats; }
    void print_last_summary() const { _summaries.print_now(); }

private:
    const Console& _console;
    StopRequest _stop;
    SignalWatcher _signals;
    MinerStats _stats;
    StatusApi _api;
    SummaryPrinter _summaries;
};
