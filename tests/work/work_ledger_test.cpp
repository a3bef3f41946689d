#include "work/work_ledger.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "support/example_job.h"

namespace {

MiningWork job(const std::string& id, uint64_t xnonce2_size, const std::string& xnonce1 = "0c0d") {
    return quiet_job(example_job_fields(id, true, xnonce1, xnonce2_size));
}

constexpr uint64_t all_nonces = WorkLedger::nonces_per_header;

TEST(RolledVersion, DepositsTheIndexIntoTheMaskBitsOverTheJobsOwn) {
    const struct {
        uint32_t job_version, mask;
        uint64_t index;
        uint32_t expected;
    } cases[] = {
        {0x20000000, 0x1fffe000, 0, 0x20000000},
        {0x20000000, 0x1fffe000, 1, 0x20002000},
        {0x20000000, 0x1fffe000, 2, 0x20004000},
        {0x20000000, 0x1fffe000, 0xffff, 0x3fffe000},
        {0x20000000, 0x00000000, 5, 0x20000000},
        {0x20002000, 0x0000a000, 1, 0x20000000},  // the job's own bit is index 0's
        {0x20000000, 0x0000a000, 2, 0x20008000},
        {0x20000000, 0x0000a000, 3, 0x2000a000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rolled_version(c.job_version, c.mask, c.index), c.expected) << c.index;
}

// Versions first, then the next extranonce2; every header is new.
TEST(WorkLedger, RollsVersionBitsBeforeExtranonce2) {
    WorkLedger ledger;
    const MiningWork work = job("a", 1);
    const uint32_t mask = 0x00006000;  // two bits: four versions
    std::vector<std::pair<uint64_t, uint32_t>> order;
    for (int i = 0; i < 9; ++i) {
        const std::optional<WorkLedger::Header> header = ledger.next_header(work, mask);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->next_nonce, 0u);
        EXPECT_EQ(header->mask, mask);
        order.emplace_back(header->xnonce2, header->version);
        ledger.record_progress(work, all_nonces);
    }
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {
        {0, 0x20000000}, {0, 0x20002000}, {0, 0x20004000}, {0, 0x20006000}, {1, 0x20000000},
        {1, 0x20002000}, {1, 0x20004000}, {1, 0x20006000}, {2, 0x20000000}};
    EXPECT_EQ(order, expected);
}

TEST(WorkLedger, JobSentAgainGoesOnWhereItStopped) {
    WorkLedger ledger;
    const MiningWork first = job("a", 2);
    ASSERT_TRUE(ledger.next_header(first, 0));
    ledger.record_progress(first, 12345);

    // Another connection with the same extranonce1 gets the same job again.
    const MiningWork again = job("a", 2);
    std::optional<WorkLedger::Header> header = ledger.next_header(again, 0);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->xnonce2, 0u);
    EXPECT_EQ(header->next_nonce, 12345u);

    // Other jobs, or the same one for another extranonce1, start afresh.
    for (const MiningWork& other : {job("b", 2), job("a", 2, "0c0e")}) {
        header = ledger.next_header(other, 0);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->next_nonce, 0u);
    }
    // And mining on after them still continues the first.
    header = ledger.next_header(first, 0);
    EXPECT_EQ(header->next_nonce, 12345u);
}

TEST(WorkLedger, NewMaskNeverRepeatsAHeader) {
    WorkLedger ledger;
    const MiningWork work = job("a", 0);  // one extranonce2 value: versions are all there is
    std::set<uint32_t> versions;
    const uint32_t masks[] = {0x00006000, 0x00006000, 0x0000c000, 0x0000c000, 0x0000c000, 0x00018000, 0};
    for (uint32_t mask : masks) {
        const std::optional<WorkLedger::Header> header = ledger.next_header(work, mask);
        if (!header)
            break;
        EXPECT_EQ(header->version & ~mask, work.version() & ~mask);
        EXPECT_TRUE(versions.insert(header->version).second) << std::hex << header->version;
        ledger.record_progress(work, all_nonces);
    }
    // The job's own and 2000; then 4000, 8000 and c000; then 10000 (8000 is
    // taken). Without a mask only the job's own version is left, and it is taken.
    EXPECT_EQ(versions, (std::set<uint32_t>{0x20000000, 0x20002000, 0x20004000, 0x20008000, 0x2000c000,
                                            0x20010000}));
    EXPECT_FALSE(ledger.next_header(work, 0));
}

TEST(WorkLedger, HeaderInProgressUnderAnotherMaskContinuesOnlyIfItFits) {
    WorkLedger ledger;
    const MiningWork work = job("a", 1);
    ASSERT_TRUE(ledger.next_header(work, 0x6000));
    ledger.record_progress(work, all_nonces);
    std::optional<WorkLedger::Header> header = ledger.next_header(work, 0x6000);
    ASSERT_EQ(header->version, 0x20002000u);
    ledger.record_progress(work, 99);

    // Still inside the new mask: goes on at nonce 99.
    header = ledger.next_header(work, 0x2000);
    EXPECT_EQ(header->version, 0x20002000u);
    EXPECT_EQ(header->next_nonce, 99u);
    // Rolling withdrawn: the job's own version, never begun with extranonce2 1.
    header = ledger.next_header(work, 0);
    EXPECT_EQ(header->version, 0x20000000u);
    EXPECT_EQ(header->xnonce2, 1u);
    EXPECT_EQ(header->next_nonce, 0u);
}

TEST(WorkLedger, SpentJobHasNoHeader) {
    WorkLedger ledger;
    const MiningWork work = job("a", 0);
    ASSERT_TRUE(ledger.next_header(work, 0));
    ledger.record_progress(work, all_nonces - 1);
    EXPECT_TRUE(ledger.next_header(work, 0));
    ledger.record_progress(work, all_nonces);
    EXPECT_FALSE(ledger.next_header(work, 0));

    const MiningWork one_byte = job("b", 1);
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(ledger.next_header(one_byte, 0)) << i;
        ledger.record_progress(one_byte, all_nonces);
    }
    EXPECT_FALSE(ledger.next_header(one_byte, 0));
}

// Memory stays bounded: the oldest job is forgotten, recent ones are kept.
TEST(WorkLedger, KeepsTheMostRecentJobs) {
    WorkLedger ledger;
    for (size_t i = 0; i <= WorkLedger::max_jobs; ++i) {
        const MiningWork work = job("job" + std::to_string(i), 4);
        ASSERT_TRUE(ledger.next_header(work, 0));
        ledger.record_progress(work, 1000 + i);
    }
    EXPECT_EQ(ledger.next_header(job("job0", 4), 0)->next_nonce, 0u);
    EXPECT_EQ(ledger.next_header(job("job2", 4), 0)->next_nonce, 1002u);
    EXPECT_EQ(ledger.next_header(job("job" + std::to_string(WorkLedger::max_jobs), 4), 0)->next_nonce,
              1000u + WorkLedger::max_jobs);
}

}  // namespace
