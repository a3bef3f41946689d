#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// A getblocktemplate result, checked like any outside input: everything the
// block builder reads is here, decoded, and within the consensus limits.
struct TemplateTransaction {
    std::string data_hex;           // serialised with witness, as the block carries it
    std::array<uint8_t, 32> txid;   // internal byte order
    int64_t fee = 0;                // satoshis
};

struct BlockTemplate {
    uint32_t version = 0;
    std::array<uint8_t, 32> previous_block{};  // internal byte order
    std::vector<TemplateTransaction> transactions;
    int64_t coinbase_value = 0;  // satoshis
    uint32_t bits = 0;
    uint32_t curtime = 0;
    uint32_t mintime = 0;  // 0 when the node gave none
    uint32_t height = 0;
    // The whole output script (OP_RETURN, push, aa21a9ed and the 32-byte
    // commitment), or empty when the template has none.
    std::vector<uint8_t> witness_commitment_script;
    std::string longpoll_id;  // empty when the node offers no long poll

    // The header time the node accepts: curtime, raised to mintime.
    uint32_t header_time() const { return curtime < mintime ? mintime : curtime; }
};

struct ParsedTemplate {
    BlockTemplate block_template;
    // Empty on success, otherwise one line on why the template is refused.
    std::string error;

    bool ok() const { return error.empty(); }
};

// Never throws, whatever the JSON holds.
ParsedTemplate parse_block_template(const nlohmann::json& result);
