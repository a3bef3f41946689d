/*
 * Feeds MinerStats hashes, shares, verdicts, pool changes and power figures, then reads them back
 * through snapshot, events and history. Most calls take an explicit time, so a test can place
 * hashes in a chosen second and ask for the rate at another without waiting. Running totals such
 * as hashes and verdicts last for the whole run, while the hashrate looks at about a minute, and
 * the tests keep the two apart. One test leaves the clock to the object and adds from several
 * threads at once.
 */
#include "work/miner_stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Clock = MinerStats::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed time instead of now() makes every duration below an exact number, the same on each run.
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
    // Chunks land at half past a second, well inside it, so no chunk sits on the border between
    // two seconds of the window.
    for (int second = 100; second < 130; ++second)
        stats.add_hashes(3000, start + seconds(second) + milliseconds(500));
    // At 130 s the whole seconds in the window are 71 to 129: 71 to 99 bring 29 chunks of 1000 and
    // 100 to 129 bring 30 chunks of 3000, together 119000 hashes over 59 s.
    const MinerStatsSnapshot s = stats.snapshot(start + seconds(130));
    EXPECT_EQ(s.hashes, 190000u);
    // The window is the 59 whole seconds before this one and the current one
    // so far: here 71 to 130.
    EXPECT_DOUBLE_EQ(s.hashrate, (29 * 1000 + 30 * 3000) / 59.0);
    // Half a second later the hashes are the same but the divisor has grown to 59.5, since the
    // part of the current second already run counts as time.
    EXPECT_DOUBLE_EQ(stats.snapshot(start + seconds(130) + milliseconds(500)).hashrate,
                     (29 * 1000 + 30 * 3000) / 59.5);
    // The average divides by the whole uptime instead: 100 * 1000 + 30 * 3000 = 190000 hashes over
    // 130 s.
    EXPECT_DOUBLE_EQ(s.hashrate_average, 190000 / 130.0);
}

TEST(MinerStats, RateInTheFirstMinuteIsOverTheTimeRun) {
    MinerStats stats("generic", 1, start);
    stats.add_hashes(5000, start + milliseconds(400));
    stats.add_hashes(5000, start + milliseconds(1900));
    // 10000 hashes over the 2 s run so far give 5000. Dividing by a full window here would show a
    // new miner at a small fraction of its speed.
    EXPECT_DOUBLE_EQ(stats.snapshot(start + seconds(2)).hashrate, 5000.0);
}

TEST(MinerStats, RateFallsToZeroWhenHashingStops) {
    MinerStats stats("generic", 1, start);
    stats.add_hashes(1000000, start + seconds(10));
    EXPECT_GT(stats.snapshot(start + seconds(30)).hashrate, 0);
    // At 71 s the window reaches back to second 12, so the chunk of second 10 has left it and the
    // rate is exactly 0, not merely small.
    EXPECT_EQ(stats.snapshot(start + seconds(71)).hashrate, 0);
    // A late chunk after a long pause does not revive the old second.
    stats.add_hashes(600, start + seconds(200));
    // At 201 s the window holds seconds 142 to 200, and so only the 600 hashes, over 59 s. The
    // million from second 10 is still in the total checked next, because leaving the window takes
    // nothing from it.
    EXPECT_DOUBLE_EQ(stats.snapshot(start + seconds(201)).hashrate, 600 / 59.0);
    EXPECT_EQ(stats.snapshot(start + seconds(201)).hashes, 1000600u);
}

TEST(MinerStats, CountsSharesAndKeepsTheBest) {
    MinerStats stats("generic", 1, start);
    // The best share comes in the middle, so keeping either the first or the last one would fail
    // the check for 7.5.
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
    // The sum takes the difficulties given with accepted verdicts, 0.001 + 0.004, while the best
    // share comes from share_found and needs no verdict.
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
    // count_block leaves the share counters alone: a block that is also a share has to be reported
    // through share_found as well.
    EXPECT_EQ(s.shares_found, 0u);
}

TEST(MinerStats, VerdictsCarryTheCountsTheyMake) {
    MinerStats stats("generic", 1, start);
    // The returned verdict already includes itself in its counts. The reason passed with an
    // accepted share is dropped, so first.reason is empty below.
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
    // The rejected share had difficulty 0.004 too, yet the sum stays at 0.004: a rejection adds
    // nothing to it.
    EXPECT_DOUBLE_EQ(s.accepted_difficulty_sum, 0.004);
}

