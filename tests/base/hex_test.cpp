/*
 * Checks the conversions between bytes, hex text and 32-bit words in both byte orders. Display
 * form runs from the last byte to the first, while the in-order form follows memory. The byte
 * order tests use the in-order encoder to show what was stored.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include "base/byte_order.h"

namespace {

TEST(Hex, DisplayFormReversesByteOrder) {
    const uint8_t two[2] = {0x01, 0xAB};
    EXPECT_EQ(encode_display_hex(two, 2), "ab01");
    EXPECT_EQ(encode_hex_in_order(two, 2), "01ab");
    EXPECT_EQ(encode_display_hex(two, 0), "");

    uint8_t out[2];
    // The last pair of digits, 34, lands in the first byte.
    decode_display_hex("1234", out);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);
    decode_hex_in_order("0A0b", out);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0x0b);
}

// An odd digit is ignored rather than written outside the buffer.
TEST(Hex, OddLengthHexStaysInsideTheBuffer) {
    for (auto decode : {decode_display_hex, decode_hex_in_order}) {
        uint8_t guarded[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        // Decoding starts one byte in, so a write on either side of the single expected byte would
        // change an 0xEE. The full pair 12 is stored and the 3 is dropped.
        decode("123", guarded + 1);
        EXPECT_EQ(guarded[0], 0xEE);
        EXPECT_EQ(guarded[1], 0x12);
        EXPECT_EQ(guarded[2], 0xEE);
    }
}

TEST(Hex, Words) {
    const struct {
        const char* text;
        uint32_t value;
        const char* padded;
    } cases[] = {
        {"0", 0, "00000000"},           {"1", 1, "00000001"},
        {"2000", 0x2000, "00002000"},   {"1d00ffff", 0x1d00ffff, "1d00ffff"},
        {"FFFFFFFF", ~0u, "ffffffff"},  {"536f", 0x536f, "0000536f"},
    };
    for (const auto& c : cases) {
        // Parsing takes short and upper-case text, but formatting gives eight lower-case digits,
        // so "536f" comes back as "0000536f".
        EXPECT_EQ(parse_hex32(c.text), c.value) << c.text;
        EXPECT_EQ(hex32(c.value), c.padded) << c.text;
    }
}

TEST(Hex, RecognisesHexDigitsOnly) {
    EXPECT_TRUE(is_hex_digits("0123456789abcdefABCDEF"));
    EXPECT_TRUE(is_hex_digits(""));
    // Prefixes and signs that strtoul would accept are refused here.
    for (const char* bad : {"0x12", "12 ", "g", "-1", "+1"})
        EXPECT_FALSE(is_hex_digits(bad)) << bad;
}

TEST(ByteOrder, LoadsAndStoresBothOrders) {
    const uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(load_be32(bytes), 0x01020304u);
    EXPECT_EQ(load_le32(bytes), 0x04030201u);
    uint8_t out[4];
    store_be32(out, 0xA1B2C3D4);
    EXPECT_EQ(encode_hex_in_order(out, 4), "a1b2c3d4");
    store_le32(out, 0xA1B2C3D4);
    EXPECT_EQ(encode_hex_in_order(out, 4), "d4c3b2a1");
}

}  // namespace
