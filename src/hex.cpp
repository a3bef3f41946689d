/*
 * Converts between byte buffers and hex text, either reversed for display or in buffer order, one
 * digit pair at a time.
 */
#include "hex.h"

#include <cstdlib>

namespace {

uint8_t decode_pair(std::string_view hex, size_t pos) {
    // strtol stops only at a terminator or a non-digit, and a string_view promises neither after
    // the pair, so the pair is copied out.
    const char pair[3] = {hex[pos], hex[pos + 1], '\0'};
    return uint8_t(std::strtol(pair, nullptr, 16));
}

}  // namespace

void decode_display_hex(std::string_view hex, uint8_t* out) {
    const size_t n = hex.size() / 2;
    // "abcd" gives out[0] = 0xcd and out[1] = 0xab.
    for (size_t k = 0; k < n; ++k)
        out[n - 1 - k] = decode_pair(hex, 2 * k);
}

void decode_hex_in_order(std::string_view hex, uint8_t* out) {
    const size_t n = hex.size() / 2;
    for (size_t k = 0; k < n; ++k)
        out[k] = decode_pair(hex, 2 * k);
}

std::string encode_display_hex(const uint8_t* bytes, uint64_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * len);
    // The test comes before the decrement because i is unsigned: i >= 0 would always hold. A zero
    // length gives an empty string.
    for (uint64_t i = len; i-- > 0;) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xf]);
    }
    return text;
}

// Empty text passes, so a caller that needs digits must check the length too.
bool is_hex_digits(std::string_view text) {
    for (char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return false;
    }
    return true;
}
