/*
 * Converts between hex text and bytes for test data and expected values.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Test-side hex helpers, written independently of the code under test.
inline std::vector<uint8_t> bytes_from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    // An odd last digit is dropped: "abc" gives only 0xab. stoul throws on a pair without a
    // leading hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex_from_bytes(const uint8_t* bytes, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        // High half first: 0x5b becomes "5b".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}
