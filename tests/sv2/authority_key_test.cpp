/*
 * Checks how an authority key in Base58Check text is parsed: a known key must give its 32 bytes,
 * and damaged or unsupported ones must be refused with a reason. The helpers encode keys with a
 * chosen version and contents, so that a refusal can be pinned on one property. The refusal test
 * first makes this encoder reproduce the known key, because the cases built with it would prove
 * little otherwise.
 */
#include "sv2/authority_key.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "support/test_hex.h"

namespace {

using namespace sv2;

// Base58Check written the long way, to make keys with other contents.
std::string base58check(std::vector<uint8_t> payload) {
    uint8_t once[32], twice[32];
    SHA256(payload.data(), payload.size(), once);
    SHA256(once, 32, twice);
    // The checksum is the first four bytes of the double SHA-256. With a two-byte version and a
    // 32-byte key this makes the 38 bytes the parser wants.
    payload.insert(payload.end(), twice, twice + 4);
    std::vector<uint8_t> number = payload;
    std::string digits;
    // Long division of a big-endian number by 58: each pass leaves the quotient in place, and its
    // remainder is the next digit from the right. Bytes 1, 0 (256) give 24, then 4, which is
    // written "5R".
    while (std::any_of(number.begin(), number.end(), [](uint8_t b) { return b != 0; })) {
        unsigned remainder = 0;
        for (uint8_t& byte : number) {
            const unsigned value = remainder * 256 + byte;
            byte = uint8_t(value / 58);
            remainder = value % 58;
        }
        digits.insert(digits.begin(), "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"[remainder]);
    }
    // Leading zero bytes do not change the number, so the division loses them; each comes back as
    // a '1'.
    for (size_t i = 0; i < payload.size() && payload[i] == 0; ++i)
        digits.insert(digits.begin(), '1');
    return digits;
}

// The version goes low byte first, so 1, 1 reads as 1 + 256 = 257.
std::vector<uint8_t> versioned(uint8_t low, uint8_t high, const std::string& key_hex) {
    std::vector<uint8_t> payload = {low, high};
    const std::vector<uint8_t> key = bytes_from_hex(key_hex);
    payload.insert(payload.end(), key.begin(), key.end());
    return payload;
}

constexpr const char* published_hex = "76637000979c1c11af0c300bcd8c7fe48610fce9b9c11e3daee35ae0b08a7455";
constexpr const char* published = "9bXiEd8boQVhq7WddEcERUL5tyyJVFYdU8th3HfbNXK3Yw6GRXh";

TEST(sv2AuthorityKey, ReadsThePublishedExample) {
    const AuthorityKey parsed = parse_authority_key(published);
    ASSERT_TRUE(parsed.key) << parsed.error;
    const Bytes32 expected = {118, 99,  112, 0,   151, 156, 28,  17,  175, 12,  48,  11,  205, 140, 127, 228,
                              134, 16,  252, 233, 185, 193, 30,  61,  174, 227, 90,  224, 176, 138, 116, 85};
    EXPECT_EQ(*parsed.key, expected);
}

TEST(sv2AuthorityKey, RefusesDamagedKeysWithTheReason) {
    const std::string key_hex = published_hex;
    ASSERT_EQ(base58check(versioned(1, 0, key_hex)), published) << "the test's encoder";
    std::string changed_digit = published;
    // The new digit is also valid Base58, so the text passes the alphabet check and fails at the
    // checksum.
    changed_digit[10] = changed_digit[10] == 'a' ? 'b' : 'a';
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"", "got 0"},
        {std::string(65, '2'), "got 65"},
        {changed_digit, "checksum mismatch"},
        {std::string(published).replace(5, 1, "0"), "not Base58"},
        {std::string(published).substr(0, 40), "bytes, not the 38"},
        {std::string(published) + "zz", "bytes, not the 38"},
        {base58check(versioned(2, 0, key_hex)), "unknown version 2"},
        {base58check(versioned(1, 1, key_hex)), "unknown version 257"},
        // x^3 + 7 is not a square for this x (BIP 340's off-curve key).
        {base58check(versioned(1, 0, "eefdea4cdb677750a43e17776969e89b4c5564d00349106b8497785dd7d1d713")),
         "not a point on secp256k1"},
    };
    for (const auto& c : cases) {
        const AuthorityKey parsed = parse_authority_key(c.text);
        EXPECT_FALSE(parsed.key) << c.text;
        EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << c.text << ": " << parsed.error;
        EXPECT_EQ(parsed.error.rfind("authority key: ", 0), 0u) << parsed.error;
    }
}

}  // namespace
