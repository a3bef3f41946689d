#pragma once

#include "base/console.h"
#include "node/node_event.h"
#include "work/current_work.h"
#include "work/miner_stats.h"

// The one place the solo side's events reach the console, the statistics
// and the miner's current job.
class NodeReporter {
public:
    NodeReporter(const Console& console, MinerStats& stats, CurrentWork& work)
        : _console(console), _stats(stats), _work(work) {}

    // Every kind but write_block, which the caller does.
    void show(const NodeEvent& event);
    const Console& console() const { return _console; }

private:
    void show_line(const NodeEvent& event);
    void show_job(const NodeEvent& event);
    void show_verdict(const NodeEvent& event);

    const Console& _console;
    MinerStats& _stats;
    CurrentWork& _work;
};
