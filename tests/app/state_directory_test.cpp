/*
 * Checks how the miner picks and creates the folder for its saved state. The order is the option,
 * then STATE_DIRECTORY, then XDG_STATE_HOME, then HOME, and the chosen folder must exist
 * afterwards with access for its owner alone. A folder that is turned off or cannot be used yields
 * an empty optional instead of an exception. Environment keeps the cases independent of each other
 * and of the machine they run on.
 */
#include "app/state_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_directory.h"

namespace {

// Sets the variables for one case and puts the old values back after it.
class Environment {
public:
    // Clears all three variables before setting the given ones, so a value from the developer's
    // shell cannot decide a case. The old value is copied into a string before unsetenv, because
    // the pointer from getenv may not outlive a change to the environment.
    Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const char* name : {"STATE_DIRECTORY", "XDG_STATE_HOME", "HOME"}) {
            const char* old = std::getenv(name);
            _saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values)
            ::setenv(name, value, 1);
    }
    // An empty optional means the variable was not set before, which differs from set but empty,
    // so it is removed again. A value given under a name other than the three would stay behind.
    ~Environment() {
        for (const auto& [name, value] : _saved)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

TEST(StateDirectory, ChosenInOrderAndCreatedPrivate) {
    const TempDirectory temp;
    const std::string root = temp.path().string();
    // systemd can pass several folders in STATE_DIRECTORY, joined by colons; the second case
    // expects the first of them.
    const std::string option_dir = root + "/option", systemd = root + "/systemd", xdg = root + "/xdg",
                      home = root + "/home", systemd_list = systemd + ":" + root + "/second";
    const struct {
        std::string option;
        std::initializer_list<std::pair<const char*, const char*>> environment;
        std::string expected;
    } cases[] = {
        {option_dir, {{"STATE_DIRECTORY", systemd.c_str()}, {"HOME", home.c_str()}}, option_dir},
        {"", {{"STATE_DIRECTORY", systemd_list.c_str()}, {"XDG_STATE_HOME", xdg.c_str()}},
         systemd},
        {"", {{"XDG_STATE_HOME", xdg.c_str()}, {"HOME", home.c_str()}}, xdg + "/palvoren"},
        {"", {{"HOME", home.c_str()}}, home + "/.local/state/palvoren"},
    };
    for (const auto& c : cases) {
        const Environment environment(c.environment);
        MinerOptions options;
        options.state_dir = c.option;
        std::ostringstream out, err;
        const std::optional<std::filesystem::path> directory =
            open_state_directory(options, Console(out, err, false, false));
        ASSERT_TRUE(directory) << err.str();
        EXPECT_EQ(directory->string(), c.expected);
        struct stat info {};
        ASSERT_EQ(::stat(directory->c_str(), &info), 0);
        // The mask keeps the nine permission bits and drops the file type that st_mode also holds.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << c.expected;
        EXPECT_EQ(err.str(), "");
    }
}

TEST(StateDirectory, NoneOrUnusableMeansNoState) {
    const TempDirectory temp;
    const std::string file = (temp.path() / "a-file").string();
    // The temporary stream closes at the end of the statement, so the file is on disk before it is
    // used as a parent below.
    std::ofstream(file) << "x";
    const Environment environment({{"HOME", temp.path().c_str()}});
    std::ostringstream out, err;
    const Console console(out, err, false, false);

    MinerOptions options;
    options.state_dir = "none";
    EXPECT_FALSE(open_state_directory(options, console));
    EXPECT_EQ(err.str(), "");

    // A regular file cannot hold a subfolder, so creation fails even for root, whom permission
    // bits would not stop.
    options.state_dir = file + "/state";
    EXPECT_FALSE(open_state_directory(options, console));
    const std::string lines = err.str();
    EXPECT_EQ(lines.rfind("Warning: cannot use the state folder " + file + "/state", 0), 0u) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

}  // namespace
