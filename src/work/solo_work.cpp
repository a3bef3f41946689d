#include "work/solo_work.h"

#include <algorithm>
#include <cassert>

#include "base/hex.h"
#include "chain/merkle_tree.h"
#include "crypto/sha256.h"
#include "crypto/share_target.h"

namespace {

// Version, input count, null prevout and the script length byte.
constexpr size_t script_sig_at = 4 + 1 + 32 + 4 + 1;

std::string hex_of(const std::vector<uint8_t>& bytes, size_t begin, size_t end) {
    return encode_hex_in_order(bytes.data() + begin, end - begin);
}

// Stratum's form of the previous block: internal order, each 4-byte word reversed.
std::string notify_prev_hash(const Hash256& previous_block) {
    Hash256 swapped = previous_block;
    for (size_t word = 0; word < 32; word += 4)
        std::reverse(swapped.begin() + long(word), swapped.begin() + long(word) + 4);
    return encode_hex_in_order(swapped.data(), swapped.size());
}

nlohmann::json merkle_branch_json(const BlockTemplate& block_template) {
    std::vector<Hash256> txids;
    for (const TemplateTransaction& transaction : block_template.transactions)
        txids.push_back(transaction.txid);
    nlohmann::json branch = nlohmann::json::array();
    for (const Hash256& step : merkle_branch_for_first(txids))
        branch.push_back(encode_hex_in_order(step.data(), step.size()));
    return branch;
}

}  // namespace

std::optional<stratum_v1::MiningWork> solo_mining_work(const BlockTemplate& block_template, const SoloBlock& block,
                                                       const std::string& job_id, bool clean_jobs,
                                                       const Console* console) {
    SoloBlock zero = block;
    zero.set_extranonce(0);
    const std::vector<uint8_t> coinbase = zero.coinbase_transaction(false);
    const size_t xnonce_at = script_sig_at + height_push(block.height()).size() + 1;
    // The push of 8 bytes right before them.
    assert(coinbase.size() > xnonce_at + solo_xnonce2_size && coinbase[xnonce_at - 1] == solo_xnonce2_size);

    const nlohmann::json params = {job_id,
                                   notify_prev_hash(block_template.previous_block),
                                   hex_of(coinbase, 0, xnonce_at),
                                   hex_of(coinbase, xnonce_at + solo_xnonce2_size, coinbase.size()),
                                   merkle_branch_json(block_template),
                                   hex32(block_template.version),
                                   hex32(block_template.bits),
                                   hex32(block_template.header_time()),
                                   clean_jobs};
    return stratum_v1::MiningWork::from_notify(params, "", solo_xnonce2_size, console);
}

double solo_share_difficulty(uint32_t bits) {
    // The conversion loses less than 2^-32 of the target; this gives 2^-30.
    return bits_to_difficulty(bits) * (1.0 - 1.0 / (1u << 30));
}

std::optional<BitcoinBlockHeader> solo_header_for_share(SoloBlock& block, const Share& share) {
    if (share.extranonce2.size() != 2 * solo_xnonce2_size || !is_hex_digits(share.extranonce2) ||
        share.ntime.size() != 8 || !is_hex_digits(share.ntime) || share.nonce.size() != 8 ||
        !is_hex_digits(share.nonce) || share.version_bits)
        return std::nullopt;
    // The coinbase holds the extranonce little-endian; the job counted it in coinbase order.
    uint8_t bytes[solo_xnonce2_size];
    decode_hex_in_order(share.extranonce2, bytes);
    uint64_t extranonce = 0;
    for (size_t i = solo_xnonce2_size; i-- > 0;)
        extranonce = extranonce << 8 | bytes[i];
    block.set_extranonce(extranonce);

    BitcoinBlockHeader header = block.header_template();
    if (parse_hex32(share.ntime) != header.get_ntime())
        return std::nullopt;
    header.set_nonce(parse_hex32(share.nonce));
    return header;
}

bool meets_block_target(const BitcoinBlockHeader& header) {
    uint8_t digest[32];
    sha256_double(header.header_bytes(), 80, digest);
    uint32_t hash[8];
    uint32_t target[8];
    digest_to_words(digest, hash);
    bits_to_target(header.get_nbits(), target);
    return fulltest(hash, target);
}
