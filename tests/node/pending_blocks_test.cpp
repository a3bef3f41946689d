/*
 * Drives the queue of found blocks that the node has not yet answered for, through retry delays,
 * ordering and removal. A block enters with add, due() offers the one whose turn has come, and
 * no_answer pushes its next attempt back. It leaves by remove, by settle_by_tip once the chain tip
 * decides its fate, or by take_all. Times are passed in as arguments, so the tests step through
 * minutes without sleeping.
 */
#include "node/pending_blocks.h"

#include <gtest/gtest.h>

namespace {

using Clock = PendingBlocks::Clock;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

Hash256 hash_of(uint8_t value) {
    Hash256 hash{};
    hash[0] = value;
    return hash;
}

// Hashes differ in their first byte alone, so ids must be distinct within a test. The text is what
// the expectations use to tell blocks apart.
FoundBlock block(uint8_t id, uint8_t parent) {
    FoundBlock found;
    found.hash = hash_of(id);
    found.parent = hash_of(parent);
    found.hash_text = "block " + std::to_string(id);
    return found;
}

TEST(PendingBlocks, UnansweredAttemptsBackOffFromOneSecondToThirty) {
    PendingBlocks pending;
    pending.add(block(1, 0), t0);
    ASSERT_NE(pending.due(t0), nullptr);
    EXPECT_EQ(pending.due(t0)->hash_text, "block 1");

    Clock::time_point now = t0;
    // The delay doubles after each unanswered attempt until 16 s; the next would be 32 s, so it is
    // held at 30 s from then on.
    for (const int expected : {1, 2, 4, 8, 16, 30, 30, 30}) {
        const seconds delay = pending.no_answer(hash_of(1), now);
        EXPECT_EQ(delay, seconds(expected));
        EXPECT_EQ(pending.next_attempt(), now + delay);
        // The block must stay hidden until its delay has fully passed: one millisecond early gives
        // nothing, the exact moment gives the block.
        EXPECT_EQ(pending.due(now + delay - std::chrono::milliseconds(1)), nullptr);
        now += delay;
        ASSERT_NE(pending.due(now), nullptr);
    }
    EXPECT_EQ(pending.failed_attempts(hash_of(1)), 8u);
}

TEST(PendingBlocks, EachBlockKeepsItsOwnTurnAndTheOldestGoesFirst) {
    PendingBlocks pending;
    pending.add(block(1, 0), t0);
    pending.no_answer(hash_of(1), t0);
    pending.no_answer(hash_of(1), t0 + seconds(1));  // next at t0 + 3 s
    pending.add(block(2, 1), t0 + seconds(2));
    // Block 1 is older but waits until 3 s, so it must not hold up block 2, which is due as soon
    // as it is added.
    EXPECT_EQ(pending.due(t0 + seconds(2))->hash_text, "block 2");
    pending.no_answer(hash_of(2), t0 + seconds(2));  // next at t0 + 3 s too
    // Both are due at 3 s, and the tie goes to the block added first.
    EXPECT_EQ(pending.due(t0 + seconds(3))->hash_text, "block 1");
    EXPECT_EQ(pending.next_attempt(), t0 + seconds(3));

    // The node is back: every block is due at once, none later than it was.
    pending.make_all_due(t0 + seconds(2));
    EXPECT_EQ(pending.next_attempt(), t0 + seconds(2));

    // A verdict ends a block's attempts, not the others'.
    pending.remove(hash_of(1));
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.due(t0 + seconds(2))->hash_text, "block 2");
    EXPECT_EQ(pending.failed_attempts(hash_of(1)), 0u);
}

TEST(PendingBlocks, TheTipDecidesWhatIsLeftToSend) {
    const struct {
        uint8_t tip;
        TipVerdict verdict;
    } cases[] = {
        {10, TipVerdict::waiting},  // the parent: the block can still win
        {11, TipVerdict::taken},    // the block itself: an unanswered attempt got through
        {12, TipVerdict::stale},    // another block on the parent, or anything further on
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_by_tip(block(11, 10), hash_of(c.tip)), c.verdict) << int(c.tip);

    PendingBlocks pending;
    pending.add(block(11, 10), t0);
    pending.add(block(21, 10), t0);
    EXPECT_TRUE(pending.builds_on(hash_of(10)));
    // The match is on a pending block's parent; 11 is the hash of a pending block itself, so it
    // does not count.
    EXPECT_FALSE(pending.builds_on(hash_of(11)));

    // Tip 10 is the parent of both blocks, so either can still win and neither leaves the queue.
    EXPECT_TRUE(pending.settle_by_tip(hash_of(10)).empty());
    const auto settled = pending.settle_by_tip(hash_of(11));
    ASSERT_EQ(settled.size(), 2u);
    // With tip 11 the first block is in the chain and its sibling 21 has lost the race for the
    // same parent. One call settles both, in the order they were added.
    EXPECT_EQ(settled[0].first.hash_text, "block 11");
    EXPECT_EQ(settled[0].second, TipVerdict::taken);
    EXPECT_EQ(settled[1].first.hash_text, "block 21");
    EXPECT_EQ(settled[1].second, TipVerdict::stale);
    // Settled blocks are never tried again.
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(pending.due(t0 + std::chrono::hours(1)), nullptr);
    EXPECT_EQ(pending.next_attempt(), std::nullopt);
}

TEST(PendingBlocks, TakeAllEmptiesIt) {
    PendingBlocks pending;
    pending.add(block(1, 0), t0);
    pending.add(block(2, 0), t0);
    const std::vector<FoundBlock> left = pending.take_all();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1].hash_text, "block 2");
    EXPECT_TRUE(pending.empty());
}

}  // namespace
