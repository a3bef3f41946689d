/*
 * Turns the Base58 text of an authority key into its 32 bytes, or into one line saying why it was
 * refused. The checks run in a fixed order: length, alphabet, decoded size, checksum, version,
 * curve. The later ones read fixed offsets, which are valid only once the decoded size has
 * matched.
 */
#include "sv2/authority_key.h"

#include <algorithm>
#include <vector>

#include "sv2/digests.h"

namespace sv2 {

namespace {

constexpr std::string_view base58_digits = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// 2 version bytes, the key, 4 checksum bytes.
constexpr size_t decoded_size = 2 + 32 + 4;
// Enough digits for 38 bytes (each digit carries log2(58) > 5.8 bits), and
// a bound on the work a long text could cause.
constexpr size_t max_text_size = 64;

std::optional<std::vector<uint8_t>> decode_base58(std::string_view text) {
    // Holds the number read so far; each character multiplies it by 58 and adds the digit, from
    // the last byte upwards. For "5R", 5 stores the byte 4, then R (24) makes 4 * 58 + 24 = 256:
    // the byte becomes 0 and the carry 1 goes in front, giving 01 00.
    std::vector<uint8_t> big_endian;
    for (char digit : text) {
        const size_t value = base58_digits.find(digit);
        if (value == std::string_view::npos)
            return std::nullopt;
        unsigned carry = unsigned(value);
        for (auto byte = big_endian.rbegin(); byte != big_endian.rend(); ++byte) {
            carry += 58u * *byte;
            *byte = uint8_t(carry);
            carry >>= 8;
        }
        for (; carry > 0; carry >>= 8)
            big_endian.insert(big_endian.begin(), uint8_t(carry));
    }
    // A leading '1' is the digit 0 and adds nothing to the number, yet stands for one zero byte.
    // "12" computes to 01 and becomes 00 01 here.
    const size_t leading_ones = size_t(std::find_if(text.begin(), text.end(), [](char c) { return c != '1'; }) - text.begin());
    big_endian.insert(big_endian.begin(), leading_ones, 0);
    return big_endian;
}

AuthorityKey refused(std::string why) { return {std::nullopt, "authority key: " + why}; }

}  // namespace

AuthorityKey parse_authority_key(std::string_view text) {
    if (text.empty() || text.size() > max_text_size)
        return refused("expected about 51 Base58 characters, got " + std::to_string(text.size()));
    const std::optional<std::vector<uint8_t>> bytes = decode_base58(text);
    if (!bytes)
        return refused("not Base58 (a character outside 1-9, A-Z and a-z less 0, O, I and l)");
    if (bytes->size() != decoded_size)
        return refused("decodes to " + std::to_string(bytes->size()) + " bytes, not the " +
                       std::to_string(decoded_size) + " of a version, a key and a checksum");
    const ByteView payload(bytes->data(), decoded_size - 4);
    // The checksum is the first 4 bytes of a double SHA-256 over the version and key, 34 bytes in
    // all.
    const Bytes32 checksum = sha256(sha256(payload));
    if (!std::equal(checksum.begin(), checksum.begin() + 4, bytes->begin() + (decoded_size - 4)))
        return refused("checksum mismatch (a mistyped key)");
    // The low byte comes first: 01 00 is version 1, while 00 01 would be reported as 256.
    if ((*bytes)[0] != 1 || (*bytes)[1] != 0)
        return refused("unknown version " + std::to_string((*bytes)[0] | ((*bytes)[1] << 8)) + " (only 1 is known)");
    Bytes32 key{};
    std::copy_n(bytes->begin() + 2, 32, key.begin());
    const Secp256k1 curve;
    // A matching checksum does not show this: about half of all 32-byte values are not the x of a
    // curve point.
    if (!curve.lift_x(curve.from_bytes(key.data()).get()))
        return refused("not a point on secp256k1");
    return {key, ""};
}

}  // namespace sv2
