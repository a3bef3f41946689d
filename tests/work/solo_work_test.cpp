/*
 * Checks that mining on a node's block template and submitting the result agree. A SoloBlock and a
 * MiningWork come from the same template; the miner returns just a Share, and
 * solo_header_for_share rebuilds the header from the block and that share. Shares that do not fit
 * the job must be refused. The last tests compare the scanning target with the exact block target
 * and check the block test on finished headers.
 */
#include "work/solo_work.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "crypto/share_target.h"
#include "support/test_hex.h"

namespace {

// A taproot output script: version 1, a push of 32 bytes, then the key bytes.
const std::string p2tr_script = "5120" + std::string(64, 'a');

// n sits in the first two bytes, low byte first, so each transaction of a template has its own id.
Hash256 numbered(uint16_t n) {
    Hash256 id{};
    id[0] = uint8_t(n);
    id[1] = uint8_t(n >> 8);
    id[31] = 0x3c;
    return id;
}

BlockTemplate sample_template(uint32_t height, size_t transactions, bool with_commitment) {
    BlockTemplate t;
    t.version = 0x20000000;
    // Runs from 1 to 218 in steps of 7 without wrapping, so all bytes differ and a reordered hash
    // would show.
    for (size_t i = 0; i < 32; ++i)
        t.previous_block[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < transactions; ++i)
        t.transactions.push_back({"00", numbered(uint16_t(i + 1)), 100});
    t.coinbase_value = 625'000'000;
    t.bits = 0x207fffff;
    t.curtime = 1'700'000'000;
    // Later than curtime on purpose: the job must take this time, as the header test expects.
    t.mintime = 1'700'000'100;
    t.height = height;
    // An OP_RETURN output pushing 36 bytes: the 4-byte witness commitment marker and a 32-byte
    // hash.
    if (with_commitment)
        t.witness_commitment_script = bytes_from_hex("6a24aa21a9ed" + std::string(64, 'c'));
    return t;
}

// What the miner sends for a job at a given extranonce2 and nonce.
Share share_of(const MiningWork& work, uint32_t nonce) {
    Share share;
    share.job_id = work.get_job_id();
    share.extranonce2 = work.xnonce2();
    share.ntime = work.ntime();
    share.nonce = nonce;
    share.version = work.version();
    return share;
}

std::string header_hex(const BitcoinBlockHeader& header) { return hex_from_bytes(header.header_bytes(), 80); }

}  // namespace

// The header the miner scans must be the header of the block that is
// submitted, for every coinbase shape and extranonce.
TEST(SoloWork, MinerHeaderIsTheSubmittedBlocksHeader) {
    const struct {
        // Heights at the edges of script number encoding: 16 is the last with an opcode of its
        // own, 17 needs a push, 300 takes two bytes, and 8388608 is 0x800000, whose top bit forces
        // a fourth byte.
        uint32_t height;
        // With the coinbase the trees have 1, 2, 3, 6 and 8 leaves, so levels with an odd number
        // of hashes occur as well as even ones.
        size_t transactions;
        bool commitment;
    } cases[] = {{1, 0, false}, {16, 1, true}, {17, 2, false}, {300, 5, true}, {8388608, 7, true}};
    for (const auto& row : cases) {
        const BlockTemplate t = sample_template(row.height, row.transactions, row.commitment);
        SoloBlock block(t, bytes_from_hex(p2tr_script), "/palvoren/");
        std::optional<MiningWork> work = solo_mining_work(t, block, "7", true);
        ASSERT_TRUE(work) << row.height;
        EXPECT_EQ(work->nbits(), t.bits);
        EXPECT_EQ(work->ntime(), t.mintime);
        EXPECT_TRUE(work->get_clean_jobs());
        // Both ends of the 64-bit range, and a value whose bytes all differ, to catch a wrong byte
        // order.
        for (uint64_t xnonce2 : {uint64_t(0), uint64_t(1), uint64_t(0x0102030405060708), ~uint64_t(0)}) {
            work->set_xnonce2(xnonce2);
            BitcoinBlockHeader mined = work->header(t.version, work->merkle_root());
            mined.set_nonce(0xdeadbeef);
            // This also puts the share's extranonce2 into the block, so the block's coinbase must
            // be read after it.
            const std::optional<BitcoinBlockHeader> rebuilt = solo_header_for_share(block, share_of(*work, 0xdeadbeef));
            ASSERT_TRUE(rebuilt);
            EXPECT_EQ(header_hex(*rebuilt), header_hex(mined)) << row.height << " " << xnonce2;
            // The coinbase the miner hashed is the one the block carries.
            const std::vector<uint8_t> coinbase = block.coinbase_transaction(false);
            EXPECT_EQ(hex_from_bytes(coinbase.data(), coinbase.size()),
                      hex_from_bytes(work->coinbase().data(), work->coinbase().size()));
        }
    }
}

