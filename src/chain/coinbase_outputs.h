#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The outputs of a serialised coinbase transaction (without witness data, as
// Stratum pools send it), so a report can say who the block pays. The bytes
// come from a pool: every length is checked against what is left.
struct TransactionOutput {
    uint64_t satoshis = 0;
    std::vector<uint8_t> script;
};

// At most this many outputs are read; a coinbase with more is refused.
constexpr size_t max_coinbase_outputs = 256;

// The outputs, or nothing with problem saying what is wrong with the bytes.
std::optional<std::vector<TransactionOutput>> coinbase_outputs(std::span<const uint8_t> transaction,
                                                               std::string& problem);
