/*
 * Converts Bitcoin addresses to output scripts and back. For decoding, the text is first judged to
 * be Bech32 or Base58Check, and the chosen decoder checks its characters, checksum and version
 * before it builds a script; a refusal carries an empty script and a reason. For encoding, the
 * script's exact shape decides the address type, and a shape not recognised gives an empty string.
 * Both directions share the alphabets, the opcodes and the Bech32 checksum function, so a change
 * to one of these affects both.
 */
#include "chain/bitcoin_address.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>

#include "base/log_text.h"
#include "crypto/sha256.h"

namespace {

constexpr uint8_t op_0 = 0x00;
// The opcodes for 1 to 16 are consecutive, 0x51 to 0x60, so witness version n from 1 up is op_1 +
// n - 1.
constexpr uint8_t op_1 = 0x51;
constexpr uint8_t op_dup = 0x76;
constexpr uint8_t op_hash160 = 0xa9;
constexpr uint8_t op_equal = 0x87;
constexpr uint8_t op_equalverify = 0x88;
constexpr uint8_t op_checksig = 0xac;

// Both lengths are far above anything valid; they bound the work on hostile text.
constexpr size_t max_base58_length = 64;
constexpr size_t max_bech32_length = 90;

DecodedAddress refused(std::string_view address, std::string_view reason) {
    return {{}, "address " + quoted_excerpt(address) + " refused: " + std::string(reason)};
}

// ---- Base58Check ----

constexpr std::string_view base58_alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::optional<std::vector<uint8_t>> base58_decode(std::string_view text) {
    // Big-endian base-256 number, grown digit by digit.
    std::vector<uint8_t> number;
    // Each digit multiplies the number by 58 and adds itself, from the lowest byte up. For "5R"
    // the digits are 4 and 24: first the number is 04, then 4 * 58 + 24 = 256 leaves 00 with carry
    // 1, giving 01 00.
    for (char c : text) {
        const size_t digit = base58_alphabet.find(c);
        if (digit == std::string_view::npos)
            return std::nullopt;
        unsigned carry = unsigned(digit);
        for (auto it = number.rbegin(); it != number.rend(); ++it) {
            carry += 58u * *it;
            *it = uint8_t(carry);
            carry >>= 8;
        }
        while (carry) {
            number.insert(number.begin(), uint8_t(carry));
            carry >>= 8;
        }
    }
    // Leading '1' digits are zeros and added no bytes above. Each stands for one zero byte, and
    // without them a mainnet address with version byte 0x00 would come out shorter than 25 bytes.
    const size_t leading_ones = std::find_if(text.begin(), text.end(), [](char c) { return c != '1'; }) - text.begin();
    number.insert(number.begin(), leading_ones, 0);
    return number;
}

DecodedAddress decode_base58_address(std::string_view address) {
    if (address.size() > max_base58_length)
        return refused(address, "too long for a Base58Check address");
    const auto bytes = base58_decode(address);
    if (!bytes)
        return refused(address, "not Bech32 and has characters outside the Base58 alphabet");
    // Version byte, 20-byte hash, 4-byte checksum.
    if (bytes->size() != 25)
        return refused(address, "a Base58Check address holds 25 bytes, this one " + std::to_string(bytes->size()));
    uint8_t digest[32];
    // The checksum is the first 4 bytes of the double SHA-256 over the version byte and the hash,
    // 21 bytes together.
    sha256_double(bytes->data(), 21, digest);
    if (!std::equal(digest, digest + 4, bytes->begin() + 21))
        return refused(address, "bad Base58Check checksum");

    const uint8_t version = (*bytes)[0];
    const auto hash = bytes->begin() + 1;
    std::vector<uint8_t> script;
    // Pay to public key hash, on mainnet (0x00) or a test network (0x6f). The script is the same
    // for both, so the result does not tell the network.
    if (version == 0x00 || version == 0x6f) {
        // 20 is itself an opcode here: a byte from 1 to 75 pushes that many of the bytes after it.
        script = {op_dup, op_hash160, 20};
        script.insert(script.end(), hash, hash + 20);
        script.push_back(op_equalverify);
        script.push_back(op_checksig);
    } else if (version == 0x05 || version == 0xc4) {
        // Pay to script hash, mainnet (0x05) or test network (0xc4).
        script = {op_hash160, 20};
        script.insert(script.end(), hash, hash + 20);
        script.push_back(op_equal);
    } else {
        return refused(address, "unknown Base58Check version byte " + std::to_string(version));
    }
    return {script, {}};
}

// ---- Bech32 / Bech32m ----

constexpr std::string_view bech32_charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t bech32_constant = 1;
constexpr uint32_t bech32m_constant = 0x2bc830a3;

// Computes a 30-bit remainder over 5-bit values. The five bits shifted out at the top select which
// generator constants are folded back in. Over a complete address the result is 1 for Bech32 and
// 0x2bc830a3 for Bech32m.
uint32_t bech32_polymod(const std::vector<uint8_t>& values) {
    static constexpr uint32_t generator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    uint32_t checksum = 1;
    for (uint8_t value : values) {
        const uint32_t top = checksum >> 25;
        checksum = (checksum & 0x1ffffff) << 5 ^ value;
        for (int i = 0; i < 5; ++i)
            if (top >> i & 1)
                checksum ^= generator[i];
    }
    return checksum;
}

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool is_base58_text(std::string_view text) {
    return text.find_first_not_of(base58_alphabet) == std::string_view::npos;
}

// Segwit when the prefix names a known network, or when the text cannot be
// Base58 but has a separator: a wrong prefix then gets a Bech32 reason.
bool looks_like_bech32(std::string_view address) {
    // The last '1' separates the parts: the data alphabet has no '1', while a prefix may contain
    // one.
    const size_t separator = address.rfind('1');
    if (separator == std::string_view::npos)
        return false;
    std::string prefix(separator, ' ');
    std::transform(address.begin(), address.begin() + separator, prefix.begin(), to_lower);
    // Known prefixes are tested first because a segwit address may happen to use only Base58
    // characters.
    return prefix == "bc" || prefix == "tb" || prefix == "bcrt" || !is_base58_text(address);
}

struct Bech32Parts {
    std::string hrp;
    std::vector<uint8_t> data;  // 5-bit values, checksum removed
    // The checksum result, kept so that the caller can match it to the witness version.
    uint32_t constant = 0;
};

// Needs a '1' in the text, which looks_like_bech32 has established. Without one, separator + 1
// would wrap to 0 and both parts would be the whole text.
std::optional<Bech32Parts> split_bech32(std::string_view address, std::string& reason) {
    const bool has_lower = std::any_of(address.begin(), address.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    const bool has_upper = std::any_of(address.begin(), address.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    // Tested before to_lower hides the difference; text entirely in upper case is accepted. In
    // these returns the comma operator stores the reason first and then yields nullopt.
    if (has_lower && has_upper)
        return reason = "mixed upper and lower case", std::nullopt;
    if (address.size() > max_bech32_length)
        return reason = "longer than 90 characters", std::nullopt;
    const size_t separator = address.rfind('1');
    if (address.size() - separator - 1 < 6)
        return reason = "data part shorter than its 6-character checksum", std::nullopt;

    Bech32Parts parts;
    for (char c : address.substr(0, separator)) {
        if (c < 33 || c > 126)
            return reason = "invalid character in the prefix", std::nullopt;
        parts.hrp.push_back(to_lower(c));
    }
    // The checksum also covers the prefix, spread out as the high bits of each character, a zero,
    // then the low five bits: "bc" becomes 3, 3, 0, 2, 3.
    std::vector<uint8_t> values;
    for (char c : parts.hrp)
        values.push_back(uint8_t(c) >> 5);
    values.push_back(0);
    for (char c : parts.hrp)
        values.push_back(uint8_t(c) & 31);
    for (char c : address.substr(separator + 1)) {
        const size_t value = bech32_charset.find(to_lower(c));
        if (value == std::string_view::npos)
            return reason = "invalid Bech32 character " + quoted_excerpt(std::string_view(&c, 1)), std::nullopt;
        values.push_back(uint8_t(value));
        parts.data.push_back(uint8_t(value));
    }
    parts.constant = bech32_polymod(values);
    if (parts.constant != bech32_constant && parts.constant != bech32m_constant)
        return reason = "bad Bech32 checksum", std::nullopt;
    // The length check above guarantees at least six values, so the subtraction cannot wrap.
    parts.data.resize(parts.data.size() - 6);
    return parts;
}

// 5-bit groups to bytes; leftover bits must be fewer than 5 and all zero.
std::optional<std::vector<uint8_t>> five_to_eight_bits(const std::vector<uint8_t>& groups) {
    std::vector<uint8_t> bytes;
    uint32_t accumulator = 0;
    int bits = 0;
    for (uint8_t group : groups) {
        // Bits already written move up and out of the accumulator; the cast to uint8_t below keeps
        // just the next eight.
        accumulator = accumulator << 5 | group;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(uint8_t(accumulator >> bits));
        }
    }
    // A 32-byte program takes 52 groups, 260 bits, and so leaves 4 zero bits. Five or more left
    // over would mean a superfluous group.
    if (bits >= 5 || (accumulator & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return bytes;
}

DecodedAddress decode_segwit_address(std::string_view address) {
    std::string reason;
    const auto parts = split_bech32(address, reason);
    if (!parts)
        return refused(address, reason);
    if (parts->hrp != "bc" && parts->hrp != "tb" && parts->hrp != "bcrt")
        return refused(address, "unknown network prefix " + quoted_excerpt(parts->hrp));
    if (parts->data.empty())
        return refused(address, "no witness version");
    // The first 5-bit value is the version on its own; the regrouping into bytes starts after it.
    const unsigned version = parts->data[0];
    if (version > 16)
        return refused(address, "witness version " + std::to_string(version) + " is above 16");
    if (version == 0 && parts->constant != bech32_constant)
        return refused(address, "witness version 0 must use Bech32, not Bech32m");
    if (version != 0 && parts->constant != bech32m_constant)
        return refused(address, "witness version " + std::to_string(version) + " must use Bech32m, not Bech32");
    const auto program = five_to_eight_bits({parts->data.begin() + 1, parts->data.end()});
    if (!program)
        return refused(address, "bad padding in the witness program");
    if (program->size() < 2 || program->size() > 40)
        return refused(address, "witness program of " + std::to_string(program->size()) + " bytes (2 to 40 allowed)");
    if (version == 0 && program->size() != 20 && program->size() != 32)
        return refused(address, "witness version 0 program of " + std::to_string(program->size()) +
                                    " bytes (20 or 32 allowed)");

    // The size, 40 at most, doubles as the push opcode. Version 1 with 32 bytes gives 51 20 and
    // then the program.
    std::vector<uint8_t> script{uint8_t(version == 0 ? op_0 : op_1 + version - 1), uint8_t(program->size())};
    script.insert(script.end(), program->begin(), program->end());
    return {script, {}};
}

}  // namespace

DecodedAddress decode_bitcoin_address(std::string_view address) {
    if (address.empty())
        return {{}, "address refused: it is empty"};
    // The choice is final: a refusal by one decoder is not retried with the other.
    return looks_like_bech32(address) ? decode_segwit_address(address) : decode_base58_address(address);
}

namespace {

std::string base58check_encode(uint8_t version, const uint8_t* hash20) {
    std::vector<uint8_t> bytes{version};
    bytes.insert(bytes.end(), hash20, hash20 + 20);
    uint8_t digest[32];
    sha256_double(bytes.data(), bytes.size(), digest);
    bytes.insert(bytes.end(), digest, digest + 4);
    // Little-endian base-58 digits, grown byte by byte.
    std::vector<uint8_t> digits;
    // The reverse of base58_decode: each byte multiplies the number by 256 and adds itself. Bytes
    // 01 00 give the digits 24, 4, lowest first, which are written from the end as "5R".
    for (uint8_t byte : bytes) {
        unsigned carry = byte;
        for (uint8_t& digit : digits) {
            carry += 256u * digit;
            digit = uint8_t(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.push_back(uint8_t(carry % 58));
            carry /= 58;
        }
    }
    // Leading zero bytes produce no digits, so each is written as a '1'; this is why mainnet key
    // hash addresses begin with '1'.
    const size_t leading_zeros = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }) - bytes.begin();
    std::string text(leading_zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        text.push_back(base58_alphabet[*it]);
    return text;
}

std::string segwit_encode(std::string_view hrp, unsigned version, const uint8_t* program, size_t size) {
    std::vector<uint8_t> data{uint8_t(version)};
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < size; ++i) {
        accumulator = accumulator << 8 | program[i];
        bits += 8;
        // At most 4 bits wait from the byte before, so each byte yields one or two groups.
        while (bits >= 5) {
            bits -= 5;
            data.push_back(uint8_t(accumulator >> bits & 31));
        }
    }
    // Fills the last group with zero bits on the right: 32 bytes leave 1 bit, shifted up by 4.
    // This is the padding five_to_eight_bits accepts.
    if (bits > 0)
        data.push_back(uint8_t(accumulator << (5 - bits) & 31));
    std::vector<uint8_t> values;
    for (char c : hrp)
        values.push_back(uint8_t(c) >> 5);
    values.push_back(0);
    for (char c : hrp)
        values.push_back(uint8_t(c) & 31);
    values.insert(values.end(), data.begin(), data.end());
    // Six zeros hold the place of the checksum. The XOR with the constant then makes the finished
    // text yield that constant in split_bech32.
    values.insert(values.end(), 6, 0);
    const uint32_t checksum = bech32_polymod(values) ^ (version == 0 ? bech32_constant : bech32m_constant);
    std::string text = std::string(hrp) + "1";
    for (uint8_t value : data)
        text.push_back(bech32_charset[value]);
    // The 30 bits go out as six groups, highest first, with shifts 25, 20, 15, 10, 5 and 0.
    for (int i = 0; i < 6; ++i)
        text.push_back(bech32_charset[checksum >> (5 * (5 - i)) & 31]);
    return text;
}

}  // namespace

std::string address_for_output_script(const std::vector<uint8_t>& s, AddressNetwork network) {
    const bool mainnet = network == AddressNetwork::mainnet;
    // The size is compared first, so the fixed indexes are read only when they exist.
    if (s.size() == 25 && s[0] == op_dup && s[1] == op_hash160 && s[2] == 20 && s[23] == op_equalverify &&
        s[24] == op_checksig)
        return base58check_encode(mainnet ? 0x00 : 0x6f, &s[3]);
    if (s.size() == 23 && s[0] == op_hash160 && s[1] == 20 && s[22] == op_equal)
        return base58check_encode(mainnet ? 0x05 : 0xc4, &s[2]);
    const bool segwit_opcode = s.size() >= 4 && (s[0] == op_0 || (s[0] >= op_1 && s[0] <= op_1 + 15));
    // The push must cover exactly the rest of the script: for 22 bytes in all, s[1] must be 20.
    if (!segwit_opcode || s[1] != s.size() - 2 || s[1] < 2 || s[1] > 40)
        return "";
    const unsigned version = s[0] == op_0 ? 0 : s[0] - op_1 + 1;
    if (version == 0 && s[1] != 20 && s[1] != 32)
        return "";
    // Test networks share their Base58Check version bytes above; only the segwit prefix sets "tb"
    // and "bcrt" apart.
    const std::string_view hrp = mainnet ? "bc" : network == AddressNetwork::testnet ? "tb" : "bcrt";
    return segwit_encode(hrp, version, &s[2], s.size() - 2);
}
