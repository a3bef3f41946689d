/*
 * Checks that an engine choice survives on disk under a key, and that start-up takes it back or
 * times the engines again. The first tests call remember and recall directly; the fixture goes
 * through select_remembered_engine. Its tests put a file in a temporary folder or let a trial
 * write one, select, then compare the remembered flag, the trial's rates and the file's JSON. The
 * file is the one state shared between two selections.
 */
#include "app/engine_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_directory.h"

namespace {

using std::chrono::milliseconds;

// The stream is a temporary, so it is flushed and closed when the statement ends and the code
// under test reads a complete file.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

nlohmann::json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

TEST(EngineMemory, RecallsAChoiceUnderItsOwnKeyOnly) {
    TempDirectory folder;
    const EngineMemory memory(folder.path());
    // Starts non-empty so the check below proves that recall clears the notice even when it has
    // nothing to say.
    std::string notice = "stale";
    EXPECT_EQ(memory.recall("cpu|shani:1 shani:2 |1.0", notice), std::nullopt);
    EXPECT_EQ(notice, "");

    std::string error;
    ASSERT_TRUE(memory.remember("cpu|shani:1 shani:2 |1.0", "shani:2", error)) << error;
    EXPECT_EQ(memory.recall("cpu|shani:1 shani:2 |1.0", notice), "shani:2");
    EXPECT_EQ(memory.recall("cpu|shani:1 shani:2 |1.1", notice), std::nullopt);
    EXPECT_EQ(memory.recall("other cpu|shani:1 shani:2 |1.0", notice), std::nullopt);
    EXPECT_EQ(notice, "");

    const std::filesystem::path file = folder.path() / EngineMemory::file_name;
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // st_mode also holds the file type; the mask leaves the permission bits, which must be read
    // and write for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST(EngineMemory, AnUnusableFileIsOneLineAndNoChoice) {
    // The last text is valid JSON with the right key, since JSON allows leading blanks. Its 70000
    // spaces make size the one reason to turn it down.
    const std::string files[] = {
        "not json",
        "{}",
        R"({"key": 7, "engine": "shani:2"})",
        R"({"key": "k"})",
        R"(["k", "shani:2"])",
        std::string(70000, ' ') + R"({"key": "k", "engine": "shani:2"})",
    };
    for (const std::string& text : files) {
        SCOPED_TRACE(text.substr(0, 40));
        TempDirectory folder;
        write_file(folder.path() / EngineMemory::file_name, text);
        std::string notice;
        EXPECT_EQ(EngineMemory(folder.path()).recall("k", notice), std::nullopt);
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(notice.rfind("Remembered engine choice ", 0), 0u) << notice;
        EXPECT_NE(notice.find("timing the engines again"), std::string::npos) << notice;
        EXPECT_EQ(notice.find('\n'), std::string::npos);
    }
}

class RememberedSelectionTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        _candidates = scan_engine_candidates("", error);
        // A skip in SetUp also keeps the test body from running, so the tests may count on two
        // candidates or more.
        if (_candidates.size() < 2)
            GTEST_SKIP() << "this CPU offers one engine only: nothing to choose or remember";
    }

    std::filesystem::path file() const { return _folder.path() / EngineMemory::file_name; }
    std::string key() const { return engine_memory_key("Test CPU", _candidates, "9.9"); }
    RememberedSelection select() const {
        // Builds a new EngineMemory for each call, so a second call stands for a restart: what it
        // knows must come from the file.
        return select_remembered_engine("", EngineMemory(_folder.path()), "Test CPU", "9.9", milliseconds(30));
    }

    TempDirectory _folder;
    std::vector<const ScanEngine*> _candidates;
};

// The trial's choice is written down and taken untimed at the next start.
TEST_F(RememberedSelectionTest, ASecondStartTakesTheRememberedChoice) {
    const RememberedSelection first = select();
    ASSERT_NE(first.selection.engine, nullptr);
    EXPECT_FALSE(first.remembered);
    EXPECT_FALSE(first.selection.trial.rates.empty());
    EXPECT_EQ(read_json(file()), nlohmann::json({{"key", key()}, {"engine", engine_choice_text(*first.selection.engine)}}));

    // Not the fastest on purpose: only the file can have chosen it.
    std::string error;
    ASSERT_TRUE(EngineMemory(_folder.path()).remember(key(), "generic:1", error)) << error;
    const RememberedSelection second = select();
    EXPECT_TRUE(second.remembered);
    EXPECT_EQ(second.selection.engine, find_scan_engine("generic"));
    EXPECT_TRUE(second.selection.trial.rates.empty());
    EXPECT_EQ(second.notice, "");
}

// Another CPU, engine set or version, a shape no longer on offer, or a
// broken file: the trial runs again and its choice replaces the file.
TEST_F(RememberedSelectionTest, ADifferentKeyOrABadFileRunsTheTrialAgain) {
    const struct {
        const char* what;
        std::string file;
        bool notice;
    } cases[] = {
        {"another key", nlohmann::json({{"key", "Other CPU|generic:1 |9.9"}, {"engine", "generic:1"}}).dump(), false},
        {"a shape not on offer", nlohmann::json({{"key", key()}, {"engine", "generic:7"}}).dump(), false},
        {"a corrupt file", "{\"key\": \"Test", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Also overwrites what the previous round's trial saved; without it the next round would
        // find a valid choice and skip the trial.
        write_file(file(), c.file);
        const RememberedSelection chosen = select();
        ASSERT_NE(chosen.selection.engine, nullptr);
        EXPECT_FALSE(chosen.remembered);
        EXPECT_FALSE(chosen.selection.trial.rates.empty());
        EXPECT_EQ(!chosen.notice.empty(), c.notice) << chosen.notice;
        EXPECT_EQ(read_json(file())["key"], key());
    }
}

}  // namespace
