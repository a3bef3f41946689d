#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "work/hashrate_history.h"

// What a miner remembers from one run to the next.
struct SavedState {
    double best_share = 0;
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t stale = 0;
    uint64_t blocks_found = 0;
    std::vector<std::string> block_hashes;  // the latest last
    RateSeries::Rates day;                  // hash rate per minute
};

std::string state_json(const SavedState& state);
// Nothing, with the reason in error, unless the text is a state of this version.
std::optional<SavedState> parse_state(std::string_view text, std::string& error);

// state.json in the state folder, held by one miner at a time through an
// advisory lock on state.lock beside it (the state file itself is replaced
// on every save, so it cannot carry the lock).
class StateFile {
public:
    static constexpr const char* file_name = "state.json";
    static constexpr const char* lock_name = "state.lock";

    // Nothing, with a reason in error, when the folder is another miner's
    // or the lock cannot be made.
    static std::optional<StateFile> open(const std::filesystem::path& directory, std::string& error);

    // The saved state, or a fresh one when there is none. A file that cannot
    // be read or used is renamed to state.json.corrupt-<unix time> and the
    // reason goes to notice.
    SavedState load(std::string& notice) const;
    // Atomically: a temporary file in the folder, fsync, rename, fsync of the
    // folder; mode 0600.
    bool save(const SavedState& state, std::string& error) const;

    const std::filesystem::path& path() const { return _path; }

private:
    StateFile(std::filesystem::path directory, UniqueFd lock);

    std::filesystem::path _directory;
    std::filesystem::path _path;
    UniqueFd _lock;
};
