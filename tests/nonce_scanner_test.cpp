#include "nonce_scanner.h"

#include <gtest/gtest.h>

#include <random>

#include "share_target.h"

namespace {

// Splitting a range among threads must not change which nonce wins or how
// many nonces count as tested.
TEST(NonceScanner, ThreadsGiveTheSingleThreadResult) {
    const ScanEngine* engine = find_scan_engine("generic");
    ASSERT_NE(engine, nullptr);
    NonceScanner one(*engine, 1);
    NonceScanner three(*engine, 3);
    EXPECT_EQ(three.threads(), 3u);

    std::mt19937 random(20261215);
    uint32_t target[8];
    diff_to_target(target, 1.0 / (1 << 28));  // about one nonce in sixteen passes
    int found = 0;
    for (int round = 0; round < 200; ++round) {
        uint8_t header[80];
        for (uint8_t& byte : header)
            byte = uint8_t(random());
        ScanJob job;
        prepare_scan_job(header, job);
        const uint32_t first = random();
        const uint32_t count = 1 + random() % 97;
        const uint32_t clamped = uint32_t(std::min<uint64_t>(count, (uint64_t(1) << 32) - first));

        const ScanOutcome expected = one.scan(job, target, first, clamped);
        const ScanOutcome split = three.scan(job, target, first, clamped);
        ASSERT_EQ(split.found, expected.found) << "round " << round;
        ASSERT_EQ(split.tested, expected.tested) << "round " << round;
        if (expected.found) {
            ASSERT_EQ(split.nonce, expected.nonce) << "round " << round;
            ++found;
        }
    }
    // The rounds must exercise hits in later threads' parts as well as misses.
    EXPECT_GT(found, 20);
    EXPECT_LT(found, 200);
}

}  // namespace
