/*
 * Runs coinbase_outputs over a hand-built coinbase transaction and damaged forms of it. A good
 * transaction gives a list of outputs; a bad one gives no list and a reason in problem. The hex
 * pieces head and outputs are shared, so a malformed case can replace one part and keep the rest
 * well formed.
 */
#include "chain/coinbase_outputs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/bitcoin_address.h"
#include "support/test_hex.h"

namespace {

const std::string p2wpkh_script = "0014751e76e8199196d454941c45d1b3a323f1433bd6";
const std::string commitment = "6a24aa21a9ed" + std::string(64, 'c');
// A pool's coinbase: one input with a height and extranonce script, 6.25 BTC
// to a P2WPKH address and the witness commitment.
const std::string head = "01000000" "01" + std::string(64, '0') + "ffffffff" "0c" "03a0bb0d" "0011223344556677" +
                         "ffffffff";
// The first amount is 625000000 satoshis, 0x2540be40, written low byte first; 0x16 and 0x26 are
// the script lengths, 22 and 38 bytes.
const std::string outputs = "02" "40be402500000000" "16" + p2wpkh_script + "0000000000000000" "26" + commitment;
const std::string coinbase = head + outputs + "00000000";

TEST(CoinbaseOutputs, ReadsEachOutputsValueAndScriptAndNamesTheAddress) {
    std::string problem;
    const auto read = coinbase_outputs(bytes_from_hex(coinbase), problem);
    ASSERT_TRUE(read) << problem;
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].satoshis, 625000000u);
    EXPECT_EQ((*read)[0].script, bytes_from_hex(p2wpkh_script));
    EXPECT_EQ(address_for_output_script((*read)[0].script, AddressNetwork::mainnet),
              "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
    EXPECT_EQ((*read)[1].satoshis, 0u);
    EXPECT_EQ((*read)[1].script, bytes_from_hex(commitment));
}

// Every cut of a pool's bytes must be refused, never read past.
TEST(CoinbaseOutputs, EveryTruncationIsRefused) {
    const std::vector<uint8_t> whole = bytes_from_hex(coinbase);
    // Stops one byte short of the full size, since the whole transaction is valid.
    for (size_t size = 0; size < whole.size(); ++size) {
        std::string problem;
        EXPECT_FALSE(coinbase_outputs(std::span(whole.data(), size), problem)) << size;
        EXPECT_FALSE(problem.empty()) << size;
    }
}

TEST(CoinbaseOutputs, MalformedTransactionsAreRefusedWithTheReason) {
    const std::string input = std::string(64, '0') + "ffffffff" "00" "ffffffff";
    // fd0101 is a count of 257, and the ten zero bytes supplied for each are more than the nine an
    // empty output takes, so the count itself must be refused, not a lack of data. The script
    // length of all ff bytes is 2^64 - 1, which would wrap round if simply added to a read
    // position.
    const struct {
        const char* name;
        std::string hex;
        const char* problem;
    } cases[] = {
        {"two inputs", "01000000" "02" + input + input + outputs + "00000000", "exactly one input"},
        {"no outputs", head + "00" "00000000", "output count"},
        {"too many outputs", head + "fd0101" + std::string(257 * 20, '0') + "00000000", "output count"},
        {"script longer than the rest", head + "01" "0000000000000000" "ffffffffffffffffff" "00000000", "cut short"},
        {"bytes after the lock time", coinbase + "00", "lock time"},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_FALSE(coinbase_outputs(bytes_from_hex(c.hex), problem)) << c.name;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
    }
}

}  // namespace
