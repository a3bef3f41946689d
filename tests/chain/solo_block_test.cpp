/*
 * Builds solo-mining blocks from a made-up template and compares their bytes with hex laid out by
 * hand. template_542213 supplies the template, block_542213 wraps it in a SoloBlock with a payout
 * script, a tag and a fixed extranonce, and the tests read back the coinbase, the header and the
 * block text. The extranonce is part of the coinbase, so changing it changes the txid and the
 * merkle root; a header fits only the extranonce it was made under.
 */
#include "chain/solo_block.h"

#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "support/test_hex.h"

namespace {

const std::string p2wpkh_script = "0014751e76e8199196d454941c45d1b3a323f1433bd6";
const std::string commitment = "6a24aa21a9ed" + std::string(64, 'c');
const std::string legacy_tx =
    "0100000001" + std::string(64, '1') + "00000000" + "00" + "ffffffff" + "01" + "e803000000000000" + "0151" +
    "00000000";

// Sixteen bits keep the ids distinct in the 300-transaction block, and the 0x5a at the far end
// would expose a reversed id.
Hash256 numbered(uint16_t n) {
    Hash256 id{};
    id[0] = uint8_t(n);
    id[1] = uint8_t(n >> 8);
    id[31] = 0x5a;
    return id;
}

Hash256 sha256d(const std::vector<uint8_t>& bytes) {
    uint8_t once[32];
    SHA256(bytes.data(), bytes.size(), once);
    Hash256 twice;
    SHA256(once, 32, twice.data());
    return twice;
}

// Block 542213's header fields, with transactions of our own.
BlockTemplate template_542213(size_t transactions, bool with_commitment) {
    BlockTemplate t;
    t.version = 0x20000000;
    // These bytes are already in header order, so unlike a hash from a JSON template they are
    // copied without reversing.
    const std::vector<uint8_t> previous =
        bytes_from_hex("8980ebb11236bacc66c447d5ad961bc546c0f9cc385a08000000000000000000");
    std::copy(previous.begin(), previous.end(), t.previous_block.begin());
    for (size_t i = 0; i < transactions; ++i)
        t.transactions.push_back({legacy_tx, numbered(uint16_t(i + 1)), 100});
    t.coinbase_value = 5'000'000'000;
    t.bits = 0x172819a1;
    t.curtime = 0x5ba350df;
    t.mintime = 0x5ba35000;
    t.height = 542213;
    if (with_commitment)
        t.witness_commitment_script = bytes_from_hex(commitment);
    return t;
}

SoloBlock block_542213(size_t transactions, bool with_commitment) {
    SoloBlock block(template_542213(transactions, with_commitment), bytes_from_hex(p2wpkh_script), "/palvoren/");
    // Eight different bytes make the order visible: the low byte goes first, so the coinbase holds
    // 01 to 08 ascending.
    block.set_extranonce(0x0807060504030201);
    return block;
}

std::string hex(const std::vector<uint8_t>& bytes) { return hex_from_bytes(bytes.data(), bytes.size()); }

TEST(HeightPush, MinimalNumbersAsANodeWritesThem) {
    // Heights 1 to 16 are single opcodes, 51 to 60. Larger ones are a length byte and the number
    // low byte first, with an extra zero byte when the top bit is set, because that bit is the
    // sign: 127 is 017f but 128 is 028000.
    const struct {
        uint32_t height;
        const char* push;
    } cases[] = {
        {1, "51"},          {16, "60"},         {17, "0111"},           {127, "017f"},
        {128, "028000"},    {255, "02ff00"},    {256, "020001"},        {32767, "02ff7f"},
        {32768, "03008000"}, {542213, "03054608"}, {8388607, "03ffff7f"}, {8388608, "0400008000"},
        {0x7fffffff, "04ffffff7f"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(hex(height_push(row.height)), row.push) << row.height;
}

TEST(SoloBlock, TagMustBeShortPrintableText) {
    const struct {
        std::string tag;
        bool ok;
    } cases[] = {
        {"", true}, {"/palvoren/", true}, {std::string(20, 'x'), true}, {" ~", true},
        {std::string(21, 'x'), false}, {"a\nb", false}, {"caf\xc3\xa9", false}, {"\x7f", false},
    };
    for (const auto& row : cases) {
        // An empty result means the tag is fine. Space (0x20) and ~ (0x7e) are the accepted ends
        // of the character range, and 20 bytes pass where 21 don't.
        const std::string problem = SoloBlock::tag_problem(row.tag);
        EXPECT_EQ(problem.empty(), row.ok) << row.tag << ": " << problem;
        EXPECT_EQ(problem.find('\n'), std::string::npos);
    }
}

TEST(SoloBlock, CoinbaseBytesWithAndWithoutWitness) {
    const SoloBlock block = block_542213(2, true);
    // The script is 0x18 = 24 bytes: 4 for the height push, 9 for the extranonce push and 11 for
    // the tag push.
    const std::string input = "01" + std::string(64, '0') + "ffffffff" +
                              "18" "03054608" "080102030405060708" "0a2f70616c766f72656e2f" + "ffffffff";
    const std::string outputs = "02" "00f2052a01000000" "16" + p2wpkh_script + "0000000000000000" "26" + commitment;
    EXPECT_EQ(hex(block.coinbase_transaction(false)), "02000000" + input + outputs + "00000000");
    EXPECT_EQ(hex(block.coinbase_transaction(true)),
              "02000000" "0001" + input + outputs + "01" "20" + std::string(64, '0') + "00000000");
    EXPECT_EQ(block.coinbase_txid(), sha256d(block.coinbase_transaction(false)));
}

TEST(SoloBlock, NoCommitmentMeansOneOutputAndNoWitness) {
    // With an empty tag no tag push is written, so the script is 4 + 9 = 13 bytes, 0x0d.
    SoloBlock block(template_542213(0, false), bytes_from_hex("6a"), "");
    EXPECT_EQ(block.coinbase_transaction(true), block.coinbase_transaction(false));
    EXPECT_EQ(hex(block.coinbase_transaction(false)),
              "02000000" "01" + std::string(64, '0') + "ffffffff" "0d" "03054608" "080000000000000000" "ffffffff" +
                  "01" "00f2052a01000000" "01" "6a" "00000000");
    // Alone in its block, the coinbase txid is the merkle root.
    EXPECT_EQ(block.merkle_root(), block.coinbase_txid());
}

TEST(SoloBlock, HeaderCarriesTheTemplateAndTheMerkleRootOverAllTransactions) {
    SoloBlock block = block_542213(5, true);
    BitcoinBlockHeader header = block.header_template();
    header.set_nonce(0x01e39613);
    // Everything but the merkle root is block 542213's real header.
    const std::string real =
        "000000208980ebb11236bacc66c447d5ad961bc546c0f9cc385a08000000000000000000135e9b653aee9a70028aff2db53d4f43f4"
        "484ad52558c3ae300410b79cb6a864df50a35ba11928171396e301";
    const std::string ours = hex_from_bytes(header.header_bytes(), 80);
    // The first 36 bytes are the version and previous hash; the merkle root takes the next 32, so
    // time, bits and nonce start at digit 136.
    EXPECT_EQ(ours.substr(0, 72), real.substr(0, 72));
    EXPECT_EQ(ours.substr(136), real.substr(136));

    // Root over coinbase and template txids, by hand: ((c,1),(2,3)),((4,5),(4,5)).
    auto pair = [](const Hash256& a, const Hash256& b) {
        std::vector<uint8_t> both(a.begin(), a.end());
        both.insert(both.end(), b.begin(), b.end());
        return sha256d(both);
    };
    const Hash256 c = sha256d(block.coinbase_transaction(false));
    const Hash256 right = pair(numbered(4), numbered(5));
    const Hash256 root = pair(pair(pair(c, numbered(1)), pair(numbered(2), numbered(3))), pair(right, right));
    EXPECT_EQ(block.merkle_root(), root);
    EXPECT_TRUE(std::equal(root.begin(), root.end(), header.header_bytes() + BitcoinBlockHeader::merkle_root_at));

    // A new extranonce is a new coinbase and so a new root.
    block.next_extranonce();
    EXPECT_EQ(block.extranonce(), 0x0807060504030202u);
    EXPECT_NE(block.merkle_root(), root);
    // Digit 92 is byte 46: 4 for the version, 1 for the input count, 36 for the previous output, 1
    // for the script length and 4 for the height push. Only the lowest extranonce byte has moved,
    // from 01 to 02.
    EXPECT_EQ(hex(block.coinbase_transaction(false)).substr(92, 18), "080202030405060708");
}

TEST(SoloBlock, HeaderTimeIsRaisedToMintime) {
    BlockTemplate t = template_542213(0, false);
    t.curtime = t.mintime - 1;
    const SoloBlock block(t, bytes_from_hex(p2wpkh_script), "");
    EXPECT_EQ(block.header_template().get_ntime(), t.mintime);
}

TEST(SoloBlock, BlockTextIsHeaderCountCoinbaseAndTemplateData) {
    for (size_t transactions : {2u, 300u}) {
        const SoloBlock block = block_542213(transactions, true);
        BitcoinBlockHeader header = block.header_template();
        header.set_nonce(12345);
        // The count includes the coinbase: 301 is 0x012d, which no longer fits in one byte and
        // becomes fd and two bytes, low first.
        const std::string count = transactions == 2 ? "03" : "fd2d01";
        std::string expected = hex_from_bytes(header.header_bytes(), 80) + count + hex(block.coinbase_transaction(true));
        for (size_t i = 0; i < transactions; ++i)
            expected += legacy_tx;
        EXPECT_EQ(block.block_hex(header), expected) << transactions;
    }
}

TEST(SoloBlockDeathTest, SubmittingAHeaderFromAnotherExtranonceIsABug) {
    SoloBlock block = block_542213(1, true);
    const BitcoinBlockHeader header = block.header_template();
    block.next_extranonce();
    // The process is expected to die with merkle_root in its error output, rather than return a
    // block whose header doesn't match its coinbase.
    EXPECT_DEATH(block.block_hex(header), "merkle_root");
}

}  // namespace
