/*
 * Checks how UnansweredShares holds sent shares by request number until they are answered or their
 * minute is over. The tests hand in made-up times counted from a fixed start, so none of them
 * sleeps. Shares leave through take, take_through or take_expired, and the tests compare what came
 * out with what is left.
 */
#include "stratum/unanswered_shares.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = UnansweredShares::Clock;

const Clock::time_point start{};

// The job id serves as a tag: jobs_of reads it back to tell which shares are in a list and in what
// order.
Share share_named(const std::string& job_id) {
    Share share;
    share.job_id = job_id;
    return share;
}

std::vector<std::string> jobs_of(const std::vector<Share>& shares) {
    std::vector<std::string> jobs;
    for (const Share& share : shares)
        jobs.push_back(share.job_id);
    return jobs;
}

// Requests 3, 5 and 7, sent a second apart.
UnansweredShares three_sent() {
    UnansweredShares sent;
    sent.add(3, share_named("a"), start);
    sent.add(5, share_named("b"), start + seconds(1));
    sent.add(7, share_named("c"), start + seconds(2));
    return sent;
}

TEST(UnansweredSharesTest, AShareExpiresAtSixtySecondsNotBefore) {
    UnansweredShares sent;
    // With nothing waiting there is no expiry, which is told by the largest time point.
    EXPECT_EQ(sent.next_expiry(), Clock::time_point::max());
    sent.add(1, share_named("a"), start);
    EXPECT_EQ(sent.next_expiry(), start + seconds(60));
    EXPECT_TRUE(sent.take_expired(start + seconds(60) - nanoseconds(1)).empty());
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(jobs_of(sent.take_expired(start + seconds(60))), std::vector<std::string>{"a"});
    EXPECT_EQ(sent.size(), 0u);
    EXPECT_EQ(sent.next_expiry(), Clock::time_point::max());
}

// Only the ones whose minute is over go, oldest first; the next expiry is
// then the oldest left.
TEST(UnansweredSharesTest, ExpiryTakesTheOldOnesInSendingOrder) {
    UnansweredShares sent = three_sent();
    EXPECT_EQ(sent.next_expiry(), start + seconds(60));
    // Sent at 0, 1 and 2 s, the shares expire at 60, 61 and 62 s, so at 61 s "b" goes too, on its
    // exact expiry. The outer parentheses keep the macro from splitting its arguments at the comma
    // in the braces.
    EXPECT_EQ(jobs_of(sent.take_expired(start + seconds(61))), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(jobs_of(sent.shares()), std::vector<std::string>{"c"});
    EXPECT_EQ(sent.next_expiry(), start + seconds(62));
}

TEST(UnansweredSharesTest, TakeThroughTakesUpToAndIncludingTheLastInOrder) {
    struct Case {
        UnansweredShares::Request last;
        std::vector<UnansweredShares::Request> taken;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {2, {}, {"a", "b", "c"}},      // before the first
        {3, {3}, {"b", "c"}},          // exactly the first
        {4, {3}, {"b", "c"}},          // between two
        {5, {3, 5}, {"c"}},            // a middle one, included
        {7, {3, 5, 7}, {}},            // exactly the last
        {100, {3, 5, 7}, {}},          // past the last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("through " + std::to_string(c.last));
        // take_through removes what it returns, so each case needs a fresh set of three.
        UnansweredShares sent = three_sent();
        std::vector<UnansweredShares::Request> taken;
        for (const UnansweredShares::Answered& answered : sent.take_through(c.last))
            taken.push_back(answered.request);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(jobs_of(sent.shares()), c.left);
        EXPECT_EQ(sent.size(), c.left.size());
    }
}

TEST(UnansweredSharesTest, TakeAnswersOnceAndOnlyForAWaitingRequest) {
    UnansweredShares sent = three_sent();
    // Neither an unused number between two waiting ones nor a negative one may remove anything.
    EXPECT_FALSE(sent.take(4));
    EXPECT_FALSE(sent.take(-3));
    EXPECT_EQ(sent.size(), 3u);
    const std::optional<Share> taken = sent.take(5);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->job_id, "b");
    EXPECT_FALSE(sent.take(5));
    EXPECT_EQ(jobs_of(sent.shares()), (std::vector<std::string>{"a", "c"}));
    // The share taken no longer holds back the next expiry either.
    EXPECT_EQ(sent.next_expiry(), start + seconds(60));
}

// V2 sequence numbers past int32's range sort after the small ones, and a
// v1 id below zero before them; each comes back as it went in.
TEST(UnansweredSharesTest, KeysHoldEveryV1IdAndV2SequenceNumber) {
    // The cast comes before the addition, because adding 1 to the largest int32_t would overflow.
    const int64_t past_int32 = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    const int64_t top = std::numeric_limits<uint32_t>::max();
    const int64_t below_zero = std::numeric_limits<int32_t>::min();
    UnansweredShares sent;
    sent.add(below_zero, share_named("v1"), start);
    sent.add(1, share_named("small"), start);
    sent.add(past_int32, share_named("past"), start);
    sent.add(top, share_named("top"), start);
    // This order needs keys wider than 32 bits: cut to 32 bits, below_zero (-2147483648) and
    // past_int32 (2147483648) have the same bit pattern, 0x80000000, and could not be told apart.
    EXPECT_EQ(jobs_of(sent.shares()), (std::vector<std::string>{"v1", "small", "past", "top"}));
    const std::vector<UnansweredShares::Answered> taken = sent.take_through(past_int32);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].request, below_zero);
    EXPECT_EQ(taken[1].request, 1);
    EXPECT_EQ(taken[2].request, past_int32);
    EXPECT_EQ(jobs_of(sent.shares()), std::vector<std::string>{"top"});
    EXPECT_TRUE(sent.take(top));
}

}  // namespace
