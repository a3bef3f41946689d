#include "work/miner_stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Clock = MinerStats::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);

TEST(MinerStats, StartsEmpty) {
    const MinerStats stats("avx2", 4, start);
    const MinerStatsSnapshot s = stats.snapshot(start + seconds(3));
    EXPECT_EQ(s.engine, "avx2");
    EXPECT_EQ(s.threads, 4u);
    EXPECT_DOUBLE_EQ(s.uptime_s, 3);
    EXPECT_EQ(s.hashes, 0u);
    EXPECT_EQ(s.hashrate, 0);
    EXPECT_EQ(s.best_share_difficulty, 0);
    EXPECT_FALSE(s.pool_connected);
    EXPECT_EQ(s.job_id, "");
    EXPECT_EQ(s.job_age_s, 0);
}

TEST(MinerStats, RateCoversTheLastMinuteAndAverageTheWholeRun) {
    MinerStats stats("generic", 1, start);
    // 1000 H/s for the first 100 s, then 3000 H/s for 30 s.
    for (int second = 0; second < 100; ++second)
        stats.add_hashes(1000, start + seconds(second) + milliseconds(500));
    for (int second = 100; second < 130; ++second)
        stats.add_hashes(3000, start + seconds(second) + milliseconds(500));
    const MinerStatsSnapshot s = stats.snapshot(start + seconds(130));
    EXPECT_EQ(s.hashes, 190000u);
    // The window is the 59 whole seconds before this one and the current one
    // so far: here 71 to 130.
    EXPECT_DOUBLE_EQ(s.hashrate, (29 * 1000 + 30 * 3000) / 59.0);
    EXPECT_DOUBLE_EQ(stats.snapshot(start + seconds(130) + milliseconds(500)).hashrate,
                     (29 * 1000 + 30 * 3000) / 59.5);
    EXPECT_DOUBLE_EQ(s.hashrate_average, 190000 / 130.0);
}

TEST(MinerStats, RateInTheFirstMinuteIsOverTheTimeRun) {
    MinerStats stats("generic", 1, start);
    stats.add_hashes(5000, start + milliseconds(400));
    stats.add_hashes(5000, start + milliseconds(1900));
    EXPECT_DOUBLE_EQ(stats.snapshot(start + seconds(2)).hashrate, 5000.0);
}

TEST(MinerStats, RateFallsToZeroWhenHashingStops) {
    MinerStats stats("generic", 1, start);
    stats.add_hashes(1000000, start + seconds(10));
    EXPECT_GT(stats.snapshot(start + seconds(30)).hashrate, 0);
    EXPECT_EQ(stats.snapshot(start + seconds(71)).hashrate, 0);
    // A late chunk after a long pause does not revive the old second.
    stats.add_hashes(600, start + seconds(200));
    EXPECT_DOUBLE_EQ(stats.snapshot(start + seconds(201)).hashrate, 600 / 59.0);
    EXPECT_EQ(stats.snapshot(start + seconds(201)).hashes, 1000600u);
}

TEST(MinerStats, CountsSharesAndKeepsTheBest) {
    MinerStats stats("generic", 1, start);
    stats.share_found(0.02);
    stats.share_found(7.5);
    stats.share_found(0.9);
    stats.share_sent();
    stats.share_sent();
    stats.record_verdict(true, 0.001, "", "");
    stats.record_verdict(true, 0.004, "", "");
    stats.record_verdict(false, 0, "", "");
    stats.share_stale();
    const MinerStatsSnapshot s = stats.snapshot(start);
    EXPECT_EQ(s.shares_found, 3u);
    EXPECT_EQ(s.shares_sent, 2u);
    EXPECT_EQ(s.shares_accepted, 2u);
    EXPECT_EQ(s.shares_rejected, 1u);
    EXPECT_EQ(s.shares_stale, 1u);
    EXPECT_DOUBLE_EQ(s.accepted_difficulty_sum, 0.005);
    EXPECT_DOUBLE_EQ(s.best_share_difficulty, 7.5);
}

