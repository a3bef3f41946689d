/*
 * Converts a difficulty to a 256-bit target and compares hashes with it. Both are eight 32-bit
 * words, least significant first.
 */
#include "share_target.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "byte_order.h"

namespace {

// Truncation toward zero, clamped to the range of uint64_t (NaN gives 0).
uint64_t clamp_to_u64(double q) {
    if (!(q > 0.0))
        return 0;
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
    // Each division by 2^32 moves the result down one word. Difficulty 1 puts 0xffff0000 in word
    // 6; difficulty 2^32 puts it in word 5.
    while (k > 0 && difficulty > 1.0) {
        difficulty /= 4294967296.0;
        --k;
    }
    const uint64_t m = clamp_to_u64(4294901760.0 / difficulty);
    // Reached for a negative or NaN difficulty, which yields the easiest target.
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
    // A hash equal to the target passes.
    return true;
}
