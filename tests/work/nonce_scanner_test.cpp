#include "work/nonce_scanner.h"

#include <gtest/gtest.h>

#include <random>

#include "crypto/share_target.h"

namespace {

// Splitting a range among threads must not change which nonce wins or how
// many nonces count as tested: short ranges of one or a few slices with hits
// everywhere, and long ones of many slices where several threads may hit in
// the same scan and the lowest hit must still win.
TEST(NonceScanner, ThreadsGiveTheSingleThreadResult) {
    struct Case {
        uint32_t longest_range;
        double difficulty;
    };
    const Case cases[] = {
        {97, 1.0 / (1 << 28)},          // about one nonce in 16 passes
        {3000, 700.0 / 4294967296.0},  // about one nonce in 700
    };
    const ScanEngine* engine = find_scan_engine("generic");
    ASSERT_NE(engine, nullptr);
    NonceScanner one(*engine, 1);
    NonceScanner three(*engine, 3);
    EXPECT_EQ(three.threads(), 3u);

    std::mt19937 random(20261215);
    for (const Case& c : cases) {
        uint32_t target[8];
        diff_to_target(target, c.difficulty);
        int found = 0;
        for (int round = 0; round < 200; ++round) {
            uint8_t header[80];
            for (uint8_t& byte : header)
                byte = uint8_t(random());
            ScanJob job;
            prepare_scan_job(header, job);
            const uint32_t first = random();
            const uint32_t count = 1 + random() % c.longest_range;
            const uint32_t clamped = uint32_t(std::min<uint64_t>(count, (uint64_t(1) << 32) - first));

            const ScanOutcome expected = one.scan(job, target, first, clamped);
            const ScanOutcome split = three.scan(job, target, first, clamped);
            ASSERT_EQ(split.found, expected.found) << "range " << c.longest_range << " round " << round;
            ASSERT_EQ(split.tested, expected.tested) << "range " << c.longest_range << " round " << round;
            if (expected.found) {
                ASSERT_EQ(split.nonce, expected.nonce) << "range " << c.longest_range << " round " << round;
                ++found;
            }
        }
        // Hits in later threads' slices as well as misses.
        EXPECT_GT(found, 20) << "range " << c.longest_range;
        EXPECT_LT(found, 200) << "range " << c.longest_range;
    }
}

}  // namespace
