#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bitcoin_block_header.h"

namespace stratum_v1 {

// One pool job: the nine mining.notify parameters plus the connection's
// extranonce data. A copyable value; nothing in it changes after construction
// except the extranonce2 counter.
class MiningWork {
public:
    // Extranonces longer than this are not something a sane pool sends (the
    // whole coinbase script holds at most 100 bytes).
    static constexpr uint64_t max_xnonce1_size = 32;
    static constexpr uint64_t max_xnonce2_size = 32;

    // Empty when a pool's extranonce1 and extranonce2 size can make jobs,
    // otherwise what is wrong with them.
    static std::string extranonce_problem(const std::string& xnonce1, uint64_t xnonce2_size);

    // Builds the job, or reports on standard error why the pool's parameters
    // cannot make one and returns nothing. Never throws on pool input.
    static std::optional<MiningWork> from_notify(const nlohmann::json& params, const std::string& xnonce1,
                                                 uint64_t xnonce2_size);

    std::string get_job_id() const { return job_id; }
    std::string get_prev_hash() const { return prev_hash; }
    std::string get_version() const { return version; }
    std::string get_nbits() const { return nbits; }
    std::string get_ntime() const { return ntime; }
    bool get_clean_jobs() const { return clean_jobs; }
    // Extranonce2 counter, most significant byte first.
    std::string get_xnonce2() const;

    // Display-form conversions: the first digit pair is the last byte.
    static void hex2bin(const std::string& hex, uint8_t* out);
    static uint32_t hex2bin32(const std::string& hex);
    static std::string bin2hex(const uint8_t* bytes, uint64_t len);

    // Coinbase transaction hex: coinbase1, extranonce1, extranonce2, coinbase2.
    std::string generate_coinbase() const;
    // Display form of the merkle root.
    std::string generate_merkle_root() const;
    BitcoinBlockHeader generate_header_template() const;
    // Adds one to the extranonce2 counter (wraps to zero).
    void increment_xnonce2();

private:
    MiningWork(const nlohmann::json& params, const std::string& xnonce1, uint64_t xnonce2_size);

    std::string job_id;
    std::string prev_hash;
    std::string coinbase1;
    std::string coinbase2;
    std::vector<std::string> merkle_branch;
    std::string version;
    std::string nbits;
    std::string ntime;
    bool clean_jobs = false;
    std::string xnonce1;
    uint64_t xnonce1_size = 0;
    uint64_t xnonce2_size = 0;
    // Counter bytes, least significant first.
    std::vector<uint8_t> xnonce2;
};

}  // namespace stratum_v1