// Each event lands in its own counter, apart from the shares.
TEST(MinerStats, CountsBlocksByEvent) {
    MinerStats stats("generic", 1, start);
    for (const BlockEvent event : {BlockEvent::found, BlockEvent::found, BlockEvent::found, BlockEvent::submitted,
                                   BlockEvent::submitted, BlockEvent::accepted, BlockEvent::stale})
        stats.count_block(event);
    stats.count_block(BlockEvent::rejected);
    const MinerStatsSnapshot s = stats.snapshot(start);
    EXPECT_EQ(s.blocks.found, 3u);
    EXPECT_EQ(s.blocks.submitted, 2u);
    EXPECT_EQ(s.blocks.accepted, 1u);
    EXPECT_EQ(s.blocks.rejected, 1u);
    EXPECT_EQ(s.blocks.stale, 1u);
    EXPECT_EQ(s.shares_found, 0u);
}

TEST(MinerStats, VerdictsCarryTheCountsTheyMake) {
    MinerStats stats("generic", 1, start);
    const ShareVerdict first = stats.record_verdict(true, 0.004, "1", "ignored");
    EXPECT_TRUE(first.accepted);
    EXPECT_EQ(first.accepted_count, 1u);
    EXPECT_EQ(first.rejected_count, 0u);
    EXPECT_EQ(first.difficulty, 0.004);
    EXPECT_EQ(first.job_id, "1");
    EXPECT_EQ(first.reason, "");
    const ShareVerdict second = stats.record_verdict(false, 0.004, "2", "Stale share");
    EXPECT_FALSE(second.accepted);
    EXPECT_EQ(second.accepted_count, 1u);
    EXPECT_EQ(second.rejected_count, 1u);
    EXPECT_EQ(second.reason, "Stale share");
    const MinerStatsSnapshot s = stats.snapshot(start);
    EXPECT_EQ(s.shares_accepted, 1u);
    EXPECT_EQ(s.shares_rejected, 1u);
    EXPECT_DOUBLE_EQ(s.accepted_difficulty_sum, 0.004);
}

TEST(MinerStats, TracksPoolAndJob) {
    MinerStats stats("generic", 1, start);
    stats.set_pool_difficulty(0.001);
    stats.pool_connected("stratum+tcp://127.0.0.1:3333", start + seconds(2));
    stats.job_arrived("4f", 0x1d00ffff, start + seconds(5));
    MinerStatsSnapshot s = stats.snapshot(start + seconds(12));
    EXPECT_DOUBLE_EQ(s.pool_difficulty, 0.001);
    EXPECT_EQ(s.pool_url, "stratum+tcp://127.0.0.1:3333");
    EXPECT_TRUE(s.pool_connected);
    EXPECT_DOUBLE_EQ(s.pool_connected_s, 10);
    EXPECT_EQ(s.job_id, "4f");
    EXPECT_DOUBLE_EQ(s.job_age_s, 7);
    EXPECT_DOUBLE_EQ(s.network_difficulty, 1.0);

    stats.pool_disconnected();
    s = stats.snapshot(start + seconds(13));
    EXPECT_FALSE(s.pool_connected);
    EXPECT_EQ(s.pool_connected_s, 0);
    EXPECT_EQ(s.pool_url, "stratum+tcp://127.0.0.1:3333");
}

// Hashing threads add while another thread takes snapshots; nothing is lost.
TEST(MinerStats, ConcurrentAddsAllCount) {
    MinerStats stats("generic", 4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stats] {
            for (int chunk = 0; chunk < 2000; ++chunk)
                stats.add_hashes(1024);
        });
    std::thread reader([&stats] {
        for (int i = 0; i < 200; ++i)
            EXPECT_LE(stats.snapshot().hashes, 4u * 2000 * 1024);
    });
    for (std::thread& thread : threads)
        thread.join();
    reader.join();
    EXPECT_EQ(stats.snapshot().hashes, 4u * 2000 * 1024);
}

}  // namespace
