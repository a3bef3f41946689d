/*
 * Builds a block from the pieces of a template and the current extranonce. The extranonce goes
 * into the coinbase script, the coinbase's txid is folded with the stored branch into the merkle
 * root, and the root goes into the header. Only the branch is computed ahead; the coinbase and
 * root are rebuilt on each call, so they always match the current extranonce. A header must
 * therefore be turned into block text under the same extranonce it was made with.
 */
#include "chain/solo_block.h"

#include <algorithm>
#include <cassert>

#include "base/log_text.h"
#include "crypto/sha256.h"

namespace {

constexpr uint8_t op_1 = 0x51;

void append_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> 8 * i));
}

// Uses the shortest form that holds the value: 252 is the single byte FC, and 300 becomes FD 2C
// 01.
void append_compact_size(std::vector<uint8_t>& out, uint64_t value) {
    if (value < 0xfd) {
        out.push_back(uint8_t(value));
    } else if (value <= 0xffff) {
        out.push_back(0xfd);
        append_le(out, value, 2);
    } else if (value <= 0xffffffff) {
        out.push_back(0xfe);
        append_le(out, value, 4);
    } else {
        out.push_back(0xff);
        append_le(out, value, 8);
    }
}

void append_bytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_output(std::vector<uint8_t>& out, int64_t value, const std::vector<uint8_t>& script) {
    append_le(out, uint64_t(value), 8);
    append_compact_size(out, script.size());
    append_bytes(out, script);
}

std::string hex_in_order(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

}  // namespace

std::vector<uint8_t> height_push(uint32_t height) {
    // Small heights are a single opcode with no length byte: height 16 gives 0x60.
    if (height >= 1 && height <= 16)
        return {uint8_t(op_1 + height - 1)};
    std::vector<uint8_t> number;
    for (uint32_t rest = height; rest != 0; rest >>= 8)
        number.push_back(uint8_t(rest));
    // A set top bit would read as a negative number.
    if (!number.empty() && number.back() & 0x80)
        number.push_back(0);
    // The length goes in last so that it counts the extra zero byte: 128 becomes 02 80 00, and
    // 840000 becomes 03 40 D1 0C. Height 0 leaves just the byte 00.
    number.insert(number.begin(), uint8_t(number.size()));
    return number;
}

std::string SoloBlock::tag_problem(std::string_view tag) {
    if (tag.size() > max_tag_length)
        return "coinbase tag " + quoted_excerpt(tag) + " is longer than " + std::to_string(max_tag_length) + " bytes";
    // Bytes from 0x80 up are caught whether char is signed or not: as negative values by the first
    // test, or as large ones by the second.
    for (char c : tag)
        if (c < 0x20 || c > 0x7e)
            return "coinbase tag " + quoted_excerpt(tag) + " has a byte that is not printable ASCII";
    return {};
}

SoloBlock::SoloBlock(const BlockTemplate& block_template, std::vector<uint8_t> payout_script, std::string tag)
    : _version(block_template.version),
      _previous_block(block_template.previous_block),
      _time(block_template.header_time()),
      _template_bits(block_template.bits),
      _template_height(block_template.height),
      _coinbase_value(block_template.coinbase_value),
      _payout_script(std::move(payout_script)),
      _witness_commitment_script(block_template.witness_commitment_script),
      _tag(std::move(tag)) {
    assert(tag_problem(_tag).empty());
    assert(!_payout_script.empty());
    std::vector<Hash256> txids;
    // Ids and data are taken in the same order, because the block text must list the transactions
    // in the order the merkle root was built from.
    for (const TemplateTransaction& transaction : block_template.transactions) {
        txids.push_back(transaction.txid);
        _transaction_data.push_back(transaction.data_hex);
    }
    // The branch does not involve the coinbase, so it stays valid for every extranonce.
    _branch = merkle_branch_for_first(txids);
}

std::vector<uint8_t> SoloBlock::script_sig() const {
    std::vector<uint8_t> script = height_push(_template_height);
    // The extranonce has a fixed width, so changing it never alters the length of the coinbase.
    script.push_back(8);
    append_le(script, _extranonce, 8);
    if (!_tag.empty()) {
        // A length of up to 75 is itself the push opcode, so the tag limit of 20 needs no longer
        // form.
        script.push_back(uint8_t(_tag.size()));
        script.insert(script.end(), _tag.begin(), _tag.end());
    }
    // Consensus allows 2 to 100 bytes; ours is at most 5 + 9 + 21.
    assert(script.size() >= 2 && script.size() <= 100);
    return script;
}

std::vector<uint8_t> SoloBlock::coinbase_transaction(bool with_witness) const {
    // The witness (one 32-byte zero item, the reserved value the commitment
    // covers) only exists when the block commits to witnesses.
    const bool witness = with_witness && !_witness_commitment_script.empty();
    std::vector<uint8_t> tx;
    append_le(tx, 2, 4);
    if (witness) {
        tx.push_back(0x00);  // marker
        tx.push_back(0x01);  // flag
    }
    // One input that spends nothing: a coinbase is marked by an all-zero previous txid and output
    // index 0xffffffff.
    tx.push_back(1);
    tx.insert(tx.end(), 32, 0x00);
    append_le(tx, 0xffffffff, 4);
    const std::vector<uint8_t> script = script_sig();
    append_compact_size(tx, script.size());
    append_bytes(tx, script);
    append_le(tx, 0xffffffff, 4);

    // The count must agree with the outputs appended next. The payout takes the whole coinbase
    // value, and the commitment output carries 0.
    tx.push_back(_witness_commitment_script.empty() ? 1 : 2);
    append_output(tx, _coinbase_value, _payout_script);
    if (!_witness_commitment_script.empty())
        append_output(tx, 0, _witness_commitment_script);
    if (witness) {
        tx.push_back(1);     // one stack item
        tx.push_back(32);    // of 32 bytes
        tx.insert(tx.end(), 32, 0x00);
    }
    // The lock time comes after the witness, if there is one, and 0 means no lock.
    append_le(tx, 0, 4);
    return tx;
}

Hash256 SoloBlock::coinbase_txid() const {
    // The txid leaves out the witness, so the block's coinbase with its witness still matches this
    // root.
    const std::vector<uint8_t> tx = coinbase_transaction(false);
    Hash256 txid;
    sha256_double(tx.data(), tx.size(), txid.data());
    return txid;
}

Hash256 SoloBlock::merkle_root() const { return merkle_root_from_branch(coinbase_txid(), _branch); }

BitcoinBlockHeader SoloBlock::header_template() const {
    BitcoinBlockHeader header;
    header.set_version(_version);
    header.set_prev_block(_previous_block.data());
    header.set_merkle_root(merkle_root().data());
    header.set_ntime(_time);
    header.set_nbits(_template_bits);
    header.set_nonce(0);
    return header;
}

std::string SoloBlock::block_hex(const BitcoinBlockHeader& header) const {
    // A header from another extranonce would submit a coinbase it does not commit to.
    const Hash256 root = merkle_root();
    assert(std::equal(root.begin(), root.end(), header.header_bytes() + BitcoinBlockHeader::merkle_root_at));
    std::vector<uint8_t> front(header.header_bytes(), header.header_bytes() + 80);
    // The coinbase is not in the stored list, hence the extra one.
    append_compact_size(front, 1 + _transaction_data.size());
    append_bytes(front, coinbase_transaction(true));
    std::string text = hex_in_order(front);
    // The template's hex is appended as it came, after the coinbase, which has to be the first
    // transaction.
    for (const std::string& data : _transaction_data)
        text += data;
    return text;
}