TEST(MinerStats, TracksPoolAndJob) {
    MinerStats stats("generic", 1, start);
    // The difficulty is set before the connection is reported, and connecting must not reset it.
    stats.set_pool_difficulty(0.001);
    stats.pool_connected("stratum+tcp://127.0.0.1:3333", start + seconds(2));
    stats.job_arrived("4f", 0x1d00ffff, start + seconds(5));
    // Connected at 2 s and given a job at 5 s, the pool is 10 s old and the job 7 s old at 12 s.
    MinerStatsSnapshot s = stats.snapshot(start + seconds(12));
    EXPECT_DOUBLE_EQ(s.pool_difficulty, 0.001);
    EXPECT_EQ(s.pool_url, "stratum+tcp://127.0.0.1:3333");
    EXPECT_TRUE(s.pool_connected);
    EXPECT_DOUBLE_EQ(s.pool_connected_s, 10);
    EXPECT_EQ(s.job_id, "4f");
    EXPECT_DOUBLE_EQ(s.job_age_s, 7);
    // 0x1d00ffff is the compact form of Bitcoin's difficulty 1 target.
    EXPECT_DOUBLE_EQ(s.network_difficulty, 1.0);

    stats.pool_disconnected();
    s = stats.snapshot(start + seconds(13));
    EXPECT_FALSE(s.pool_connected);
    EXPECT_EQ(s.pool_connected_s, 0);
    // The URL outlives the connection, so a reader can still tell which pool was lost;
    // pool_connected is the field that says whether it is there now.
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
        // A snapshot may fall anywhere among the adds, so only the upper bound of 4 * 2000 * 1024
        // = 8192000 can be checked here. The exact total has to wait until the adding threads are
        // joined.
        for (int i = 0; i < 200; ++i)
            EXPECT_LE(stats.snapshot().hashes, 4u * 2000 * 1024);
    });
    for (std::thread& thread : threads)
        thread.join();
    reader.join();
    EXPECT_EQ(stats.snapshot().hashes, 4u * 2000 * 1024);
}


TEST(MinerStats, RejectReasonsAreCountedUnderABoundedSetOfKeys) {
    MinerStats stats("generic", 1, start);
    stats.record_verdict(false, 0, "1", "Duplicate share");
    stats.record_verdict(false, 0, "2", "Duplicate share");
    stats.record_verdict(false, 0, "3", "");
    stats.record_verdict(false, 0, "4", std::string(500, 'r'));
    std::vector<std::pair<std::string, uint64_t>> reasons = stats.snapshot().reject_reasons;
    // Four verdicts make three keys: the repeated reason shares one, the empty reason gets a text
    // of its own, and the 500 letters are cut to a bounded key.
    ASSERT_EQ(reasons.size(), 3u);
    EXPECT_EQ(reasons[0], std::make_pair(std::string("Duplicate share"), uint64_t(2)));
    EXPECT_EQ(reasons[1].first, "no reason given");
    EXPECT_LE(reasons[2].first.size(), MinerStats::max_reason_length + 24);

    // A pool that makes up a new reason for every share fills the table once.
    for (int i = 0; i < 1000; ++i)
        stats.record_verdict(false, 0, "x", "reason " + std::to_string(i));
    reasons = stats.snapshot().reject_reasons;
    EXPECT_EQ(reasons.size(), MinerStats::max_reason_keys);
    uint64_t total = 0;
    for (const auto& [reason, count] : reasons)
        total += count;
    // The 4 earlier verdicts and these 1000 are all still counted. Reasons that found no free key
    // went into "(other reasons)", which itself takes one of the max_reason_keys places and is
    // listed last.
    EXPECT_EQ(total, 1004u);
    EXPECT_EQ(reasons.back().first, "(other reasons)");
}

TEST(MinerStats, EventsComeFromWhereThingsHappen) {
    MinerStats stats("generic", 1, start);
    stats.pool_connected("pool.example:3333");
    stats.record_verdict(true, 0.5, "j1", "");
    stats.record_verdict(false, 0.5, "<b>j2</b>", "<img src=x onerror=alert(1)>");
    stats.share_stale();
    stats.input_refused("unusable mining.notify");
    stats.pool_disconnected();
    stats.pool_disconnected();  // no second event for a connection already gone
    // The index counts from 0 while the event text counts from 1: index 1 is logged as pool 2.
    stats.pool_switched(1, "backup.example:3333");
    // Counting and announcing a block are separate calls. count_block raises blocks.found and logs
    // nothing; block_found logs the event and keeps the hash without raising the counter. Hence
    // one block event and a count of 1 below.
    stats.count_block(BlockEvent::found);
    stats.block_found(std::string(64, 'a'), 840000);

    const std::vector<MinerEvent> events = stats.events().newest_first();
    // Newest first, so this reads from the bottom up against the calls above. In "rejected 1/2"
    // the first number is the rejected count and the second all verdicts so far. Markup in a job
    // id or reason stays as it was sent.
    const std::vector<std::pair<EventKind, std::string>> expected = {
        {EventKind::block, "block found at height 840000: " + std::string(64, 'a')},
        {EventKind::pool_switch, "switching to pool 2: backup.example:3333"},
        {EventKind::disconnect, "disconnected from pool.example:3333"},
        {EventKind::refused, "unusable mining.notify"},
        {EventKind::share, "stale: found for a job the pool had replaced, not sent"},
        {EventKind::share, "rejected 1/2, difficulty 0.5, job <b>j2</b>: <img src=x onerror=alert(1)>"},
        {EventKind::share, "accepted 1/1, difficulty 0.5, job j1"},
        {EventKind::connect, "connected to pool.example:3333"},
    };
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].kind, expected[i].first) << i;
        EXPECT_EQ(events[i].text, expected[i].second) << i;
    }
    const MinerStatsSnapshot s = stats.snapshot();
    EXPECT_EQ(s.pool_index, 1u);
    EXPECT_EQ(s.pool_switches, 1u);
    EXPECT_EQ(s.blocks.found, 1u);
    EXPECT_EQ(s.block_hashes, std::vector<std::string>{std::string(64, 'a')});
}

