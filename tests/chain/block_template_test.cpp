/*
 * Feeds JSON block templates to parse_block_template and checks what it reads and what it refuses.
 * valid_template builds one complete, acceptable template, and the tests that need a variation
 * change a fresh copy of it, so a refusal can be traced to that change. The parser answers with a
 * ParsedTemplate: either ok() with block_template filled in, or an error text that has to stay on
 * a single line. The last test passes JSON of the wrong shape, where an exception counts as a
 * failure.
 */
#include "chain/block_template.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_hex.h"

namespace {

using nlohmann::json;

// A legacy transaction (one input, one output) and a segwit one (marker and
// flag after the version); the template only carries them, so any
// well-formed bytes will do.
const std::string legacy_tx =
    "0100000001" + std::string(64, '1') + "00000000" + "00" + "ffffffff" + "01" + "e803000000000000" + "0151" +
    "00000000";
const std::string segwit_tx =
    "020000000001" "01" + std::string(64, '2') + "01000000" + "00" + "fdffffff" + "01" + "d007000000000000" + "0151" +
    "01" "20" + std::string(64, '3') + "00000000";
// OP_RETURN (6a), a push of 36 bytes (24), the four-byte marker aa21a9ed and a 32-byte hash: 38
// bytes or 76 hex digits, the length the parser insists on.
const std::string commitment = "6a24aa21a9ed" + std::string(64, 'c');

// The second transaction has a hash unlike its txid, as a transaction with a witness does, and
// leaves out depends and weight. A parser that mixed up the two ids or required those extras would
// fail on it.
json valid_template() {
    return {
        {"version", 536870912},
        {"previousblockhash", "00000000000000000001a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7"},
        {"transactions",
         {{{"data", legacy_tx}, {"txid", std::string(62, 'a') + "01"}, {"hash", std::string(62, 'a') + "01"},
           {"fee", 1000}, {"depends", json::array()}, {"weight", 340}},
          {{"data", segwit_tx}, {"txid", std::string(62, 'b') + "02"}, {"hash", std::string(64, 'd')},
           {"fee", 2000}}}},
        {"coinbasevalue", 625003000},
        {"bits", "17034219"},
        {"curtime", 1700000100},
        {"mintime", 1700000000},
        {"height", 820000},
        {"default_witness_commitment", commitment},
        {"longpollid", "00000000000000000001a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7123"},
        {"rules", {"csv", "!segwit", "taproot"}},
    };
}

TEST(BlockTemplate, ReadsEveryFieldTheBlockNeeds) {
    const ParsedTemplate parsed = parse_block_template(valid_template());
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    const BlockTemplate& t = parsed.block_template;
    EXPECT_EQ(t.version, 0x20000000u);
    // Display form reversed into internal order.
    EXPECT_EQ(t.previous_block[0], 0xf7);
    EXPECT_EQ(t.previous_block[31], 0x00);
    // The a2 is byte 10 of the display form and 31 - 10 = 21, so bytes must be reversed, not
    // digits or words.
    EXPECT_EQ(t.previous_block[21], 0xa2);
    ASSERT_EQ(t.transactions.size(), 2u);
    EXPECT_EQ(t.transactions[0].data_hex, legacy_tx);
    EXPECT_EQ(t.transactions[0].txid[0], 0x01);
    EXPECT_EQ(t.transactions[0].txid[31], 0xaa);
    EXPECT_EQ(t.transactions[1].txid[0], 0x02);
    EXPECT_EQ(t.transactions[0].fee, 1000);
    EXPECT_EQ(t.transactions[1].fee, 2000);
    EXPECT_EQ(t.coinbase_value, 625003000);
    EXPECT_EQ(t.bits, 0x17034219u);
    EXPECT_EQ(t.curtime, 1700000100u);
    EXPECT_EQ(t.mintime, 1700000000u);
    EXPECT_EQ(t.header_time(), 1700000100u);
    EXPECT_EQ(t.height, 820000u);
    EXPECT_EQ(hex_from_bytes(t.witness_commitment_script.data(), t.witness_commitment_script.size()), commitment);
    EXPECT_EQ(t.longpoll_id, valid_template()["longpollid"]);
}

TEST(BlockTemplate, OptionalFieldsAndAClockBehindMintime) {
    json input = valid_template();
    input.erase("longpollid");
    // Dropping the commitment works because the next line also drops the segwit transaction; with
    // both transactions in place its absence is refused, as the table below shows.
    input.erase("default_witness_commitment");
    input["transactions"].erase(1);
    // Ten seconds before mintime, so header_time has to give mintime instead.
    input["curtime"] = 1699999990;
    ParsedTemplate parsed = parse_block_template(input);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_TRUE(parsed.block_template.longpoll_id.empty());
    EXPECT_TRUE(parsed.block_template.witness_commitment_script.empty());
    EXPECT_EQ(parsed.block_template.header_time(), 1700000000u);

    // With no mintime there is no lower bound, and header_time gives the same early curtime
    // unchanged.
    input.erase("mintime");
    input["transactions"] = json::array();
    input["version"] = -1;  // a signed 32-bit version with every bit set
    parsed = parse_block_template(input);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(parsed.block_template.header_time(), 1699999990u);
    EXPECT_EQ(parsed.block_template.version, 0xffffffffu);
    EXPECT_TRUE(parsed.block_template.transactions.empty());
}

struct BadCase {
    const char* pointer;  // JSON pointer into the template
    json value;           // replaces it; null with erase removes it
    bool erase;
    const char* reason;   // a part of the error line
};

TEST(BlockTemplate, RefusesBadFieldsWithOneLine) {
    // Several numbers sit just past a limit: 4294967296 is 2^32, 2147483648 is 2^31 and
    // 2100000000000001 is one satoshi above 21 million coins. Among the bits, 17834219 sets the
    // sign bit, 17000000 has a zero mantissa, and 22010000 means 0x010000 * 256^(0x22 - 3) =
    // 2^264, too large for 256 bits. Of the two altered commitments, one fails by length and one
    // by its last marker byte.
    const BadCase cases[] = {
        {"/version", nullptr, true, "no version"},
        {"/version", "20000000", false, "version must be an integer"},
        {"/version", 4294967296LL, false, "version must be an integer"},
        {"/version", 1.5, false, "version must be an integer"},
        {"/previousblockhash", std::string(63, '0'), false, "previousblockhash must be 64 hex digits"},
        {"/previousblockhash", std::string(62, '0') + "zz", false, "previousblockhash must be 64 hex digits"},
        {"/previousblockhash", nullptr, true, "no previousblockhash"},
        {"/transactions", json::object(), false, "transactions must be an array"},
        {"/transactions/0", "00", false, "transaction 0 must be an object"},
        {"/transactions/1/data", nullptr, true, "transaction 1: no data"},
        {"/transactions/1/data", "0200000001x", false, "transaction 1 data must be whole bytes"},
        {"/transactions/1/data", "0200", false, "shorter than any transaction"},
        {"/transactions/0/txid", std::string(66, 'a'), false, "transaction 0 txid must be 64 hex digits"},
        {"/transactions/0/hash", 5, false, "transaction 0 hash must be 64 hex digits"},
        {"/transactions/1/fee", -1, false, "transaction 1 fee must be an integer from 0"},
        {"/transactions/1/fee", nullptr, true, "transaction 1: no fee"},
        {"/coinbasevalue", 2100000000000001LL, false, "coinbasevalue must be an integer from 0 to 2100000000000000"},
        {"/coinbasevalue", "625003000", false, "coinbasevalue must be an integer"},
        {"/bits", "1703421", false, "bits must be 8 hex digits"},
        {"/bits", "17834219", false, "not a target a block can meet"},
        {"/bits", "17000000", false, "not a target a block can meet"},
        {"/bits", "22010000", false, "not a target a block can meet"},
        {"/curtime", -5, false, "curtime must be an integer"},
        {"/mintime", 4294967296LL, false, "mintime must be an integer"},
        {"/height", 0, false, "height must be an integer from 1"},
        {"/height", 2147483648LL, false, "height must be an integer"},
        {"/height", nullptr, true, "no height"},
        {"/default_witness_commitment", "6a24aa21a9ed", false, "must be 76 hex digits"},
        {"/default_witness_commitment", "6a24aa21a9ee" + std::string(64, 'c'), false, "OP_RETURN aa21a9ed"},
        {"/default_witness_commitment", nullptr, true, "no default_witness_commitment"},
        {"/longpollid", 7, false, "longpollid must be a string"},
        {"/longpollid", std::string(1001, 'a'), false, "longpollid must be a string"},
    };
    for (const BadCase& row : cases) {
        json input = valid_template();
        const json::json_pointer pointer(row.pointer);
        // erase takes a key or an index, not a path, so the parent is looked up and the last token
        // erased as a key. That works for object members only: a row erasing /transactions/0 would
        // throw.
        if (row.erase)
            input[pointer.parent_pointer()].erase(pointer.back());
        else
            input[pointer] = row.value;
        const ParsedTemplate parsed = parse_block_template(input);
        EXPECT_FALSE(parsed.ok()) << row.pointer;
        EXPECT_NE(parsed.error.find(row.reason), std::string::npos) << row.pointer << ": " << parsed.error;
        EXPECT_EQ(parsed.error.rfind("block template refused: ", 0), 0u) << parsed.error;
        EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
    }
}

TEST(BlockTemplate, RefusesTransactionsBeyondABlockOrAllMoney) {
    json input = valid_template();
    // 4,000,001 bytes in all: one byte more than any block holds.
    input["transactions"][0]["data"] = std::string(2 * 2'000'000, '0');
    // Each transaction alone is under the limit, so the parser has to add up the sizes.
    input["transactions"][1]["data"] = std::string(2 * 2'000'001, '0');
    ParsedTemplate parsed = parse_block_template(input);
    EXPECT_NE(parsed.error.find("more than a block's 4000000 bytes"), std::string::npos) << parsed.error;

    input = valid_template();
    // Each fee is below 2,100,000,000,000,000 satoshis, but together they make
    // 2,200,000,000,000,000, so only a check of the total catches them.
    input["transactions"][0]["fee"] = 2'000'000'000'000'000LL;
    input["transactions"][1]["fee"] = 200'000'000'000'000LL;
    parsed = parse_block_template(input);
    EXPECT_NE(parsed.error.find("fees add up"), std::string::npos) << parsed.error;
}

TEST(BlockTemplate, NeverThrowsOnResultsOfTheWrongShape) {
    const json shapes[] = {nullptr, json::array(), "template", 12, true, json::object(),
                           json::parse(R"({"version":{"a":1},"transactions":[null]})"),
                           json{{"previousblockhash", "\xff\xfe"}}};
    for (const json& shape : shapes) {
        ParsedTemplate parsed;
        // By default dump throws on invalid UTF-8, which the last shape contains. The replace
        // handler lets a failure be printed instead of raising a second error.
        EXPECT_NO_THROW(parsed = parse_block_template(shape))
            << shape.dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
    }
}

}  // namespace
