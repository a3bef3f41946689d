#include "app/state_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

TEST(StateDirectory, PlaceComesFromTheOptionThenTheEnvironment) {
    const struct {
        std::string option;
        StateEnvironment environment;
        std::optional<std::string> path;
    } cases[] = {
        {"/srv/miner", {"/var/lib/palvoren/main", "/x", "/home/u"}, "/srv/miner"},
        {"relative/dir", {}, "relative/dir"},
        {"none", {"/var/lib/palvoren/main", "/x", "/home/u"}, std::nullopt},
        {"", {"/var/lib/palvoren/main", "/x", "/home/u"}, "/var/lib/palvoren/main"},
        {"", {"/var/lib/palvoren/a:/var/lib/other", "", ""}, "/var/lib/palvoren/a"},
        {"", {"", "/home/u/state", "/home/u"}, "/home/u/state/palvoren"},
        // A relative XDG_STATE_HOME is not to be used.
        {"", {"", "state", "/home/u"}, "/home/u/.local/state/palvoren"},
        {"", {"", "", "/home/u"}, "/home/u/.local/state/palvoren"},
    };
    for (const auto& c : cases) {
        std::string problem;
        const std::optional<fs::path> path = state_directory_path(c.option, c.environment, problem);
        EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path) << c.option;
        EXPECT_EQ(problem, "") << c.option;
    }
    std::string problem;
    EXPECT_EQ(state_directory_path("", {}, problem), std::nullopt);
    EXPECT_NE(problem.find("$HOME"), std::string::npos) << problem;
}

class OpenStateDirectory : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/palvoren-state-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _dir = pattern;
    }
    void TearDown() override {
        chmod(_dir.c_str(), 0700);
        fs::remove_all(_dir);
    }

    std::optional<fs::path> open(const std::string& option, const StateEnvironment& environment = {}) {
        MinerOptions options;
        options.state_dir = option;
        return open_state_directory(options, _console, environment);
    }

    long lines() const {
        const std::string text = _err.str();
        return std::count(text.begin(), text.end(), '\n');
    }

    fs::path _dir;
    std::ostringstream _out;
    std::ostringstream _err;
    const Console _console{_out, _err, false, false};
};

TEST_F(OpenStateDirectory, MakesThePrivateFolderAndItsParents) {
    const fs::path home = _dir / "home";
    const std::optional<fs::path> folder = open("", {"", "", home.string()});
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, home / ".local/state/palvoren");
    for (const fs::path& made : {home, home / ".local", home / ".local/state", *folder}) {
        struct stat status {};
        ASSERT_EQ(stat(made.c_str(), &status), 0) << made;
        EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
    }
    // A second start finds it in place.
    EXPECT_EQ(open("", {"", "", home.string()}), folder);
    EXPECT_EQ(_err.str(), "");
    EXPECT_EQ(_out.str(), "");
}

TEST_F(OpenStateDirectory, NoneIsSilentAndFailuresAreOneWarning) {
    EXPECT_EQ(open("none"), std::nullopt);
    EXPECT_EQ(_err.str(), "");

    std::ofstream(_dir / "file") << "not a folder";
    const struct {
        std::string option;
        std::string says;
    } cases[] = {
        {(_dir / "file").string(), "is not a folder"},
        {(_dir / "file" / "below").string(), "cannot create"},
    };
    for (const auto& c : cases) {
        _err.str("");
        EXPECT_EQ(open(c.option), std::nullopt) << c.option;
        EXPECT_EQ(lines(), 1) << _err.str();
        EXPECT_NE(_err.str().find(c.says), std::string::npos) << _err.str();
        EXPECT_EQ(_err.str().rfind("Warning: ", 0), 0u) << _err.str();
    }
    _err.str("");
    EXPECT_EQ(open("", {}), std::nullopt);
    EXPECT_EQ(lines(), 1) << _err.str();
}

// Root writes anywhere: only an unprivileged user sees a read-only folder refused.
TEST_F(OpenStateDirectory, AFolderThatCannotBeWrittenIsRefused) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write in any folder";
    chmod(_dir.c_str(), 0500);
    EXPECT_EQ(open(_dir.string()), std::nullopt);
    EXPECT_NE(_err.str().find("cannot write in"), std::string::npos) << _err.str();
}

}  // namespace
