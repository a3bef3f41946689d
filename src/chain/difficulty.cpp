/*
 * Both functions divide one shared difficulty-1 target by a 256-bit quantity held as a double, so
 * results carry about 53 significant bits.
 */
#include "chain/difficulty.h"

#include <cmath>
#include <limits>

namespace {

constexpr double difficulty_one_target = 0xFFFF * 0x1p208;

}  // namespace

double network_difficulty_from_nbits(uint32_t nbits) {
    const uint32_t mantissa = nbits & 0x007FFFFF;
    const int exponent = int(nbits >> 24);
    // Bit 23 is a sign bit in this encoding: a negative target is no target.
    if (mantissa == 0 || (nbits & 0x00800000) != 0)
        return 0;
    // For 0x1D00FFFF this is 0xFFFF * 2^208, which gives difficulty 1. Exponents below 3 yield a
    // fraction here, not a truncated integer.
    const double target = std::ldexp(double(mantissa), 8 * (exponent - 3));
    return difficulty_one_target / target;
}

double hash_difficulty(const uint32_t hash_words[8]) {
    double hash = 0;
    for (int word = 7; word >= 0; --word)
        hash = hash * 0x1p32 + double(hash_words[word]);
    if (hash == 0)
        return std::numeric_limits<double>::max();
    return difficulty_one_target / hash;
}
