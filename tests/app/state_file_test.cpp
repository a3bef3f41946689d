/*
 * Checks how the miner's totals survive on disk, from the JSON text up to a process killed in the
 * middle of saving. state_json() and parse_state() are tested first without any file, then
 * StateFile, which must be opened before it can load or save and which holds a lock on the folder
 * for as long as it lives. A load does not fail outright: it returns a default state when there is
 * nothing usable and explains itself through the notice.
 */
#include "app/state_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

// Fills each member that expect_same() compares with something other than zero or empty, so a
// member lost on the way to disk and back shows up as a difference.
SavedState sample_state() {
    SavedState state;
    state.best_share = 1234.5;
    state.accepted = 17;
    state.rejected = 2;
    state.stale = 1;
    state.blocks_found = 1;
    state.block_hashes = {std::string(60, '0') + "beef"};
    state.day = {60, 1'700'000'040, {1.5e6, 0, 2.25e6}};
    return state;
}

// Compares member by member so that a failure names the one that differs. A new member of
// SavedState has to be added here as well, or the round trips will not cover it.
void expect_same(const SavedState& a, const SavedState& b) {
    EXPECT_EQ(a.best_share, b.best_share);
    EXPECT_EQ(a.accepted, b.accepted);
    EXPECT_EQ(a.rejected, b.rejected);
    EXPECT_EQ(a.stale, b.stale);
    EXPECT_EQ(a.blocks_found, b.blocks_found);
    EXPECT_EQ(a.block_hashes, b.block_hashes);
    EXPECT_EQ(a.day.step_s, b.day.step_s);
    EXPECT_EQ(a.day.first_unix_s, b.day.first_unix_s);
    EXPECT_EQ(a.day.rates, b.day.rates);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Directory iteration has no defined order, so the names are sorted to let tests compare by
// position.
std::vector<fs::path> files_in(const fs::path& directory) {
    std::vector<fs::path> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StateJson, RoundTrip) {
    std::string error;
    const std::optional<SavedState> parsed = parse_state(state_json(sample_state()), error);
    ASSERT_TRUE(parsed) << error;
    expect_same(*parsed, sample_state());
}

TEST(StateJson, RefusesWhatIsNotAStateOfThisVersion) {
    const std::string good = state_json(sample_state());
    // Each edit starts again from the good text, so a case differs from a valid state in one
    // place. If the wording of the JSON changes and the searched text is gone, the expectation
    // reports it and replace() then throws.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"garbage", "\x01\x02garbage\xff"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"another program's JSON", "{\"version\": 1}"},
        {"a later version", replaced("\"version\":1", "\"version\":2")},
        {"a version as text", replaced("\"version\":1", "\"version\":\"1\"")},
        {"a negative count", replaced("\"accepted\":17", "\"accepted\":-17")},
        {"a fractional count", replaced("\"accepted\":17", "\"accepted\":17.5")},
        {"a negative best share", replaced("\"best_share\":1234.5", "\"best_share\":-1")},
        {"a short block hash", replaced("beef\"", "bee\"")},
        {"a hash that is not hex", replaced("beef\"", "beeg\"")},
        {"a rate as text", replaced("[1500000.0", "[\"fast\"")},
        {"a missing member", replaced(",\"stale\":1}", "}")},
        {"too many rates", [] {
             // A day at one rate a minute has 24 * 60 = 1440 entries, so 2000 is more than a day
             // can hold. The writer accepts the list; the limit is enforced when parsing.
             SavedState state = sample_state();
             state.day.rates.assign(2000, 1.0);
             return state_json(state);
         }()},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_state(c.text, error)) << c.what;
        // Callers show this text to the user, so a refusal without a reason counts as a failure
        // too.
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(StateFile, FreshWithoutAFileThenWhatWasSaved) {
    const TempDirectory directory;
    std::string error;
    const std::optional<StateFile> file = StateFile::open(directory.path(), error);
    ASSERT_TRUE(file) << error;
    std::string notice;
    // A missing file is the normal first start: default values and no notice, unlike a damaged
    // file.
    expect_same(file->load(notice), SavedState{});
    EXPECT_EQ(notice, "");

    ASSERT_TRUE(file->save(sample_state(), error)) << error;
    expect_same(file->load(notice), sample_state());
    EXPECT_EQ(notice, "");
    struct stat info {};
    ASSERT_EQ(::stat(file->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing left over from the write but the lock.
    EXPECT_EQ(files_in(directory.path()), (std::vector<fs::path>{"state.json", "state.lock"}));
}

TEST(StateFile, ABadFileIsSetAsideWithOneLine) {
    const std::string good = state_json(sample_state());
    // The garbage case gives its length because its first byte is NUL, which would otherwise end
    // the string at once. The 10 bytes are the nine characters and the literal's closing NUL.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"truncated", good.substr(0, 40)},
        {"garbage", std::string("\0\x7f\xfe<html>", 10)},
        {"an unknown version", "{\"format\":\"palvoren-state\",\"version\":99}"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        const TempDirectory directory;
        std::string error;
        const std::optional<StateFile> file = StateFile::open(directory.path(), error);
        ASSERT_TRUE(file) << error;
        // Written after open(), which supplies the path and does not read the contents; the damage
        // is found by load().
        write_file(file->path(), c.text);
        std::string notice;
        expect_same(file->load(notice), SavedState{});
        EXPECT_EQ(notice.find('\n'), std::string::npos) << c.what;
        EXPECT_NE(notice.find("set aside as " + file->path().string() + ".corrupt-"), std::string::npos)
            << c.what << ": " << notice;
        EXPECT_NE(notice.find("starting fresh"), std::string::npos) << notice;
        EXPECT_FALSE(fs::exists(file->path())) << c.what;
        const std::vector<fs::path> names = files_in(directory.path());
        // The two names are the file set aside and state.lock. They are sorted, and "state.j"
        // comes before "state.l", so the first is the damaged file.
        ASSERT_EQ(names.size(), 2u) << c.what;
        EXPECT_EQ(names[0].string().rfind("state.json.corrupt-", 0), 0u);
        // The damaged bytes are kept unchanged under the new name, so the user can still look into
        // them.
        EXPECT_EQ(read_file(directory.path() / names[0]), c.text) << c.what;
        // The next save starts the new file.
        ASSERT_TRUE(file->save(sample_state(), error)) << error;
        expect_same(file->load(notice), sample_state());
    }
}

TEST(StateFile, OneMinerPerFolder) {
    const TempDirectory directory;
    std::string error;
    std::optional<StateFile> first = StateFile::open(directory.path(), error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(StateFile::open(directory.path(), error));
    EXPECT_EQ(error, "another miner uses " + directory.path().string());
    // Destroying the object releases the folder; nothing has to be deleted by hand before the next
    // open.
    first.reset();
    EXPECT_TRUE(StateFile::open(directory.path(), error)) << error;
}

TEST(StateFile, AFolderThatCannotBeWrittenIsReported) {
    const TempDirectory directory;
    std::string error;
    // open() does not create the folder. That is the task of the step that chooses it, so here the
    // lock file has nowhere to go.
    EXPECT_FALSE(StateFile::open(directory.path() / "missing", error));
    EXPECT_NE(error.find("cannot open " + (directory.path() / "missing" / "state.lock").string()), std::string::npos)
        << error;
}

// A miner killed at any moment of a save leaves the last state or the one
// before it, never a file that fails to load. A process saves without pause
// and is killed at a random moment after its first save, a few hundred
// times over.
TEST(StateFile, KillNineDuringSavesNeverLeavesABadFile) {
    // One folder serves all rounds, so each saver starts on what the killed one before it left
    // behind.
    const TempDirectory directory;
    // A fixed seed gives the same run of delays each time, though where in a save the kill lands
    // still depends on scheduling.
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delay_us(0, 5000);
    uint64_t last_seen = 0;
    constexpr int kills = 300;
    for (int round = 0; round < kills; ++round) {
        ChildProcess saver({STATE_SAVER_PROBE, directory.path().string()});
        // Waiting for the first line guarantees one finished save, without which an early kill
        // could leave no newer state to find.
        ASSERT_TRUE(saver.wait_for_stdout("saved\n", std::chrono::seconds(10)))
            << "round " << round << ": " << saver.err();
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        saver.stop(SIGKILL);
        // Confirms that the kill ended the process. A saver that failed by itself would end in
        // another way, and the round would prove nothing.
        ASSERT_EQ(saver.term_signal(), SIGKILL) << "round " << round << ": " << saver.err();

        std::string error;
        // That this succeeds also shows that a killed process leaves no lock behind. The object
        // goes away at the end of the round, which frees the folder for the next saver.
        const std::optional<StateFile> file = StateFile::open(directory.path(), error);
        ASSERT_TRUE(file) << error;
        std::string notice;
        const SavedState state = file->load(notice);
        ASSERT_EQ(notice, "") << "round " << round;
        // At least the saver's first save is there.
        ASSERT_GT(state.accepted, last_seen) << "round " << round;
        // The full day of 1440 rates makes the file long, and finding all of them shows that it
        // was not cut short.
        ASSERT_EQ(state.day.rates.size(), 1440u);
        // The next round must load a larger count, so falling back to an older state, or to an
        // empty one, would be noticed.
        last_seen = state.accepted;
    }
}

}  // namespace
