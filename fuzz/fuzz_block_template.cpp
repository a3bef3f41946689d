// A node's getblocktemplate result through the template checks and, when it
// is taken, through the block builder.
//
// Input layout:
//   bytes 0-7  extranonce for the coinbase (little-endian)
//   then       JSON: the result object, or a whole JSON-RPC reply whose
//              "result" is taken
// A template that is accepted must build a block that holds together: the
// header carries the template's fields, the block text is the header, the
// transaction count, the coinbase and every transaction's data; and the job
// the miner scans for it has the same header at every extranonce.

#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "chain/block_template.h"
#include "chain/merkle_tree.h"
#include "chain/solo_block.h"
#include "crypto/sha256.h"
#include "fuzz_check.h"
#include "work/solo_work.h"

using nlohmann::json;

namespace {

// P2WPKH, the most common payout script.
const std::vector<uint8_t> payout_script = {0x00, 0x14, 1, 2,  3,  4,  5,  6,  7,  8,  9,
                                            10,   11,   12, 13, 14, 15, 16, 17, 18, 19, 20};

// Bitcoin's variable-length count, as hex: one byte below 0xfd, otherwise a prefix byte and then
// the value with its low byte first. A count of 1 gives "01"; 300 (0x12c) gives "fd2c01".
std::string compact_size_hex(uint64_t n) {
    char text[19];
    if (n < 0xfd)
        std::snprintf(text, sizeof text, "%02x", unsigned(n));
    else if (n <= 0xffff)
        std::snprintf(text, sizeof text, "fd%02x%02x", unsigned(n & 0xff), unsigned(n >> 8));
    else
        std::snprintf(text, sizeof text, "fe%02x%02x%02x%02x", unsigned(n & 0xff), unsigned(n >> 8 & 0xff),
                      unsigned(n >> 16 & 0xff), unsigned(n >> 24));
    return text;
}

// Plays both ends of a solution: it hashes the header the miner would build, then rebuilds one
// from the share's fields alone and wants the same 80 bytes. The block is taken by value, so
// nothing done to it here reaches the caller's copy.
void check_miner_job(const BlockTemplate& t, SoloBlock block, uint64_t extranonce) {
    std::optional<MiningWork> job = solo_mining_work(t, block, "1", true);
    FUZZ_CHECK(job.has_value(), "every accepted template makes a miner job");
    // Must come before merkle_root(), because the extranonce is part of the coinbase and so
    // changes the root.
    job->set_xnonce2(extranonce);
    BitcoinBlockHeader mined = job->header(t.version, job->merkle_root());
    Share share;
    share.job_id = "1";
    share.extranonce2 = job->xnonce2();
    share.ntime = job->ntime();
    // The low 32 bits of the extranonce double as the nonce, so the input needs no extra field.
    // The same value goes into the mined header below, or the two headers would differ in their
    // last four bytes.
    share.nonce = uint32_t(extranonce);
    share.version = job->version();
    mined.set_nonce(uint32_t(extranonce));
    const std::optional<BitcoinBlockHeader> rebuilt = solo_header_for_share(block, share);
    FUZZ_CHECK(rebuilt.has_value(), "the miner's share fits its job");
    FUZZ_CHECK(std::memcmp(rebuilt->header_bytes(), mined.header_bytes(), 80) == 0,
               "the block submitted is the one the miner hashed");
}

// Expects a template the parser has accepted. Sizes, root and text are worked out again here from
// the template, so a mistake in the builder cannot hide behind its own helpers.
void check_block(const BlockTemplate& t, uint64_t extranonce) {
    FUZZ_CHECK(t.height >= 1 && t.coinbase_value >= 0, "height and value are in range");
    FUZZ_CHECK(t.header_time() >= t.curtime && t.header_time() >= t.mintime, "the header time is never early");

    SoloBlock block(t, payout_script, SoloBlock::default_tag);
    // Set before the header and the coinbase are taken, since both depend on it: the header
    // through the merkle root.
    block.set_extranonce(extranonce);
    BitcoinBlockHeader header = block.header_template();
    FUZZ_CHECK(header.get_version() == t.version, "version from the template");
    FUZZ_CHECK(header.get_nbits() == t.bits, "bits from the template");
    FUZZ_CHECK(header.get_ntime() == t.header_time(), "time from the template");
    FUZZ_CHECK(std::memcmp(header.header_bytes() + BitcoinBlockHeader::prev_block_at, t.previous_block.data(), 32) == 0, "previous block");
    header.set_nonce(uint32_t(extranonce));

    const std::vector<uint8_t> plain = block.coinbase_transaction(false);
    const std::vector<uint8_t> full = block.coinbase_transaction(true);
    const bool witness = !t.witness_commitment_script.empty();
    // The 36 bytes are marker (1), flag (1), item count (1), item length (1) and a 32-byte item.
    // Without a witness commitment the two serialisations must have equal size.
    FUZZ_CHECK(full.size() == plain.size() + (witness ? 36 : 0), "the witness adds marker, flag and one item");

    // The coinbase is the first leaf, followed by the template's transactions in their given
    // order; another order would give another root. With no other transactions the loop is skipped
    // and the root is the coinbase txid itself.
    std::vector<Hash256> all = {block.coinbase_txid()};
    for (const TemplateTransaction& tx : t.transactions)
        all.push_back(tx.txid);
    // The root over all txids, folded pairwise level by level.
    while (all.size() > 1) {
        // An odd level repeats its last hash: a, b, c becomes a, b, c, c, which folds to two
        // hashes and then to one. It also keeps all[i + 1] below in range.
        if (all.size() % 2)
            all.push_back(all.back());
        std::vector<Hash256> next;
        for (size_t i = 0; i < all.size(); i += 2) {
            uint8_t both[64];
            std::memcpy(both, all[i].data(), 32);
            std::memcpy(both + 32, all[i + 1].data(), 32);
            sha256_double(both, 64, next.emplace_back().data());
        }
        all = next;
    }
    FUZZ_CHECK(std::memcmp(header.header_bytes() + BitcoinBlockHeader::merkle_root_at, all[0].data(), 32) == 0, "merkle root over every txid");

    const std::string text = block.block_hex(header);
    const std::string count = compact_size_hex(1 + t.transactions.size());
    // The 160 is the 80-byte header at two digits a byte. The coinbase is counted in bytes and so
    // doubled, while data_hex is already text. A 200-byte coinbase alone gives 160 + 2 + 400 =
    // 562.
    size_t expected_size = 160 + count.size() + 2 * full.size();
    for (const TemplateTransaction& tx : t.transactions)
        expected_size += tx.data_hex.size();
    FUZZ_CHECK(text.size() == expected_size, "the block is header, count, coinbase and data");
    FUZZ_CHECK(text.compare(160, count.size(), count) == 0, "the count follows the header");
    // Guarded because back() on an empty list is undefined; a block with only the coinbase has no
    // such tail to compare.
    if (!t.transactions.empty())
        FUZZ_CHECK(text.compare(text.size() - t.transactions.back().data_hex.size(), std::string::npos,
                                t.transactions.back().data_hex) == 0,
                   "the last transaction's data ends the block");
    check_miner_job(t, block, extranonce);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Turns off only the C++ streams. FUZZ_CHECK reports through fprintf, so a failure still
    // shows.
    silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    uint64_t extranonce = 0;
    // Each byte is widened before the shift, as an int could not hold the upper ones. Bytes 01 02
    // followed by six zeros give 0x0201, or 513.
    for (int i = 0; i < 8; ++i)
        extranonce |= uint64_t(data[i]) << 8 * i;
    // The final false makes bad JSON come back as a discarded value instead of an exception, which
    // would end the fuzz run.
    const json value = json::parse(data + 8, data + size, nullptr, false);
    if (value.is_discarded())
        return 0;
    // Refers into value without copying. The contains() test has to come first, because looking up
    // an absent key in a const object is undefined.
    const json& result = value.is_object() && value.contains("result") ? value["result"] : value;

    const ParsedTemplate parsed = parse_block_template(result);
    FUZZ_CHECK(parsed.ok() || parsed.error.find('\n') == std::string::npos, "a refusal is one line");
    if (parsed.ok())
        check_block(parsed.block_template, extranonce);
    return 0;
}
