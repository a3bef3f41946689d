#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "chain/bitcoin_block_header.h"

namespace stratum_v1 {

// One pool job, parsed once from the nine mining.notify parameters plus the
// connection's extranonce data into the bytes the header is built from. A
// copyable value; only the extranonce2 slot of the coinbase changes after
// construction.
class MiningWork {
public:
    // Extranonces longer than this are not something a sane pool sends (the
    // whole coinbase script holds at most 100 bytes).
    static constexpr uint64_t max_xnonce1_size = 32;
    static constexpr uint64_t max_xnonce2_size = 32;
    static constexpr size_t max_job_id_size = 128;

    // Empty when a pool's extranonce1 and extranonce2 size can make jobs,
    // otherwise what is wrong with them.
    static std::string extranonce_problem(const std::string& xnonce1, uint64_t xnonce2_size);

    // Builds the job, or reports on standard error why the pool's parameters
    // cannot make one and returns nothing. Never throws on pool input. The
    // job's own lines go to the console when one is given (it must outlive
    // the job and its copies), else to standard output.
    static std::optional<MiningWork> from_notify(const nlohmann::json& params, const std::string& xnonce1,
                                                 uint64_t xnonce2_size, const Console* console = nullptr);

    const std::string& get_job_id() const { return _job_id; }
    bool get_clean_jobs() const { return _clean_jobs; }
    uint32_t version() const { return _version; }
    uint32_t ntime() const { return _ntime; }
    uint32_t nbits() const { return _nbits; }
    // The extranonce1 the job was built with, as the pool sent it.
    const std::string& xnonce1() const { return _xnonce1; }
    // Extranonce1, job id and every field of the job: equal for the same
    // work, however often the pool sends it.
    const std::string& identity() const { return _identity; }

    // How many extranonce2 values there are; saturates at 2^64 - 1.
    uint64_t xnonce2_values() const;
    // Writes the counter into the coinbase, most significant byte first.
    // Requires value < xnonce2_values().
    void set_xnonce2(uint64_t value);
    // The extranonce2 bytes as the pool counts them, in coinbase order.
    std::string xnonce2_hex() const;

    const std::vector<uint8_t>& coinbase() const { return _coinbase; }
    // Internal byte order, as it goes in the header.
    std::array<uint8_t, 32> merkle_root() const;
    // The header for this version with nonce 0; logs it.
    BitcoinBlockHeader header(uint32_t version, const std::array<uint8_t, 32>& merkle_root) const;

private:
    MiningWork(const nlohmann::json& params, const std::string& xnonce1, uint64_t xnonce2_size,
               const Console* console);
    void log_construction() const;
    void log(std::string_view line) const;

    const Console* _console = nullptr;

    std::string _job_id;
    bool _clean_jobs = false;
    uint8_t _prev_block[32] = {};
    std::vector<std::array<uint8_t, 32>> _merkle_branch;
    uint32_t _version = 0;
    uint32_t _nbits = 0;
    uint32_t _ntime = 0;
    std::string _xnonce1;
    size_t _xnonce2_offset = 0;
    size_t _xnonce2_size = 0;
    // coinbase1, extranonce1, extranonce2, coinbase2.
    std::vector<uint8_t> _coinbase;
    std::string _identity;
};

}  // namespace stratum_v1
