/*
 * Turns a node's block template into a mining job and a found share back into a block header. The
 * coinbase is serialized once and cut around its extranonce, so the miner can fill in its own 8
 * bytes; later the share's bytes go back into the block, and the resulting header is hashed
 * against the exact target. Both directions must agree on the extranonce's place and byte order.
 */
#include "work/solo_work.h"

#include <algorithm>
#include <cassert>

#include "chain/merkle_tree.h"
#include "crypto/sha256.h"
#include "crypto/share_target.h"

namespace {

// Version, input count, null prevout and the script length byte.
constexpr size_t script_sig_at = 4 + 1 + 32 + 4 + 1;

std::vector<uint8_t> bytes_of(const std::vector<uint8_t>& bytes, size_t begin, size_t end) {
    return std::vector<uint8_t>(bytes.begin() + long(begin), bytes.begin() + long(end));
}

// Only the template's transactions go in, in their order; the coinbase is left out because its
// hash changes with each extranonce.
std::vector<Hash256> merkle_branch_of(const BlockTemplate& block_template) {
    std::vector<Hash256> txids;
    for (const TemplateTransaction& transaction : block_template.transactions)
        txids.push_back(transaction.txid);
    return merkle_branch_for_first(txids);
}

}  // namespace

std::optional<MiningWork> solo_mining_work(const BlockTemplate& block_template, const SoloBlock& block,
                                           const std::string& job_id, bool clean_jobs, const Console* console) {
    // Works on a copy, so the caller's block keeps its extranonce; the zero bytes are cut out
    // below and reach neither part.
    SoloBlock zero = block;
    zero.set_extranonce(0);
    const std::vector<uint8_t> coinbase = zero.coinbase_transaction(false);
    // The last 1 is the extranonce's push length byte: with a height push of 4 bytes the
    // extranonce starts at 42 + 4 + 1 = 47, and byte 46 must be 8.
    const size_t xnonce_at = script_sig_at + height_push(block.height()).size() + 1;
    // The push of 8 bytes right before them.
    assert(coinbase.size() > xnonce_at + solo_xnonce2_size && coinbase[xnonce_at - 1] == solo_xnonce2_size);

    CoinbaseParts parts;
    parts.coinbase1 = bytes_of(coinbase, 0, xnonce_at);
    parts.xnonce2_size = solo_xnonce2_size;
    parts.coinbase2 = bytes_of(coinbase, xnonce_at + solo_xnonce2_size, coinbase.size());
    parts.merkle_branch = merkle_branch_of(block_template);
    JobFields fields;
    fields.job_id = job_id;
    fields.version = block_template.version;
    fields.prev_block = block_template.previous_block;
    fields.merkle = std::move(parts);
    fields.nbits = block_template.bits;
    fields.ntime = block_template.header_time();
    fields.clean_jobs = clean_jobs;
    return MiningWork::from_fields(std::move(fields), console);
}

double solo_share_difficulty(uint32_t bits) {
    // The conversion loses less than 2^-32 of the target; this gives 2^-30.
    return bits_to_difficulty(bits) * (1.0 - 1.0 / (1u << 30));
}

std::optional<BitcoinBlockHeader> solo_header_for_share(SoloBlock& block, const Share& share) {
    if (share.extranonce2.size() != solo_xnonce2_size)
        return std::nullopt;
    // The coinbase holds the extranonce little-endian; the job counted it in coinbase order.
    uint64_t extranonce = 0;
    // Goes from the last byte to the first, so the first ends up lowest: bytes 01 02 followed by
    // six zeros give 0x0201.
    for (size_t i = solo_xnonce2_size; i-- > 0;)
        extranonce = extranonce << 8 | share.extranonce2[i];
    // Set before the header is taken, and kept in the block even when the fields below do not
    // match.
    block.set_extranonce(extranonce);

    BitcoinBlockHeader header = block.header_template();
    if (share.ntime != header.get_ntime() || share.version != header.get_version())
        return std::nullopt;
    header.set_nonce(share.nonce);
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
