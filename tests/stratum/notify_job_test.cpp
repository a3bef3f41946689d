/*
 * Turns mining.notify parameter arrays into MiningWork through job_from_notify and checks the
 * coinbase, Merkle root, identity and log text that result, and the one-line refusals of input it
 * turns down. A small valid array is the usual starting point, with one element of a copy changed
 * per case. Jobs that must succeed go through a helper that swallows the constructor's log lines;
 * tests that check those lines capture the stream themselves. Captures of one stream do not nest
 * in GoogleTest, so a capture has to be read back before the helper runs.
 */
#include "stratum/notify_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/test_hex.h"

namespace {

using nlohmann::json;
using stratum_v1::extranonce_pair_problem;
using stratum_v1::job_from_notify;

json with_clean(json params, bool clean) {
    params[8] = clean;
    return params;
}

// Nine elements, in order: job_id, prev_hash, coinbase1, coinbase2, merkle_branch, version, nbits,
// ntime, clean_jobs. The previous hash has 56 zeros and 8 more digits, which makes the 64
// required. With an empty branch there is nothing to combine, so the Merkle root is the hash of
// the coinbase alone.
json example_params() {
    return json::array({"job1", std::string(56, '0') + "4d000000", "aabb", "eeff", json::array(), "20000000",
                        "1d00ffff", "5ba350df", true});
}

// For parameters that must be accepted. The capture keeps the [ctor] lines out of the test output,
// and since it is read back before returning, the caller can start its own capture afterwards but
// must not hold one on stdout during the call.
MiningWork build(const json& params, const std::string& xnonce1, uint64_t xnonce2_size) {
    testing::internal::CaptureStdout();
    std::optional<MiningWork> work = job_from_notify(params, xnonce1, xnonce2_size);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(work.has_value());
    return *work;
}

std::string coinbase_hex(const MiningWork& work) { return hex_from_bytes(work.coinbase().data(), work.coinbase().size()); }

// Display form: the last byte first.
std::string root_hex(const MiningWork& work) {
    std::array<uint8_t, 32> root = work.merkle_root();
    std::reverse(root.begin(), root.end());
    return hex_from_bytes(root.data(), 32);
}

TEST(NotifyJob, CoinbaseKeepsPoolOrderAndSetsExtranonce2InPlace) {
    // The coinbase is coinbase1, extranonce1, the extranonce2 slot, coinbase2: aabb + 0c0d + 0000
    // + eeff. A size of 2 bytes reserves four zero digits until a value is set.
    MiningWork work = build(example_params(), "0c0d", 2);
    EXPECT_EQ(coinbase_hex(work), "aabb0c0d0000eeff");
    EXPECT_EQ(root_hex(work), "8289783f8bf0d7c5b32db52d5ed5952ed4604659f3b411d1f815b9e8e038a38a");

    // The value goes into the slot highest byte first, so 1 becomes 0001 and 0xabcd becomes abcd,
    // with the bytes around it unchanged. The root must follow the new coinbase rather than stay
    // at the one computed before.
    work.set_xnonce2(1);
    EXPECT_EQ(coinbase_hex(work), "aabb0c0d0001eeff");
    EXPECT_EQ(root_hex(work), "8ddf360d39316900cfaa7e9781c932bca5fee37971a1d2d89c31bc6a61b16be7");
    work.set_xnonce2(0xabcd);
    EXPECT_EQ(coinbase_hex(work), "aabb0c0dabcdeeff");

    const MiningWork no_extranonce2 = build(example_params(), "0c0d", 0);
    EXPECT_EQ(coinbase_hex(no_extranonce2), "aabb0c0deeff");
}

// The same work, however often sent, has one identity; any other field or
// extranonce1 gives another.
TEST(NotifyJob, IdentityCoversExtranonce1JobIdAndEveryField) {
    const MiningWork base = build(example_params(), "0c0d", 4);
    EXPECT_EQ(build(example_params(), "0c0d", 4).identity(), base.identity());
    // clean_jobs says how to treat older jobs, not what to hash, so flipping it must not make a
    // new identity.
    EXPECT_EQ(build(with_clean(example_params(), false), "0c0d", 4).identity(), base.identity());

    // The third has one byte of extranonce1 less and one byte of extranonce2 more than the base, 1
    // + 5 against 2 + 4. The coinbase length is the same 10 bytes, so a length check alone would
    // not tell them apart.
    std::vector<MiningWork> others = {build(example_params(), "0c0e", 4), build(example_params(), "0c0d", 3),
                                      build(example_params(), "0c", 5)};
    // One changed element per entry, for indexes 0 to 7; index 8 is left out because the flag is
    // not part of the identity.
    const std::pair<size_t, json> changes[] = {
        {0, "job2"}, {1, std::string(63, '0') + "1"}, {2, "aabc"}, {3, "eef0"},
        {4, json::array({std::string(64, 'a')})}, {5, "20000001"}, {6, "1d00fffe"}, {7, "5ba350e0"},
    };
    for (const auto& [index, value] : changes) {
        json params = example_params();
        params[index] = value;
        others.push_back(build(params, "0c0d", 4));
    }
    // Three variants and eight changed fields make 11 jobs. Comparing them with each other as well
    // as with the base, 55 pairs, catches two different fields that would feed the identity alike.
    for (size_t i = 0; i < others.size(); ++i) {
        EXPECT_NE(others[i].identity(), base.identity()) << i;
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(others[i].identity(), others[j].identity()) << i << " " << j;
    }
}

TEST(NotifyJob, LogsConstructionAndHeaderTemplate) {
    testing::internal::CaptureStdout();
    const std::optional<MiningWork> work = job_from_notify(example_params(), "0c0d", 2);
    const BitcoinBlockHeader header = work->header(work->version(), work->merkle_root());
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string root = "8289783f8bf0d7c5b32db52d5ed5952ed4604659f3b411d1f815b9e8e038a38a";
    EXPECT_EQ(out.substr(0, out.find("[MiningWork")),
              "[ctor] Version: 20000000\n[ctor] Coinbase: aabb0c0d0000eeff\n[ctor] Merkle root: " + root + "\n");
    // The pool's word-swapped 00..00 4d000000 ends in 4d once swapped back.
    EXPECT_NE(out.find("[MiningWork::generate_block_header] header: BlockHeader { version: 536870912, "
                       "prev_blockhash: 4d" + std::string(62, '0') + ", merkle_root: " + root +
                       ", time: 1537429727, bits: 486604799, nonce: 0 }\n"),
              std::string::npos)
        << out;
    // The log prints these fields in decimal: 20000000 hex is 536870912 and 5ba350df is
    // 1537429727. The nonce stays 0 until set_nonce() is called.
    EXPECT_EQ(header.get_nonce(), 0u);

    const MiningWork copy = *work;
    EXPECT_EQ(copy.get_job_id(), "job1");
    EXPECT_EQ(root_hex(copy), root);
    EXPECT_TRUE(copy.get_clean_jobs());
}

// Real blocks turned into pool jobs: the job builder must rebuild the block's
// coinbase, merkle root and header, and the winning nonce its hash.
TEST(NotifyJob, RebuildsRealBlocks) {
    std::ifstream file(PALVOREN_DATA_DIR "/blocks.json");
    ASSERT_TRUE(file.good());
    const json vectors = json::parse(file);
    // An empty list would run the loop no times and pass without checking anything.
    ASSERT_FALSE(vectors.empty());
    for (const json& v : vectors) {
        SCOPED_TRACE(v["name"].get<std::string>());
        const json& expected = v["expected"];
        // All of the extranonce is given as extranonce1 with size 0, so no zero-filled slot gets
        // between it and coinbase2 and the coinbase can match the expected one byte for byte.
        const MiningWork work = build(v["notify"]["params"], v["zero_extranonce2_form"]["extranonce1"], 0);
        EXPECT_EQ(coinbase_hex(work), expected["coinbase_hex"]);
        EXPECT_EQ(root_hex(work), expected["merkle_root"]);

        testing::internal::CaptureStdout();
        BitcoinBlockHeader header = work.header(work.version(), work.merkle_root());
        testing::internal::GetCapturedStdout();
        // The file holds the nonce as hex text. It has to be in place before the header bytes and
        // the hash are read, because the template starts at 0.
        header.set_nonce(uint32_t(std::stoul(v["nonce"].get<std::string>(), nullptr, 16)));
        EXPECT_EQ(hex_from_bytes(header.header_bytes(), 80), expected["header_hex"]);
        EXPECT_EQ(header.hash(), expected["block_hash"]);

        // With a real extranonce2 size the slot is zero-filled, in pool order.
        const std::string xnonce1 = v["extranonce1"];
        const uint64_t size = v["extranonce2_size"];
        const MiningWork sized = build(v["notify"]["params"], xnonce1, size);
        const json& params = v["notify"]["params"];
        EXPECT_EQ(coinbase_hex(sized), params[2].get<std::string>() + xnonce1 + std::string(2 * size, '0') +
                                                 params[3].get<std::string>());
    }
}

json with(json params, size_t index, json value) {
    params[index] = std::move(value);
    return params;
}

TEST(NotifyJob, RefusesJobsItCannotBuild) {
    const json good = example_params();
    json branch_63 = good;
    branch_63[4] = json::array({std::string(63, 'a')});
    json branch_65 = good;
    branch_65[4] = json::array({std::string(65, 'a')});
    json eight = good;
    eight.erase(8);
    json ten = good;
    ten.push_back("extra");

    const struct {
        const char* name;
        json params;
        std::string xnonce1;
        uint64_t xnonce2_size;
        std::string message;
    } cases[] = {
        {"null params", json(), "", 4, "Unexpected input JSON!"},
        {"object", json::object({{"a", 1}}), "", 4, "Unexpected input JSON!"},
        {"eight elements", eight, "", 4, "Unexpected input JSON!"},
        {"ten elements", ten, "", 4, "Unexpected input JSON!"},
        {"numeric job id", with(good, 0, 7), "", 4, "element 0 (job_id) must be a string"},
        {"numeric version", with(good, 5, 0x20000000), "", 4, "element 5 (version) must be a string"},
        {"branch not array", with(good, 4, "ab"), "", 4, "element 4 (merkle_branch) must be an array of strings"},
        {"branch of numbers", with(good, 4, json::array({1})), "", 4, "must be an array of strings"},
        {"clean_jobs as text", with(good, 8, "false"), "", 4, "element 8 (clean_jobs) must be a boolean"},
        {"version empty", with(good, 5, ""), "", 4, "version must be 1 to 8 hex digits"},
        {"nbits 9 digits", with(good, 6, "1d00ffff0"), "", 4, "nbits must be 1 to 8 hex digits"},
        {"ntime not hex", with(good, 7, "5ba350dg"), "", 4, "ntime must be 1 to 8 hex digits"},
        {"ntime with prefix", with(good, 7, "0x5ba350"), "", 4, "ntime must be 1 to 8 hex digits"},
        {"job id empty", with(good, 0, ""), "", 4, "job_id must be 1 to 128 printable ASCII characters"},
        {"job id 129 bytes", with(good, 0, std::string(129, 'j')), "", 4, "job_id must be 1 to 128 printable"},
        {"job id with newline", with(good, 0, "a\nb"), "", 4, "job_id must be 1 to 128 printable"},
        {"job id with DEL", with(good, 0, "a\x7f"), "", 4, "job_id must be 1 to 128 printable"},
        {"job id not ASCII", with(good, 0, "caf\xc3\xa9"), "", 4, "job_id must be 1 to 128 printable"},
        {"prev hash short", with(good, 1, std::string(62, '0')), "", 4, "prev_hash must be 64 hex digits"},
        {"branch 63 digits", branch_63, "", 4, "merkle branch must be 64 hex digits"},
        {"branch 65 digits", branch_65, "", 4, "merkle branch must be 64 hex digits"},
        {"coinbase1 odd", with(good, 2, "abc"), "", 4, "coinbase1 must be an even number of hex digits"},
        {"coinbase2 not hex", with(good, 3, "zz"), "", 4, "coinbase2 must be an even number of hex digits"},
        {"extranonce2 too long", good, "", 33, "extranonce2 size 33 is above 32"},
        {"extranonce1 too long", good, std::string(66, 'a'), 4, "extranonce1 of 33 bytes is longer than 32"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::optional<MiningWork> work = job_from_notify(c.params, c.xnonce1, c.xnonce2_size);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(work.has_value()) << c.name;
        EXPECT_NE(err.find("[MiningWork::MiningWork] "), std::string::npos) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        // One newline means one log line, even for the job id that itself contains a newline.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
        // No [ctor] lines: a refused job must not be logged as if it were built.
        EXPECT_EQ(out, "") << c.name;
    }
}

// The pair comes with the subscription (or mining.set_extranonce) and is
// checked there, once, before any job is built with it.
TEST(NotifyJob, ExtranoncePairIsCheckedAsThePoolGivesIt) {
    // A case with no problem text must be accepted. 64 digits (32 bytes) of extranonce1 and an
    // extranonce2 size of 32 are the largest allowed.
    const struct {
        std::string xnonce1;
        uint64_t xnonce2_size;
        std::string problem;
    } cases[] = {
        {"", 0, ""},
        {"0C0d", 4, ""},
        {std::string(64, 'a'), 32, ""},
        {"abc", 4, "extranonce1 must be an even number of hex digits"},
        {"0x12", 4, "extranonce1 must be an even number of hex digits"},
        {std::string(66, 'a'), 4, "extranonce1 of 33 bytes is longer than 32"},
        {"", 33, "extranonce2 size 33 is above 32"},
    };
    for (const auto& c : cases) {
        const std::string problem = extranonce_pair_problem(c.xnonce1, c.xnonce2_size);
        if (c.problem.empty())
            EXPECT_EQ(problem, "") << c.xnonce1;
        else
            EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << c.xnonce1;
    }
}

// One pool does not zero-pad the 32-bit fields; they are read as numbers and
// logged padded. A job id of 128 printable characters is fine.
TEST(NotifyJob, AcceptsShortWordsAndLongPrintableJobIds) {
    json params = example_params();
    // '~' (0x7e) and the space (0x20) are the two ends of printable ASCII, and 127 + 1 characters
    // just reach the limit of 128.
    params[0] = std::string(127, '~') + " ";
    params[5] = "2";
    // Six digits read as 0x001d00ff: the missing digits are leading zeros, not trailing ones.
    // Upper-case digits are accepted too.
    params[6] = "1d00ff";
    params[7] = "5BA350D";
    testing::internal::CaptureStdout();
    const std::optional<MiningWork> work = job_from_notify(params, "", 4);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(work->version(), 2u);
    EXPECT_EQ(work->nbits(), 0x1d00ffu);
    EXPECT_EQ(work->ntime(), 0x5ba350du);
    EXPECT_EQ(work->get_job_id().size(), 128u);
    EXPECT_EQ(out.substr(0, out.find('\n')), "[ctor] Version: 00000002");
}

TEST(NotifyJob, RefusalQuotesLongPoolTextShortly) {
    testing::internal::CaptureStderr();
    // An odd number of digits makes coinbase1 invalid. A megabyte from the pool must not reach the
    // log: the line stays under 300 characters and gives the full size instead.
    const auto work = job_from_notify(with(example_params(), 2, std::string(1000001, 'a')), "", 4);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(work.has_value());
    EXPECT_LT(err.size(), 300u) << err;
    EXPECT_NE(err.find("(1000001 bytes)"), std::string::npos) << err;
}

}  // namespace
