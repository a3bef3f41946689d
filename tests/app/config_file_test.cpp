/*
 * Writes small JSON files and checks what read_config_file makes of them: entries with their
 * values as option text, warnings about readable passwords, or a refusal with one line in error. A
 * short key table stands in for the real one, except in the last test, which reads the packaged
 * example with config_file_keys().
 */
#include "app/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/command_line.h"
#include "support/temp_dir_test.h"

namespace {

// Has at least one key of each kind used here. The third value is set for "pass" alone, and in the
// tests below only files with that key draw the permission warning.
const ConfigKey keys[] = {
    {"url", ConfigValueKind::text},
    {"pass", ConfigValueKind::text, true},
    {"threads", ConfigValueKind::integer},
    {"pool-timeout", ConfigValueKind::number},
    {"quiet", ConfigValueKind::flag},
};

using ConfigFileTest = TempDirTest;

TEST_F(ConfigFileTest, ReadsEveryKindAsOptionText) {
    const std::string path = write(R"({"url": "stratum+tcp://127.0.0.1:3333", "threads": 4,
                                       "pool-timeout": 2.5, "quiet": true, "pass": "hunter2"})");
    ConfigFileContents contents;
    std::string error;
    ASSERT_TRUE(read_config_file(path, keys, contents, error)) << error;
    // Name and value are copied into pairs, which can be compared and printed as a whole.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const ConfigEntry& e : contents.entries)
        entries.emplace_back(e.name, e.value);
    // The entries are expected in alphabetical order of their names, not in the order of the file.
    // Numbers and flags come back as text: 2.5 as "2.5" and true as "true".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"pass", "hunter2"}, {"pool-timeout", "2.5"}, {"quiet", "true"}, {"threads", "4"},
        {"url", "stratum+tcp://127.0.0.1:3333"}};
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(contents.warnings.empty());
    EXPECT_EQ(error, "");
}

TEST_F(ConfigFileTest, RefusesWithOneLineNamingTheFile) {
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {R"({"url": "x", "colour": true})", "unknown key \"colour\"."},
        {R"({"threads": "4"})", "the value of \"threads\" must be an integer."},
        {R"({"threads": 2.5})", "the value of \"threads\" must be an integer."},
        {R"({"quiet": 1})", "the value of \"quiet\" must be true or false."},
        {R"({"url": 5})", "the value of \"url\" must be a string."},
        {R"({"pool-timeout": "10"})", "the value of \"pool-timeout\" must be a number."},
        {R"(["url"])", "expected a JSON object of option names and values."},
        {"{\n  \"url\": \"x\",\n  \"pass\": hunter2\n}",
         "line 3, column 11: syntax error while parsing value."},
        {"{\"url\": \"x\",}", "line 1, column 13: syntax error while parsing object key."},
        {"", "line 1, column 1: syntax error while parsing value."},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.text);
        ConfigFileContents contents;
        std::string error;
        EXPECT_FALSE(read_config_file(path, keys, contents, error)) << c.text;
        // The error has no newline at its end; the command line code adds it when printing.
        EXPECT_EQ(error, "Config file \"" + path + "\": " + c.problem) << c.text;
        EXPECT_EQ(error.find("hunter2"), std::string::npos);
    }
}

TEST_F(ConfigFileTest, AMissingFileIsNamed) {
    ConfigFileContents contents;
    std::string error;
    EXPECT_FALSE(read_config_file(_dir + "/absent.json", keys, contents, error));
    EXPECT_EQ(error, "Config file \"" + _dir + "/absent.json\": cannot read it: No such file or directory.");
}

// What matters is the read permission for other users: 0604 is enough for a warning, while a file
// without a password may be 0644.
TEST_F(ConfigFileTest, WarnsWhenAPasswordCanBeReadByOthers) {
    const struct {
        std::string text;
        mode_t mode;
        bool warned;
    } cases[] = {
        {R"({"pass": "x"})", 0600, false},
        {R"({"pass": "x"})", 0644, true},
        {R"({"pass": "x"})", 0604, true},
        // Group-readable by the miner's own group: a dedicated service group.
        {R"({"pass": "x"})", 0640, false},
        {R"({"url": "x"})", 0644, false},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.text, c.mode);
        ConfigFileContents contents;
        std::string error;
        ASSERT_TRUE(read_config_file(path, keys, contents, error));
        // Stops the test on a wrong count, since the first warning is read below. The mode is
        // printed in octal, as it is written in the table.
        ASSERT_EQ(contents.warnings.size(), c.warned ? 1u : 0u) << std::oct << c.mode;
        if (c.warned) {
            EXPECT_EQ(contents.warnings[0], "Warning: config file \"" + path +
                                                "\" holds a password and can be read by other users (chmod 600 it).");
        }
    }
}

// The mode is the same 0640 that passes without a warning above; only the group differs, so the
// group check alone decides.
TEST_F(ConfigFileTest, WarnsWhenAGroupTheMinerIsNotInCanReadThePassword) {
    const std::string path = write(R"({"pass": "x"})", 0640);
    const gid_t foreign_group = 54321;
    // Giving a file to a group one does not belong to needs privileges, so the test is skipped for
    // an ordinary user.
    if (chown(path.c_str(), geteuid(), foreign_group) != 0)
        GTEST_SKIP() << "cannot give the file to another group here";
    ConfigFileContents contents;
    std::string error;
    ASSERT_TRUE(read_config_file(path, keys, contents, error));
    EXPECT_EQ(contents.warnings.size(), 1u);
}

// The example shipped with the package must be a file the miner accepts.
TEST(ShippedExampleConfig, ReadsCleanly) {
    ConfigFileContents contents;
    std::string error;
    EXPECT_TRUE(read_config_file(PALVOREN_SOURCE_DIR "/packaging/palvoren.example.json", config_file_keys(),
                                 contents, error))
        << error;
    // Makes sure that the example really shows some options; an empty object would also be read
    // without an error.
    EXPECT_GE(contents.entries.size(), 5u);
}

}  // namespace
