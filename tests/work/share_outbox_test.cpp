/*
 * Checks a bounded queue that hands shares to the network thread. push adds a share and makes
 * wake_fd readable; take empties the box in order of arrival and ends the wake signal. When the
 * box is full, push still stores the new share but returns false because an older one was dropped.
 */
#include "work/share_outbox.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

// A filled block_hash is what marks a share as a block candidate.
Share numbered(int n, bool candidate = false) {
    Share share;
    share.nonce = n;
    if (candidate)
        share.block_hash = "block-" + std::to_string(n);
    return share;
}

// A timeout of zero makes poll look without waiting, and nothing is read from the descriptor.
bool wakes(const ShareOutbox& outbox) {
    pollfd ready{outbox.wake_fd(), POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
}

TEST(ShareOutboxTest, WakesTheNetworkThreadAndHandsOverInOrder) {
    ShareOutbox outbox;
    EXPECT_FALSE(wakes(outbox));
    EXPECT_TRUE(outbox.push(numbered(1)));
    EXPECT_TRUE(outbox.push(numbered(2)));
    EXPECT_TRUE(wakes(outbox));
    const std::vector<Share> taken = outbox.take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].nonce, 1u);
    EXPECT_EQ(taken[1].nonce, 2u);
    EXPECT_FALSE(wakes(outbox));
    EXPECT_TRUE(outbox.take().empty());
}

// A network thread that stops taking cannot make the box grow; a block
// candidate is the last thing to go.
TEST(ShareOutboxTest, AFullBoxDropsTheOldestShareThatIsNotABlock) {
    ShareOutbox outbox;
    EXPECT_TRUE(outbox.push(numbered(0, true)));
    // Candidate 0 and these shares fill the box exactly. Then 1000 pushes out 1 and 1001 pushes
    // out 2, so 3 comes right after the block.
    for (int n = 1; n < int(ShareOutbox::max_shares); ++n)
        EXPECT_TRUE(outbox.push(numbered(n)));
    EXPECT_FALSE(outbox.push(numbered(1000)));
    EXPECT_FALSE(outbox.push(numbered(1001)));
    const std::vector<Share> taken = outbox.take();
    ASSERT_EQ(taken.size(), ShareOutbox::max_shares);
    EXPECT_EQ(taken[0].block_hash, "block-0");
    EXPECT_EQ(taken[1].nonce, 3u);
    EXPECT_EQ(taken.back().nonce, 1001u);
}

}  // namespace
