/*
 * Picks the folder for the miner's state and makes sure it can be used. chosen_directory() goes
 * through the option and then the environment and stops at the first value that is not empty;
 * open_state_directory() creates that folder when it is missing and then tests it. A folder that
 * fails the test costs the saved state but not the run: the caller gets nothing and a warning is
 * printed.
 */
#include "app/state_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace {

// An unset variable and an empty one look the same here, so both fall through to the next choice.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// systemd may list several folders, separated by colons: the first is ours.
std::optional<std::filesystem::path> chosen_directory(const MinerOptions& options) {
    if (!options.state_dir.empty())
        return std::filesystem::path(options.state_dir);
    if (const std::string systemd = environment("STATE_DIRECTORY"); !systemd.empty())
        return std::filesystem::path(systemd.substr(0, systemd.find(':')));
    if (const std::string xdg = environment("XDG_STATE_HOME"); !xdg.empty())
        return std::filesystem::path(xdg) / "palvoren";
    if (const std::string home = environment("HOME"); !home.empty())
        return std::filesystem::path(home) / ".local" / "state" / "palvoren";
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> open_state_directory(const MinerOptions& options, const Console& console) {
    if (options.state_dir == "none")
        return std::nullopt;
    const std::optional<std::filesystem::path> directory = chosen_directory(options);
    if (!directory) {
        console.error("Warning: no state folder (HOME is not set); the miner keeps no state.");
        return std::nullopt;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(*directory, error)) {
        // A bare name such as "state" has an empty parent path, so "." stands in for it.
        std::filesystem::create_directories(directory->parent_path().empty() ? "." : directory->parent_path(), error);
        // EEXIST is no failure: another process may have made the folder since the check above.
        if (::mkdir(directory->c_str(), 0700) != 0 && errno != EEXIST)
            error = std::error_code(errno, std::generic_category());
    }
    // Creating files in a folder takes both write and search permission, hence the two flags.
    if (!std::filesystem::is_directory(*directory) || ::access(directory->c_str(), W_OK | X_OK) != 0) {
        console.error("Warning: cannot use the state folder " + directory->string() +
                      (error ? ": " + error.message() : std::string(": not writable")) +
                      "; the miner keeps no state.");
        return std::nullopt;
    }
    return directory;
}
