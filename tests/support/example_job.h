#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_hex.h"
#include "work/mining_work.h"

// The job most work tests mine: coinbase aabb | extranonce1 | extranonce2 |
// eeff, no branch, version 20000000, time 5ba350df.
inline JobFields example_job_fields(const std::string& id, bool clean, const std::string& xnonce1_hex = "0c0d",
                                    uint64_t xnonce2_size = 4) {
    CoinbaseParts parts;
    parts.coinbase1 = {0xaa, 0xbb};
    parts.xnonce1 = bytes_from_hex(xnonce1_hex);
    parts.xnonce2_size = xnonce2_size;
    parts.coinbase2 = {0xee, 0xff};
    JobFields fields;
    fields.job_id = id;
    fields.version = 0x20000000;
    fields.merkle = std::move(parts);
    fields.nbits = 0x1d00ffff;
    fields.ntime = 0x5ba350df;
    fields.clean_jobs = clean;
    return fields;
}

// Builds a job that must be valid, without its lines on standard output.
inline MiningWork quiet_job(JobFields fields) {
    testing::internal::CaptureStdout();
    std::optional<MiningWork> work = MiningWork::from_fields(std::move(fields));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(work.has_value());
    return *work;
}
