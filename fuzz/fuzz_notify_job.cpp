// mining.notify parameters from the pool through the job builder.
//
// Input layout:
//   byte 0     extranonce2 size (sizes above the limit must be refused)
//   byte 1     low 7 bits: extranonce1 length n; high bit set: extranonce1 is
//              the hex of the next n bytes, else those bytes as they are
//   bytes 2-3  how many times to increment extranonce2 (mod 1024)
//   then       extranonce1 bytes, then JSON: the params array, or a whole
//              notify message whose "params" is taken
// An extranonce pair the session would refuse never reaches the parser. A
// job that is built must hold together: its coinbase is its four parts, its
// header carries the notify fields, and extranonce2 counts.

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "fuzz_check.h"
#include "stratum/notify_job.h"

using nlohmann::json;
using stratum_v1::extranonce_pair_problem;
using stratum_v1::job_from_notify;

namespace {

uint32_t parse_hex32(const std::string& text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    FUZZ_CHECK(error == std::errc() && end == text.data() + text.size(), "an accepted 32-bit field is hex");
    return value;
}

// Extranonce2 as sent in a submit after counting from zero: big-endian hex of
// count mod 256^size.
std::string expected_xnonce2(uint64_t size, uint64_t count) {
    std::string text(2 * size, '0');
    for (uint64_t i = 0; i < size && count != 0; ++i, count >>= 8) {
        static const char digits[] = "0123456789abcdef";
        text[2 * (size - 1 - i)] = digits[(count >> 4) & 0xf];
        text[2 * (size - 1 - i) + 1] = digits[count & 0xf];
    }
    return text;
}

std::string xnonce2_hex(const MiningWork& job) {
    const std::vector<uint8_t> bytes = job.xnonce2();
    return encode_hex_in_order(bytes.data(), bytes.size());
}

void check_job(MiningWork& job, const json& params, const std::string& xnonce1, uint64_t xnonce2_size,
               unsigned increments) {
    FUZZ_CHECK(xnonce2_size <= MiningWork::max_xnonce2_size, "oversized extranonce2 is refused");

    const std::vector<uint8_t> coinbase = job.coinbase();
    const auto& coinbase1 = params[2].get_ref<const std::string&>();
    const auto& coinbase2 = params[3].get_ref<const std::string&>();
    FUZZ_CHECK(2 * coinbase.size() == coinbase1.size() + xnonce1.size() + 2 * xnonce2_size + coinbase2.size(),
               "the coinbase is its four parts");

    const std::array<uint8_t, 32> merkle_root = job.merkle_root();
    const BitcoinBlockHeader header = job.header(job.version(), merkle_root);
    FUZZ_CHECK(std::equal(merkle_root.begin(), merkle_root.end(),
                          header.header_bytes() + BitcoinBlockHeader::merkle_root_at),
               "the header carries the job's merkle root");
    FUZZ_CHECK(header.get_version() == parse_hex32(params[5].get<std::string>()), "version from params[5]");
    FUZZ_CHECK(header.get_nbits() == parse_hex32(params[6].get<std::string>()), "nbits from params[6]");
    FUZZ_CHECK(header.get_ntime() == parse_hex32(params[7].get<std::string>()), "ntime from params[7]");
    FUZZ_CHECK(header.get_nonce() == 0, "the template starts at nonce 0");

    // The previous hash arrives as eight 4-byte words, each byte-reversed.
    const auto& prev_hash = params[1].get_ref<const std::string&>();
    const uint8_t* prev_block = header.header_bytes() + BitcoinBlockHeader::prev_block_at;
    for (size_t i = 0; i < 32; ++i) {
        const size_t source = 4 * (i / 4) + 3 - i % 4;
        unsigned byte = 0;
        std::from_chars(prev_hash.data() + 2 * source, prev_hash.data() + 2 * source + 2, byte, 16);
        FUZZ_CHECK(prev_block[i] == byte, "previous hash words are byte-reversed into the header");
    }

    FUZZ_CHECK(xnonce2_hex(job) == expected_xnonce2(xnonce2_size, 0), "extranonce2 starts at zero");
    job.set_xnonce2(increments % job.xnonce2_values());
    FUZZ_CHECK(xnonce2_hex(job) == expected_xnonce2(xnonce2_size, increments),
               "extranonce2 is written most significant byte first and wraps at its size");
    FUZZ_CHECK(job.coinbase().size() == coinbase.size(), "a new extranonce2 keeps the coinbase size");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const uint64_t xnonce2_size = data[0];
    const size_t xnonce1_length = data[1] & 0x7f;
    const bool xnonce1_as_hex = data[1] & 0x80;
    const unsigned increments = (data[2] | unsigned(data[3]) << 8) % 1024;
    data += 4;
    size -= 4;
    if (size < xnonce1_length)
        return 0;
    const std::string xnonce1 = xnonce1_as_hex ? encode_display_hex(data, xnonce1_length)
                                               : std::string(reinterpret_cast<const char*>(data), xnonce1_length);
    data += xnonce1_length;
    size -= xnonce1_length;

    const json value = json::parse(data, data + size, nullptr, false);
    if (value.is_discarded())
        return 0;
    const json& params = value.is_object() && value.contains("params") ? value["params"] : value;

    if (!extranonce_pair_problem(xnonce1, xnonce2_size).empty())
        return 0;
    std::optional<MiningWork> job = job_from_notify(params, xnonce1, xnonce2_size);
    if (job)
        check_job(*job, params, xnonce1, xnonce2_size, increments);
    return 0;
}
