/*
 * Checks how one run's figures are joined with those of earlier runs and when the result reaches
 * the disk. combined_state() does the adding without any file; StateKeeper takes over an open
 * StateFile, saves on request, on a timer and at the end, and feeds the saved hash rate history
 * back into the new run's statistics. Since the keeper holds the folder's lock, a test either lets
 * it go out of scope before opening the folder again or reads the file directly. keep_state()
 * wraps these steps and carries on without a file when the folder is taken.
 */
#include "app/state_keeper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_directory.h"

namespace {

// Totals are sums, such as 100 + 10 = 110 accepted, while the best share is the larger of the two
// sides.
TEST(CombinedState, AddsThisRunToEarlierRuns) {
    SavedState earlier;
    earlier.best_share = 50;
    earlier.accepted = 100;
    earlier.rejected = 3;
    earlier.stale = 2;
    // With 99 earlier hashes and 2 new ones there are 101, one over the limit of 100, so exactly
    // the oldest must go.
    earlier.blocks_found = 99;
    for (int i = 0; i < 99; ++i)
        earlier.block_hashes.push_back(std::string(63, '0') + char('0' + i % 10));
    MinerStatsSnapshot run;
    run.best_share_difficulty = 7;
    run.shares_accepted = 10;
    run.shares_rejected = 1;
    run.shares_stale = 4;
    run.blocks.found = 2;
    run.block_hashes = {std::string(64, 'a'), std::string(64, 'b')};
    const RateSeries::Rates day{60, 1'700'000'040, {5, 6}};

    const SavedState all = combined_state(earlier, run, day);
    EXPECT_EQ(all.best_share, 50);
    EXPECT_EQ(all.accepted, 110u);
    EXPECT_EQ(all.rejected, 4u);
    EXPECT_EQ(all.stale, 6u);
    EXPECT_EQ(all.blocks_found, 101u);
    // The latest hundred hashes, the newest last.
    ASSERT_EQ(all.block_hashes.size(), 100u);
    // The earlier hashes end in 0, 1, 2 and so on, so entry 1 in front shows that entry 0 was
    // dropped. The count of 101 above is not cut along with the list.
    EXPECT_EQ(all.block_hashes.front(), earlier.block_hashes[1]);
    EXPECT_EQ(all.block_hashes.back(), std::string(64, 'b'));
    EXPECT_EQ(all.day.rates, day.rates);

    // Now this run's 80 beats the earlier 50, which covers the other side of the maximum.
    run.best_share_difficulty = 80;
    EXPECT_EQ(combined_state(earlier, run, day).best_share, 80);
}

// Two runs on one folder: the second starts from the first one's totals, best
// share and hash rate history, and saves the sum.
TEST(StateKeeper, TotalsContinueAcrossARestart) {
    const TempDirectory directory;
    std::ostringstream out, err;
    const Console console(out, err, false, false);
    std::string error;
    {
        MinerStats stats("generic", 1);
        // Any 150 seconds in a row contain at least one whole clock minute, so at least one rate
        // of the day chart is exactly 60000, however the start falls.
        for (int second = 0; second < 150; ++second)
            stats.history().add(stats.unix_seconds() - 150 + second, 60000);
        std::optional<StateFile> file = StateFile::open(directory.path(), error);
        ASSERT_TRUE(file) << error;
        // The keeper owns the file from here on. The lock is freed when the keeper is destroyed at
        // the end of this block, which lets the next block open the folder.
        StateKeeper keeper(stats, console, std::move(file));
        stats.share_found(42);
        stats.record_verdict(true, 1, "j", "");
        stats.record_verdict(true, 1, "j", "");
        stats.record_verdict(false, 1, "j", "stale-work");
        keeper.save_now();
    }
    {
        // New statistics start at zero, so whatever appears below from the first run can have come
        // through the file alone.
        MinerStats stats("generic", 1);
        std::optional<StateFile> file = StateFile::open(directory.path(), error);
        ASSERT_TRUE(file) << error;
        std::string notice;
        // Must come before the file is moved into the keeper, since the moved-from object is no
        // longer usable for loading.
        SavedState earlier = file->load(notice);
        EXPECT_EQ(notice, "");
        EXPECT_EQ(earlier.accepted, 2u);
        EXPECT_EQ(earlier.best_share, 42);
        StateKeeper keeper(stats, console, std::move(file), earlier);
        // The history is back in the new run's charts.
        const RateSeries::Rates day = stats.history().day(stats.unix_seconds());
        EXPECT_FALSE(day.rates.empty());
        EXPECT_NE(std::find(day.rates.begin(), day.rates.end(), 60000.0), day.rates.end());
        stats.record_verdict(true, 1, "j", "");
        keeper.save_now();
    }
    std::optional<StateFile> file = StateFile::open(directory.path(), error);
    ASSERT_TRUE(file) << error;
    std::string notice;
    const SavedState last = file->load(notice);
    // Two accepted in the first run and one in the second. The best share stays 42, although the
    // second run found none.
    EXPECT_EQ(last.accepted, 3u);
    EXPECT_EQ(last.rejected, 1u);
    EXPECT_EQ(last.best_share, 42);
    EXPECT_EQ(err.str(), "");
}

// Returns a default state when the file is missing or cannot be parsed, so a caller that polls for
// a count simply sees 0 and tries again.
SavedState saved_in(const std::filesystem::path& directory) {
    std::string error, notice;
    // The keeper holds the folder's lock: read the file itself.
    std::ifstream in(directory / StateFile::file_name);
    std::ostringstream text;
    text << in.rdbuf();
    return parse_state(text.str(), error).value_or(SavedState{});
}

TEST(StateKeeper, SavesEveryIntervalAndOnceMoreAtTheEnd) {
    const TempDirectory directory;
    std::ostringstream out, err;
    const Console console(out, err, false, false);
    MinerStats stats("generic", 1);
    std::string error;
    std::optional<StateFile> file = StateFile::open(directory.path(), error);
    ASSERT_TRUE(file) << error;
    // Declared before the keeper and so destroyed after it: the keeper never refers to a timer
    // thread that is gone.
    TimerThread timers;
    StateKeeper keeper(stats, console, std::move(file));
    stats.record_verdict(true, 1, "j", "");
    keeper.save_every(timers, std::chrono::milliseconds(20));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls instead of sleeping for a fixed time, so the test is quick on a fast machine and has
    // ten seconds on a slow one. The check after the loop tells success from running out of time.
    while (saved_in(directory.path()).accepted != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(saved_in(directory.path()).accepted, 1u);
    stats.record_verdict(true, 1, "j", "");
    stats.record_verdict(true, 1, "j", "");
    // The read follows at once with no polling, so finish() must have written both new verdicts by
    // the time it returns, whether or not the timer got there first.
    keeper.finish();
    EXPECT_EQ(saved_in(directory.path()).accepted, 3u);
    EXPECT_EQ(err.str(), "");
}

TEST(StateKeeper, WithoutAFileNothingIsWritten) {
    const TempDirectory directory;
    std::ostringstream out, err;
    const Console console(out, err, false, false);
    MinerStats stats("generic", 1);
    TimerThread timers;
    // No file is passed, so the periodic save and the final one both have to cope with having
    // nowhere to write, and to do so silently.
    StateKeeper keeper(stats, console);
    keeper.save_every(timers, std::chrono::milliseconds(1));
    keeper.finish();
    EXPECT_EQ(keeper.earlier().accepted, 0u);
    EXPECT_EQ(err.str(), "");
}

TEST(KeepState, ASecondMinerOnTheFolderRunsWithoutState) {
    const TempDirectory directory;
    const std::optional<std::filesystem::path> folder = directory.path();
    std::ostringstream out, err;
    const Console console(out, err, false, false);
    MinerStats stats("generic", 1);
    // The pointer is kept so that the first keeper, and with it the lock on the folder, is still
    // alive when the second one is asked for.
    const std::unique_ptr<StateKeeper> first = keep_state(folder, stats, console);
    EXPECT_EQ(err.str(), "");
    const std::unique_ptr<StateKeeper> second = keep_state(folder, stats, console);
    EXPECT_EQ(err.str(), "Warning: another miner uses " + directory.path().string() +
                             "; running without saving state.\n");
}

}  // namespace
