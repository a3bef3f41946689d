/*
 * Converts pool difficulties and compact bits into eight-word targets, and compares hashes with
 * them. Every number here has word 7 as its most significant, so fulltest can walk down from it
 * and let the first differing word decide.
 */
#include "crypto/share_target.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/byte_order.h"

namespace {

// Truncation toward zero, clamped to the range of uint64_t (NaN gives 0).
uint64_t clamp_to_u64(double q) {
    if (!(q > 0.0))
        return 0;
    // Converting a double of 2^64 or more to uint64_t is undefined, so the limit is tested before
    // the cast.
    if (q >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return uint64_t(q);
}

}  // namespace

void digest_to_words(const uint8_t* digest, uint32_t* words) {
    for (int i = 0; i < 8; ++i)
        words[i] = load_le32(digest + 4 * i);
}

void diff_to_target(uint32_t* target, double difficulty) {
    int k = 6;
    // Each division by 2^32 moves the result one word down, which keeps the quotient's significant
    // bits within m. Difficulty 2 takes one turn: k is 5 and m is 0x7FFF800000000000, so word 6
    // becomes 0x7FFF8000.
    while (k > 0 && difficulty > 1.0) {
        difficulty /= 4294967296.0;
        --k;
    }
    const uint64_t m = clamp_to_u64(4294901760.0 / difficulty);
    if (m == 0 && k == 6) {
        std::memset(target, 0xff, 32);
        return;
    }
    std::memset(target, 0, 32);
    target[k] = uint32_t(m);
    target[k + 1] = uint32_t(m >> 32);
}

bool fulltest(const uint32_t* hash, const uint32_t* target) {
    for (int i = 7; i >= 0; --i) {
        if (hash[i] > target[i])
            return false;
        if (hash[i] < target[i])
            return true;
    }
    return true;
}

void bits_to_target(uint32_t bits, uint32_t* target) {
    const int exponent = int(bits >> 24);
    const uint32_t mantissa = bits & 0x007fffff;
    assert(mantissa != 0 && !(bits & 0x00800000));
    uint8_t bytes[32] = {};
    for (int i = 0; i < 3; ++i) {
        // Bits 0x1d00ffff put 0xff at bytes 26 and 27 and zero at byte 28. With an exponent below
        // 3 the low mantissa bytes get negative positions and are dropped.
        const int position = exponent - 3 + i;
        const uint8_t byte = uint8_t(mantissa >> 8 * i);
        assert(position < 32 || byte == 0);
        if (position >= 0 && position < 32)
            bytes[position] = byte;
    }
    digest_to_words(bytes, target);
}

double bits_to_difficulty(uint32_t bits) {
    const int exponent = int(bits >> 24);
    const uint32_t mantissa = bits & 0x007fffff;
    assert(mantissa != 0);
    // Bits 0x1d00ffff give 1; lowering the exponent by one, to 0x1c00ffff, gives 256.
    return std::ldexp(65535.0 / mantissa, 8 * (29 - exponent));
}