TEST(SoloWork, SharesThatDoNotFitTheJobAreRefused) {
    const BlockTemplate t = sample_template(300, 2, true);
    SoloBlock block(t, bytes_from_hex(p2tr_script), "");
    const std::optional<MiningWork> work = solo_mining_work(t, block, "1", false);
    ASSERT_TRUE(work);
    const Share good = share_of(*work, 5);
    // The unchanged share has to pass first; only then does a refusal below come from the one
    // thing changed.
    ASSERT_TRUE(solo_header_for_share(block, good));

    Share other_time = good;
    other_time.ntime = work->ntime() + 1;
    Share short_extranonce = good;
    short_extranonce.extranonce2.resize(4);
    Share rolled = good;
    // Bit 13 lies inside the mask given with it, yet a rolled version is refused.
    rolled.version |= 0x2000;
    rolled.version_mask = 0x1fffe000;
    const std::pair<const char*, Share> bad_shares[] = {
        {"other time", other_time}, {"short extranonce", short_extranonce}, {"rolled version", rolled}};
    for (const auto& [name, bad] : bad_shares)
        EXPECT_FALSE(solo_header_for_share(block, bad)) << name;
}

// The scanning target may be easier than the block's, never harder: a
// harder one would throw blocks away.
TEST(SoloWork, ShareTargetNeverMissesABlock) {
    for (uint32_t bits : {0x207fffffu, 0x1f00ffffu, 0x1e100000u, 0x1d00ffffu, 0x172819a1u, 0x1b0404cbu, 0x2100ffffu,
                          0x1e7fffffu, 0x03000001u}) {
        uint32_t exact[8];
        uint32_t scanning[8];
        bits_to_target(bits, exact);
        // The target makes a detour through a floating-point difficulty, so it cannot be expected
        // to come back bit for bit.
        diff_to_target(scanning, solo_share_difficulty(bits));
        // The exact target is the largest hash that still makes a block; if it passes the scanning
        // target, so does every smaller one.
        EXPECT_TRUE(fulltest(exact, scanning)) << std::hex << bits;
        // And only a hair easier: the same top 64 bits, or one more.
        int top = 7;
        // Words run from least to most significant, so this finds the highest one in use.
        while (top > 0 && exact[top] == 0)
            --top;
        // A target such as 0x03000001, which is just 1, fits in the lowest word and has no second
        // word to compare.
        if (top >= 1) {
            const uint64_t exact_top = uint64_t(exact[top]) << 32 | exact[top - 1];
            const uint64_t scanning_top = uint64_t(scanning[top]) << 32 | scanning[top - 1];
            // Allows an excess of one part in 2^29, plus one for small values where the shift
            // gives zero.
            EXPECT_LE(scanning_top - exact_top, (exact_top >> 29) + 1) << std::hex << bits;
        }
    }
}

TEST(SoloWork, BlockTargetComesFromTheHeadersBits) {
    BitcoinBlockHeader genesis = BitcoinBlockHeader::GenesisBlock();
    EXPECT_TRUE(meets_block_target(genesis));
    // The genesis header meets its own target, and the next nonce gives an unrelated hash that
    // does not.
    genesis.set_nonce(genesis.get_nonce() + 1);
    EXPECT_FALSE(meets_block_target(genesis));
    // At regtest's bits about every other hash is a block: both verdicts occur.
    BitcoinBlockHeader easy = BitcoinBlockHeader::GenesisBlock();
    // Only the bits change, so a different verdict must come from the target read out of the
    // header.
    easy.set_nbits(0x207fffff);
    int met = 0;
    for (uint32_t nonce = 0; nonce < 64; ++nonce) {
        easy.set_nonce(nonce);
        met += meets_block_target(easy) ? 1 : 0;
    }
    // About 32 of 64 are expected. The headers are fixed, so the count is the same on every run.
    EXPECT_GT(met, 8);
    EXPECT_LT(met, 56);
}
