#include "work/mining_work.h"

#include <algorithm>
#include <cassert>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>

#include "base/byte_order.h"
#include "base/hex.h"
#include "base/log_text.h"
#include "crypto/sha256.h"

namespace stratum_v1 {

namespace {

using nlohmann::json;

const char* const field_names[9] = {"job_id", "prev_hash", "coinbase1", "coinbase2", "merkle_branch",
                                    "version", "nbits", "ntime", "clean_jobs"};

bool is_string_array(const json& value) {
    if (!value.is_array())
        return false;
    for (const json& item : value)
        if (!item.is_string())
            return false;
    return true;
}

// Empty when every element has the JSON type the job needs.
std::string type_problem(const json& params) {
    for (size_t i = 0; i < 9; ++i) {
        const json& element = params[i];
        const bool ok = i == 4 ? is_string_array(element) : i == 8 ? element.is_boolean() : element.is_string();
        if (!ok) {
            const char* expected = i == 4 ? "an array of strings" : i == 8 ? "a boolean" : "a string";
            return "element " + std::to_string(i) + " (" + field_names[i] + ") must be " + expected + ", got " +
                   quoted_excerpt(json_for_log(element));
        }
    }
    return {};
}

std::string hex_problem(std::string_view name, std::string_view text, size_t exact_digits) {
    const bool length_ok = exact_digits ? text.size() == exact_digits : text.size() % 2 == 0;
    if (length_ok && is_hex_digits(text))
        return {};
    const std::string expected =
        exact_digits ? std::to_string(exact_digits) + " hex digits" : "an even number of hex digits";
    return std::string(name) + " must be " + expected + ", got " + quoted_excerpt(text);
}

// One pool does not zero-pad the 32-bit fields.
std::string word_problem(std::string_view name, std::string_view text) {
    if (!text.empty() && text.size() <= 8 && is_hex_digits(text))
        return {};
    return std::string(name) + " must be 1 to 8 hex digits, got " + quoted_excerpt(text);
}

std::string job_id_problem(std::string_view id) {
    const bool printable = std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (!id.empty() && id.size() <= MiningWork::max_job_id_size && printable)
        return {};
    return "job_id must be 1 to " + std::to_string(MiningWork::max_job_id_size) +
           " printable ASCII characters, got " + quoted_excerpt(id);
}

const std::string& text_at(const json& params, size_t index) { return params[index].get_ref<const std::string&>(); }

// Empty when every text can be decoded the way the job builder decodes it.
std::string content_problem(const json& params, const std::string& xnonce1, uint64_t xnonce2_size) {
    std::string problem = job_id_problem(text_at(params, 0));
    const std::pair<size_t, size_t> hex_fields[] = {{1, 64}, {2, 0}, {3, 0}};
    for (auto [index, digits] : hex_fields)
        if (problem.empty())
            problem = hex_problem(field_names[index], text_at(params, index), digits);
    for (size_t index : {5, 6, 7})
        if (problem.empty())
            problem = word_problem(field_names[index], text_at(params, index));
    for (const json& branch : params[4])
        if (problem.empty())
            problem = hex_problem("merkle branch", branch.get_ref<const std::string&>(), 64);
    return problem.empty() ? MiningWork::extranonce_problem(xnonce1, xnonce2_size) : problem;
}

std::string params_problem(const json& params, const std::string& xnonce1, uint64_t xnonce2_size) {
    std::string problem = type_problem(params);
    return problem.empty() ? content_problem(params, xnonce1, xnonce2_size) : problem;
}

void append_hex(std::vector<uint8_t>& bytes, std::string_view hex) {
    const size_t at = bytes.size();
    bytes.resize(at + hex.size() / 2);
    decode_hex_in_order(hex, bytes.data() + at);
}

void append_word(std::vector<uint8_t>& bytes, uint64_t value) {
    uint8_t word[4];
    store_le32(word, uint32_t(value));
    bytes.insert(bytes.end(), word, word + 4);
}

}  // namespace

std::string MiningWork::extranonce_problem(const std::string& xnonce1, uint64_t xnonce2_size) {
    std::string problem = hex_problem("extranonce1", xnonce1, 0);
    if (!problem.empty())
        return problem;
    if (xnonce1.size() / 2 > max_xnonce1_size)
        return "extranonce1 of " + std::to_string(xnonce1.size() / 2) + " bytes is longer than " +
               std::to_string(max_xnonce1_size);
    if (xnonce2_size > max_xnonce2_size)
        return "extranonce2 size " + std::to_string(xnonce2_size) + " is above " + std::to_string(max_xnonce2_size);
    return {};
}

std::optional<MiningWork> MiningWork::from_notify(const json& params, const std::string& xnonce1,
                                                  uint64_t xnonce2_size, const Console* console) {
    if (!params.is_array() || params.size() != 9) {
        log_line(std::cerr, "[MiningWork::MiningWork] Unexpected input JSON!");
        return std::nullopt;
    }
    const std::string problem = params_problem(params, xnonce1, xnonce2_size);
    if (!problem.empty()) {
        log_line(std::cerr, "[MiningWork::MiningWork] Refused job: " + problem);
        return std::nullopt;
    }
    return MiningWork(params, xnonce1, xnonce2_size, console);
}

MiningWork::MiningWork(const json& params, const std::string& xnonce1, uint64_t xnonce2_size,
                       const Console* console)
    : _console(console),
      _job_id(text_at(params, 0)),
      _clean_jobs(params[8].get<bool>()),
      _version(parse_hex32(text_at(params, 5))),
      _nbits(parse_hex32(text_at(params, 6))),
      _ntime(parse_hex32(text_at(params, 7))),
      _xnonce1(xnonce1),
      _xnonce2_size(size_t(xnonce2_size)) {
    // Pools send the previous hash in internal order with each 4-byte word
    // reversed.
    decode_hex_in_order(text_at(params, 1), _prev_block);
    for (int word = 0; word < 8; ++word)
        std::reverse(_prev_block + 4 * word, _prev_block + 4 * word + 4);
    for (const json& branch : params[4]) {
        std::array<uint8_t, 32> step;
        decode_hex_in_order(branch.get_ref<const std::string&>(), step.data());
        _merkle_branch.push_back(step);
    }
    append_hex(_coinbase, text_at(params, 2));
    append_hex(_coinbase, xnonce1);
    _xnonce2_offset = _coinbase.size();
    _coinbase.resize(_coinbase.size() + _xnonce2_size, 0);
    append_hex(_coinbase, text_at(params, 3));

    // Lengths keep the field boundaries apart in the digest.
    std::vector<uint8_t> fields(_prev_block, _prev_block + 32);
    for (uint64_t value : {uint64_t(_version), uint64_t(_nbits), uint64_t(_ntime), uint64_t(_xnonce2_offset),
                           uint64_t(_xnonce2_size), uint64_t(_coinbase.size()), uint64_t(_merkle_branch.size())})
        append_word(fields, value);
    fields.insert(fields.end(), _coinbase.begin(), _coinbase.end());
    for (const auto& step : _merkle_branch)
        fields.insert(fields.end(), step.begin(), step.end());
    uint8_t digest[32];
    sha256_double(fields.data(), fields.size(), digest);
    _identity = xnonce1 + "/" + encode_hex_in_order(digest, 32) + "/" + _job_id;

    log_construction();
}

void MiningWork::log(std::string_view line) const {
    if (_console)
        _console->verbose(line);
    else
        log_line(std::cout, line);
}

void MiningWork::log_construction() const {
    log("[ctor] Version: " + hex32(_version));
    log("[ctor] Coinbase: " + encode_hex_in_order(_coinbase.data(), _coinbase.size()));
    const std::array<uint8_t, 32> root = merkle_root();
    log("[ctor] Merkle root: " + encode_display_hex(root.data(), 32));
}

uint64_t MiningWork::xnonce2_values() const {
    if (_xnonce2_size >= 8)
        return std::numeric_limits<uint64_t>::max();
    return uint64_t(1) << (8 * _xnonce2_size);
}

void MiningWork::set_xnonce2(uint64_t value) {
    assert(_xnonce2_size >= 8 || value < xnonce2_values());
    uint8_t* slot = _coinbase.data() + _xnonce2_offset;
    for (size_t i = _xnonce2_size; i-- > 0;) {
        slot[i] = uint8_t(value);
        value >>= 8;
    }
}

std::string MiningWork::xnonce2_hex() const {
    return encode_hex_in_order(_coinbase.data() + _xnonce2_offset, _xnonce2_size);
}

std::array<uint8_t, 32> MiningWork::merkle_root() const {
    // Bytes 0-31: running hash; bytes 32-63: the branch step combined with it.
    uint8_t pair[64] = {};
    sha256_double(_coinbase.data(), _coinbase.size(), pair);
    for (const auto& step : _merkle_branch) {
        std::copy(step.begin(), step.end(), pair + 32);
        sha256_double(pair, 64, pair);
    }
    std::array<uint8_t, 32> root;
    std::copy(pair, pair + 32, root.begin());
    return root;
}

BitcoinBlockHeader MiningWork::header(uint32_t version, const std::array<uint8_t, 32>& merkle_root) const {
    BitcoinBlockHeader header;
    header.set_version(version);
    header.set_prev_block(_prev_block);
    header.set_merkle_root(merkle_root.data());
    header.set_ntime(_ntime);
    header.set_nbits(_nbits);
    header.set_nonce(0);
    std::ostringstream line;
    line << "[MiningWork::generate_block_header] header: " << header;
    log(line.str());
    return header;
}

}  // namespace stratum_v1
