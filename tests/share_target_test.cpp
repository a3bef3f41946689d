/*
 * Checks the conversion from difficulty to a 256-bit target and the comparison of a hash with that
 * target. Both work on eight 32-bit words with the least significant first, while the expected
 * values are written the other way round and turned by words_high_to_low. The last test joins the
 * two, using the real genesis block hash.
 */
#include "share_target.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "bitcoin_block_header.h"
#include "sha256.h"

namespace {

using Words = std::array<uint32_t, 8>;  // word 0 least significant

Words target_for(double difficulty) {
    Words target;
    diff_to_target(target.data(), difficulty);
    return target;
}

// Builds words from a list written most significant first (word 7 .. word 0).
Words words_high_to_low(std::array<uint32_t, 8> high_to_low) {
    // The first number listed lands in word 7 and the last in word 0.
    Words words;
    for (int i = 0; i < 8; ++i)
        words[7 - i] = high_to_low[i];
    return words;
}

TEST(DiffToTarget, KnownDifficulties) {
    const double inf = std::numeric_limits<double>::infinity();
    // Difficulty 1 puts 0xFFFF0000 in word 6, and others divide it: 0.5 doubles it and carries a 1
    // into word 7, while 2^32 moves it down one whole word. For 1000 the quotient is 4294901.76,
    // giving 0x004188F5 and the fraction 0xC28F5C28 in the word below. -0.0 compares equal to 0.0
    // yet expects the all-ones target of negative numbers and NaN, so the sign bit matters.
    const struct {
        double difficulty;
        Words expected;
    } cases[] = {
        {1.0, words_high_to_low({0, 0xFFFF0000, 0, 0, 0, 0, 0, 0})},
        {0.5, words_high_to_low({1, 0xFFFE0000, 0, 0, 0, 0, 0, 0})},
        {2.0, words_high_to_low({0, 0x7FFF8000, 0, 0, 0, 0, 0, 0})},
        {1000.0, words_high_to_low({0, 0x004188F5, 0xC28F5C28, 0, 0, 0, 0, 0})},
        {4096.0, words_high_to_low({0, 0x000FFFF0, 0, 0, 0, 0, 0, 0})},
        {4294967296.0, words_high_to_low({0, 0, 0xFFFF0000, 0, 0, 0, 0, 0})},
        {0.0, words_high_to_low({0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0})},
        {inf, words_high_to_low({0, 0, 0, 0, 0, 0, 0, 0})},
        {-1.0, words_high_to_low({~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u})},
        {-0.0, words_high_to_low({~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u})},
        {std::nan(""), words_high_to_low({~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(target_for(c.difficulty), c.expected) << "difficulty " << c.difficulty;
}

TEST(DiffToTarget, HugeDifficultyLeavesOnlyTheLowestWords) {
    // The target for difficulty 1 is just under 2^224 and 1e60 is about 2^199, which leaves
    // roughly 2^25: small, but it must not vanish to zero.
    const Words target = target_for(1e60);
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(target[i], 0u) << "word " << i;
    EXPECT_NE(target[0] | target[1], 0u);
}

TEST(Fulltest, ComparesFromTheMostSignificantWord) {
    const Words target = words_high_to_low({0, 0x0000FFFF, 5, 6, 7, 8, 9, 10});
    Words equal = target;
    Words one_more = target;
    one_more[0] += 1;
    Words one_less = target;
    one_less[0] -= 1;
    // Word 6 is one below the target's while all lower words are at their maximum, so a comparison
    // that started from the low end would wrongly reject it.
    Words smaller_top = words_high_to_low({0, 0x0000FFFE, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u});
    Words larger_top = words_high_to_low({1, 0, 0, 0, 0, 0, 0, 0});

    // A hash equal to the target still passes.
    EXPECT_TRUE(fulltest(equal.data(), target.data()));
    EXPECT_FALSE(fulltest(one_more.data(), target.data()));
    EXPECT_TRUE(fulltest(one_less.data(), target.data()));
    EXPECT_TRUE(fulltest(smaller_top.data(), target.data()));
    EXPECT_FALSE(fulltest(larger_top.data(), target.data()));
}

TEST(Fulltest, GenesisHashAgainstDifficulties) {
    const BitcoinBlockHeader genesis = BitcoinBlockHeader::GenesisBlock();
    uint8_t digest[32];
    sha256_double(genesis.header_bytes(), 80, digest);
    // Digest bytes are read as little-endian words, so the last four bytes become word 7, the most
    // significant.
    Words hash;
    for (int i = 0; i < 8; ++i)
        hash[i] = uint32_t(digest[4 * i]) | uint32_t(digest[4 * i + 1]) << 8 | uint32_t(digest[4 * i + 2]) << 16 |
                  uint32_t(digest[4 * i + 3]) << 24;
    EXPECT_EQ(hash[7], 0u);
    EXPECT_EQ(hash[6], 0x0019D668u);

    // Word 6 of the hash, 0x0019D668, lies below 0x004188F5 for difficulty 1000 and above
    // 0x000FFFF0 for 4096, so the result flips between those two.
    EXPECT_TRUE(fulltest(hash.data(), target_for(1).data()));
    EXPECT_TRUE(fulltest(hash.data(), target_for(1000).data()));
    EXPECT_FALSE(fulltest(hash.data(), target_for(4096).data()));
}

}  // namespace
