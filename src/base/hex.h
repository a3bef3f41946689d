#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Two text forms of a byte buffer:
//  - display form: digit pairs from the last byte to the first (how hashes are
//    shown, and how 32-bit fields are written most significant byte first);
//  - text order: digit pairs in buffer order (how transaction bytes travel).
// Both decoders read each pair with strtol in base 16, so text that is not
// hex gives whatever strtol makes of it (pool text is checked with
// is_hex_digits first). Only whole pairs are decoded: an odd trailing digit is
// ignored and nothing is written outside the (length / 2) output bytes.

void decode_display_hex(std::string_view hex, uint8_t* out);
void decode_hex_in_order(std::string_view hex, uint8_t* out);
std::string encode_display_hex(const uint8_t* bytes, uint64_t len);
std::string encode_hex_in_order(const uint8_t* bytes, uint64_t len);

// A 32-bit value as 8 hex digits, most significant first.
std::string hex32(uint32_t value);
// The value of 1 to 8 hex digits (checked by the caller with is_hex_digits).
uint32_t parse_hex32(std::string_view hex);

bool is_hex_digits(std::string_view text);
