#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "app/state_file.h"
#include "base/console.h"
#include "base/timer_thread.h"
#include "work/miner_stats.h"

// This run's figures added to what earlier runs saved.
SavedState combined_state(const SavedState& earlier, const MinerStatsSnapshot& run, RateSeries::Rates day);

// Carries the state of earlier runs into this one and keeps it saved: every
// interval on the run's timer thread, and once more at the stop. Without a
// state file it only carries an empty earlier state.
class StateKeeper {
public:
    StateKeeper(MinerStats& stats, const Console& console, std::optional<StateFile> file = std::nullopt,
                SavedState earlier = {});
    ~StateKeeper();
    StateKeeper(const StateKeeper&) = delete;
    StateKeeper& operator=(const StateKeeper&) = delete;

    void save_every(TimerThread& timers, std::chrono::milliseconds interval);
    // Not while the timer may save: finish() cancels it first.
    void save_now();
    // At the stop: the timer is cancelled, then the state is saved once more.
    void finish();

    // Fixed once the run starts: safe to read from any thread.
    const SavedState& earlier() const { return _earlier; }

private:
    void stop_saving();

    MinerStats& _stats;
    const Console& _console;
    const std::optional<StateFile> _file;
    const SavedState _earlier;
    bool _failing = false;  // a failure is reported once until a save works again
    PeriodicTimer _saving;
};

// Opens the state folder and file the options ask for, reporting in one line
// a folder another miner holds or a file that had to be set aside.
std::unique_ptr<StateKeeper> keep_state(const std::optional<std::filesystem::path>& directory, MinerStats& stats,
                                        const Console& console);
