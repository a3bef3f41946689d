/*
 * Joins the figures of earlier runs with those of this run and writes the sum to the state file.
 * keep_state() opens and loads the file and builds a StateKeeper, which hands the old hash rates
 * to the live history and then saves on a timer. Each save starts again from the unchanged earlier
 * state, so repeated saves never count a share twice.
 */
#include "app/state_keeper.h"

#include <algorithm>

namespace {

// Must not exceed the limit read_fields() sets in state_file.cpp.
constexpr size_t kept_block_hashes = 100;

}  // namespace

SavedState combined_state(const SavedState& earlier, const MinerStatsSnapshot& run, RateSeries::Rates day) {
    SavedState all = earlier;
    all.best_share = std::max(earlier.best_share, run.best_share_difficulty);
    all.accepted += run.shares_accepted;
    all.rejected += run.shares_rejected;
    all.stale += run.shares_stale;
    all.blocks_found += run.blocks.found;
    all.block_hashes.insert(all.block_hashes.end(), run.block_hashes.begin(), run.block_hashes.end());
    // The oldest go first: 98 saved hashes and 5 new ones make 103, and the first 3 are erased.
    if (all.block_hashes.size() > kept_block_hashes)
        all.block_hashes.erase(all.block_hashes.begin(),
                               all.block_hashes.end() - std::ptrdiff_t(kept_block_hashes));
    // Replaced, not appended: the constructor has already put the earlier rates into the live
    // history.
    all.day = std::move(day);
    return all;
}

StateKeeper::StateKeeper(MinerStats& stats, const Console& console, std::optional<StateFile> file,
                         SavedState earlier)
    : _stats(stats), _console(console), _file(std::move(file)), _earlier(std::move(earlier)) {
    _stats.history().restore_day(_earlier.day, _stats.unix_seconds());
}

// Cancels the timer, whose callback uses this object, but does not save; that takes finish().
StateKeeper::~StateKeeper() {
    stop_saving();
}

void StateKeeper::stop_saving() { _saving.stop(); }

void StateKeeper::finish() {
    stop_saving();
    save_now();
}

void StateKeeper::save_every(TimerThread& timers, std::chrono::milliseconds interval) {
    if (_file)
        _saving.start(timers, interval, [this] { save_now(); });
}

void StateKeeper::save_now() {
    if (!_file)
        return;
    // One time point serves both the snapshot and the day's rates, so they describe the same
    // moment.
    const MinerStats::Clock::time_point now = MinerStats::Clock::now();
    const SavedState state =
        combined_state(_earlier, _stats.snapshot(now), _stats.history().day(_stats.unix_seconds(now)));
    std::string error;
    const bool saved = _file->save(state, error);
    if (!saved && !_failing)
        _console.error("Cannot save the state: " + error);
    _failing = !saved;
}

std::unique_ptr<StateKeeper> keep_state(const std::optional<std::filesystem::path>& directory, MinerStats& stats,
                                        const Console& console) {
    if (!directory)
        return std::make_unique<StateKeeper>(stats, console);
    std::string error;
    std::optional<StateFile> file = StateFile::open(*directory, error);
    if (!file) {
        console.error("Warning: " + error + "; running without saving state.");
        return std::make_unique<StateKeeper>(stats, console);
    }
    std::string notice;
    SavedState earlier = file->load(notice);
    if (!notice.empty())
        console.error(notice);
    return std::make_unique<StateKeeper>(stats, console, std::move(file), std::move(earlier));
}
