/*
 * Installs the built program into a temporary prefix with CMake and checks what lands there: the
 * binary, man page, service unit and example configuration. The suite runs the install once and
 * keeps the prefix and process result in static members. SetUp then makes each test depend on that
 * install having succeeded. The tests run the installed binary or search the installed text, and
 * the prefix is deleted after the last one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/command_line.h"
#include "support/child_process.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, which is why callers check for
// emptiness before searching.
std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Roff writes a minus as "\-".
std::string as_plain_text(std::string roff) {
    // Erases the backslash and keeps the minus, then searches on from the same place: "\-\-help"
    // becomes "--help".
    for (size_t at = roff.find("\\-"); at != std::string::npos; at = roff.find("\\-", at))
        roff.erase(at, 1);
    return roff;
}

std::set<std::string> long_options_in(const std::string& text) {
    std::set<std::string> options;
    const std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        options.insert(it->str());
    return options;
}

// One install into a fresh prefix, shared by the checks below.
class InstallTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/palvoren-install-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _prefix = pattern;
        _install = run_process({CMAKE_COMMAND, "--install", PALVOREN_BUILD_DIR, "--prefix", _prefix},
                               std::chrono::seconds(60));
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(_prefix); }

    void SetUp() override {
        // Checked before each test because the install ran in the suite's set-up; a failure here
        // stops the test body and shows the installer's error output.
        ASSERT_TRUE(_install.exited);
        ASSERT_EQ(_install.exit_status, 0) << _install.err;
    }

    static std::string _prefix;
    static ProcessResult _install;
};

// Static members need one definition outside the class.
std::string InstallTest::_prefix;
ProcessResult InstallTest::_install;

TEST_F(InstallTest, PutsTheProgramWhereItRuns) {
    const std::string binary = _prefix + "/bin/palvoren";
    EXPECT_EQ(access(binary.c_str(), X_OK), 0);
    const ProcessResult version = run_process({binary, "--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "Palvoren 1.0.0\n");
}

TEST_F(InstallTest, ManPageCoversEveryOptionOfHelpAndEveryConfigKey) {
    const std::string man = as_plain_text(read_file(_prefix + "/share/man/man1/palvoren.1"));
    ASSERT_FALSE(man.empty());
    const ProcessResult help = run_process({_prefix + "/bin/palvoren", "--help"});
    ASSERT_EQ(help.exit_status, 0);
    const std::set<std::string> options = long_options_in(help.out);
    // Guards the loop below: if the pattern stopped matching the help text, the set would be empty
    // and the loop would pass without checking anything.
    EXPECT_GE(options.size(), 14u) << help.out;
    for (const std::string& option : options)
        EXPECT_NE(man.find(option), std::string::npos) << option << " is not in the man page";
    // The search starts at this heading, so a key named earlier in the page does not count.
    // Without the heading, find gives npos and substr throws, which fails the test.
    const std::string config_section = man.substr(man.find(".SH CONFIGURATION FILE"));
    for (const ConfigKey& key : config_file_keys())
        EXPECT_NE(config_section.find(std::string(key.name)), std::string::npos) << key.name;
    for (const char* topic : {".SH SIGNALS", "SIGINT", "SIGTERM", ".SH EXIT STATUS", "130", ".SH EXAMPLES"})
        EXPECT_NE(man.find(topic), std::string::npos) << topic;
}

TEST_F(InstallTest, ServiceUnitRunsTheMinerQuietlyFromItsConfig) {
    const std::string unit = read_file(_prefix + "/lib/systemd/system/palvoren@.service");
    ASSERT_FALSE(unit.empty());
    // Leaves the prefix open but fixes the arguments; the line breaks at both ends make it match a
    // whole line.
    const std::regex exec_start("\nExecStart=/[^ \n]*/bin/palvoren -q -c /etc/palvoren/%i\\.json\n");
    EXPECT_TRUE(std::regex_search(unit, exec_start)) << unit;
    // The line breaks added around each setting rule out a longer line or a commented-out one.
    for (const char* line : {"Restart=always", "DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict",
                             "ProtectHome=yes", "StateDirectory=palvoren/%i", "LimitNOFILE=65536"})
        EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
}

TEST_F(InstallTest, ShipsAnExampleConfig) {
    const std::string example = read_file(_prefix + "/share/doc/palvoren/palvoren.example.json");
    EXPECT_NE(example.find("\"url\""), std::string::npos);
}

}  // namespace
