/*
 * Turns the nine-element parameter array of a mining.notify message into a MiningWork in three
 * passes: JSON types first, then the text of each field, then decoding. Both checking passes
 * return an empty string or one line naming the first problem found. The decoding helpers run only
 * after both came back empty, because they index, cast and write into fixed buffers without checks
 * of their own. The extranonce pair comes from the session and has its own check, apart from the
 * per-job ones.
 */
#include "stratum/notify_job.h"

#include <algorithm>
#include <cassert>
#include <iostream>

#include "base/hex.h"
#include "base/log_text.h"

namespace stratum_v1 {

namespace {

using nlohmann::json;

// Indexed by position in the parameter array, so the order must match the element numbers used
// below.
const char* const field_names[9] = {"job_id", "prev_hash", "coinbase1", "coinbase2", "merkle_branch",
                                    "version", "nbits", "ntime", "clean_jobs"};

// An empty array passes: a block that holds only its coinbase transaction has no merkle branch.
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
    // Needs exactly nine elements, which the caller checks first: indexing a const JSON array past
    // its end is undefined.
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

// One pool does not zero-pad the 32-bit fields.
std::string word_problem(std::string_view name, std::string_view text) {
    // Eight digits are the most that fit 32 bits; "1" passes as well as "00000001".
    if (!text.empty() && text.size() <= 8 && is_hex_digits(text))
        return {};
    return std::string(name) + " must be 1 to 8 hex digits, got " + quoted_excerpt(text);
}

// The reference points into params and lives no longer than it. get_ref throws on an element that
// is not a string, so type_problem must have passed first.
const std::string& text_at(const json& params, size_t index) { return params[index].get_ref<const std::string&>(); }

// Empty when every text can be decoded the way the job is built from it.
std::string content_problem(const json& params) {
    std::string problem = MiningWork::job_id_problem(text_at(params, 0));
    // Element index and exact digit count, 0 standing for any even number: the previous hash is 32
    // bytes, the two coinbase parts vary in length.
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
    return problem;
}

// Expects an even number of digits, already checked: "0a1b" gives the two bytes 0a and 1b.
std::vector<uint8_t> bytes_of(std::string_view hex) {
    std::vector<uint8_t> bytes(hex.size() / 2);
    decode_hex_in_order(hex, bytes.data());
    return bytes;
}

// Pools send the previous hash in internal order with each 4-byte word
// reversed.
std::array<uint8_t, 32> prev_block_of(std::string_view hex) {
    std::array<uint8_t, 32> block;
    decode_hex_in_order(hex, block.data());
    // "01020304" at the start becomes 04 03 02 01; the order of the words themselves does not
    // change.
    for (auto word = block.begin(); word != block.end(); word += 4)
        std::reverse(word, word + 4);
    return block;
}

JobFields fields_of(const json& params, const std::string& xnonce1, uint64_t xnonce2_size) {
    CoinbaseParts parts;
    parts.coinbase1 = bytes_of(text_at(params, 2));
    parts.xnonce1 = bytes_of(xnonce1);
    parts.xnonce2_size = xnonce2_size;
    parts.coinbase2 = bytes_of(text_at(params, 3));
    for (const json& branch : params[4]) {
        std::array<uint8_t, 32> step;
        // Fits exactly, since content_problem let through only branches of 64 digits.
        decode_hex_in_order(branch.get_ref<const std::string&>(), step.data());
        parts.merkle_branch.push_back(step);
    }
    JobFields fields;
    fields.job_id = text_at(params, 0);
    fields.version = parse_hex32(text_at(params, 5));
    fields.prev_block = prev_block_of(text_at(params, 1));
    fields.merkle = std::move(parts);
    fields.nbits = parse_hex32(text_at(params, 6));
    fields.ntime = parse_hex32(text_at(params, 7));
    fields.clean_jobs = params[8].get<bool>();
    return fields;
}

}  // namespace

std::string hex_problem(std::string_view name, std::string_view text, size_t exact_digits) {
    const bool length_ok = exact_digits ? text.size() == exact_digits : text.size() % 2 == 0;
    if (length_ok && is_hex_digits(text))
        return {};
    const std::string expected =
        exact_digits ? std::to_string(exact_digits) + " hex digits" : "an even number of hex digits";
    return std::string(name) + " must be " + expected + ", got " + quoted_excerpt(text);
}

std::string extranonce_pair_problem(const std::string& xnonce1, uint64_t xnonce2_size) {
    // The hex check goes first because the size in bytes is half the digit count: "f000000f"
    // counts as 4 bytes.
    const std::string problem = hex_problem("extranonce1", xnonce1, 0);
    return problem.empty() ? MiningWork::extranonce_problem(xnonce1.size() / 2, xnonce2_size) : problem;
}

std::optional<MiningWork> job_from_notify(const json& params, const std::string& xnonce1, uint64_t xnonce2_size,
                                          const Console* console) {
    // The size has to be settled before type_problem, which reads elements 0 to 8 unconditionally.
    if (!params.is_array() || params.size() != 9) {
        log_line(std::cerr, "[MiningWork::MiningWork] Unexpected input JSON!");
        return std::nullopt;
    }
    // Types come before contents: content_problem takes references to strings and would throw on a
    // number.
    std::string problem = type_problem(params);
    if (problem.empty())
        problem = content_problem(params);
    if (!problem.empty()) {
        log_line(std::cerr, "[MiningWork::MiningWork] Refused job: " + problem);
        return std::nullopt;
    }
    // A precondition on the caller, not a check of this message: the pair has to have passed
    // extranonce_pair_problem.
    assert(is_hex_digits(xnonce1) && xnonce1.size() % 2 == 0);
    return MiningWork::from_fields(fields_of(params, xnonce1, xnonce2_size), console);
}

}  // namespace stratum_v1
