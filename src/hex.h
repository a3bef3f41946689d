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

bool is_hex_digits(std::string_view text);