TEST(MinerStats, HashesGoIntoTheHistoryByWallClock) {
    MinerStats stats("generic", 1, start);
    // 6000 hashes a second divide evenly by the 60 s of a step, so each rate is a whole number and
    // the sum below can be compared exactly.
    for (int second = 0; second < 130; ++second)
        stats.add_hashes(6000, start + seconds(second));
    // Wall clock time decides where the minutes begin, so start may fall anywhere inside one;
    // nothing below may assume a whole minute.
    const int64_t now = stats.unix_seconds(start + seconds(130));
    EXPECT_EQ(now - stats.unix_seconds(start), 130);
    const RateSeries::Rates day = stats.history().day(now);
    double hashes = 0;
    for (const double rate : day.rates)
        hashes += rate * double(day.step_s);
    // The minutes before the current one, whole or partly run.
    EXPECT_GE(day.rates.size(), 2u);
    // now / 60 * 60 is where the current minute begins, and hashes after it are not shown yet.
    // With start 20 s into a minute, the complete minutes hold 40 s and 60 s of hashing: rates
    // 4000 and 6000, or 600000 hashes, which is 6000 for each of 100 s.
    EXPECT_EQ(hashes, 6000.0 * double(now / 60 * 60 - stats.unix_seconds(start)));
}

}  // namespace

namespace {

TEST(MinerStats, EachThreadHasItsOwnRate) {
    MinerStats stats("generic", 3, start);
    // The first argument is the total and the list its split by thread, 3000 + 2000 + 1000. The
    // total is passed separately, so a caller must keep the two in agreement.
    for (int second = 0; second < 10; ++second)
        stats.add_hashes(6000, std::vector<uint64_t>{3000, 2000, 1000}, start + seconds(second) + milliseconds(500));
    const MinerStatsSnapshot s = stats.snapshot(start + seconds(10));
    ASSERT_EQ(s.thread_hashrates.size(), 3u);
    EXPECT_DOUBLE_EQ(s.thread_hashrates[0], 3000);
    EXPECT_DOUBLE_EQ(s.thread_hashrates[1], 2000);
    EXPECT_DOUBLE_EQ(s.thread_hashrates[2], 1000);
    EXPECT_DOUBLE_EQ(s.hashrate, 6000);
    // Before any hashing each thread is listed, at 0.
    EXPECT_EQ(MinerStats("generic", 2, start).snapshot(start + seconds(1)).thread_hashrates,
              (std::vector<double>{0, 0}));
}

TEST(MinerStats, PowerBecomesEnergyPerShareAndCosts) {
    MinerStats stats("generic", 1, start);
    // Figures that cannot be known yet are left unset rather than 0, which would read as a miner
    // that draws nothing and costs nothing.
    const MinerStatsSnapshot unknown = stats.snapshot(start + seconds(1));
    EXPECT_FALSE(unknown.power_w);
    EXPECT_FALSE(unknown.energy_per_share_j);
    EXPECT_FALSE(unknown.cost_per_day);

    stats.set_power(50);
    // Energy is added on its own and not worked out from the draw; 3000 J is what 50 W uses in the
    // 60 s of this test.
    stats.add_energy(3000);
    // No price and no share yet: only the draw.
    MinerStatsSnapshot s = stats.snapshot(start + seconds(60));
    EXPECT_EQ(s.power_w, 50);
    EXPECT_FALSE(s.energy_per_share_j);
    EXPECT_FALSE(s.cost_per_day);

    stats.record_verdict(true, 1, "1", "");
    stats.record_verdict(true, 1, "1", "");
    stats.set_power_price(0.30);
    // Difficulty 1 at 2^32 / 3600 H/s: a block an hour on average.
    stats.job_arrived("1", 0x1d00ffff, start + seconds(60));
    // 2^32 / 3600 is cut to 1193046 hashes a second, so the expected time for a block is slightly
    // over an hour. The looser tolerance on the cost per block covers that.
    for (int second = 0; second < 60; ++second)
        stats.add_hashes(uint64_t(0x1p32 / 3600), start + seconds(second) + milliseconds(500));
    s = stats.snapshot(start + seconds(60));
    // 3000 J shared by the two accepted shares.
    EXPECT_DOUBLE_EQ(*s.energy_per_share_j, 1500);
    EXPECT_NEAR(*s.cost_per_day, 50 * 24 / 1000.0 * 0.30, 1e-9);      // 1.2 kWh a day
    EXPECT_NEAR(*s.cost_per_block, 50 / 1000.0 * 0.30, 1e-4);  // 50 Wh for the hour a block takes
}

}  // namespace
