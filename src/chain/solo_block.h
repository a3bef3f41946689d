#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain/bitcoin_block_header.h"
#include "chain/block_template.h"
#include "chain/merkle_tree.h"

// A block of our own on top of a node's template: the coinbase paying the
// payout script, its merkle root with the template's transactions, the header
// to scan and the block text submitblock takes. Copyable; only the extranonce
// changes after construction.
class SoloBlock {
public:
    static constexpr size_t max_tag_length = 20;
    static constexpr const char* default_tag = "/palvoren/";

    // Empty when the tag can go into the coinbase, otherwise one line on why not.
    static std::string tag_problem(std::string_view tag);

    // The tag must have passed tag_problem and the script must be a decoded address.
    SoloBlock(const BlockTemplate& block_template, std::vector<uint8_t> payout_script, std::string tag);

    // The 8 extranonce bytes in the coinbase are this number, little-endian.
    void set_extranonce(uint64_t value) { _extranonce = value; }
    uint64_t extranonce() const { return _extranonce; }
    void next_extranonce() { ++_extranonce; }

    // Without the witness (what the txid covers) or with it (what the block holds).
    std::vector<uint8_t> coinbase_transaction(bool with_witness) const;
    Hash256 coinbase_txid() const;
    Hash256 merkle_root() const;
    // Version, previous block, merkle root, time, bits; nonce 0.
    BitcoinBlockHeader header_template() const;
    // submitblock's argument for the header that met the target.
    std::string block_hex(const BitcoinBlockHeader& header) const;

    uint32_t height() const { return _template_height; }
    uint32_t bits() const { return _template_bits; }

private:
    std::vector<uint8_t> script_sig() const;

    uint32_t _version;
    Hash256 _previous_block;
    uint32_t _time;
    uint32_t _template_bits;
    uint32_t _template_height;
    int64_t _coinbase_value;
    std::vector<uint8_t> _payout_script;
    std::vector<uint8_t> _witness_commitment_script;
    std::string _tag;
    std::vector<Hash256> _branch;
    std::vector<std::string> _transaction_data;
    uint64_t _extranonce = 0;
};

// The BIP 34 height push: OP_1 to OP_16 for small heights, else the minimal
// little-endian number with its length byte (as a node's script builder
// writes it, which is what the node compares against).
std::vector<uint8_t> height_push(uint32_t height);
