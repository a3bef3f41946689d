#pragma once

#include <cstdint>

// 256-bit numbers are eight 32-bit words, word 0 least significant. A digest
// is read as little-endian words, so its byte 31 is the most significant.

// Reads a double SHA-256 digest as the number fulltest compares.
void digest_to_words(const uint8_t* digest, uint32_t* words);

// Share target for a pool difficulty; difficulty 1 is 0xFFFF * 2^208.
void diff_to_target(uint32_t* target, double difficulty);

// True when hash <= target.
bool fulltest(const uint32_t* hash, const uint32_t* target);

// The block target a header's compact "bits" field encodes. The bits must
// encode a positive target of at most 256 bits.
void bits_to_target(uint32_t bits, uint32_t* target);

// Network difficulty: the difficulty-1 target over the target from bits.
double bits_to_difficulty(uint32_t bits);
