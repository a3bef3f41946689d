/*
 * Converts between bytes and hex through one pair decoder and one byte appender; the display and
 * in-order forms differ only in which end of the buffer they start from. Nothing here rejects bad
 * digits while decoding, so callers check with is_hex_digits first.
 */
#include "base/hex.h"

#include <cassert>
#include <cstdlib>
#include <string>

#include "base/byte_order.h"

namespace {

uint8_t decode_pair(std::string_view hex, size_t pos) {
    // strtol needs a terminated string, which a view into longer text does not give.
    const char pair[3] = {hex[pos], hex[pos + 1], '\0'};
    return uint8_t(std::strtol(pair, nullptr, 16));
}

void append_byte(std::string& text, uint8_t byte) {
    static const char digits[] = "0123456789abcdef";
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xf]);
}

}  // namespace

void decode_display_hex(std::string_view hex, uint8_t* out) {
    const size_t n = hex.size() / 2;
    // "0102" fills out with 02, 01: the first pair lands in the last byte.
    for (size_t k = 0; k < n; ++k)
        out[n - 1 - k] = decode_pair(hex, 2 * k);
}

void decode_hex_in_order(std::string_view hex, uint8_t* out) {
    const size_t n = hex.size() / 2;
    for (size_t k = 0; k < n; ++k)
        out[k] = decode_pair(hex, 2 * k);
}

std::string encode_display_hex(const uint8_t* bytes, uint64_t len) {
    std::string text;
    text.reserve(2 * len);
    // The test runs before the decrement takes effect in the body, so i goes from len - 1 to 0 and
    // a length of 0 appends nothing.
    for (uint64_t i = len; i-- > 0;)
        append_byte(text, bytes[i]);
    return text;
}

std::string encode_hex_in_order(const uint8_t* bytes, uint64_t len) {
    std::string text;
    text.reserve(2 * len);
    for (uint64_t i = 0; i < len; ++i)
        append_byte(text, bytes[i]);
    return text;
}

std::string hex32(uint32_t value) {
    uint8_t bytes[4];
    // Storing big-endian first makes the in-order text read as the number: 26 gives "0000001a".
    store_be32(bytes, value);
    return encode_hex_in_order(bytes, 4);
}

uint32_t parse_hex32(std::string_view hex) {
    assert(!hex.empty() && hex.size() <= 8 && is_hex_digits(hex));
    return uint32_t(std::stoul(std::string(hex), nullptr, 16));
}

bool is_hex_digits(std::string_view text) {
    // Empty text passes, so a caller of parse_hex32 has to check the length as well.
    for (char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return false;
    }
    return true;
}
