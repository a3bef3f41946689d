#include "app/state_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log_text.h"

namespace {

namespace fs = std::filesystem;

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Each missing folder on the way is made private to the user: the state may
// say which blocks were found and when.
bool make_private_folders(const fs::path& folder, std::string& problem) {
    fs::path path;
    for (const fs::path& part : folder) {
        path /= part;
        if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        problem = "cannot create " + quoted_excerpt(path.string(), 256) + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        problem = quoted_excerpt(folder.string(), 256) + " is not a folder";
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        problem = "cannot write in " + quoted_excerpt(folder.string(), 256) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

StateEnvironment StateEnvironment::from_process() {
    return {environment_value("STATE_DIRECTORY"), environment_value("XDG_STATE_HOME"), environment_value("HOME")};
}

std::optional<fs::path> state_directory_path(const std::string& option, const StateEnvironment& environment,
                                             std::string& problem) {
    if (option == "none")
        return std::nullopt;
    if (!option.empty())
        return fs::path(option);
    // systemd separates several folders with colons; the unit names one.
    const std::string systemd_folder = environment.state_directory.substr(0, environment.state_directory.find(':'));
    if (!systemd_folder.empty())
        return fs::path(systemd_folder);
    // A relative XDG_STATE_HOME is invalid and to be ignored.
    if (!environment.xdg_state_home.empty() && environment.xdg_state_home.front() == '/')
        return fs::path(environment.xdg_state_home) / "palvoren";
    if (!environment.home.empty())
        return fs::path(environment.home) / ".local" / "state" / "palvoren";
    problem = "no --state-dir given and neither $STATE_DIRECTORY, $XDG_STATE_HOME nor $HOME set";
    return std::nullopt;
}

std::optional<fs::path> open_state_directory(const MinerOptions& options, const Console& console,
                                             const StateEnvironment& environment) {
    std::string problem;
    const std::optional<fs::path> folder = state_directory_path(options.state_dir, environment, problem);
    if (folder && make_private_folders(*folder, problem))
        return folder;
    if (!problem.empty())
        console.error("Warning: no state folder, found blocks are not written down: " + problem);
    return std::nullopt;
}

std::optional<fs::path> open_state_directory(const MinerOptions& options, const Console& console) {
    return open_state_directory(options, console, StateEnvironment::from_process());
}
