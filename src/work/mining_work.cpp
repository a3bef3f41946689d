/*
 * Checks the fields of a mining job and assembles them into the coinbase, merkle root and header
 * that get hashed. from_fields() refuses bad fields before the private constructor runs, which
 * lays out the coinbase around a zeroed extranonce2 slot and fixes the identity. After that the
 * rolling order is set_xnonce2(), merkle_root(), then header(): the root is not cached, and
 * header() takes whichever root it is given.
 */
#include "work/mining_work.h"

#include <algorithm>
#include <cassert>
#include <iostream>
#include <limits>
#include <sstream>

#include "base/byte_order.h"
#include "base/hex.h"
#include "base/log_text.h"
#include "crypto/sha256.h"

namespace {

void append_word(std::vector<uint8_t>& bytes, uint64_t value) {
    uint8_t word[4];
    store_le32(word, uint32_t(value));
    bytes.insert(bytes.end(), word, word + 4);
}

std::string fields_problem(const JobFields& fields) {
    const std::string problem = MiningWork::job_id_problem(fields.job_id);
    if (!problem.empty())
        return problem;
    if (const CoinbaseParts* parts = std::get_if<CoinbaseParts>(&fields.merkle))
        return MiningWork::extranonce_problem(parts->xnonce1.size(), parts->xnonce2_size);
    return {};
}

}  // namespace

std::string MiningWork::extranonce_problem(uint64_t xnonce1_size, uint64_t xnonce2_size) {
    if (xnonce1_size > max_xnonce1_size)
        return "extranonce1 of " + std::to_string(xnonce1_size) + " bytes is longer than " +
               std::to_string(max_xnonce1_size);
    if (xnonce2_size > max_xnonce2_size)
        return "extranonce2 size " + std::to_string(xnonce2_size) + " is above " + std::to_string(max_xnonce2_size);
    return {};
}

std::string MiningWork::job_id_problem(std::string_view id) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned, they fail the second. all_of is true for an empty id, hence the separate
    // test below.
    const bool printable = std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (!id.empty() && id.size() <= max_job_id_size && printable)
        return {};
    return "job_id must be 1 to " + std::to_string(max_job_id_size) + " printable ASCII characters, got " +
           quoted_excerpt(id);
}

std::optional<MiningWork> MiningWork::from_fields(JobFields fields, const Console* console) {
    const std::string problem = fields_problem(fields);
    if (!problem.empty()) {
        log_line(std::cerr, "[MiningWork::MiningWork] Refused job: " + problem);
        return std::nullopt;
    }
    return MiningWork(std::move(fields), console);
}

MiningWork::MiningWork(JobFields fields, const Console* console)
    : _console(console),
      _job_id(std::move(fields.job_id)),
      _clean_jobs(fields.clean_jobs),
      _prev_block(fields.prev_block),
      _version(fields.version),
      _nbits(fields.nbits),
      _ntime(fields.ntime) {
    std::string xnonce1_hex = "root";
    if (CoinbaseParts* parts = std::get_if<CoinbaseParts>(&fields.merkle)) {
        // Has to read extranonce1 before the next line moves the parts away.
        xnonce1_hex = encode_hex_in_order(parts->xnonce1.data(), parts->xnonce1.size());
        take_coinbase(std::move(*parts));
    } else {
        _ready_root = std::get<ReadyMerkleRoot>(fields.merkle);
    }
    // "root" holds no hex digit, so a ready root never shares an identity
    // with a coinbase job.
    _identity = xnonce1_hex + "/" + identity_digest() + "/" + _job_id;
    log_construction();
}

void MiningWork::take_coinbase(CoinbaseParts parts) {
    _merkle_branch = std::move(parts.merkle_branch);
    // from_fields() has capped the size at 32, so the cast loses nothing.
    _xnonce2_size = size_t(parts.xnonce2_size);
    _coinbase = std::move(parts.coinbase1);
    _coinbase.insert(_coinbase.end(), parts.xnonce1.begin(), parts.xnonce1.end());
    // With 40 bytes of coinbase1 and 4 of extranonce1 the slot starts at byte 44; at size 4,
    // coinbase2 follows from byte 48.
    _xnonce2_offset = _coinbase.size();
    _coinbase.resize(_coinbase.size() + _xnonce2_size, 0);
    _coinbase.insert(_coinbase.end(), parts.coinbase2.begin(), parts.coinbase2.end());
}

