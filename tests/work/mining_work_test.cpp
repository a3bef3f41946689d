/*
 * Builds jobs from example fields and checks what the resulting MiningWork reports: its
 * extranonce2 range, coinbase, merkle root, header, identity, and refusals of bad fields. The
 * merkle member of the fields holds either CoinbaseParts, from which coinbase and root are
 * computed, or a ReadyMerkleRoot that is used as given. Most tests build through quiet_job; those
 * that examine console text call MiningWork::from_fields directly between gtest's capture calls.
 * set_xnonce2 changes a job in place, so coinbase and root must be read after it.
 */
#include "work/mining_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "crypto/sha256.h"
#include "support/example_job.h"
#include "support/test_hex.h"

namespace {

std::string coinbase_hex(const MiningWork& work) { return hex_from_bytes(work.coinbase().data(), work.coinbase().size()); }

// Bytes 01 to 20 hex, all different, so a root copied in the wrong order or to the wrong offset
// cannot compare equal.
ReadyMerkleRoot counting_root() {
    ReadyMerkleRoot root;
    for (size_t i = 0; i < root.size(); ++i)
        root[i] = uint8_t(i + 1);
    return root;
}

// Assigning a root replaces the example's CoinbaseParts, so these fields no longer hold coinbase
// pieces, extranonce1 or a branch.
JobFields ready_root_fields(const std::string& id) {
    JobFields fields = example_job_fields(id, true);
    fields.merkle = counting_root();
    return fields;
}

TEST(MiningWork, Extranonce2ValuesFollowItsSize) {
    const struct {
        uint64_t size;
        // 256 to the power of size, held at the largest uint64_t once 2^64 no longer fits; sizes 8
        // and 12 therefore give the same count. Size 0 still has one value, the empty one.
        uint64_t values;
        // A value to set, not always the highest. 0x10000 in four bytes must read 00010000, which
        // pins big-endian order, and in twelve bytes the 64-bit value gets four zero bytes in
        // front.
        uint64_t last;
        std::string last_hex;
    } cases[] = {
        {0, 1, 0, ""},
        {1, 256, 255, "ff"},
        {4, uint64_t(1) << 32, 0x10000, "00010000"},
        {8, ~uint64_t(0), 0x0102030405060708, "0102030405060708"},
        {12, ~uint64_t(0), 0xfffffffffffffffe, "00000000fffffffffffffffe"},
    };
    for (const auto& c : cases) {
        // Extranonce1 is empty here, so only extranonce2 stands between aabb and eeff in the
        // coinbase.
        MiningWork work = quiet_job(example_job_fields("a", true, "", c.size));
        EXPECT_EQ(work.xnonce2_values(), c.values) << c.size;
        work.set_xnonce2(c.last);
        EXPECT_EQ(work.xnonce2(), bytes_from_hex(c.last_hex)) << c.size;
        EXPECT_EQ(coinbase_hex(work), "aabb" + c.last_hex + "eeff") << c.size;
    }
}

// The branch joins the coinbase's hash to the root, each step hashed after
// the running hash.
TEST(MiningWork, MerkleRootClimbsTheBranchFromTheCoinbase) {
    JobFields fields = example_job_fields("a", true, "0c0d", 2);
    std::array<uint8_t, 32> step;
    step.fill(0xcc);
    std::get<CoinbaseParts>(fields.merkle).merkle_branch = {step};
    const MiningWork work = quiet_job(fields);

    // set_xnonce2 is not called, so extranonce2 has its starting value, two zero bytes: aabb, then
    // 0c0d, then 0000, then eeff.
    const std::vector<uint8_t> coinbase = bytes_from_hex("aabb0c0d0000eeff");
    uint8_t pair[64];
    // The hash fills the first 32 bytes of pair and the branch step the last 32. Swapping the
    // halves would give another root.
    sha256_double(coinbase.data(), coinbase.size(), pair);
    std::copy(step.begin(), step.end(), pair + 32);
    uint8_t root[32];
    sha256_double(pair, 64, root);
    EXPECT_EQ(hex_from_bytes(work.merkle_root().data(), 32), hex_from_bytes(root, 32));
}

// A ready root (a channel that hands out the root itself): nothing to roll
// but the nonce, the time and the version; the header carries the root as
// given.
TEST(MiningWork, ReadyMerkleRootGoesIntoTheHeaderAsGiven) {
    testing::internal::CaptureStdout();
    std::optional<MiningWork> work = MiningWork::from_fields(ready_root_fields("r1"));
    ASSERT_TRUE(work);
    // Made inside the capture, so anything printed by from_fields or by header ends up in out.
    const BitcoinBlockHeader header = work->header(work->version(), work->merkle_root());
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(work->xnonce2_values(), 1u);
    EXPECT_TRUE(work->xnonce2().empty());
    EXPECT_TRUE(work->coinbase().empty());
    // Zero is the single value in range, and setting it must leave the root alone.
    work->set_xnonce2(0);
    EXPECT_EQ(work->merkle_root(), counting_root());
    const ReadyMerkleRoot root = counting_root();
    // The root starts at byte 36 of a block header, after 4 bytes of version and 32 of the
    // previous block's hash.
    EXPECT_TRUE(std::equal(root.begin(), root.end(), header.header_bytes() + 36));
    EXPECT_EQ(out.find("[ctor] Coinbase"), std::string::npos) << out;
    EXPECT_EQ(out.substr(0, out.find('\n')), "[ctor] Version: 20000000");
    // The log shows the root from its last byte backwards: 20, 1f, 1e, 1d.
    EXPECT_NE(out.find("[ctor] Merkle root: 201f1e1d"), std::string::npos) << out;
}

// The same work, however often sent, has one identity; any other field,
// extranonce1 or form gives another.
TEST(MiningWork, IdentityCoversExtranonce1JobIdAndEveryField) {
    const MiningWork base = quiet_job(example_job_fields("a", true));
    EXPECT_EQ(quiet_job(example_job_fields("a", true)).identity(), base.identity());
    // The flag in the second argument takes no part in the identity.
    EXPECT_EQ(quiet_job(example_job_fields("a", false)).identity(), base.identity());

    // Ten equal copies, each then changed in one place, so an equal identity points at the one
    // field that was left out.
    std::vector<JobFields> changed(10, example_job_fields("a", true));
    changed[0].job_id = "b";
    changed[1].version ^= 1;
    changed[2].prev_block[5] ^= 1;
    changed[3].nbits ^= 1;
    changed[4].ntime ^= 1;
    std::get<CoinbaseParts>(changed[5].merkle).coinbase1.push_back(0);
    std::get<CoinbaseParts>(changed[6].merkle).xnonce1 = {0x0c, 0x0e};
    std::get<CoinbaseParts>(changed[7].merkle).xnonce2_size = 3;
    std::get<CoinbaseParts>(changed[8].merkle).merkle_branch.push_back({});
    changed[9].merkle = counting_root();
    std::vector<MiningWork> others;
    for (JobFields& fields : changed)
        others.push_back(quiet_job(std::move(fields)));
    // Two ready roots under the same job id, one bit apart, must differ as well.
    JobFields other_root = ready_root_fields("a");
    std::get<ReadyMerkleRoot>(other_root.merkle)[0] ^= 1;
    others.push_back(quiet_job(std::move(other_root)));
    for (size_t i = 0; i < others.size(); ++i) {
        EXPECT_NE(others[i].identity(), base.identity()) << i;
        // Comparing with base alone would miss two changes that lead to the same identity, so the
        // eleven others are also compared with each other, 55 pairs in all.
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(others[i].identity(), others[j].identity()) << i << " " << j;
    }
}

// Whoever fills the fields (a pool's message, a node's template), the
// bounds hold: one refusal line, no job, nothing on standard output.
TEST(MiningWork, RefusesFieldsOutOfBounds) {
    // 66 hex digits make 33 bytes, one above the limit. The other two long cases are one over as
    // well: 33 bytes and 129 characters.
    JobFields long_xnonce1 = example_job_fields("a", true, std::string(66, 'a'));
    JobFields long_xnonce2 = example_job_fields("a", true, "", 33);
    // A ready root has no extranonces to check, but its job id is held to the same rule.
    JobFields ready_root_bad_id = ready_root_fields(std::string(129, 'j'));
    const struct {
        const char* name;
        JobFields fields;
        std::string message;
    } cases[] = {
        {"empty job id", example_job_fields("", true), "job_id must be 1 to 128 printable ASCII characters"},
        {"job id with newline", example_job_fields("a\nb", true), "job_id must be 1 to 128 printable"},
        {"job id too long, ready root", ready_root_bad_id, "job_id must be 1 to 128 printable"},
        {"extranonce1 too long", long_xnonce1, "extranonce1 of 33 bytes is longer than 32"},
        {"extranonce2 too long", long_xnonce2, "extranonce2 size 33 is above 32"},
    };
    for (const auto& c : cases) {
        // Captured anew for each case, so the line count below belongs to one refusal.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::optional<MiningWork> work = MiningWork::from_fields(c.fields);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(work.has_value()) << c.name;
        // A search, not an equality, so a case may give just the beginning of its message.
        EXPECT_NE(err.find("[MiningWork::MiningWork] Refused job: " + c.message), std::string::npos)
            << c.name << ": " << err;
        // A job id such as "a\nb" printed raw would add a second newline and fail here.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
        EXPECT_EQ(out, "") << c.name;
    }
}

}  // namespace
