#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/miner_options.h"
#include "base/console.h"

// The environment the state folder's place comes from.
struct StateEnvironment {
    std::string state_directory;  // $STATE_DIRECTORY, set by systemd's StateDirectory=
    std::string xdg_state_home;   // $XDG_STATE_HOME
    std::string home;             // $HOME

    static StateEnvironment from_process();
};

// Where the state folder goes: --state-dir when given, else systemd's folder
// (the first when it lists several), else $XDG_STATE_HOME/palvoren (only an
// absolute one counts), else ~/.local/state/palvoren. Nothing for
// --state-dir none, or when no place is known (then `problem` says why).
std::optional<std::filesystem::path> state_directory_path(const std::string& option,
                                                          const StateEnvironment& environment, std::string& problem);

// Makes the folder in a place the environment names: created 0700 with its
// parents, checked writable. On any failure one warning on the console and
// nothing: the miner runs on without writing anything down.
std::optional<std::filesystem::path> open_state_directory(const MinerOptions& options, const Console& console,
                                                          const StateEnvironment& environment);
std::optional<std::filesystem::path> open_state_directory(const MinerOptions& options, const Console& console);
