#include "chain/difficulty.h"

#include <gtest/gtest.h>

#include <limits>

#include "crypto/share_target.h"

namespace {

TEST(NetworkDifficulty, FromCompactBits) {
    const struct {
        uint32_t nbits;
        double difficulty;
    } cases[] = {
        {0x1d00ffff, 1.0},                 // genesis
        {0x1b0404cb, 16307.420938523983},  // the usual worked example
        {0x1b04864c, 14484.1623612254},    // block 100000
        {0x1d00fffe, 65535.0 / 65534.0},   // one step above the difficulty-1 target's mantissa
        {0x1e00ffff, 1.0 / 256},           // one byte more of exponent
        {0x1d000000, 0},                   // no target
        {0x1d80ffff, 0},                   // negative: the sign bit is set
    };
    for (const auto& c : cases)
        EXPECT_NEAR(network_difficulty_from_nbits(c.nbits), c.difficulty, c.difficulty * 1e-12) << std::hex << c.nbits;
}

TEST(HashDifficulty, IsTheDifficultyOneTargetOverTheHash) {
    uint32_t hash[8] = {};
    hash[6] = 0xFFFF0000;  // exactly 0xFFFF * 2^208
    EXPECT_DOUBLE_EQ(hash_difficulty(hash), 1.0);
    hash[6] = 0x7FFF8000;
    EXPECT_DOUBLE_EQ(hash_difficulty(hash), 2.0);
    const uint32_t largest[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    EXPECT_NEAR(hash_difficulty(largest), 0xFFFF / 0x1p48, 1e-20);
    const uint32_t zero[8] = {};
    EXPECT_EQ(hash_difficulty(zero), std::numeric_limits<double>::max());
}

// A hash right at the share target of a difficulty reaches that difficulty.
TEST(HashDifficulty, AgreesWithTheShareTarget) {
    for (const double difficulty : {0.0043, 0.5, 1.0, 1000.0, 5.39e6}) {
        uint32_t target[8];
        diff_to_target(target, difficulty);
        EXPECT_NEAR(hash_difficulty(target), difficulty, difficulty * 1e-6) << difficulty;
    }
}

}  // namespace
