#pragma once

#include <cstdint>

// Difficulties are relative to the difficulty-1 target 0xFFFF * 2^208.

// The network difficulty a block's compact nbits stands for; 0 for an
// nbits that encodes no positive target.
double network_difficulty_from_nbits(uint32_t nbits);

// The difficulty a hash reaches: the difficulty-1 target over the hash, read
// as eight words with word 0 least significant. An all-zero hash counts as
// the largest finite difficulty.
double hash_difficulty(const uint32_t hash_words[8]);