// Called from the constructor once the coinbase is in place and while the extranonce2 slot is
// still zero, so rolling does not change the identity. clean_jobs is left out: the same work sent
// with another flag keeps its digest.
std::string MiningWork::identity_digest() const {
    // Lengths keep the field boundaries apart in the digest.
    std::vector<uint8_t> fields(_prev_block.begin(), _prev_block.end());
    for (uint64_t value : {uint64_t(_version), uint64_t(_nbits), uint64_t(_ntime), uint64_t(_xnonce2_offset),
                           uint64_t(_xnonce2_size), uint64_t(_coinbase.size()), uint64_t(_merkle_branch.size())})
        append_word(fields, value);
    fields.insert(fields.end(), _coinbase.begin(), _coinbase.end());
    for (const auto& step : _merkle_branch)
        fields.insert(fields.end(), step.begin(), step.end());
    if (_ready_root)
        fields.insert(fields.end(), _ready_root->begin(), _ready_root->end());
    uint8_t digest[32];
    sha256_double(fields.data(), fields.size(), digest);
    return encode_hex_in_order(digest, 32);
}

void MiningWork::log(std::string_view line) const {
    if (_console)
        _console->verbose(line);
    else
        log_line(std::cout, line);
}

void MiningWork::log_construction() const {
    log("[ctor] Version: " + hex32(_version));
    if (!_ready_root)
        log("[ctor] Coinbase: " + encode_hex_in_order(_coinbase.data(), _coinbase.size()));
    const std::array<uint8_t, 32> root = merkle_root();
    log("[ctor] Merkle root: " + encode_display_hex(root.data(), 32));
}

uint64_t MiningWork::xnonce2_values() const {
    // 8 bytes would need a shift by 64, which is undefined, and 2^64 does not fit the type. Below
    // that, size 2 gives 65536 and size 0 gives 1.
    if (_xnonce2_size >= 8)
        return std::numeric_limits<uint64_t>::max();
    return uint64_t(1) << (8 * _xnonce2_size);
}

void MiningWork::set_xnonce2(uint64_t value) {
    // The first test lets 2^64 - 1 through at 8 bytes or more, where the saturated count would
    // refuse it.
    assert(_xnonce2_size >= 8 || value < xnonce2_values());
    uint8_t* slot = _coinbase.data() + _xnonce2_offset;
    // Fills from the last byte back: 0x0102 in 4 bytes becomes 00 00 01 02. Past 8 bytes value has
    // run out to 0, so the leading bytes are cleared.
    for (size_t i = _xnonce2_size; i-- > 0;) {
        slot[i] = uint8_t(value);
        value >>= 8;
    }
}

std::vector<uint8_t> MiningWork::xnonce2() const {
    const auto slot = _coinbase.begin() + long(_xnonce2_offset);
    return std::vector<uint8_t>(slot, slot + long(_xnonce2_size));
}

std::array<uint8_t, 32> MiningWork::merkle_root() const {
    if (_ready_root)
        return *_ready_root;
    // Bytes 0-31: running hash; bytes 32-63: the branch step combined with it.
    uint8_t pair[64] = {};
    sha256_double(_coinbase.data(), _coinbase.size(), pair);
    // The coinbase is the first leaf of the tree, so the running hash is the left half at each
    // level. With an empty branch the coinbase's own hash is the root.
    for (const auto& step : _merkle_branch) {
        std::copy(step.begin(), step.end(), pair + 32);
        // Input and output overlap, so sha256_double must have read the 64 bytes before it writes
        // the digest.
        sha256_double(pair, 64, pair);
    }
    std::array<uint8_t, 32> root;
    std::copy(pair, pair + 32, root.begin());
    return root;
}

// The version may differ from the job's own, which allows rolling it. The root has to come from
// merkle_root() after the last set_xnonce2(), or the header will not commit to the current
// coinbase.
BitcoinBlockHeader MiningWork::header(uint32_t version, const std::array<uint8_t, 32>& merkle_root) const {
    BitcoinBlockHeader header;
    header.set_version(version);
    header.set_prev_block(_prev_block.data());
    header.set_merkle_root(merkle_root.data());
    header.set_ntime(_ntime);
    header.set_nbits(_nbits);
    header.set_nonce(0);
    std::ostringstream line;
    line << "[MiningWork::generate_block_header] header: " << header;
    log(line.str());
    return header;
}
