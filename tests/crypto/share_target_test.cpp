/*
 * Checks how difficulties and compact bits become 256-bit targets, and how a hash is compared with
 * them. Numbers are held as eight 32-bit words with the lowest first, while the tables are written
 * highest first and turned round by words_high_to_low. Real block headers then go the whole way:
 * double SHA-256, digest to words, and fulltest against targets on both sides of the hash.
 */
#include "crypto/share_target.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "chain/bitcoin_block_header.h"
#include "crypto/sha256.h"

namespace {

using Words = std::array<uint32_t, 8>;  // word 0 least significant

Words target_for(double difficulty) {
    Words target;
    diff_to_target(target.data(), difficulty);
    return target;
}

// Builds words from a list written most significant first (word 7 .. word 0).
Words words_high_to_low(std::array<uint32_t, 8> high_to_low) {
    Words words;
    for (int i = 0; i < 8; ++i)
        words[7 - i] = high_to_low[i];
    return words;
}

TEST(DiffToTarget, KnownDifficulties) {
    const double inf = std::numeric_limits<double>::infinity();
    // Difficulty 1 is 0xFFFF shifted left by 208 bits, and other difficulties divide it: 2 halves
    // word 6 to 0x7FFF8000, 0.5 doubles it and carries 1 into word 7, and 2^32 moves it down a
    // whole word. Zero fills just the top two words. Negative numbers, NaN and -0.0 give all ones,
    // so the sign of zero matters although -0.0 == 0.0.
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
    // The quotient is about 2.7e67 / 1e60, or 2.7e7: small enough to leave the upper words empty,
    // yet it must not be rounded down to zero.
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
    // One less in word 6 outweighs the largest values in the words below it, and larger_top shows
    // the reverse with word 7. A comparison that began at word 0 would get both wrong.
    Words smaller_top = words_high_to_low({0, 0x0000FFFE, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u});
    Words larger_top = words_high_to_low({1, 0, 0, 0, 0, 0, 0, 0});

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
    Words hash;
    for (int i = 0; i < 8; ++i)
        hash[i] = uint32_t(digest[4 * i]) | uint32_t(digest[4 * i + 1]) << 8 | uint32_t(digest[4 * i + 2]) << 16 |
                  uint32_t(digest[4 * i + 3]) << 24;
    EXPECT_EQ(hash[7], 0u);
    EXPECT_EQ(hash[6], 0x0019D668u);

    // Word 6 decides all three, as word 7 is zero on both sides: 0x0019D668 is below 0xFFFF0000
    // and 0x004188F5, but above 0x000FFFF0.
    EXPECT_TRUE(fulltest(hash.data(), target_for(1).data()));
    EXPECT_TRUE(fulltest(hash.data(), target_for(1000).data()));
    EXPECT_FALSE(fulltest(hash.data(), target_for(4096).data()));
}

}  // namespace

namespace {

TEST(BitsToTarget, CompactFormsExpandToTheirTargets) {
    // The top byte is an exponent in bytes and the low three bytes are the mantissa, shifted left
    // by exponent - 3 bytes. 0x1d00ffff shifts 0xffff by 26 bytes, or 208 bits; 0x21000001 shifts
    // 1 by 30 bytes, which sets bit 16 of word 7.
    const struct {
        uint32_t bits;
        Words expected;
    } cases[] = {
        // Difficulty 1: the same target the pool conversion gives.
        {0x1d00ffff, words_high_to_low({0, 0xFFFF0000, 0, 0, 0, 0, 0, 0})},
        // Regtest's limit.
        {0x207fffff, words_high_to_low({0x7FFFFF00, 0, 0, 0, 0, 0, 0, 0})},
        // Block 542213's bits: 0x2819a1 shifted by 0x17 - 3 bytes.
        {0x172819a1, words_high_to_low({0, 0, 0x2819a1, 0, 0, 0, 0, 0})},
        // Exponents below 3 shift the mantissa right.
        {0x02008000, words_high_to_low({0, 0, 0, 0, 0, 0, 0, 0x80})},
        {0x01003456, words_high_to_low({0, 0, 0, 0, 0, 0, 0, 0})},
        {0x21000001, words_high_to_low({0x00010000, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& row : cases) {
        Words target;
        bits_to_target(row.bits, target.data());
        EXPECT_EQ(target, row.expected) << std::hex << row.bits;
    }
    Words pool_target;
    bits_to_target(0x1d00ffff, pool_target.data());
    EXPECT_EQ(pool_target, target_for(1.0));
}

TEST(BitsToTarget, RealBlockHashMeetsItsBitsAndAHarderTargetDoesNot) {
    // Block 542213's header.
    const std::string header_hex =
        "000000208980ebb11236bacc66c447d5ad961bc546c0f9cc385a08000000000000000000135e9b653aee9a70028aff2db53d4f43f4"
        "484ad52558c3ae300410b79cb6a864df50a35ba11928171396e301";
    uint8_t header[80];
    for (size_t i = 0; i < 80; ++i)
        header[i] = uint8_t(std::stoul(header_hex.substr(2 * i, 2), nullptr, 16));
    uint8_t digest[32];
    sha256_double(header, 80, digest);
    Words hash;
    digest_to_words(digest, hash.data());
    Words target;
    bits_to_target(0x172819a1, target.data());
    EXPECT_TRUE(fulltest(hash.data(), target.data()));
    // The hash's top digits are 143a2c: under 2819a1 at that place, over 001000.
    bits_to_target(0x17001000, target.data());
    EXPECT_FALSE(fulltest(hash.data(), target.data()));
}

TEST(BitsToDifficulty, MatchesTheKnownNetworkDifficulties) {
    EXPECT_DOUBLE_EQ(bits_to_difficulty(0x1d00ffff), 1.0);
    // The tolerances are absolute and fit the size of each value: 1e-22 is about 2e-13 of this
    // one, and the 0.01 below is some ten steps between neighbouring doubles near 7e12.
    EXPECT_NEAR(bits_to_difficulty(0x207fffff), 4.656542373906925e-10, 1e-22);
    // Block 542213, worked out with exact integers in Python.
    EXPECT_NEAR(bits_to_difficulty(0x172819a1), 7019199231177.173, 0.01);
}

}  // namespace
