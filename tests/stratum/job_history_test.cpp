#include "stratum/job_history.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = JobHistory::Clock;
using ReusedId = JobHistory::ReusedId;

const Clock::time_point start{};
const ReusedId both_kinds[] = {ReusedId::new_job, ReusedId::stays_replaced};

std::string kind_name(ReusedId reused) { return reused == ReusedId::new_job ? "new_job" : "stays_replaced"; }

// Jobs prefix0 .. prefix<count-1>, none on a new block.
void add_jobs(JobHistory& jobs, const std::string& prefix, size_t count, Clock::time_point now) {
    for (size_t i = 0; i < count; ++i)
        jobs.add(prefix + std::to_string(i), false, now);
}

// Where both protocols agree.
TEST(JobHistoryTest, ANewBlockReplacesEveryLiveJob) {
    for (ReusedId reused : both_kinds) {
        SCOPED_TRACE(kind_name(reused));
        JobHistory jobs(reused);
        EXPECT_FALSE(jobs.any_live());
        jobs.add("a", false, start);
        jobs.add("b", false, start);
        EXPECT_TRUE(jobs.any_live());
        EXPECT_TRUE(jobs.live("a"));
        EXPECT_FALSE(jobs.replaced_at("a"));
        jobs.add("c", true, start + seconds(5));
        for (const char* old : {"a", "b"}) {
            EXPECT_FALSE(jobs.live(old));
            EXPECT_EQ(jobs.replaced_at(old), start + seconds(5));
        }
        EXPECT_TRUE(jobs.live("c"));
        EXPECT_FALSE(jobs.replaced_at("c"));
        // A job never sent is neither.
        EXPECT_FALSE(jobs.live("z"));
        EXPECT_FALSE(jobs.replaced_at("z"));
        EXPECT_FALSE(jobs.replaced_recently("z", start + seconds(5)));
    }
}

TEST(JobHistoryTest, ReplacedCountsAsRecentForTenSecondsInclusive) {
    struct Case {
        Clock::duration after;
        bool recent;
    };
    const Case cases[] = {
        {seconds(0), true},
        {seconds(10), true},
        {seconds(10) + nanoseconds(1), false},
        {seconds(60), false},
    };
    for (ReusedId reused : both_kinds) {
        JobHistory jobs(reused);
        jobs.add("a", false, start);
        jobs.add("b", true, start + seconds(1));
        for (const Case& c : cases) {
            SCOPED_TRACE(kind_name(reused) + ", " + std::to_string(c.after.count()) + " ns after");
            EXPECT_EQ(jobs.replaced_recently("a", start + seconds(1) + c.after), c.recent);
            // The live job was replaced by nothing.
            EXPECT_FALSE(jobs.replaced_recently("b", start + seconds(1) + c.after));
        }
    }
}

// Whatever the pool sends, each list keeps the newest 256.
TEST(JobHistoryTest, BothListsKeepTheNewest256) {
    for (ReusedId reused : both_kinds) {
        SCOPED_TRACE(kind_name(reused));
        JobHistory jobs(reused);
        add_jobs(jobs, "j", JobHistory::max_jobs + 1, start);
        EXPECT_FALSE(jobs.live("j0"));
        EXPECT_TRUE(jobs.live("j1"));
        EXPECT_TRUE(jobs.live("j256"));

        jobs.add("n", true, start + seconds(1));
        EXPECT_FALSE(jobs.replaced_at("j0"));
        EXPECT_EQ(jobs.replaced_at("j1"), start + seconds(1));
        EXPECT_EQ(jobs.replaced_at("j256"), start + seconds(1));

        jobs.add("m", true, start + seconds(2));
        EXPECT_FALSE(jobs.replaced_at("j1"));
        EXPECT_EQ(jobs.replaced_at("j2"), start + seconds(1));
        EXPECT_EQ(jobs.replaced_at("n"), start + seconds(2));
        EXPECT_TRUE(jobs.live("m"));
    }
}

// Where they differ: a v1 job id that comes again names a new job; a V2 one
// stays replaced, though it is live again.
TEST(JobHistoryTest, AReusedIdIsNewOnV1AndStaysReplacedOnV2) {
    struct Case {
        ReusedId reused;
        bool replaced_after_return;
        // When a counts as replaced once the next new block comes: the
        // earlier replacement stands where it was never forgotten.
        seconds a_replaced_at;
    };
    const Case cases[] = {{ReusedId::new_job, false, seconds(3)}, {ReusedId::stays_replaced, true, seconds(1)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kind_name(c.reused));
        JobHistory jobs(c.reused);
        jobs.add("a", false, start);
        jobs.add("b", true, start + seconds(1));
        jobs.add("a", false, start + seconds(2));
        EXPECT_TRUE(jobs.live("a"));
        EXPECT_EQ(jobs.replaced_at("a").has_value(), c.replaced_after_return);
        EXPECT_EQ(jobs.replaced_recently("a", start + seconds(2)), c.replaced_after_return);

        // A new block under the id of a live job.
        jobs.add("b", true, start + seconds(3));
        EXPECT_TRUE(jobs.live("b"));
        EXPECT_EQ(jobs.replaced_at("b").has_value(), c.replaced_after_return);
        EXPECT_EQ(jobs.replaced_at("a"), start + c.a_replaced_at);
    }
}

// On v1 a new block repeating the live job's id retires nothing, so the
// full replaced list loses nothing; on V2 the id itself is retired and
// pushes the oldest out.
TEST(JobHistoryTest, ANewBlockUnderTheLiveIdOnAFullList) {
    struct Case {
        ReusedId reused;
        bool oldest_kept;
    };
    const Case cases[] = {{ReusedId::new_job, true}, {ReusedId::stays_replaced, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kind_name(c.reused));
        JobHistory jobs(c.reused);
        add_jobs(jobs, "p", JobHistory::max_jobs, start);
        jobs.add("x", true, start + seconds(1));
        ASSERT_EQ(jobs.replaced_at("p0"), start + seconds(1));
        jobs.add("x", true, start + seconds(2));
        EXPECT_EQ(jobs.replaced_at("p0").has_value(), c.oldest_kept);
        EXPECT_EQ(jobs.replaced_at("p1"), start + seconds(1));
        EXPECT_TRUE(jobs.live("x"));
    }
}

}  // namespace
