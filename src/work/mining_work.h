#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/console.h"
#include "chain/bitcoin_block_header.h"

// The coinbase around the extranonces, and the merkle branch that joins its
// hash to the root: the form where the miner rolls extranonce2.
struct CoinbaseParts {
    std::vector<uint8_t> coinbase1;
    std::vector<uint8_t> xnonce1;
    uint64_t xnonce2_size = 0;
    std::vector<uint8_t> coinbase2;
    // Internal byte order, each as it is hashed.
    std::vector<std::array<uint8_t, 32>> merkle_branch;
};

// A ready merkle root in internal byte order: nothing left to roll but the
// nonce, the time and the version.
using ReadyMerkleRoot = std::array<uint8_t, 32>;

// Everything a job is made of, whichever protocol delivered it.
struct JobFields {
    std::string job_id;
    uint32_t version = 0;
    // Internal byte order, as it goes in the header.
    std::array<uint8_t, 32> prev_block = {};
    std::variant<CoinbaseParts, ReadyMerkleRoot> merkle;
    uint32_t nbits = 0;
    uint32_t ntime = 0;
    bool clean_jobs = false;
};

// One job, built once into the bytes the header is made of. A copyable
// value; only the extranonce2 slot of the coinbase changes after
// construction.
class MiningWork {
public:
    // Extranonces longer than this are not something a sane pool sends (the
    // whole coinbase script holds at most 100 bytes).
    static constexpr uint64_t max_xnonce1_size = 32;
    static constexpr uint64_t max_xnonce2_size = 32;
    static constexpr size_t max_job_id_size = 128;

    // Empty when extranonce1 of that many bytes and the extranonce2 size can
    // make jobs, otherwise what is wrong with them.
    static std::string extranonce_problem(uint64_t xnonce1_size, uint64_t xnonce2_size);
    // Empty when the id can name a job, otherwise what is wrong with it.
    static std::string job_id_problem(std::string_view id);

    // Builds the job, or reports on standard error why the fields cannot
    // make one and returns nothing. The job's own lines go to the console
    // when one is given (it must outlive the job and its copies), else to
    // standard output.
    static std::optional<MiningWork> from_fields(JobFields fields, const Console* console = nullptr);

    const std::string& get_job_id() const { return _job_id; }
    bool get_clean_jobs() const { return _clean_jobs; }
    uint32_t version() const { return _version; }
    uint32_t ntime() const { return _ntime; }
    uint32_t nbits() const { return _nbits; }
    // Extranonce1 and every field of the job, job id included: equal for the
    // same work, however often it is sent.
    const std::string& identity() const { return _identity; }

    // How many extranonce2 values there are (1 with a ready merkle root);
    // saturates at 2^64 - 1.
    uint64_t xnonce2_values() const;
    // Writes the counter into the coinbase, most significant byte first.
    // Requires value < xnonce2_values().
    void set_xnonce2(uint64_t value);
    // The extranonce2 bytes in coinbase order; empty with a ready root.
    std::vector<uint8_t> xnonce2() const;

    // Empty with a ready merkle root.
    const std::vector<uint8_t>& coinbase() const { return _coinbase; }
    // Internal byte order, as it goes in the header.
    std::array<uint8_t, 32> merkle_root() const;
    // The header for this version with nonce 0; logs it.
    BitcoinBlockHeader header(uint32_t version, const std::array<uint8_t, 32>& merkle_root) const;

private:
    MiningWork(JobFields fields, const Console* console);
    void take_coinbase(CoinbaseParts parts);
    std::string identity_digest() const;
    void log_construction() const;
    void log(std::string_view line) const;

    const Console* _console = nullptr;

    std::string _job_id;
    bool _clean_jobs = false;
    std::array<uint8_t, 32> _prev_block = {};
    std::vector<std::array<uint8_t, 32>> _merkle_branch;
    uint32_t _version = 0;
    uint32_t _nbits = 0;
    uint32_t _ntime = 0;
    size_t _xnonce2_offset = 0;
    size_t _xnonce2_size = 0;
    // coinbase1, extranonce1, extranonce2, coinbase2; empty with a ready root.
    std::vector<uint8_t> _coinbase;
    std::optional<ReadyMerkleRoot> _ready_root;
    std::string _identity;
};
