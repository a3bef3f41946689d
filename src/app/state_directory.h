#pragma once

#include <filesystem>
#include <optional>

#include "app/miner_options.h"
#include "base/console.h"

// The folder the miner keeps its state in: --state-dir, else
// $STATE_DIRECTORY (systemd), else $XDG_STATE_HOME/palvoren, else
// ~/.local/state/palvoren; "none" turns it off. Created with mode 0700 if
// missing. Nothing (after one warning) when it cannot be made or written.
std::optional<std::filesystem::path> open_state_directory(const MinerOptions& options, const Console& console);
