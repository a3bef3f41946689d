/*
 * Turns a pool's job parameters into block headers to scan. from_notify checks JSON types, then
 * hex text and sizes, and only then runs the private constructor, whose conversions rely on those
 * checks. From there each header is derived afresh: the coinbase text is joined around the
 * extranonces, hashed, and folded with the merkle branches into the root. Changing the extranonce2
 * counter therefore changes the next generated header, while headers already handed out stay as
 * they were.
 */
#include "mining_work.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string_view>

#include "hex.h"
#include "log_text.h"
#include "sha256.h"

namespace stratum_v1 {

namespace {

using nlohmann::json;

// Indexed by position in the parameter array, so the order has to match it.
const char* const field_names[9] = {"job_id", "prev_hash", "coinbase1", "coinbase2", "merkle_branch",
                                    "version", "nbits", "ntime", "clean_jobs"};

// An empty array passes: a job without branches is valid, and its merkle root is the coinbase hash
// itself.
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
    // The caller has already made sure that there are exactly nine elements, so the indexing stays
    // in range.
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

// Zero for exact_digits means any whole number of bytes: 6 digits pass the length test, 5 do not.
std::string hex_problem(std::string_view name, std::string_view text, size_t exact_digits) {
    const bool length_ok = exact_digits ? text.size() == exact_digits : text.size() % 2 == 0;
    if (length_ok && is_hex_digits(text))
        return {};
    const std::string expected =
        exact_digits ? std::to_string(exact_digits) + " hex digits" : "an even number of hex digits";
    return std::string(name) + " must be " + expected + ", got " + quoted_excerpt(text);
}

// Empty when every text can be decoded the way the job builder decodes it.
std::string content_problem(const json& params, const std::string& xnonce1, uint64_t xnonce2_size) {
    // Each pair is a parameter index and its digit count. The previous hash needs 64 digits for 32
    // bytes, and version, nbits and ntime need 8 for 4 bytes; the coinbase halves (0) vary in
    // length.
    const std::pair<size_t, size_t> checks[] = {{1, 64}, {2, 0}, {3, 0}, {5, 8}, {6, 8}, {7, 8}};
    for (auto [index, digits] : checks) {
        std::string problem = hex_problem(field_names[index], params[index].get_ref<const std::string&>(), digits);
        if (!problem.empty())
            return problem;
    }
    for (const json& branch : params[4]) {
        std::string problem = hex_problem("merkle branch", branch.get_ref<const std::string&>(), 64);
        if (!problem.empty())
            return problem;
    }
    return MiningWork::extranonce_problem(xnonce1, xnonce2_size);
}

// The types go first because content_problem takes string references out of the JSON, which throws
// when an element is not a string.
std::string params_problem(const json& params, const std::string& xnonce1, uint64_t xnonce2_size) {
    std::string problem = type_problem(params);
    return problem.empty() ? content_problem(params, xnonce1, xnonce2_size) : problem;
}

}  // namespace

std::string MiningWork::extranonce_problem(const std::string& xnonce1, uint64_t xnonce2_size) {
    std::string problem = hex_problem("extranonce1", xnonce1, 0);
    if (!problem.empty())
        return problem;
    // The even length was established above, so halving the digits gives the exact byte count: 64
    // digits make 32 bytes and pass, 66 make 33 and are refused.
    if (xnonce1.size() / 2 > max_xnonce1_size)
        return "extranonce1 of " + std::to_string(xnonce1.size() / 2) + " bytes is longer than " +
               std::to_string(max_xnonce1_size);
    // A size of zero is accepted. Such a job has a single header, as there is no counter to
    // advance.
    if (xnonce2_size > max_xnonce2_size)
        return "extranonce2 size " + std::to_string(xnonce2_size) + " is above " + std::to_string(max_xnonce2_size);
    return {};
}

std::optional<MiningWork> MiningWork::from_notify(const json& params, const std::string& xnonce1,
                                                  uint64_t xnonce2_size) {
    if (!params.is_array() || params.size() != 9) {
        log_line(std::cerr, "[MiningWork::MiningWork] Unexpected input JSON!");
        return std::nullopt;
    }
    const std::string problem = params_problem(params, xnonce1, xnonce2_size);
    if (!problem.empty()) {
        log_line(std::cerr, "[MiningWork::MiningWork] Refused job: " + problem);
        return std::nullopt;
    }
    return MiningWork(params, xnonce1, xnonce2_size);
}

// Expects parameters that from_notify has accepted, since the get calls throw on a wrong type. The
// counter starts as xnonce2_bytes zero bytes, and the log lines in the body need every member set
// because they build the coinbase and the root.
MiningWork::MiningWork(const json& params, const std::string& xnonce1_hex, uint64_t xnonce2_bytes)
    : job_id(params[0].get<std::string>()),
      prev_hash(params[1].get<std::string>()),
      coinbase1(params[2].get<std::string>()),
      coinbase2(params[3].get<std::string>()),
      merkle_branch(params[4].get<std::vector<std::string>>()),
      version(params[5].get<std::string>()),
      nbits(params[6].get<std::string>()),
      ntime(params[7].get<std::string>()),
      clean_jobs(params[8].get<bool>()),
      xnonce1(xnonce1_hex),
      xnonce1_size(xnonce1_hex.size() / 2),
      xnonce2_size(xnonce2_bytes),
      xnonce2(xnonce2_bytes, 0) {
    log_line(std::cout, "[ctor] Version: " + version);
    log_line(std::cout, "[ctor] Coinbase: " + generate_coinbase());
    log_line(std::cout, "[ctor] Merkle root: " + generate_merkle_root());
}

// The counter is stored low byte first and bin2hex writes the last byte first, so a two-byte
// counter holding 1, stored as 01 00, reads "0001".
std::string MiningWork::get_xnonce2() const { return bin2hex(xnonce2.data(), xnonce2_size); }

void MiningWork::hex2bin(const std::string& hex, uint8_t* out) { decode_display_hex(hex, out); }

uint32_t MiningWork::hex2bin32(const std::string& hex) {
    assert(hex.length() == 8);
    uint8_t bytes[4];
    hex2bin(hex, bytes);
    // Joined by shifts, so the result does not depend on the host's byte order. "1d00ffff" decodes
    // to the bytes ff ff 00 1d and gives 0x1d00ffff.
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

std::string MiningWork::bin2hex(const uint8_t* bytes, uint64_t len) { return encode_display_hex(bytes, len); }

// Joins hex text, not bytes. Each piece has an even number of digits, so no byte straddles two
// pieces.
std::string MiningWork::generate_coinbase() const { return coinbase1 + xnonce1 + get_xnonce2() + coinbase2; }

std::string MiningWork::generate_merkle_root() const {
    const std::string coinbase_hex = generate_coinbase();
    std::vector<uint8_t> coinbase(coinbase_hex.size() / 2);
    // The coinbase and the branches are decoded in the order written, unlike display-form values;
    // reversing them would give a different root.
    decode_hex_in_order(coinbase_hex, coinbase.data());

    // Bytes 0-31: running hash; bytes 32-63: the branch hash combined with it.
    uint8_t pair[64] = {};
    sha256_double(coinbase.data(), coinbase.size(), pair);
    // The running hash stays in the left half and each branch goes on the right, as the coinbase
    // is the first transaction of the block. The branches have to be taken in the pool's order.
    for (const std::string& branch : merkle_branch) {
        assert(branch.size() == 64);
        decode_hex_in_order(branch, pair + 32);
        sha256_double(pair, 64, pair);
    }
    return bin2hex(pair, 32);
}

BitcoinBlockHeader MiningWork::generate_header_template() const {
    // Pools send the previous hash in internal order with each 4-byte word
    // reversed.
    assert(prev_hash.size() == 64);
    uint8_t prev_block[32];
    decode_hex_in_order(prev_hash, prev_block);
    // Within a word only the byte order changes: 01 02 03 04 becomes 04 03 02 01, while the eight
    // words keep their places.
    for (int word = 0; word < 8; ++word)
        std::reverse(prev_block + 4 * word, prev_block + 4 * word + 4);

    BitcoinBlockHeader header;
    header.set_version(hex2bin32(version));
    header.set_prev_block(prev_block);
    header.set_merkle_root(generate_merkle_root());
    header.set_ntime(hex2bin32(ntime));
    header.set_nbits(hex2bin32(nbits));
    // Only a starting value: the scan tries the nonces, and the miner sets the one it found before
    // hashing the header again.
    header.set_nonce(0);
    std::ostringstream line;
    line << "[MiningWork::generate_block_header] header: " << header;
    log_line(std::cout, line.str());
    return header;
}

// Adds with carry from the low byte. A byte that becomes zero has overflowed and passes the carry
// on: ff 00 becomes 00 01, and ff ff becomes 00 00.
void MiningWork::increment_xnonce2() {
    for (uint8_t& byte : xnonce2)
        if (++byte != 0)
            break;
}

}  // namespace stratum_v1
