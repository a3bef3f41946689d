#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/host_watch.h"
#include "app/miner_options.h"
#include "app/share_pace.h"
#include "app/state_directory.h"
#include "app/state_keeper.h"
#include "app/status_api.h"
#include "app/summary_printer.h"
#include "base/console.h"
#include "base/shutdown.h"
#include "work/miner.h"
#include "work/miner_stats.h"
#include "work/pause_control.h"

// What a mining run, for a pool or solo, reports through and is stopped
// and paused by: the stop request and its signal watcher, the statistics,
// the pause control and the host watch, the state kept across runs, the
// periodic summaries, the slow share notice and the status API. Construct
// it on the main thread before any other thread starts, since the watcher
// must block the signals first; it outlives the threads it reports on.
class RunControl {
public:
    RunControl(const Console& console, const MinerOptions& options, std::string engine, unsigned threads,
               MiningMode mode);

    // Serves the status API as the options say (address, token file, hosts,
    // connections); false after one line on the console when it cannot.
    bool start_api(const MinerOptions& options);

    // Points the mining thread's figures, lines, stop and pause here.
    void report_mining(MinerSettings& settings);

    const Console& console() const { return _console; }
    const StopRequest& stop() const { return _stop; }
    MinerStats& stats() { return _stats; }
    PauseControl& pause() { return _pause; }
    // Where what must outlive the run is kept; none when nothing is written.
    const std::optional<std::filesystem::path>& state_directory() const { return _state_directory; }
    // After the hashing has stopped: the last summary, and the state saved.
    void finish();

private:
    const Console& _console;
    StopRequest _stop;
    MinerStats _stats;
    PauseControl _pause;
    // After what its handlers reach, before any thread.
    SignalWatcher _signals;
    const std::optional<std::filesystem::path> _state_directory;
    // Every periodic task of the run below; it outlives their timers.
    TimerThread _timers;
    std::unique_ptr<StateKeeper> _state;
    StatusApi _api;
    SummaryPrinter _summaries;
    SlowShareWatch _slow_shares;
    HostWatch _host;
};
