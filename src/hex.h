#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Two text forms of a byte buffer:
//  - display form: digit pairs from the last byte to the first (how hashes are
//    shown, and how 32-bit fields are written most significant byte first);
//  - text order: digit pairs in buffer order (how transaction bytes travel).
// Both decoders follow strtol on each pair: a pair without a leading hex digit
// gives 0. Only whole pairs are decoded, so an odd trailing digit is ignored and
// nothing is written outside the (length / 2) output bytes.

void decode_display_hex(std::string_view hex, uint8_t* out);
void decode_hex_in_order(std::string_view hex, uint8_t* out);
std::string encode_display_hex(const uint8_t* bytes, uint64_t len);

bool is_hex_digits(std::string_view text);
