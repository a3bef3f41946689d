#include "work/current_work.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/example_job.h"

namespace {

MiningWork job(const std::string& id, bool clean) { return quiet_job(example_job_fields(id, clean)); }

// The race of a job landing while the miner takes the previous one: the
// miner holds the generation it took, so the next chunk boundary sees the
// newer job, and a wait after it returns that one at once.
TEST(CurrentWork, JobLandingWhileThePreviousIsTakenIsSeenAtTheNextCheck) {
    CurrentWork current;
    current.publish_job(job("a", false), 1);
    const WorkSnapshot taken = current.wait_for_job_after(0);
    ASSERT_TRUE(taken.job);
    EXPECT_EQ(taken.job->get_job_id(), "a");

    current.publish_job(job("b", false), 1);
    EXPECT_NE(current.chunk_state().generation, taken.generation);
    EXPECT_NE(current.chunk_state().generation, taken.generation);
    const WorkSnapshot next = current.wait_for_job_after(taken.generation);
    EXPECT_EQ(next.job->get_job_id(), "b");
    EXPECT_EQ(next.generation, current.chunk_state().generation);
}

TEST(CurrentWork, OnlyTheNewestOfManyJobsIsTaken) {
    CurrentWork current;
    for (const char* id : {"a", "b", "c"})
        current.publish_job(job(id, false), 7);
    const WorkSnapshot taken = current.wait_for_job_after(0);
    EXPECT_EQ(taken.job->get_job_id(), "c");
    EXPECT_EQ(taken.connection, 7u);
}

// Each value is stored at once and read at the next chunk; none is lost to a
// flag cleared after a later change, and a difficulty is no new job.
TEST(CurrentWork, DifficultyAndMaskAreReadAsLastSet) {
    CurrentWork current;
    EXPECT_EQ(current.chunk_state().difficulty, 1.0);
    current.publish_job(job("a", true), 1);
    const uint64_t generation = current.chunk_state().generation;
    current.set_difficulty(0.5);
    current.set_difficulty(4096);
    current.set_version_mask(0x1fffe000);
    const CurrentWork::ChunkState state = current.chunk_state();
    EXPECT_EQ(state.difficulty, 4096);
    EXPECT_EQ(state.version_mask, 0x1fffe000u);
    EXPECT_EQ(state.generation, generation);
    EXPECT_FALSE(state.stopped);
    EXPECT_EQ(current.snapshot().difficulty, 4096);
}

TEST(CurrentWork, CleanJobOrLostConnectionMakesOlderJobsStale) {
    const MiningWork jobs[] = {job("a", true), job("b", false), job("c", true)};
    testing::internal::CaptureStdout();
    CurrentWork current;
    current.publish_job(jobs[0], 1);
    const uint64_t a = current.chunk_state().generation;
    current.publish_job(jobs[1], 1);
    const uint64_t b = current.chunk_state().generation;
    // Not clean: the pool still takes shares of the previous job.
    EXPECT_FALSE(current.is_stale(a));
    EXPECT_FALSE(current.is_stale(b));

    current.publish_job(jobs[2], 1);
    const uint64_t c = current.chunk_state().generation;
    EXPECT_TRUE(current.is_stale(a));
    EXPECT_TRUE(current.is_stale(b));
    EXPECT_FALSE(current.is_stale(c));

    current.clear_job();
    EXPECT_TRUE(current.is_stale(c));
    EXPECT_FALSE(current.snapshot().job);
    const std::string out = testing::internal::GetCapturedStdout();
    // One line per clean job, none for the other.
    EXPECT_EQ(out, "[on_new_work] Sending signal to restart miner\n"
                   "[on_new_work] Sending signal to restart miner\n");
}

TEST(CurrentWork, WaitBlocksWithoutAJobUntilOneIsPublishedOrStopped) {
    CurrentWork current;
    current.publish_job(job("a", false), 1);
    const uint64_t seen = current.wait_for_job_after(0).generation;
    current.clear_job();

    std::optional<WorkSnapshot> got;
    std::thread miner([&] { got = current.wait_for_job_after(seen); });
    current.publish_job(job("b", false), 2);
    miner.join();
    ASSERT_TRUE(got && got->job);
    EXPECT_EQ(got->job->get_job_id(), "b");
    EXPECT_EQ(got->connection, 2u);

    std::thread stopped_miner([&] { got = current.wait_for_job_after(got->generation); });
    current.stop();
    stopped_miner.join();
    EXPECT_FALSE(got->job);
    EXPECT_TRUE(current.chunk_state().stopped);
}

}  // namespace
